# Bad input over every public method: wrong types, out-of-range integers,
# NaN and infinities, empty, huge and wrong-length vectors, unicode names.
import math
import time

import numpy as np
import pytest

import nelvar
from support import UNDER_ADDRESS_SANITIZER, EVERY_SOURCE_KIND_MODEL as MODEL, skip_memory_error_under_asan, wait_until

NAN, INF = math.nan, math.inf
# Stands for the internal-error class, which the module does not export.
INTERNAL = "internal"

# Lets a reader take a bad message on its own before the next one arrives.
READER_PAUSE_SECONDS = 0.05


def expect(expected, call, internal_error):
    skip_memory_error_under_asan(expected)
    if expected is None:
        call()
        return
    with pytest.raises(internal_error if expected == INTERNAL else expected):
        call()


@pytest.fixture
def circuit():
    rc = nelvar.ReactiveCircuit(2)
    a = rc.add_leaf([0.5, 0.25], 0.0, "a")
    b = rc.add_leaf([0.5, 0.75], 0.0, "b")
    rc.add_sum_product([[a, b], [a]], "t")
    rc.add_sum_product([[b]], "u")
    rc.update()
    return rc


CIRCUIT_CASES = [
    ("new value_size str", lambda rc: nelvar.ReactiveCircuit("3"), TypeError),
    ("new value_size float", lambda rc: nelvar.ReactiveCircuit(3.0), TypeError),
    ("new value_size negative", lambda rc: nelvar.ReactiveCircuit(-1), OverflowError),
    ("new value_size 2**64", lambda rc: nelvar.ReactiveCircuit(2**64), OverflowError),
    ("new value_size 0", lambda rc: nelvar.ReactiveCircuit(0), INTERNAL),
    ("new threshold str", lambda rc: nelvar.ReactiveCircuit(1, "x"), TypeError),
    ("new threshold nan", lambda rc: nelvar.ReactiveCircuit(1, NAN), None),
    ("new threshold inf", lambda rc: nelvar.ReactiveCircuit(1, update_threshold=INF), None),
    ("from_sum_product empty", lambda rc: nelvar.ReactiveCircuit.from_sum_product(1, [], "t"), INTERNAL),
    ("from_sum_product str", lambda rc: nelvar.ReactiveCircuit.from_sum_product(1, "01", "t"), TypeError),
    ("from_sum_product empty token", lambda rc: nelvar.ReactiveCircuit.from_sum_product(1, [[0]], ""), INTERNAL),
    ("from_sum_product index 2**32", lambda rc: nelvar.ReactiveCircuit.from_sum_product(1, [[2**32]], "t"),
     OverflowError),
    ("add_leaf str", lambda rc: rc.add_leaf("0.5", 0.0, "x"), TypeError),
    ("add_leaf bare float", lambda rc: rc.add_leaf(0.5, 0.0, "x"), TypeError),
    ("add_leaf 2-d", lambda rc: rc.add_leaf([[0.1, 0.2], [0.3, 0.4]], 0.0, "x"), TypeError),
    ("add_leaf nan and inf", lambda rc: rc.add_leaf([NAN, INF], 0.0, "x"), None),
    ("add_leaf nan timestamp", lambda rc: rc.add_leaf([0.5, 0.5], NAN, "x"), None),
    ("add_leaf empty", lambda rc: rc.add_leaf([], 0.0, "x"), None),
    ("add_leaf huge", lambda rc: rc.add_leaf(np.zeros(10**6), 0.0, "x"), None),
    ("add_leaf unicode token", lambda rc: rc.add_leaf([0.5, 0.5], 0.0, "ünï/天气/🙂"), None),
    ("add_leaf surrogate token", lambda rc: rc.add_leaf([0.5, 0.5], 0.0, "\udc80"), UnicodeEncodeError),
    ("add_leaf bytes token", lambda rc: rc.add_leaf([0.5, 0.5], 0.0, b"x"), TypeError),
    ("update_leaf -1", lambda rc: rc.update_leaf(-1, [0.5, 0.5], 0.0), OverflowError),
    ("update_leaf 2**32", lambda rc: rc.update_leaf(2**32, [0.5, 0.5], 0.0), OverflowError),
    ("update_leaf 2**64", lambda rc: rc.update_leaf(2**64, [0.5, 0.5], 0.0), OverflowError),
    ("update_leaf float index", lambda rc: rc.update_leaf(1.0, [0.5, 0.5], 0.0), TypeError),
    ("update_leaf beyond last", lambda rc: rc.update_leaf(10, [0.5, 0.5], 0.0), INTERNAL),
    ("update_leaf nan value", lambda rc: rc.update_leaf(0, [NAN, NAN], 0.0), None),
    ("update_leaf inf value", lambda rc: rc.update_leaf(0, [INF, -INF], 0.0), None),
    ("update_leaf nan timestamp", lambda rc: rc.update_leaf(0, [0.1, 0.2], NAN), None),
    ("update_leaf inf timestamp", lambda rc: rc.update_leaf(1, [0.1, 0.2], INF), None),
    ("add_sum_product str", lambda rc: rc.add_sum_product("01", "v"), TypeError),
    ("add_sum_product flat", lambda rc: rc.add_sum_product([0, 1], "v"), TypeError),
    ("add_sum_product -1", lambda rc: rc.add_sum_product([[-1]], "v"), OverflowError),
    ("add_sum_product 2**32", lambda rc: rc.add_sum_product([[2**32]], "v"), OverflowError),
    ("add_sum_product float", lambda rc: rc.add_sum_product([[0.5]], "v"), TypeError),
    ("add_sum_product beyond last", lambda rc: rc.add_sum_product([[0, 7]], "v"), INTERNAL),
    ("add_sum_product empty", lambda rc: rc.add_sum_product([], "v"), None),
    ("add_sum_product empty product", lambda rc: rc.add_sum_product([[]], "v"), None),
    ("add_sum_product unicode token", lambda rc: rc.add_sum_product([[0]], "ünï/🙂"), None),
    ("adapt bin_size str", lambda rc: rc.adapt("1", 3), TypeError),
    ("adapt number_bins -1", lambda rc: rc.adapt(1.0, -1), OverflowError),
    ("adapt bin_size nan", lambda rc: rc.adapt(NAN, 3), None),
    ("adapt bin_size inf", lambda rc: rc.adapt(INF, 3), None),
    ("adapt bin_size negative", lambda rc: rc.adapt(-1.0, 3), None),
    ("adapt many bins", lambda rc: rc.adapt(0.5, 10**5), None),
    ("adapt dag int", lambda rc: rc.adapt(0.5, 3, 1), TypeError),
    ("adapt dag numpy bool", lambda rc: rc.adapt(0.5, 3, np.bool_(False)), None),
    ("lift_leaf -1", lambda rc: rc.lift_leaf(-1), OverflowError),
    ("lift_leaf 2**32", lambda rc: rc.lift_leaf(2**32), OverflowError),
    ("lift_leaf last index", lambda rc: rc.lift_leaf(2**32 - 1), None),
    ("lift_leaf float", lambda rc: rc.lift_leaf(0.0), TypeError),
    ("drop_leaf dag int", lambda rc: rc.drop_leaf(0, 0), TypeError),
    ("drop_leaf last index", lambda rc: rc.drop_leaf(2**32 - 1, False), None),
    ("gradient_update", lambda rc: rc.gradient_update(), RuntimeError),
    ("full_gradient_update", lambda rc: rc.full_gradient_update(), RuntimeError),
    ("fit on LogProb", lambda rc: rc.fit({}, 0.1, 1.0, None, 0.0), RuntimeError),
    ("fit gradients list", lambda rc: rc.fit([], 0.1, 1.0, None, 0.0), TypeError),
    ("fit gradient str", lambda rc: rc.fit({"a": "x"}, 0.1, 1.0, None, 0.0), TypeError),
    ("fit atoms str", lambda rc: rc.fit({}, 0.1, 1.0, "a", 0.0), TypeError),
    ("fit without atoms", lambda rc: rc.fit({}, 0.1, 1.0), TypeError),
    ("to_dot int path", lambda rc: rc.to_dot(5), TypeError),
    ("to_dot empty path", lambda rc: rc.to_dot(""), OSError),
    ("to_svg keep_dot None", lambda rc: rc.to_svg("x.svg", None), TypeError),
    ("to_svg keep_dot int", lambda rc: rc.to_svg("x.svg", 1), TypeError),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CIRCUIT_CASES], ids=[c[0] for c in CIRCUIT_CASES])
