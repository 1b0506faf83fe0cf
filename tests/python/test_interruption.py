# Long calls stopped by the user: Ctrl-C (SIGINT) during a compilation or a
# render raises KeyboardInterrupt and leaves no thread or child process
# behind; a compilation can be given a timeout.
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import nelvar

# 24 independent sources, each of which makes the target true: every one of
# the 2^24 assignments is a stable model, far more than any test waits for.
MANY_MODELS = "".join(f'a{i} <- source("/a{i}", Probability).\nt if a{i}.\n' for i in range(24)) + \
    't -> target("/t").\n'



def friends_network(people, seed=5):
    """People influencing two random friends each, around cycles: the factored
    compilation of 32 of them runs for about a minute."""
    rng = random.Random(seed)
    lines = []
    for i in range(people):
        lines += [f's{i} <- source("/s{i}", Probability).', f'k{i} if s{i}.', f'k{i} -> target("/k{i}").']
        lines += [f'k{i} <- P(0.5) if k{j}.' for j in rng.sample([j for j in range(people) if j != i], 2)]
    return "\n".join(lines) + "\n"


SLOW_FACTORED = friends_network(32)

# Reachability along a path of 3,000 edges: the solver grounds it for about
# half a minute before anything is solved.
SLOW_GROUNDING = "".join(f"e({i},{i + 1}).\n" for i in range(3000)) + \
    'a <- source("/a", Probability).\npath(X,Y) if e(X,Y), a.\npath(X,Z) if path(X,Y), e(Y,Z).\n' + \
    'w if path(0,50).\nw -> target("/w").\n'

CHILD_TIMEOUT = 60


def interrupted_in_a_child(setup, call):
    """Runs `setup`, then `call` in a fresh interpreter; SIGINT arrives once the
    call is under way. Returns the child's report lines."""
    # The child turns Ctrl-C into KeyboardInterrupt as an interactive
    # interpreter does, even when this run was started in the background
    # (a non-interactive shell starts background jobs with SIGINT ignored,
    # and Python then leaves it ignored).
    code = textwrap.dedent(f"""
        import os, signal, sys, threading, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import nelvar
        {setup}
        def tasks():
            return len(os.listdir("/proc/self/task"))
        before = tasks()
        print("calling", flush=True)
        started = time.monotonic()
        try:
            {call}
            print("finished")
        except KeyboardInterrupt:
            print("KeyboardInterrupt after", round(time.monotonic() - started, 3), file=sys.stderr)
            print("KeyboardInterrupt")
        deadline = time.monotonic() + 20
        while tasks() > before and time.monotonic() < deadline:
            time.sleep(0.01)
        print("threads left", tasks() - before)
        try:
            print("children left", os.waitpid(-1, os.WNOHANG))
        except ChildProcessError:
            print("children left none")
        """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(1.0)  # well inside the call
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=CHILD_TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-2000:]
    return out.splitlines()


@pytest.mark.parametrize("model, call", [
    (MANY_MODELS, "nelvar.Nelvar.compile(MODEL)"),
    (SLOW_FACTORED, "nelvar.Nelvar.compile(MODEL, factored=True)"),
    (SLOW_GROUNDING, "nelvar.Nelvar.compile(MODEL)"),
    (SLOW_GROUNDING, "nelvar.Nelvar.compile(MODEL, factored=True)"),
], ids=["stable models enumerated", "factored recursive network", "grounding", "factored grounding"])
def test_ctrl_c_stops_a_long_compilation(model, call):
    lines = interrupted_in_a_child(f"MODEL = {model!r}", call)
    assert lines == ["KeyboardInterrupt", "threads left 0", "children left none"]


def test_ctrl_c_stops_a_render_and_its_graphviz_child(tmp_path):
    slow_dot = tmp_path / "dot"
    slow_dot.write_text("#!/bin/sh\nexec sleep 600\n")
    slow_dot.chmod(0o755)
    setup = (f"os.environ['PATH'] = {str(tmp_path)!r} + ':' + os.environ['PATH']\n"
             "circuit = nelvar.ReactiveCircuit(1)\n"
             "circuit.add_leaf([0.5], 0.0, 'a')\n"
             "circuit.add_sum_product([[0]], 't')\n")
    call = f"circuit.to_svg({str(tmp_path / 'c.svg')!r}, False)"
    lines = interrupted_in_a_child(setup.replace("\n", "\n        "), call)
    assert lines == ["KeyboardInterrupt", "threads left 0", "children left none"]



