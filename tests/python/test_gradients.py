# Tests of gradients per leaf and of leaf fitting on ProbGradient circuits of
# compiled models, including a finite-difference check against LogProb.
import random

import pytest

import nelvar

PRODUCT_MODEL = '''
a <- source("/a", Probability).
b <- source("/b", Probability).
t if a, b.
t -> target("/t").
'''


def product_circuit():
    """The circuit of t = a * b with a = 0.2 and b = 0.3, not yet evaluated."""
    model = nelvar.Nelvar.compile(PRODUCT_MODEL, semiring="ProbGradient")
    circuit = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    circuit.update_leaf(index["a"], [0.2], 1.0)
    circuit.update_leaf(index["b"], [0.3], 1.0)
    return circuit


@pytest.fixture
def product():
    circuit = product_circuit()
    circuit.full_gradient_update()
    return circuit


def test_product_of_two_leaves():
    circuit = product_circuit()
    result = circuit.gradient_update()
    assert list(result) == ["/t"]
    assert list(result["/t"]) == ["probability", "gradients"]
    assert result["/t"]["probability"] == pytest.approx(0.06)
    assert result["/t"]["gradients"] == pytest.approx({"a": 0.3, "b": 0.2, "-a": 0.0, "-b": 0.0})
    assert circuit.gradient_update() == {}
    assert list(circuit.full_gradient_update()) == ["/t"]


# lr = 0.1 and loss = 2.0: every step is 0.2 x gradient.
@pytest.mark.parametrize("gradients, atoms, a, b", [
    ({"a": 0.5}, None, 0.1, 0.3),
    ({"a": -10.0, "b": 10.0}, None, 1.0, 0.0),
    ({"a": 0.5, "b": 0.5}, ["b"], 0.2, 0.2),
    ({"a": 0.5, "b": 0.5}, [], 0.2, 0.3),
    ({"nowhere": 1.0, "b": -0.5}, ["nowhere", "b"], 0.2, 0.4),
    ({"a": 0.004}, None, 0.2, 0.3),  # a step of 0.0008 stays below the update threshold
], ids=["step", "clamped", "atoms", "no atoms", "unknown names", "below threshold"])
def test_fit(product, gradients, atoms, a, b):
    assert product.fit(gradients, 0.1, 2.0, atoms, 5.0) is None
    result = product.gradient_update()
    if (a, b) == (0.2, 0.3):
        assert result == {}
    else:
        assert result["/t"]["probability"] == pytest.approx(a * b)
        assert result["/t"]["gradients"]["a"] == pytest.approx(b)
        assert result["/t"]["gradients"]["b"] == pytest.approx(a)


def test_fit_clamps_a_selected_leaf_even_when_its_gradient_is_zero(product):
    # update_leaf stores a ProbGradient probability as given; a step of zero
    # still lands in [0, 1].
    product.update_leaf(0, [1.5], 2.0)
    assert product.full_gradient_update()["/t"]["probability"] == pytest.approx(0.45)
    product.fit({"a": 0.0}, 1e200, 1e200, None, 5.0)  # lr * loss overflows: no NaN either
    assert product.gradient_update()["/t"]["probability"] == pytest.approx(0.3)


def random_model(rng):
    """Two or three probability sources and two derived atoms, each with one
    or two clauses (mostly probabilistic, some negated literals), both targets."""
    sources = [f"s{i}" for i in range(rng.randint(2, 3))]
    lines = [f's{i} <- source("/s{i}", Probability).' for i in range(len(sources))]
    pool = list(sources)
    for head in ("d0", "d1"):
        for _ in range(rng.randint(1, 2)):
            body = ", ".join(sorted({("not " if rng.random() < 0.3 else "") + rng.choice(pool)
                                     for _ in range(rng.randint(1, 2))}))
            if rng.random() < 0.7:
                lines.append(f"{head} <- P(0.{rng.randint(1, 9)}) if {body}.")
            else:
                lines.append(f"{head} if {body}.")
        pool.append(head)
    lines += ['d0 -> target("/d0").', 'd1 -> target("/d1").']
    return "\n".join(lines)


# A random model may leave a source unread, which warns.
@pytest.mark.filterwarnings("ignore::nelvar.ModelWarning")
def test_gradients_match_finite_differences():
    """Each gradient entry equals the central difference of the LogProb
    probability when that leaf is moved through the circuit."""
    rng = random.Random(7)
    h = 1e-5
    for _ in range(12):
        text = random_model(rng)
        dual = nelvar.Nelvar.compile(text, semiring="ProbGradient", update_threshold=0.0)
        plain = nelvar.Nelvar.compile(text, update_threshold=0.0)
        names = dual.get_names()
        assert plain.get_names() == names
        dual_circuit, plain_circuit = dual.get_reactive_circuit(), plain.get_reactive_circuit()
        # Interior values, so that p ± h is never clamped.
        values = [rng.uniform(0.05, 0.95) for _ in names]
        for i, p in enumerate(values):
            dual_circuit.update_leaf(i, [p], 1.0)
            plain_circuit.update_leaf(i, [p], 1.0)

        gradients = dual_circuit.full_gradient_update()
        base = plain_circuit.full_update()
        assert set(gradients) == set(base) == {"/d0", "/d1"}
        for token in gradients:
            assert gradients[token]["probability"] == pytest.approx(base[token][0], abs=1e-12), text
        for i, (name, p) in enumerate(zip(names, values)):
            plain_circuit.update_leaf(i, [p + h], 2.0)
            up = plain_circuit.full_update()
            plain_circuit.update_leaf(i, [p - h], 3.0)
            down = plain_circuit.full_update()
            plain_circuit.update_leaf(i, [p], 4.0)
            for token in gradients:
                difference = (up[token][0] - down[token][0]) / (2 * h)
                assert gradients[token]["gradients"][name] == pytest.approx(difference, abs=1e-6), (text, name)