def test_circuit_methods_refuse_or_accept_and_stay_usable(circuit, call, expected, internal_error):
    expect(expected, lambda: call(circuit), internal_error)
    assert {"t", "u"} <= set(circuit.full_update())


class _Item:
    """A float-like list item whose conversion runs Python code."""

    def __init__(self, convert):
        self.convert = convert

    def __float__(self):
        return self.convert()

    def __index__(self):
        return self.convert()


def test_a_list_that_its_own_item_empties_is_read_as_it_was():
    values = [0.25] * 1000
    values.insert(0, _Item(lambda: (values.clear(), 0.5)[1]))
    rc = nelvar.ReactiveCircuit(len(values))
    leaf = rc.add_leaf(values, 0.0, "x")
    rc.add_sum_product([[leaf]], "t")
    assert values == []
    np.testing.assert_allclose(rc.update()["t"], [0.5] + [0.25] * 1000)


@pytest.mark.parametrize("value, item", [([0.5, None], "item 1 is NoneType"), ([0.5, 0.5, "0.5"], "item 2 is str")])
def test_a_list_with_an_item_that_is_no_number_names_that_item(circuit, value, item):
    with pytest.raises(TypeError, match=f"float64 array-like, got a sequence whose {item}, not a number"):
        circuit.update_leaf(0, value, 0.0)
    assert {"t", "u"} <= set(circuit.full_update())


