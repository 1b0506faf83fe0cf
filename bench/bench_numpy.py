# Batch evaluation against NumPy: one sum of products over 100,000-entry
# vectors in the LogProb and Fuzzy semirings, and the same sum in NumPy.
"""Usage: PYTHONPATH=<build>/python python3 bench/bench_numpy.py [--cpus 0] [--json PATH]

The circuit: LEAVES leaves, ROWS products of COLUMNS leaves each (a rotating
choice, so rows differ), one target, value_size 100,000.  Nelvar evaluates it
with `full_update()` (every node re-evaluated, the result decoded and copied
into a new NumPy array); NumPy computes the same sum of products from arrays
that are already in memory:

- LogProb, probability space: sum over rows of the product of the row's leaf
  arrays (what a user would write first; it underflows on long rows);
- LogProb, log space: the same numerics as the LogProb semiring: leaf logs
  held in advance, per row a sum of logs, then a stable log-sum-exp over the
  rows and exp back to a probability;
- Fuzzy: max over rows of the min of the row's leaf arrays.

Each NumPy form is written twice, as a loop of in-place whole-vector
operations per row and as one gathered 3-D array reduced along its axes; the
faster of the two is NumPy's figure.  `--cpus 0` pins the process to CPU 0
(one core) before the module starts its thread pool.
"""
import argparse
import json
import os
import statistics
import time

import numpy as np

VALUE_SIZE = 100_000
LEAVES = 16
ROWS = 32
COLUMNS = 4


def products():
    return [[(r * 3 + k * 5) % LEAVES for k in range(COLUMNS)] for r in range(ROWS)]


def leaf_values():
    rng = np.random.default_rng(5)
    return rng.uniform(0.05, 0.95, size=(LEAVES, VALUE_SIZE))


def timed(call, repetitions, inner):
    """Seconds per call: median, min, max over `repetitions` runs of `inner` calls."""
    call()
    samples = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(inner):
            call()
        samples.append((time.perf_counter() - start) / inner)
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples), "runs": repetitions}


def numpy_forms(values, rows):
    index = np.array(rows)
    logs = np.log(values)
    acc = np.empty(VALUE_SIZE)
    row = np.empty(VALUE_SIZE)
    stacked = np.empty((ROWS, VALUE_SIZE))

    def prob_loop():
        acc.fill(0.0)
        for r in rows:
            np.multiply(values[r[0]], values[r[1]], out=row)
            for c in r[2:]:
                np.multiply(row, values[c], out=row)
            np.add(acc, row, out=acc)
        return acc.copy()

    def prob_gather():
        return values[index].prod(axis=1).sum(axis=0)

    def log_loop():
        for i, r in enumerate(rows):
            out = stacked[i]
            np.add(logs[r[0]], logs[r[1]], out=out)
            for c in r[2:]:
                np.add(out, logs[c], out=out)
        top = stacked.max(axis=0)
        np.subtract(stacked, top, out=stacked)
        np.exp(stacked, out=stacked)
        total = stacked.sum(axis=0)
        np.log(total, out=total)
        total += top
        return np.exp(total)

    def log_gather():
        s = logs[index].sum(axis=1)
        top = s.max(axis=0)
        return np.exp(np.log(np.exp(s - top).sum(axis=0)) + top)

    def fuzzy_loop():
        acc.fill(-np.inf)
        for r in rows:
            np.minimum(values[r[0]], values[r[1]], out=row)
            for c in r[2:]:
                np.minimum(row, values[c], out=row)
            np.maximum(acc, row, out=acc)
        return acc.copy()

    def fuzzy_gather():
        return values[index].min(axis=1).max(axis=0)

    return {"LogProb": {"probability space, row loop": prob_loop, "probability space, gathered": prob_gather,
                        "log space, row loop": log_loop, "log space, gathered": log_gather},
            "Fuzzy": {"row loop": fuzzy_loop, "gathered": fuzzy_gather}}


def nelvar_circuit(semiring, values, rows):
    import nelvar

    # A model without statements gives an empty circuit in the chosen semiring.
    model = nelvar.Nelvar.compile("", value_size=VALUE_SIZE, semiring=semiring)
    rc = model.get_reactive_circuit()
    for i in range(LEAVES):
        rc.add_leaf(values[i], 0.0, f"l{i}")
    rc.add_sum_product(rows, "/t")
    return model, rc


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpus", help="comma-separated CPUs to pin the process to, e.g. 0")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    cpus = sorted(os.sched_getaffinity(0))
    values, rows = leaf_values(), products()
    forms = numpy_forms(values, rows)
    results = {"value_size": VALUE_SIZE, "leaves": LEAVES, "rows": ROWS, "columns": COLUMNS, "cpus": cpus,
               "semirings": {}}
    print(f"{ROWS} products of {COLUMNS} leaves over {LEAVES} leaves, value_size {VALUE_SIZE:,}, CPUs {cpus}")
    for semiring, numpy_calls in forms.items():
        model, rc = nelvar_circuit(semiring, values, rows)
        ours = rc.full_update()["/t"]
        entry = {"numpy": {}}
        reference = None
        for label, call in numpy_calls.items():
            result = call()
            if reference is None:
                reference = result
            # Every NumPy form and Nelvar compute the same vector.
            assert np.allclose(result, ours, rtol=1e-9, atol=1e-12), (semiring, label)
            entry["numpy"][label] = timed(call, args.repetitions, 10)
        entry["max_abs_difference"] = float(np.max(np.abs(ours - reference)))
        entry["nelvar_full_update"] = timed(rc.full_update, args.repetitions, 10)
        like = {k: v for k, v in entry["numpy"].items() if semiring != "LogProb" or k.startswith("log space")}
        best_label = min(like, key=lambda k: like[k]["median"])
        entry["numpy_best_like_for_like"] = best_label
        entry["ratio_numpy_over_nelvar"] = like[best_label]["median"] / entry["nelvar_full_update"]["median"]
        fastest = min(entry["numpy"], key=lambda k: entry["numpy"][k]["median"])
        entry["numpy_fastest_any"] = fastest
        entry["ratio_fastest_numpy_over_nelvar"] = (entry["numpy"][fastest]["median"]
                                                    / entry["nelvar_full_update"]["median"])
        results["semirings"][semiring] = entry
        del rc, model
        print(f"{semiring}: Nelvar full_update {entry['nelvar_full_update']['median'] * 1e3:8.2f} ms")
        for label, figure in entry["numpy"].items():
            print(f"{semiring}: NumPy {label:30s} {figure['median'] * 1e3:8.2f} ms")
        print(f"{semiring}: NumPy ({best_label}) / Nelvar = {entry['ratio_numpy_over_nelvar']:.2f} "
              f"(above 1: Nelvar faster); max |diff| {entry['max_abs_difference']:.1e}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