# A model whose circuit another thread adapts for about a second: 600
# leaves of five change frequencies under four flat sums of 500 products.
BUSY_CIRCUIT_SETUP = """
import random, threading
model = nelvar.Nelvar.compile('a <- source("/a", Probability).\\nb if a.\\nb -> target("/b").\\n')
circuit = model.get_reactive_circuit()
rng = random.Random(3)
first = len(model.get_names())
for i in range(600):
    circuit.add_leaf([rng.random()], float(rng.choice([0.1, 1, 5, 20, 80])), f"l{i}")
for t in range(4):
    circuit.add_sum_product([[first + rng.randrange(600) for _ in range(6)] for _ in range(500)], f"t{t}")
circuit.update()
adapting = threading.Thread(target=circuit.adapt, args=(0.5, 10))
adapting.start()
time.sleep(0.3)  # the adapt holds the circuit from here on
"""


@pytest.mark.parametrize("call", ["circuit.update()", "circuit.adapt(1.0, 1)", "circuit.to_dot(os.devnull)",
                                  "model.values()"])
def test_ctrl_c_ends_a_call_that_waits_for_a_circuit_another_thread_adapts(call):
    code = textwrap.dedent("""
        import os, signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import nelvar
        """) + BUSY_CIRCUIT_SETUP + textwrap.dedent(f"""
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            {call}
            print("finished", adapting.is_alive())
        except KeyboardInterrupt:
            print("KeyboardInterrupt while the other thread adapts", adapting.is_alive())
        adapting.join()
        print("usable", len(circuit.full_update()))
        """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["KeyboardInterrupt while the other thread adapts True", "usable 5"]

# ---- timeout ----

# 400,000 clauses, each reading an atom nothing defines: reading the text
# and checking it for mistakes take seconds before anything is solved.
LONG_TEXT = "".join(f"h{i} if undefined{i}.\n" for i in range(400_000))


@pytest.mark.parametrize("model", [MANY_MODELS, LONG_TEXT], ids=["stable models enumerated", "long model text"])
def test_compile_stops_at_its_timeout_with_timeout_error(model):
    with pytest.raises(TimeoutError, match=r"Nelvar.compile\(\) did not finish within its timeout of 0.2 s"):
        nelvar.Nelvar.compile(model, timeout=0.2)


@pytest.mark.parametrize("factored", [False, True])
def test_a_compile_stops_at_its_timeout_while_the_solver_grounds(factored):
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"within its timeout of 0.5 s"):
        nelvar.Nelvar.compile(SLOW_GROUNDING, factored=factored, timeout=0.5)
    # Far below the half minute the grounding would take to the end.
    assert time.monotonic() - started < 10


def test_a_factored_compile_stops_at_its_timeout():
    with pytest.raises(TimeoutError, match=r"within its timeout of 0.5 s"):
        nelvar.Nelvar.compile(SLOW_FACTORED, factored=True, timeout=0.5)


def test_compile_within_its_timeout_returns_the_model():
    model = nelvar.Nelvar.compile('a <- source("/a", Probability).\nt if a.\nt -> target("/t").\n', timeout=60.0)
    assert "a" in model.get_names()


@pytest.mark.parametrize("call, error, message", [
    (lambda: nelvar.Nelvar.compile("", timeout=-1.0), ValueError, "timeout must be None or a non-negative"),
    (lambda: nelvar.Nelvar.compile("", timeout=float("nan")), ValueError, "got nan"),
    (lambda: nelvar.Nelvar.compile("", 1, False, None, 1e-3, None, 5.0), TypeError,
     r"takes from 1 to 6 positional arguments but 7 were given"),
    (lambda: nelvar.Nelvar.compile("", timeout="soon"), TypeError, "argument 'timeout'"),
])
def test_timeout_is_keyword_only_and_a_non_negative_number(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_ctrl_c_stops_a_dot_file_write_waiting_for_a_fifo_reader(tmp_path):
    fifo = tmp_path / "pipe.dot"
    os.mkfifo(fifo)
    setup = ("circuit = nelvar.ReactiveCircuit(1)\n"
             "        circuit.add_leaf([0.5], 0.0, 'a')\n")
    lines = interrupted_in_a_child(setup, f"circuit.to_dot({str(fifo)!r})")
    assert lines == ["KeyboardInterrupt", "threads left 0", "children left none"]