@pytest.mark.parametrize("value, item", [([2 ** 1100], "item 0 \\(int\\)"), ([0.5, 10 ** 400], "item 1 \\(int\\)")])
def test_a_list_with_an_int_too_large_for_a_float_names_that_item(circuit, value, item):
    with pytest.raises(OverflowError, match=f"float64 array-like, got a sequence whose {item} is too large for a float"):
        circuit.update_leaf(0, value, 0.0)
    assert {"t", "u"} <= set(circuit.full_update())


def _changed_by_its_own_item(kind):
    """(call, expected result): a collection whose first item's conversion
    empties or grows it, passed to a call that reads it."""
    if kind == "dict of gradients":
        model = nelvar.Nelvar.compile(MODEL, semiring="ProbGradient")
        gradients = {"u_temperature_1": 0.25}
        gradients = {"u_temperature_0": _Item(lambda: (gradients.clear(), 0.5)[1]), **gradients}
        return (lambda: model.source_gradients(gradients, "/temperature"),
                {"u_temperature_0": 0.5, "u_temperature_1": 0.25})
    if kind == "sum of products":
        circuit = nelvar.ReactiveCircuit(1)
        circuit.add_leaf([0.5], 0.0, "a")
        circuit.add_leaf([0.25], 0.0, "b")
        products = [[0, 1], [1]]
        products[0][0] = _Item(lambda: (products.clear(), 0)[1])
        return (lambda: (circuit.add_sum_product(products, "t"), circuit.update()["t"][0])[1],
                pytest.approx(0.5 * 0.25 + 0.25))
    if kind == "density parameters":
        model = nelvar.Nelvar.compile(MODEL)
        plain = nelvar.Nelvar.compile(MODEL)
        parameters = [[1000.0], [5.0]]
        parameters[0] = [_Item(lambda: (parameters.clear(), 1000.0)[1])]
        plain.make_writer("/pressure").write("normal", [[1000.0], [5.0]], None)
        plain.sync()

        def call():
            model.make_writer("/pressure").write("normal", parameters, None)
            model.sync()
            return model.values()
        return call, plain.values()
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["dict of gradients", "sum of products", "density parameters"])
def test_a_collection_that_its_own_item_changes_is_read_as_it_was(kind):
    call, expected = _changed_by_its_own_item(kind)
    result = call()
    if isinstance(expected, dict) and all(isinstance(v, np.ndarray) for v in expected.values()):
        assert result.keys() == expected.keys()
        for key in expected:
            np.testing.assert_allclose(result[key], expected[key])
    else:
        assert result == expected


