# Reactive against full re-evaluation through the Python API: update() after
# one leaf change against full_update(), for growing circuits, before and after adapt.
"""Usage: PYTHONPATH=<build>/python python3 bench/bench_reactive.py [--quick] [--json PATH]

Two circuits per size L (number of leaves), value_size 1:

- local: L / 4 targets, each a sum of 8 products of 3 of its own 4 leaves.
  A change of one leaf invalidates one small node whatever L is, so the cost
  of update_leaf + update() should stay flat as L grows, while full_update()
  grows with L.
- shared fast leaf (the circuit of bench_adapt.cpp, built through Python):
  leaf 0 changes ten times a second and every other leaf rarely; 2L products
  of three random slow leaves, every second product also reading leaf 0,
  split into targets of 8 products.  Before adapt a change of leaf 0
  invalidates every target; adapt(1.0, 20) lifts leaf 0 above the slow part,
  so an update after it re-evaluates only small nodes.

A figure is seconds per call (update_leaf + update(), or full_update()),
median and min-max over repeated runs.
"""
import argparse
import json
import random
import statistics
import time

import nelvar


def local_circuit(leaves):
    rc = nelvar.ReactiveCircuit(1)
    rng = random.Random(3)
    for i in range(leaves):
        rc.add_leaf([rng.uniform(0.05, 0.95)], 0.0, f"l{i}")
    for t in range(leaves // 4):
        base = 4 * t
        rows = [[base + (r + k) % 4 for k in range(3)] for r in range(8)]
        rc.add_sum_product(rows, f"t{t}")
    rc.full_update()
    return rc


def shared_circuit(leaves, rows_per_target=8):
    rc = nelvar.ReactiveCircuit(1)
    rng = random.Random(7)
    for i in range(leaves):
        rc.add_leaf([rng.uniform(0.05, 0.95)], 0.0, f"l{i}")
    for t in range(2 * leaves // rows_per_target):
        rows = []
        for r in range(rows_per_target):
            row = [rng.randrange(1, leaves) for _ in range(3)]
            if r % 2 == 0:
                row.append(0)
            rows.append(row)
        rc.add_sum_product(rows, f"t{t}")
    # Change frequencies: slow leaves three changes 100 s apart, leaf 0 thirty at 10 Hz.
    for k in range(3):
        for i in range(1, leaves):
            rc.update_leaf(i, [rng.uniform(0.05, 0.95)], 100.0 * k)
    for k in range(30):
        rc.update_leaf(0, [0.3 if k % 2 else 0.7], 0.1 * k)
    rc.full_update()
    return rc


def per_call(call, repetitions, budget):
    """Seconds per call: calls are batched until `budget` seconds, `repetitions` times."""
    call()
    samples = []
    for _ in range(repetitions):
        calls, start = 0, time.perf_counter()
        while True:
            call()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= budget:
                break
        samples.append(elapsed / calls)
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples), "runs": repetitions}


def leaf_change(rc, leaf, start_time, period):
    state = {"k": 0, "t": start_time}

    def call():
        state["k"] += 1
        state["t"] += period
        rc.update_leaf(leaf, [0.3 if state["k"] % 2 else 0.7], state["t"])
        rc.update()

    return call


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    sizes = [100, 1000] if args.quick else [100, 1000, 10000, 40000]
    repetitions, budget = (3, 0.05) if args.quick else (5, 0.2)
    out = {"local": [], "shared": []}
    print(f"{'circuit':8s} {'leaves':>7s} {'update us':>11s} {'full us':>11s} {'full/update':>12s}")
    for leaves in sizes:
        rc = local_circuit(leaves)
        update = per_call(leaf_change(rc, leaves // 2, 10.0, 100.0), repetitions, budget)
        full = per_call(rc.full_update, repetitions, budget)
        row = {"leaves": leaves, "targets": leaves // 4, "update": update, "full_update": full,
               "ratio": full["median"] / update["median"]}
        out["local"].append(row)
        print(f"{'local':8s} {leaves:7d} {update['median'] * 1e6:11.1f} {full['median'] * 1e6:11.1f} "
              f"{row['ratio']:12.1f}", flush=True)
    for leaves in sizes:
        rc = shared_circuit(leaves)
        before = per_call(leaf_change(rc, 0, 10.0, 0.1), repetitions, budget)
        full_before = per_call(rc.full_update, repetitions, budget)
        start = time.perf_counter()
        rc.adapt(1.0, 20)
        adapt_seconds = time.perf_counter() - start
        rc.full_update()
        after = per_call(leaf_change(rc, 0, 1000.0, 0.1), repetitions, budget)
        full_after = per_call(rc.full_update, repetitions, budget)
        row = {"leaves": leaves, "targets": 2 * leaves // 8, "update_before": before, "full_before": full_before,
               "update_after": after, "full_after": full_after, "adapt_s": adapt_seconds,
               "ratio_before": full_before["median"] / before["median"],
               "ratio_after": full_after["median"] / after["median"],
               "adapt_gain": before["median"] / after["median"]}
        out["shared"].append(row)
        print(f"{'shared':8s} {leaves:7d} before adapt: update {before['median'] * 1e6:9.1f} us, full "
              f"{full_before['median'] * 1e6:9.1f} us; after: update {after['median'] * 1e6:9.1f} us, full "
              f"{full_after['median'] * 1e6:9.1f} us; adapt {adapt_seconds * 1e3:.0f} ms", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
