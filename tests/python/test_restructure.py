# Seeded property tests of restructuring from Python: random lifts, drops and
# adaptations between leaf updates, checked against a direct NumPy evaluation.
import random
import threading

import numpy as np

import nelvar

SLOTS = 3


def reference(formulas, p):
    """Each target's probabilities straight from its sum of products: a
    product reads each of its leaves once; an empty product is 1."""
    return {
        token: sum((np.prod(p[sorted(set(row))], axis=0) for row in rows), np.zeros(SLOTS))
        for token, rows in formulas.items()
    }


def assert_matches(got, formulas, p, context):
    want = reference(formulas, p)
    assert sorted(got) == sorted(want), context
    for token, value in want.items():
        np.testing.assert_allclose(got[token], value, rtol=1e-9, atol=1e-12, err_msg=f"{token} {context}")


def random_circuit(rng):
    leaves = rng.randint(3, 7)
    p = np.array([[rng.uniform(0.05, 0.95) for _ in range(SLOTS)] for _ in range(leaves)])
    circuit = nelvar.ReactiveCircuit(SLOTS)
    for i in range(leaves):
        circuit.add_leaf(list(p[i]), 0.0, f"l{i}")
    formulas = {}
    for t in range(rng.randint(2, 4)):
        rows = []
        for _ in range(rng.randint(1, 5)):
            if rows and rng.random() < 0.25:
                rows.append(list(rng.choice(rows)))  # a duplicate row
            else:
                rows.append([rng.randrange(leaves) for _ in range(rng.randint(0 if rng.random() < 0.05 else 1, 3))])
        circuit.add_sum_product(rows, f"t{t}")
        formulas[f"t{t}"] = rows
    return circuit, formulas, p


def test_random_restructuring_keeps_every_target_value():
    steps_run = 0
    for seed in range(1, 31):
        rng = random.Random(seed)
        circuit, formulas, p = random_circuit(rng)
        leaves = len(p)
        known = circuit.update()
        assert_matches(known, formulas, p, f"seed {seed}, first update")
        clock = 0.0
        for step in range(1, 41):
            op = rng.random()
            dag = rng.random() < 0.5
            if op < 0.4:
                # Leaf 0 changes far more often than the others.
                leaf = 0 if rng.random() < 0.5 else rng.randrange(leaves)
                clock += 0.05 if leaf == 0 else 1.0
                old = p[leaf].copy()
                while np.min(np.abs(p[leaf] - old)) < 0.05:
                    p[leaf] = [rng.uniform(0.05, 0.95) for _ in range(SLOTS)]
                circuit.update_leaf(leaf, list(p[leaf]), clock)
            elif op < 0.65:
                circuit.lift_leaf(rng.randrange(leaves + 1), dag)  # leaves itself: a leaf no node reads
            elif op < 0.9:
                circuit.drop_leaf(rng.randrange(leaves + 1), dag=dag)
            else:
                circuit.adapt(rng.choice([0.05, 0.3, 1.0, 2.5]), rng.randrange(6), dag)
            context = f"seed {seed}, step {step}"
            known.update(circuit.update())
            assert_matches(known, formulas, p, context)
            assert_matches(circuit.full_update(), formulas, p, context)
            steps_run += 1
    assert steps_run == 30 * 40


def test_restructuring_while_a_thread_writes_leaves():
    leaves = 6
    formulas = {"t1": [[0, 1, 2], [0, 3], [1, 4, 5], [0, 1, 2]], "t2": [[5, 0], [2, 3, 4], [1]]}
    circuit = nelvar.ReactiveCircuit(SLOTS)
    for i in range(leaves):
        circuit.add_leaf([0.5] * SLOTS, 0.0, f"l{i}")
    for token, rows in formulas.items():
        circuit.add_sum_product(rows, token)
    p = np.full((leaves, SLOTS), 0.5)
    writes = 3000

    def write():
        clock = 0.0
        for k in range(writes):
            leaf = 1 + (k // 20) % (leaves - 1) if k % 20 == 0 else 0
            clock += 0.01
            value = [0.1 + 0.08 * ((7 * k + leaf + s) % 11) for s in range(SLOTS)]
            circuit.update_leaf(leaf, value, clock)
            p[leaf] = value

    writer = threading.Thread(target=write)
    known = circuit.update()
    writer.start()
    rounds = 0
    while (writer.is_alive() or rounds < 100) and rounds < 2000:
        [lambda: circuit.adapt(0.5, 4, rounds % 8 == 0),
         lambda: circuit.lift_leaf(rounds % leaves),
         lambda: circuit.drop_leaf(rounds % leaves, False),
         lambda: None][rounds % 4]()
        known.update(circuit.update())
        rounds += 1
    writer.join(timeout=60)
    assert not writer.is_alive()
    known.update(circuit.update())
    assert_matches(known, formulas, p, "after the writer's last value")
    assert_matches(circuit.full_update(), formulas, p, "full update")


def test_rows_added_to_a_target_after_a_rewrite_change_that_target_alone():
    # A rewrite merges equal nodes: equal targets share one node, and a
    # target can become a node that another target reads.
    def circuit():
        rc = nelvar.ReactiveCircuit(1)
        for i, p in enumerate([0.5, 0.4, 0.3, 0.2]):
            rc.add_leaf([p], 0.0, f"l{i}")
        return rc

    shared = circuit()
    shared.add_sum_product([[0, 1]], "x")
    shared.add_sum_product([[0, 1]], "y")
    shared.update()
    shared.drop_leaf(3)  # no node reads l3: only the merge of equal nodes runs
    shared.add_sum_product([[2]], "x")

    inner = circuit()
    inner.add_sum_product([[1], [2]], "T1")
    inner.add_sum_product([[0, 1], [0, 2]], "T2")
    inner.update()
    inner.lift_leaf(0)  # T2 = l0 times the node of l1 + l2, which is T1's
    inner.update()
    inner.add_sum_product([[3]], "T1")

    for rc, want in ((shared, {"x": 0.5, "y": 0.2}), (inner, {"T1": 0.9, "T2": 0.35})):
        changed = next(iter(want))
        assert list(rc.update()) == [changed]
        for values in (rc.values(), rc.full_update()):
            assert {token: round(float(v[0]), 12) for token, v in values.items()} == want
