# Tests of the ReactiveCircuit class: construction, leaves, sums of products
# and update flows, restructuring, rendering, and concurrent use from threads.
import os
import threading

import numpy as np
import pytest

import nelvar
from conftest import build_circuit

RC = nelvar.ReactiveCircuit


def expected_abc(a, b, c):
    return {"t": np.multiply(a, b) + np.asarray(c), "u": np.asarray(a)}


def assert_results(results, expected):
    assert sorted(results) == sorted(expected)
    for token, value in expected.items():
        np.testing.assert_allclose(results[token], value, rtol=1e-12)


# ---- construction ----

def test_zero_value_size_is_an_internal_error(internal_error):
    with pytest.raises(internal_error, match="^value_size needs to be positive integer greater than 0!$"):
        RC(0)


@pytest.mark.parametrize("threshold, small, large", [
    (None, [0.5002, 0.5002], [0.502, 0.5]),   # default 1e-3 on log values: ln(1.0004) ignored, ln(1.004) not
    (0.5, [0.8, 0.8], [0.9, 0.5]),            # ln(1.6) = 0.47 ignored, ln(1.8) = 0.59 not
])
def test_update_threshold_ignores_changes_not_above_it(threshold, small, large):
    circuit = RC(2) if threshold is None else RC(2, update_threshold=threshold)
    circuit.add_leaf([0.5, 0.5], 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    circuit.update()
    circuit.update_leaf(0, small, 1.0)
    assert circuit.update() == {}
    circuit.update_leaf(0, large, 2.0)
    assert_results(circuit.update(), {"t": large})


# ---- leaves, sums of products, updates ----

def test_leaf_indices_count_from_zero():
    circuit = RC(1)
    assert [circuit.add_leaf([0.5], 0.0, "a"), circuit.add_leaf([0.5], 0.0, ""),
            circuit.add_leaf([0.5], 0.0, "a")] == [0, 1, 2]


def test_update_without_targets_returns_empty_dict():
    circuit = RC(3)
    circuit.add_leaf([0.1, 0.2, 0.3], 0.0, "a")
    assert circuit.update() == {}
    assert circuit.full_update() == {}


def test_update_flow_reports_only_reevaluated_targets():
    circuit = build_circuit({"a": [0.2, 0.5], "b": [0.5, 0.5], "c": [0.3, 0.1]},
                            {"t": [["a", "b"], ["c"]], "u": [["a"]]})
    assert_results(circuit.update(), expected_abc([0.2, 0.5], [0.5, 0.5], [0.3, 0.1]))
    assert circuit.update() == {}
    assert_results(circuit.full_update(), expected_abc([0.2, 0.5], [0.5, 0.5], [0.3, 0.1]))
    circuit.update_leaf(2, [0.4, 0.4], 1.0)  # c is read by t only
    assert_results(circuit.update(), {"t": expected_abc([0.2, 0.5], [0.5, 0.5], [0.4, 0.4])["t"]})
    circuit.update_leaf(0, [0.6, 0.6], 2.0)  # a is read by both
    assert_results(circuit.update(), expected_abc([0.6, 0.6], [0.5, 0.5], [0.4, 0.4]))


def test_leaf_values_of_one_entry_apply_to_every_slot():
    circuit = build_circuit({"a": [0.5]}, {"t": [["a"]]}, value_size=3)
    assert_results(circuit.update(), {"t": [0.5, 0.5, 0.5]})


def test_add_sum_product_to_an_existing_target_appends_rows(abc_circuit):
    abc_circuit.add_sum_product([[1]], "u")
    assert_results(abc_circuit.update(), {"u": [0.2 + 0.5, 0.5 + 0.5]})


def test_out_of_range_update_leaf_changes_no_leaf(abc_circuit, internal_error):
    with pytest.raises(internal_error):
        abc_circuit.update_leaf(10, [0.9, 0.9], 1.0)
    assert abc_circuit.update() == {}
    assert_results(abc_circuit.full_update(), expected_abc([0.2, 0.5], [0.5, 0.5], [0.3, 0.1]))


# ---- from_sum_product ----

@pytest.mark.parametrize("token", ["", "t"])
def test_from_sum_product_refuses_empty_products(internal_error, token):
    with pytest.raises(internal_error, match="^sum_product cannot be empty!$"):
        RC.from_sum_product(1, [], token)


def test_from_sum_product_refuses_empty_token(internal_error):
    with pytest.raises(internal_error, match="^target_token cannot be empty!$"):
        RC.from_sum_product(1, [[0]], "")
    with pytest.raises(internal_error, match="^value_size needs"):
        RC.from_sum_product(0, [[0]], "t")


def test_from_sum_product_gives_a_circuit_that_can_be_driven():
    circuit = RC.from_sum_product(2, [[0, 1], [3]], "t")
    # leaves 0..3 exist and start at probability 0
    assert_results(circuit.update(), {"t": [0.0, 0.0]})
    for index, value in enumerate([[0.2, 0.4], [0.5, 0.5], [0.9, 0.9], [0.3, 0.1]]):
        circuit.update_leaf(index, value, 1.0)
    assert_results(circuit.update(), {"t": [0.2 * 0.5 + 0.3, 0.4 * 0.5 + 0.1]})
    assert circuit.add_leaf([0.5, 0.5], 0.0, "next") == 4
    assert circuit.update_leaf(2, [0.1, 0.1], 2.0) is None
    assert circuit.update() == {}  # leaf 2 is read by no product


# ---- restructuring ----

def restructurable():
    leaves = {"a": [0.2], "b": [0.5], "c": [0.3], "d": [0.7]}
    targets = {"t": [["a", "b"], ["a", "c"], ["d"]], "u": [["a", "d"], ["b", "c"]]}
    return build_circuit(leaves, targets)


@pytest.mark.parametrize("change", [
    lambda c: c.lift_leaf(0),
    lambda c: c.lift_leaf(0, dag=True),
    lambda c: c.lift_leaf(0, False),
    lambda c: c.drop_leaf(3),
    lambda c: c.drop_leaf(0, dag=False),
    lambda c: c.lift_leaf(99),
    lambda c: c.adapt(0.5, 0),
    lambda c: c.adapt(0.5, 3),
    lambda c: c.adapt(bin_size=1, number_bins=2, dag=False),
])
def test_restructuring_keeps_target_values(change):
    circuit = restructurable()
    before = circuit.full_update()
    assert change(circuit) is None
    assert_results(circuit.full_update(), before)
    circuit.update_leaf(0, [0.9], 1.0)
    circuit.update_leaf(3, [0.1], 1.0)
    assert_results(circuit.update(), {"t": 0.9 * 0.5 + 0.9 * 0.3 + 0.1, "u": 0.9 * 0.1 + 0.5 * 0.3})


# ---- gradient methods on other semirings ----

@pytest.mark.parametrize("call, name", [
    (lambda c: c.gradient_update(), "gradient_update"),
    (lambda c: c.full_gradient_update(), "full_gradient_update"),
    (lambda c: c.fit({}, 0.1, 1.0, None, 0.0), "fit"),
    (lambda c: c.fit({"a": 1.0}, lr=0.1, loss=1.0, atoms=["a"], timestamp=0.0), "fit"),
])
def test_gradient_methods_need_prob_gradient(abc_circuit, call, name):
    with pytest.raises(RuntimeError) as caught:
        call(abc_circuit)
    assert str(caught.value) == f"{name} requires the ProbGradient semiring"
    assert abc_circuit.update() == {}  # nothing was evaluated


# ---- rendering ----

def test_to_dot_of_an_empty_circuit(tmp_path):
    path = tmp_path / "empty.dot"
    assert RC(1).to_dot(str(path)) is None
    assert path.read_text() == ('digraph ReactiveCircuit {\n'
                                '    node [color="chartreuse3" margin=0 penwidth=2];\n'
                                '    edge [color="gray25" penwidth=2];\n'
                                '}\n')


needs_graphviz = pytest.mark.skipif(not all(
    any(os.access(os.path.join(d, p), os.X_OK) for d in os.environ.get("PATH", "").split(os.pathsep))
    for p in ("dot", "gvpack")), reason="Graphviz is not installed")


@needs_graphviz
@pytest.mark.parametrize("keep_dot", [True, False, np.bool_(True)])
def test_to_svg(abc_circuit, tmp_path, keep_dot):
    path = tmp_path / "c.svg"
    abc_circuit.to_svg(str(path), keep_dot)
    assert "<svg" in path.read_text()
    dot = tmp_path / "c.svg.dot"
    assert dot.exists() == bool(keep_dot)
    if keep_dot:
        assert dot.read_text().startswith("digraph ReactiveCircuit {\n")


@needs_graphviz
def test_to_combined_svg(abc_circuit, tmp_path):
    path = tmp_path / "combined.svg"
    abc_circuit.to_combined_svg(str(path))
    assert "<svg" in path.read_text()
    assert os.listdir(tmp_path) == ["combined.svg"]


def test_missing_graphviz_is_an_internal_error_that_keeps_the_circuit(abc_circuit, tmp_path, internal_error,
                                                                     monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))
    with pytest.raises(internal_error, match="^Failed to run graphviz!"):
        abc_circuit.to_svg(str(tmp_path / "c.svg"), False)
    with pytest.raises(internal_error, match="^Failed to run graphviz!"):
        abc_circuit.to_combined_svg(str(tmp_path / "d.svg"))
    assert_results(abc_circuit.full_update(), expected_abc([0.2, 0.5], [0.5, 0.5], [0.3, 0.1]))


