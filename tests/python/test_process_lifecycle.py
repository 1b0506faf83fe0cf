# The module across the ends and forks of a process: daemon threads inside a
# call when the interpreter exits, and objects inherited by a forked child.
import os
import subprocess
import sys
import textwrap

import pytest

from support import EVERY_SOURCE_KIND_MODEL, UNDER_ADDRESS_SANITIZER

CHILD_TIMEOUT = 60


def run_python(code):
    """Runs `code` in a fresh interpreter with this one's module path."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, env=dict(os.environ))


# Each statement releases the interpreter lock; `nelvar` and `model` exist.
CALLS_THAT_RELEASE_THE_LOCK = {
    "get_values": "model.get_values()",
    "update": "circuit.update()",
    "full_update": "circuit.full_update()",
    "compile": "nelvar.Nelvar.compile(MODEL)",
}


@pytest.mark.parametrize("call", sorted(CALLS_THAT_RELEASE_THE_LOCK))
def test_daemon_thread_inside_a_call_does_not_crash_the_interpreter_at_exit(call):
    statement = CALLS_THAT_RELEASE_THE_LOCK[call]
    code = f"""
        import threading, time
        import nelvar
        MODEL = {EVERY_SOURCE_KIND_MODEL!r}
        model = nelvar.Nelvar.compile(MODEL)
        circuit = model.get_reactive_circuit()
        started = threading.Event()
        def hammer():
            started.set()
            while True:
                {statement}
        for _ in range(4):
            threading.Thread(target=hammer, daemon=True).start()
        started.wait()
        time.sleep(0.05)
        print("exiting")
        """
    for run in range(20):
        result = run_python(code)
        assert (result.returncode, result.stdout) == (0, "exiting\n"), (run, result.stderr[-2000:])


# ---- fork ----

@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER,
                    reason="under this toolchain's AddressSanitizer the forked child can block (seen once in two "
                           "runs, never without it): its allocator is not reset in a child forked while the "
                           "parent's timed-writer thread allocates")
def test_objects_inherited_across_a_fork_refuse_calls_and_new_models_work_in_the_child():
    code = f"""
        import os, sys, time
        import nelvar
        MODEL = {EVERY_SOURCE_KIND_MODEL!r}
        model = nelvar.Nelvar.compile(MODEL)
        circuit = model.get_reactive_circuit()
        rain = model.make_writer("/rain")
        shared = model.make_timed_writer("/windy", 100.0)
        calls = {{
            "get_values": model.get_values,
            "update": circuit.update,
            "write": lambda: rain.write([0.5], None),
            "stop_timed_writers": model.stop_timed_writers,
            "shared vector": lambda: shared.set([1.0]),
        }}
        pid = os.fork()
        if pid == 0:
            for name, call in calls.items():
                try:
                    call()
                    print(name, "accepted")
                except RuntimeError as error:
                    print(name, "refused", "os.fork()" in str(error))
            child = nelvar.Nelvar.compile(MODEL)
            child.make_writer("/rain").write([0.5], None)
            deadline = time.monotonic() + 20
            while dict(zip(child.get_names(), child.get_values()))["rain"][0] != 0.5:
                assert time.monotonic() < deadline, "the child's reader applied nothing"
                time.sleep(0.001)
            print("child model works", child.get_reactive_circuit().full_update() != {{}})
            sys.stdout.flush()
            sys.exit(0)  # a normal exit: every object is released
        deadline = time.monotonic() + 50
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                print("child hung")
                os.waitpid(pid, 0)
                sys.exit(1)
            time.sleep(0.01)
        print("child status", status)
        rain.write([0.25], None)
        model.stop_timed_writers()
        print("parent works", len(circuit.full_update()))
        """
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [
        "get_values refused True", "update refused True", "write refused True", "stop_timed_writers refused True",
        "shared vector refused True", "child model works True", "child status 0", "parent works 1"]