def _raise(error):
    raise error


@pytest.mark.parametrize("raised, expected", [
    (KeyboardInterrupt, KeyboardInterrupt),  # Ctrl-C while the items convert
    (MemoryError, MemoryError),
    (ValueError, TypeError),  # an item that is no number: the value is refused as a whole
])
def test_only_a_refused_item_counts_as_a_wrong_vector(circuit, raised, expected):
    with pytest.raises(expected):
        circuit.update_leaf(0, [0.5, _Item(lambda: _raise(raised("from __float__")))], 0.0)
    assert {"t", "u"} <= set(circuit.full_update())


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="AddressSanitizer aborts instead of raising MemoryError")
@pytest.mark.parametrize("make", [
    lambda size: nelvar.ReactiveCircuit.from_sum_product(size, [[0]], "t").update(),
    lambda size: nelvar.Nelvar.compile('a.\na -> target("/a").\n', value_size=size).values(),
])
@pytest.mark.parametrize("size", [2**46 + 2, 2**61, 2**64 - 1])
def test_a_value_size_beyond_32_bits_is_never_cut(make, size):
    # 2**46 + 2 entries cut to 32 bits would be 2: a plan of the wrong width.
    # Past what a vector can hold at all, the failure is still MemoryError
    # (the library's own text named no size).
    with pytest.raises(MemoryError):
        make(size)


def test_a_nul_in_a_name_does_not_cut_the_message_short(model):
    with pytest.raises(RuntimeError, match="'rain\x00' not found"):
        model.make_writer_for("rain\0")
    with pytest.raises(nelvar.ModelError) as refused:
        nelvar.Nelvar.compile('Ra\0in <- source("/r", Probability).\nx if Ra.\n')
    assert str(refused.value).startswith("4 problems in the model:")
    assert str(refused.value).count("\n  line ") == 4
    with pytest.warns(nelvar.ModelWarning, match="no `.` at its end \\(in `\x00`\\)"):
        nelvar.Nelvar.compile(MODEL + "\0")



@pytest.mark.parametrize("semiring, value_size, value, held, width", [
    ("ProbGradient", 1, [0.7], 1, 3),  # a model's gradient circuit is one entry per leaf wider
    ("CriticalExplanation", 4, [0.7, 0.1], 0, 4),
])
def test_a_short_added_leaf_in_a_wide_semiring_is_named_when_it_poisons(semiring, value_size, value, held, width,
                                                                        internal_error):
    model = nelvar.Nelvar.compile('a <- source("/a", Probability).\nb if a.\nb -> target("/b").\n',
                                  semiring=semiring, value_size=value_size)
    circuit = model.get_reactive_circuit()
    leaf = circuit.add_leaf(value, 0.0, "x")
    circuit.add_sum_product([[0, leaf]], "/t")
    with pytest.raises(internal_error, match=f"^leaf 2 holds {held} entries, but this circuit's values have {width}: "):
        circuit.update()

def test_a_path_with_a_nul_byte_writes_no_other_file(circuit, tmp_path):
    # The system would read the path only up to the NUL and write "c".
    for render in (
        lambda path: circuit.to_dot(path),
        lambda path: circuit.to_svg(path, True),
        lambda path: circuit.to_svg(path, False),
        lambda path: circuit.to_combined_svg(path),
    ):
        with pytest.raises(OSError, match=r"\(os error 22\)"):
            render(str(tmp_path / "c\0.svg"))
    assert list(tmp_path.iterdir()) == []
    assert {"t", "u"} <= set(circuit.full_update())


