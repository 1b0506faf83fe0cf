# Nelvar binding benchmark: calls per second of update_leaf + update on a
# one-leaf circuit against the cheapest round trip into the module.
"""Run with PYTHONPATH=<build>/python python3 bench/bench_binding.py.

The cheapest round trip is `update()` with nothing invalid: binding with no
arguments, one handle copy, releasing and re-taking the interpreter lock,
locking the circuit, an empty update and an empty dict. The difference to
`update_leaf` + `update` is the real work (conversion of a list, a leaf
update, the evaluation of one node, one array out).
"""
import time

import nelvar


def rate(call, seconds):
    """Calls per second of `call`, measured in batches for `seconds`."""
    batch, calls = 1000, 0
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            call()
        calls += batch
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls / elapsed


def main(seconds=2.0):
    circuit = nelvar.ReactiveCircuit(1)
    circuit.add_leaf([0.5], 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    circuit.update()

    idle = nelvar.ReactiveCircuit(1)
    noop = idle.update
    state = {"i": 0}
    values = ([0.25], [0.75])  # alternate so that every leaf update is significant

    def leaf_round():
        state["i"] ^= 1
        circuit.update_leaf(0, values[state["i"]], 1.0)
        circuit.update()

    for call in (noop, leaf_round):  # warm up
        rate(call, 0.2)
    noop_rate = rate(noop, seconds)
    work_rate = rate(leaf_round, seconds)
    print(f"no-op round trip (update, nothing invalid): {noop_rate:12,.0f} calls/s  {1e6 / noop_rate:6.2f} us/call")
    print(f"update_leaf + update, one leaf:              {work_rate:12,.0f} pairs/s  {1e6 / work_rate:6.2f} us/pair")
    print(f"ratio (pair time / no-op time):              {noop_rate / work_rate:12.2f}")


if __name__ == "__main__":
    main()
