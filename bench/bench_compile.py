# Compilation speed of Nelvar.compile against clingo's Python API alone
# solving the same answer-set programs, measured in the same run.
"""Compare Nelvar.compile with clingo solving the model's programs.

Usage: PYTHONPATH=build/python python bench/bench_compile.py [repetitions]

The model has ten targets with 1,000 stable models each (10,000 in total):
four probability sources, three categorical sources of five categories and
target t_j if p_(j mod 4).  The programs are the ones compilation prints with
verbose=True, so both sides solve exactly the same texts.  clingo is timed
twice: enumerating only, and enumerating while turning every true and false
atom into text as compilation must.
"""
import os
import re
import statistics
import sys
import tempfile
import time

import clingo

import nelvar

TARGETS = 10
MODELS_PER_TARGET = 1000


def build_model():
    lines = [f'p{i} <- source("/p/{i}", Probability).' for i in range(4)]
    for name in "abc":
        categories = ", ".join(f"{name}{k}" for k in range(5))
        lines.append(f'{{{categories}}} <- source("/{name}", Categorical).')
    for j in range(TARGETS):
        lines.append(f"t{j} if p{j % 4}.")
        lines.append(f't{j} -> target("/t/{j}").')
    return "\n".join(lines)


def programs_of(model):
    """The per-target programs, as compilation prints them (fd 1 captured)."""
    with tempfile.TemporaryFile(mode="w+b") as capture:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(capture.fileno(), 1)
        try:
            nelvar.Nelvar.compile(model, verbose=True)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        capture.seek(0)
        text = capture.read().decode()
    programs = re.findall(r"Generated ASP program for target \w+:\n(.*?)\nCompiled Nelvar", text, re.S)
    assert len(programs) == TARGETS, len(programs)
    return programs


def clingo_solve(program, as_text):
    control = clingo.Control(["--models=0"], message_limit=0)
    control.add("base", [], program)
    control.ground([("base", [])])
    count = 0
    with control.solve(yield_=True) as handle:
        for model in handle:
            count += 1
            if as_text:
                literals = [str(symbol) for symbol in model.symbols(atoms=True)]
                for symbol in model.symbols(atoms=True, terms=True, shown=True, theory=True, complement=True):
                    literals.append("-" + str(symbol))
    return count


def timed(fn, repetitions):
    seconds = []
    for _ in range(repetitions):
        start = time.perf_counter()
        fn()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds), min(seconds)


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    model = build_model()
    programs = programs_of(model)
    assert sum(clingo_solve(p, False) for p in programs) == TARGETS * MODELS_PER_TARGET

    compiled = nelvar.Nelvar.compile(model)
    assert len(compiled.get_reactive_circuit().full_update()) == TARGETS
    del compiled

    ours = timed(lambda: nelvar.Nelvar.compile(model), repetitions)
    bare = timed(lambda: [clingo_solve(p, False) for p in programs], repetitions)
    text = timed(lambda: [clingo_solve(p, True) for p in programs], repetitions)
    # The part of compilation that is not solving: wiring without targets.
    setup = timed(lambda: nelvar.Nelvar.compile(re.sub(r"t\d+ -> target.*\n?", "", model)), repetitions)

    print(f"stable models in total: {TARGETS * MODELS_PER_TARGET} over {TARGETS} targets")
    print(f"{'':38} median ms   best ms")
    for label, (median, best) in [("Nelvar.compile", ours), ("clingo Python API, enumerate only", bare),
                                  ("clingo Python API, atoms as text", text),
                                  ("Nelvar.compile without targets", setup)]:
        print(f"{label:38} {median * 1e3:9.2f} {best * 1e3:9.2f}")
    print(f"ratio compile / clingo enumerate only: {ours[0] / bare[0]:.2f}")
    print(f"ratio compile / clingo atoms as text:  {ours[0] / text[0]:.2f}")


if __name__ == "__main__":
    main()