def test_a_leaf_value_of_the_wrong_length_poisons_the_circuit_at_the_next_update(circuit, internal_error):
    # update_leaf takes any length; evaluation refuses a factor whose length
    # is neither the term's nor 1, with the circuit locked, which poisons it.
    circuit.update_leaf(0, [0.1, 0.2, 0.3], 0.0)
    with pytest.raises(internal_error, match="^leaf 0 holds 3 entries, but this circuit's values have 2: "):
        circuit.update()
    with pytest.raises(internal_error, match="poisoned"):
        circuit.full_update()
    # Showing the broken object (a logger, a debugger) still works.
    assert repr(circuit) == "<nelvar.ReactiveCircuit poisoned by an internal error: rebuild this object>"


@pytest.fixture
def model():
    m = nelvar.Nelvar.compile(MODEL)
    m.get_reactive_circuit().full_update()
    yield m
    m.stop_timed_writers()


def assert_model_usable(model):
    names = model.get_names()
    assert len(names) == len(model.get_values()) == len(model.get_frequencies())
    assert "/stay_inside" in model.get_reactive_circuit().full_update()


MODEL_CASES = [
    ("compile model int", lambda m: nelvar.Nelvar.compile(123), TypeError),
    ("compile model surrogate", lambda m: nelvar.Nelvar.compile("\ud800"), UnicodeEncodeError),
    ("compile model empty", lambda m: nelvar.Nelvar.compile(""), None),
    ("compile model unicode", lambda m: nelvar.Nelvar.compile("天气 <- source(\"/天气\", Probability)."),
     nelvar.ModelError),
    ("compile value_size str", lambda m: nelvar.Nelvar.compile(MODEL, "1"), TypeError),
    ("compile value_size -1", lambda m: nelvar.Nelvar.compile(MODEL, -1), OverflowError),
    ("compile value_size 0", lambda m: nelvar.Nelvar.compile(MODEL, 0), INTERNAL),
    ("compile value_size 2**50", lambda m: nelvar.Nelvar.compile(MODEL, 2**50), MemoryError),
    ("compile verbose int", lambda m: nelvar.Nelvar.compile(MODEL, verbose=1), TypeError),
    ("compile verbose numpy bool", lambda m: nelvar.Nelvar.compile(MODEL, verbose=np.bool_(False)), None),
    ("compile semiring int", lambda m: nelvar.Nelvar.compile(MODEL, semiring=5), TypeError),
    ("compile semiring unknown", lambda m: nelvar.Nelvar.compile(MODEL, semiring=" logprob"), RuntimeError),
    ("compile semiring unicode", lambda m: nelvar.Nelvar.compile(MODEL, semiring="ＬogProb"), RuntimeError),
    ("compile threshold str", lambda m: nelvar.Nelvar.compile(MODEL, update_threshold="x"), TypeError),
    ("compile threshold nan", lambda m: nelvar.Nelvar.compile(MODEL, update_threshold=NAN), None),
    ("compile max_models -1", lambda m: nelvar.Nelvar.compile(MODEL, max_models=-1), OverflowError),
    ("compile max_models 0", lambda m: nelvar.Nelvar.compile(MODEL, max_models=0), RuntimeError),
    ("compile max_models 2**64", lambda m: nelvar.Nelvar.compile(MODEL, max_models=2**64), OverflowError),
    ("read -1", lambda m: m.read(-1, "/x", False), OverflowError),
    ("read 2**32", lambda m: m.read(2**32, "/x", False), OverflowError),
    ("read no such leaf", lambda m: m.read(99, "/x", False), RuntimeError),
    ("read channel int", lambda m: m.read(0, 5, False), TypeError),
    ("read invert int", lambda m: m.read(0, "/x", 1), TypeError),
    ("read unicode channel", lambda m: m.read(0, "/ünï/天气", True), None),
    ("make_writer unknown", lambda m: m.make_writer("/nope"), RuntimeError),
    ("make_writer int", lambda m: m.make_writer(5), TypeError),
    ("make_writer unicode", lambda m: m.make_writer("/ünï"), RuntimeError),
    ("make_writer empty", lambda m: m.make_writer(""), RuntimeError),
    ("make_writer surrogate", lambda m: m.make_writer("/\udc80"), UnicodeEncodeError),
    ("make_writer_for channel name", lambda m: m.make_writer_for("/rain"), RuntimeError),
    ("make_categorical_writer of a source", lambda m: m.make_categorical_writer("/rain"), RuntimeError),
    ("make_timed_writer frequency 0", lambda m: m.make_timed_writer("/rain", 0.0), ValueError),
    ("make_timed_writer frequency -1", lambda m: m.make_timed_writer("/rain", -1.0), ValueError),
    ("make_timed_writer frequency nan", lambda m: m.make_timed_writer("/rain", NAN), ValueError),
    ("make_timed_writer frequency inf", lambda m: m.make_timed_writer("/rain", INF), ValueError),
    ("make_timed_writer frequency str", lambda m: m.make_timed_writer("/rain", "10"), TypeError),
    ("make_timed_writer frequency tiny", lambda m: m.make_timed_writer("/rain", 1e-300), None),
    ("make_timed_writer unicode channel", lambda m: m.make_timed_writer("/ünï/天气", 50.0), None),
    ("make_timed_writer categorical", lambda m: m.make_timed_writer("/sky", 50.0), None),
    ("source_gradients_for on LogProb", lambda m: m.source_gradients_for({}, "rain"), RuntimeError),
    ("source_gradients_for int keys", lambda m: m.source_gradients_for({1: 2.0}, "rain"), TypeError),
    ("source_gradients on LogProb", lambda m: m.source_gradients({}, "/rain"), RuntimeError),
    ("fit_parameters on LogProb", lambda m: m.fit_parameters({}, 0.1, 1.0, None, 0.0), RuntimeError),
    ("fit_parameters lr str", lambda m: m.fit_parameters({}, "x", 1.0, None, 0.0), TypeError),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in MODEL_CASES], ids=[c[0] for c in MODEL_CASES])