# ---- threads ----

def test_update_releases_the_interpreter_lock():
    """A pure-Python thread keeps counting while one long update runs: with
    the interpreter lock held for the whole call it could not advance."""
    size = 400_000
    circuit = RC(size)
    for i in range(6):
        circuit.add_leaf(np.full(size, 0.5), 0.0, f"l{i}")
    circuit.add_sum_product([[i, j, k] for i in range(6) for j in range(6) for k in range(6)], "t")
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    thread = threading.Thread(target=count)
    thread.start()
    try:
        while counter[0] == 0:
            pass
        before = counter[0]
        circuit.full_update()
        during = counter[0] - before
    finally:
        stop.set()
        thread.join(timeout=60)
    assert during > 0


def test_concurrent_updates_and_leaf_changes_neither_deadlock_nor_lose_changes():
    n_leaves, rounds = 6, 300
    circuit = RC(4)
    for i in range(n_leaves):
        circuit.add_leaf([0.5] * 4, 0.0, f"l{i}")
    # t_i = l_i * l_(i+1): every leaf feeds two targets
    for i in range(n_leaves):
        circuit.add_sum_product([[i, (i + 1) % n_leaves]], f"t{i}")
    last = {}
    errors = []
    done = threading.Event()

    def writer(leaf):
        rng = np.random.default_rng(leaf)
        try:
            for step in range(rounds):
                value = rng.uniform(0.05, 0.95, 4)
                circuit.update_leaf(leaf, value, float(step))
                last[leaf] = value
        except BaseException as error:  # noqa: B036 - report any failure, internal errors included
            errors.append(error)

    def updater():
        try:
            while not done.is_set():
                for token, value in circuit.update().items():
                    assert value.shape == (4,) and np.all((value >= 0) & (value <= 1)), token
        except BaseException as error:  # noqa: B036
            errors.append(error)

    writers = [threading.Thread(target=writer, args=(i,)) for i in range(n_leaves)]
    updaters = [threading.Thread(target=updater) for _ in range(3)]
    for thread in writers + updaters:
        thread.start()
    for thread in writers:
        thread.join(timeout=120)
    done.set()
    for thread in updaters:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in writers + updaters), "a thread is stuck"
    assert errors == []
    expected = {f"t{i}": last[i] * last[(i + 1) % n_leaves] for i in range(n_leaves)}
    assert_results(circuit.full_update(), expected)
