# Nelvar gradient benchmark: gradient_update on a compiled ProbGradient model
# with 200 leaves against update of the same model compiled in LogProb.
"""Run with PYTHONPATH=<build>/python python3 bench/bench_gradients.py [seconds].

The model has 100 probability sources (200 leaves: each atom and its
complement) and one target that holds when all of them do, so its formula is
one product of 100 leaves.  Each round changes one source leaf and asks for
the update, in the same run:

- LogProb `update()`: one value per leaf factor, 100 additions.
- ProbGradient `update()`: the raw dual vector of 201 entries, so every
  factor costs 200 multiply-adds for the derivatives plus one for the value.
- ProbGradient `gradient_update()`: the same evaluation, unpacked into a
  dict of 200 leaf names and returned as Python objects.

The dual vectors carry about 200x the arithmetic of LogProb.  At this size
a LogProb round is mostly the fixed cost of two calls into the module, so
the measured ratio stays far below 200x; the difference between the first
two lines is the extra arithmetic, the difference between the last two the
unpacking by leaf name and the dict of 200 entries.

Then the compile time of models with 1,000 to 4,000 leaves in ProbGradient,
whose leaf values are as wide as the number of leaves, against LogProb.
"""
import sys
import time

import nelvar

SOURCES = 100


def model_text():
    lines = [f'a{i} <- source("/a/{i}", Probability).' for i in range(SOURCES)]
    lines.append("t if " + ", ".join(f"a{i}" for i in range(SOURCES)) + ".")
    lines.append('t -> target("/t").')
    return "\n".join(lines)


def round_trip(model, call):
    """A round: one significant leaf change, then `call` on the circuit."""
    circuit = model.get_reactive_circuit()
    leaf = model.get_names().index("a0")
    values = ([0.25], [0.75])
    state = {"i": 0}
    evaluate = getattr(circuit, call)
    for i, name in enumerate(model.get_names()):  # every source at 0.9
        if not name.startswith("-"):
            circuit.update_leaf(i, [0.9], 0.0)
    evaluate()

    def one_round():
        state["i"] ^= 1
        circuit.update_leaf(leaf, values[state["i"]], 1.0)
        result = evaluate()
        assert result, "the target was not re-evaluated"

    return one_round


def seconds_per_round(one_round, seconds):
    batch, rounds = 200, 0
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            one_round()
        rounds += batch
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / rounds


def compile_seconds(sources, semiring):
    """Best of three factored compiles of `sources` probability sources, each
    with one target; in ProbGradient every leaf's value has 1 + 2 * sources
    entries, so creating the leaves dominates the compile."""
    lines = []
    for i in range(sources):
        lines += [f'a{i} <- source("/a/{i}", Probability).', f'b{i} if a{i}.', f'b{i} -> target("/b/{i}").']
    text = "\n".join(lines)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        model = nelvar.Nelvar.compile(text, semiring=semiring, factored=True)
        best = min(best, time.perf_counter() - start)
        del model
    return best


def compile_times(sizes=(500, 1000, 2000)):
    print(f"{'leaves':>7s} {'ProbGradient compile s':>23s} {'LogProb compile s':>18s}")
    for sources in sizes:
        gradient, logprob = compile_seconds(sources, "ProbGradient"), compile_seconds(sources, "LogProb")
        print(f"{2 * sources:7d} {gradient:23.3f} {logprob:18.3f}")


def main(seconds=2.0):
    text = model_text()
    logprob = nelvar.Nelvar.compile(text)
    gradient = nelvar.Nelvar.compile(text, semiring="ProbGradient")
    assert len(logprob.get_names()) == len(gradient.get_names()) == 2 * SOURCES
    cases = [
        ("LogProb      update_leaf + update()         ", round_trip(logprob, "update")),
        ("ProbGradient update_leaf + update()         ", round_trip(gradient, "update")),
        ("ProbGradient update_leaf + gradient_update()", round_trip(gradient, "gradient_update")),
    ]
    for _, one_round in cases:  # warm up
        seconds_per_round(one_round, 0.2)
    times = [seconds_per_round(one_round, seconds) for _, one_round in cases]
    print(f"{2 * SOURCES} leaves, one product of {SOURCES} leaves, dual vectors of {2 * SOURCES + 1} entries")
    for (label, _), t in zip(cases, times):
        print(f"{label}  {t * 1e6:9.2f} us/round  {t / times[0]:7.1f}x LogProb")
    compile_times()


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 2.0)