def test_model_methods_refuse_or_accept_and_stay_usable(model, call, expected, internal_error):
    expect(expected, lambda: call(model), internal_error)
    # A timed writer's first message goes out at once; let its reader take it.
    time.sleep(READER_PAUSE_SECONDS)
    assert_model_usable(model)


def leaf_value(model, name):
    return model.get_values()[model.get_names().index(name)]


# Per writer kind: how to get it, a good write with the leaf and value it
# leaves behind (to know that the reader has moved past the bad message).
WRITER_KINDS = {
    "probability": (lambda m: m.make_writer("/rain"), lambda w, v: w.write([v], None), "rain"),
    "boolean": (lambda m: m.make_writer("/windy"), lambda w, v: w.write(v > 0.5, None), "windy"),
    "number": (lambda m: m.make_writer("/temperature"), lambda w, v: w.write([v * 10.0], None), "u_temperature_0"),
    "density": (lambda m: m.make_writer("/pressure"),
                lambda w, v: w.write("uniform", [[999.0], [999.0 + 2.0 / v]], None), "u_pressure_0"),
    "categorical": (lambda m: m.make_categorical_writer("/sky"), lambda w, v: w.write([v, 1.0 - v], None), "sunny"),
    "shared vector": (lambda m: m.make_timed_writer("/rain", 200.0), lambda s, v: s.set([v]), "rain"),
}


def expected_leaf(kind, v):
    # Number: 10 v lies below the threshold 5 for v = 0.2, above it for 0.8.
    # Density: a uniform law on [999, 999 + 2 / v] puts v / 2 below 1000.
    return {"boolean": 1.0 if v > 0.5 else 0.0, "number": 1.0 if v * 10.0 <= 5.0 else 0.0,
            "density": v / 2.0}.get(kind, v)


