# The module across the ends and forks of a process: daemon threads inside a
# call when the interpreter exits, and objects inherited by a forked child.
import concurrent.futures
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
    "repr": "repr(model), repr(circuit)",
    # Python code that gives the lock up inside a call: an item's __float__.
    "python code inside a call": "rain.write([SLOW], None)",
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
        rain = model.make_writer("/rain")
        class Slow:
            def __float__(self):
                time.sleep(0.001)
                return 0.5
        SLOW = Slow()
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
    # The fault is a race, so the exit runs 20 times, two children at a time.
    with concurrent.futures.ThreadPoolExecutor(2) as runner:
        for run, result in enumerate(runner.map(run_python, [code] * 20)):
            assert (result.returncode, result.stdout) == (0, "exiting\n"), (run, result.stderr[-2000:])


# ---- fork ----

# A long call whose own signal handler forks: in the child, what the call
# waits for (its worker thread; the readers and the timed writer) stayed in
# the parent.
@pytest.mark.parametrize("setup, call, parent", [
    ("MANY = ''.join(f'a{i} <- source(\"/a{i}\", Probability).\\nt if a{i}.\\n' for i in range(24))",
     "nelvar.Nelvar.compile(MANY + 't -> target(\"/t\").\\n', timeout=2)", "parent timed out"),
    # sync() waits for the slow timed writer's next send.
    (f"model = nelvar.Nelvar.compile({EVERY_SOURCE_KIND_MODEL!r})\nmodel.make_timed_writer('/windy', 0.5)",
     "model.sync(timeout=20)", "parent finished"),
], ids=["compile", "sync"])
def test_a_fork_from_a_signal_handler_during_a_long_call_ends_the_call_in_the_child(setup, call, parent):
    code = "import os, signal\nimport nelvar\n" + setup + textwrap.dedent(f"""
        child = None
        def handler(signum, frame):
            global child
            child = os.fork()
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            {call}
            print("parent finished")
        except RuntimeError as error:
            print("child refused", "os.fork()" in str(error), flush=True)
            os._exit(0)
        except TimeoutError:
            print("parent timed out")
        print("child status", os.waitpid(child, 0)[1])
        """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["child refused True", parent, "child status 0"]


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="the forked child can block in AddressSanitizer's allocator")
def test_a_child_forked_while_another_thread_compiles_never_hangs_in_its_own_compile():
    # The solver's locks, held by the compiling thread at the fork, stay
    # locked in the child: its compile either works or says why it cannot.
    code = f"""
        import os, sys, threading, time
        import nelvar
        MODEL = {EVERY_SOURCE_KIND_MODEL!r}
        def busy():
            while True:
                nelvar.Nelvar.compile(MODEL)
        threading.Thread(target=busy, daemon=True).start()
        for k in range(20):
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                try:
                    nelvar.Nelvar.compile(MODEL, timeout=5)
                    print("compiled", flush=True)
                except RuntimeError as error:
                    print("refused", "forked while another thread was inside the solver" in str(error), flush=True)
                os._exit(0)
            deadline = time.monotonic() + 20
            while not os.waitpid(pid, os.WNOHANG)[0]:
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    print("child hung", flush=True)
                    sys.exit(1)
                time.sleep(0.01)
        """
    result = run_python(code)
    assert result.returncode == 0, result.stdout + result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert len(lines) == 20 and set(lines) <= {"compiled", "refused True"}, lines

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
            # Showing them (a logger, a traceback) still works.
            for shown in (model, circuit, rain, shared):
                print(repr(shown))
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
        "shared vector refused True",
        *[f"<nelvar.{name} created before os.fork(), unusable in this process>"
          for name in ("Nelvar", "ReactiveCircuit", "ProbabilityWriter", "SharedVector")],
        "child model works True", "child status 0", "parent works 1"]


NO_ROOM_FOR_A_THREAD = """
    import resource
    import nelvar

    def no_room_for_a_thread():
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 4 * 2**20, resource.RLIM_INFINITY))

    def room_again():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""

THREADS_THAT_CANNOT_START = {
    # The process's first evaluation starts the evaluation pool, which then
    # runs on the calling thread.
    "evaluation pool": ("""
        circuit = nelvar.ReactiveCircuit.from_sum_product(1, [[0, 1]], "t")
        circuit.update_leaf(0, [0.5], 0.0)
        circuit.update_leaf(1, [0.5], 0.0)
        no_room_for_a_thread()
        print("t", circuit.full_update()["t"][0])
        room_again()
        """, ["t 0.25"]),
    # Starting a timed writer or a reader fails; neither stored anything, so
    # the model goes on working.
    "timed writer and reader": (f"""
        model = nelvar.Nelvar.compile({EVERY_SOURCE_KIND_MODEL!r})
        model.values()
        no_room_for_a_thread()
        for start in (lambda: model.make_timed_writer("/rain", 10.0), lambda: model.read(0, "/rain", False)):
            try:
                start()
                print("started")
            except nelvar.InternalError as error:
                print("refused:", error)
        room_again()
        model.stop_timed_writers()
        model.make_writer("/rain").write([0.25], None)
        model.sync(timeout=10)
        print("rain", model.get_values()[model.get_names().index("rain")][0])
        """, ["refused: failed to spawn thread"] * 2 + ["rain 0.25"]),
}


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="AddressSanitizer reserves more address space than the limit leaves")
@pytest.mark.parametrize("case", sorted(THREADS_THAT_CANNOT_START))
def test_a_thread_that_cannot_start_leaves_everything_usable(case):
    code, expected = THREADS_THAT_CANNOT_START[case]
    result = run_python(textwrap.dedent(NO_ROOM_FOR_A_THREAD) + textwrap.dedent(code))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected
