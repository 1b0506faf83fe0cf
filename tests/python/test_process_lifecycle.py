# The module across the ends and forks of a process: daemon threads inside a
# call when the interpreter exits, and objects inherited by a forked child.
import os
import subprocess
import sys
import textwrap

import pytest

from support import EVERY_SOURCE_KIND_MODEL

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