WRITER_CASES = [
    ("probability", lambda w: w.write("abc", None), TypeError),
    ("probability", lambda w: w.write(0.5, None), None),  # a lone float is the vector [0.5]
    ("probability", lambda w: w.write(True, None), TypeError),  # True is no probability
    ("probability", lambda w: w.write([0.5], "now"), TypeError),
    ("probability", lambda w: w.write([0.5], NAN), None),
    ("probability", lambda w: w.write([0.5], INF), None),
    ("probability", lambda w: w.write([], None), None),
    ("probability", lambda w: w.write([0.1] * 1000, None), None),
    ("probability", lambda w: w.write(np.zeros(10**6), None), None),
    ("probability", lambda w: w.write([NAN], None), ValueError),
    ("probability", lambda w: w.write([INF], None), ValueError),
    ("probability", lambda w: w.write([-1.0], None), ValueError),
    ("probability", lambda w: w.write([2.0], None), ValueError),
    ("boolean", lambda w: w.write(1, None), TypeError),
    ("boolean", lambda w: w.write("True", None), TypeError),
    ("boolean", lambda w: w.write(np.bool_(True), None), None),
    ("boolean", lambda w: w.write(True, -INF), None),
    ("number", lambda w: w.write("x", None), TypeError),
    ("number", lambda w: w.write([NAN], None), None),
    ("number", lambda w: w.write([INF, -INF], None), None),
    ("number", lambda w: w.write([], None), None),
    ("number", lambda w: w.write([1.0] * 5, None), None),
    ("density", lambda w: w.write("gamma", [[1.0]], None), ValueError),
    ("density", lambda w: w.write("normal", [[0.0]], None), ValueError),
    ("density", lambda w: w.write("normal", "ab", None), TypeError),
    ("density", lambda w: w.write(5, [[0.0], [1.0]], None), TypeError),
    ("density", lambda w: w.write("normal", [[0.0], [1.0]], "x"), TypeError),
    ("density", lambda w: w.write("NORMAL", [[1000.0], [0.0]], None), None),
    ("density", lambda w: w.write("normal", [[], []], None), None),
    ("density", lambda w: w.write("normal", [[NAN], [INF]], None), ValueError),
    ("density", lambda w: w.write("uniform", [[1.0], [0.0]], None), ValueError),
    ("density", lambda w: w.write("exponential", [[-1.0]], None), ValueError),
    ("density", lambda w: w.write("lognormal", [[0.0, 0.0], [1.0]], None), None),
    ("categorical", lambda w: w.write([0.5], None), None),
    ("categorical", lambda w: w.write([0.5] * 7, None), None),
    ("categorical", lambda w: w.write([], None), None),
    ("categorical", lambda w: w.write([NAN, INF], None), ValueError),
    ("categorical", lambda w: w.write("ab", None), TypeError),
    ("shared vector", lambda s: s.set("x"), TypeError),
    ("shared vector", lambda s: s.set([]), None),
    ("shared vector", lambda s: s.set([0.1] * 100), None),
    ("shared vector", lambda s: s.set([NAN]), None),
]


@pytest.mark.parametrize(
    "kind, call, expected", WRITER_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(WRITER_CASES)]
)
def test_writers_refuse_or_send_and_the_circuit_stays_usable(model, kind, call, expected, internal_error):
    make, good_write, leaf = WRITER_KINDS[kind]
    writer = make(model)
    good_write(writer, 0.2)
    wait_until(lambda: np.allclose(leaf_value(model, leaf), [expected_leaf(kind, 0.2)]), "the first good value")
    expect(expected, lambda: call(writer), internal_error)
    time.sleep(READER_PAUSE_SECONDS)
    good_write(writer, 0.8)
    wait_until(lambda: np.allclose(leaf_value(model, leaf), [expected_leaf(kind, 0.8)]), "the second good value")
    assert_model_usable(model)
