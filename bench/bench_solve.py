# Solving speed of asp::solve against clingo's own Python API on a program
# with 2^16 stable models, measured in the same run.
"""Compare nelvar's stable-model enumeration with clingo's Python API.

Usage: python bench/bench_solve.py [path/to/bench_language] [repetitions]

The C++ side is the BM_SolveFreeChoices16 benchmark of bench_language.  The
Python side enumerates the same program with the same solver options and, like
asp::solve, turns every true and every false atom of every model into text.
"""
import json
import statistics
import subprocess
import sys
import time

import clingo

CHOICES = 16
PROGRAM = "".join(f"{{a{i}}}.\n" for i in range(CHOICES))


def solve_with_python_api(program):
    control = clingo.Control(["--models=0"], message_limit=0)
    control.add("base", [], program)
    control.ground([("base", [])])
    models = []
    with control.solve(yield_=True) as handle:
        for model in handle:
            literals = [str(symbol) for symbol in model.symbols(atoms=True)]
            # The same selection as asp::solve: everything, complemented.
            for symbol in model.symbols(atoms=True, terms=True, shown=True, theory=True, complement=True):
                text = str(symbol)
                literals.append(text[1:] if text.startswith("-") else "-" + text)
            models.append(literals)
    return models


def python_seconds(repetitions):
    """(process CPU seconds, wall seconds) per repetition."""
    cpu, wall = [], []
    for _ in range(repetitions):
        cpu_start, wall_start = time.process_time(), time.perf_counter()
        models = solve_with_python_api(PROGRAM)
        cpu.append(time.process_time() - cpu_start)
        wall.append(time.perf_counter() - wall_start)
        assert len(models) == 2**CHOICES, len(models)
    return cpu, wall


def cpp_seconds(binary, repetitions):
    output = subprocess.run(
        [binary, "--benchmark_filter=BM_SolveFreeChoices16", "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=false"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(output)["benchmarks"] if b.get("run_type") == "iteration"]
    assert all(int(b["models"]) == 2**CHOICES for b in runs)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    cpu = [b["cpu_time"] * scale[b["time_unit"]] for b in runs]
    wall = [b["real_time"] * scale[b["time_unit"]] for b in runs]
    return cpu, wall


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-language/bench_language"
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    python_cpu, python_wall = python_seconds(repetitions)
    cpu_cpu, cpu_wall = cpp_seconds(binary, repetitions)
    print(f"program: {CHOICES} free choices, {2**CHOICES} stable models; medians of {repetitions} runs")
    # CPU time is the fairer figure on a busy machine; wall time is shown too.
    for label, python, ours in (("CPU", python_cpu, cpu_cpu), ("wall", python_wall, cpu_wall)):
        p, c = statistics.median(python), statistics.median(ours)
        print(f"{label:4}: clingo Python API {p * 1e3:8.1f} ms, nelvar asp::solve {c * 1e3:8.1f} ms, "
              f"ratio asp::solve / Python API {c / p:.3f}")

if __name__ == "__main__":
    main()
