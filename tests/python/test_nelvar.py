# Tests of the Nelvar class: compilation in every semiring, verbose output,
# leaf queries, circuit sharing, single-leaf readers, lifetimes and errors.
import gc
import threading

import numpy as np
import pytest

import nelvar
from support import WEATHER_MODEL, threads_named, wait_until

WEATHER = WEATHER_MODEL

WEATHER_LEAVES = ["rain", "-rain", "u_temperature_0", "u_temperature_1", "sunny", "cloudy",
                  "wet_cause_0", "-wet_cause_0", "wet_cause_1", "-wet_cause_1"]

TARGET = "/advice/stay_inside"
def reader_threads():
    """The process's channel reader threads, recognised by their thread name."""
    return threads_named("nelvar-reader")


def no_readers_left():
    gc.collect()
    wait_until(lambda: reader_threads() == 0, "reader threads of dropped models to end")


def observe(model, rain, temperature, sky):
    """Writes one observation per source and waits until the readers applied them."""
    model.make_writer("/weather/rain").write([rain], None)
    model.make_writer("/weather/temperature").write([temperature], None)
    model.make_categorical_writer("/weather/sky").write(sky, None)
    cold = 1.0 if temperature <= 5 else 0.0

    def applied():
        values = dict(zip(model.get_names(), model.get_values()))
        return (np.isclose(values["rain"][0], rain) and np.isclose(values["u_temperature_0"][0], cold)
                and np.isclose(values["cloudy"][0], sky[1]))

    wait_until(applied, "the observations to reach the leaves")


# Rain 0.65, cold (3 degrees), sky sunny 0.25 / cloudy 0.75.
PROBABILITY = 1 - (1 - 0.9 * 0.65) * (1 - 0.2 * 0.75)  # P(wet), cold is certain
BEST_WORLD = 0.65 * 0.9 * 0.8 * 0.75  # rain, wet_cause_0, not wet_cause_1, cloudy

# (semiring, value_size, the target's decoded value: entries checked)
SEMIRING_CASES = [
    ("LogProb", 1, {0: PROBABILITY}),
    ("MaxProduct", 1, {0: BEST_WORLD}),
    ("fuzzy", 1, {0: 0.65}),  # the best world's weakest leaf: rain
    # Entry 7 is the derivative by wet_cause_0 (leaf 6): the worlds with that
    # cause and wet, without its factor: rain, or no rain with cloudy and wet_cause_1.
    ("PROB_GRADIENT", 1, {0: PROBABILITY, 7: 0.65 + 0.35 * 0.75 * 0.2}),
    ("CriticalExplanation", 4, {0: PROBABILITY, 1: BEST_WORLD}),
]


@pytest.mark.parametrize("semiring, value_size, expected", SEMIRING_CASES)
def test_weather_model_in_each_semiring(semiring, value_size, expected):
    model = nelvar.Nelvar.compile(WEATHER, value_size=value_size, semiring=semiring)
    assert model.get_names() == WEATHER_LEAVES
    observe(model, 0.65, 3.0, [0.25, 0.75])
    result = model.get_reactive_circuit().full_update()
    assert list(result) == [TARGET]
    for entry, want in expected.items():
        assert result[TARGET][entry] == pytest.approx(want, abs=1e-9), entry


def test_boolean_truth_value_follows_the_observations():
    model = nelvar.Nelvar.compile(WEATHER, semiring="Boolean")
    rc = model.get_reactive_circuit()
    observe(model, 1.0, 3.0, [0.0, 1.0])
    assert rc.full_update()[TARGET].tolist() == [1.0]
    observe(model, 1.0, 12.0, [0.0, 1.0])  # warm: nobody is cold
    assert rc.update()[TARGET].tolist() == [0.0]


# A target that is itself a source or category atom reads its leaf.
SOURCE_TARGET_CASES = [
    ('a <- source("/a", Probability).\nb if a.\na -> target("/t").\n', "/a", [0.7], 0.7),
    ('a <- source("/a", Boolean).\nb if a.\na -> target("/t").\n', "/a", True, 1.0),
    ('{k0, k1} <- source("/k", Categorical).\nb if k1.\nk0 -> target("/t").\n', "/k", [0.25, 0.75], 0.25),
    # Read by no clause: the target alone reads it.
    ('a <- source("/a", Probability).\na -> target("/t").\n', "/a", [0.7], 0.7),
    ('{k0, k1} <- source("/k", Categorical).\nk0 -> target("/t").\n', "/k", [0.25, 0.75], 0.25),
]


@pytest.mark.parametrize("text, channel, written, expected", SOURCE_TARGET_CASES)
@pytest.mark.parametrize("factored", [False, True])
def test_a_target_that_is_a_source_atom_reads_its_leaf(text, channel, written, expected, factored):
    model = nelvar.Nelvar.compile(text, update_threshold=0.0, factored=factored, strict=True)  # nothing to warn about
    assert model.values()["/t"][0] == 0.0  # nothing written yet: the leaf holds 0
    if channel == "/k":
        model.make_categorical_writer(channel).write(written)
    else:
        model.make_writer(channel).write(written)
    model.sync(10)
    assert model.values()["/t"][0] == pytest.approx(expected, abs=1e-12)


def test_gradient_widening_of_compiled_leaves():
    model = nelvar.Nelvar.compile(WEATHER, semiring="ProbGradient")
    values = model.get_values()
    assert all(len(v) == len(WEATHER_LEAVES) + 1 for v in values)
    # wet_cause_1 (leaf 8): its probability, then its own derivative at 8 + 1.
    want = np.zeros(len(WEATHER_LEAVES) + 1)
    want[0], want[9] = 0.2, 1.0
    np.testing.assert_allclose(values[8], want)


def test_leaf_order_of_mixed_sources():
    with pytest.warns(nelvar.ModelWarning, match="no clause reads any category"):
        model = nelvar.Nelvar.compile("""
            a <- source("/a", Probability).
            x <- source("/x", Number).
            {s1, s2} <- source("/s", Categorical).
            p if a, x > 5, x < 5.0.
            q if x > 10.
        """, value_size=2)
    assert model.get_names() == ["a", "-a", "u_x_0", "u_x_1", "u_x_2", "s1", "s2"]
    assert [v.tolist() for v in model.get_values()] == [[0, 0], [1, 1], [1, 1], [0, 0], [0, 0], [0, 0], [0, 0]]


@pytest.mark.parametrize("semiring, value_size", [("LogProb", 1), ("MaxProduct", 3), ("Fuzzy", 2),
                                                  ("Boolean", 1), ("ProbGradient", 1),
                                                  ("CriticalExplanation", 8)])
def test_queries_have_one_entry_per_leaf(semiring, value_size):
    model = nelvar.Nelvar.compile(WEATHER, value_size=value_size, semiring=semiring)
    names, values, frequencies = model.get_names(), model.get_values(), model.get_frequencies()
    assert len(names) == len(values) == len(frequencies) == len(WEATHER_LEAVES)
    assert isinstance(frequencies, np.ndarray) and frequencies.dtype == np.float64
    assert all(isinstance(v, np.ndarray) and v.dtype == np.float64 for v in values)
    # Returned arrays are copies.
    values[0][:] = 7.0
    assert model.get_values()[0][0] != 7.0


def test_frequencies_follow_accepted_changes():
    model = nelvar.Nelvar.compile(WEATHER)
    writer = model.make_writer("/weather/rain")
    assert model.get_frequencies()[0] == 0.0
    for i, value in enumerate([0.2, 0.8, 0.2, 0.8]):
        writer.write([value], float(i))
        wait_until(lambda: np.isclose(model.get_values()[0][0], value), "the rain leaf")
    assert model.get_frequencies()[0] > 0.0


def test_verbose_messages_in_order(capfd):
    capfd.readouterr()
    nelvar.Nelvar.compile("""
        a <- source("/a", Probability).
        b if a.
        c if not a.
        b -> target("/b").
        c -> target("/c").
    """, verbose=True)
    program = "{a}.\nb :- a.\nc :- not a.\n"
    assert capfd.readouterr().out == (
        "Nelvar setup with 2 source signals\n"
        f"Generated ASP program for target b:\n{program}:- not b.\n\n"
        "Compiled Nelvar for target atom b into formula over 1 models\n"
        f"Generated ASP program for target c:\n{program}:- not c.\n\n"
        "Compiled Nelvar for target atom c into formula over 1 models\n"
    )
    nelvar.Nelvar.compile(WEATHER)
    assert capfd.readouterr().out == ""


def test_reactive_circuits_share_the_model_circuit():
    model = nelvar.Nelvar.compile(WEATHER, semiring="fuzzy")
    first, second = model.get_reactive_circuit(), model.get_reactive_circuit()
    assert first is not second
    second.add_leaf([0.5], 0.0, "extra")
    assert model.get_names()[-1] == "extra"
    assert len(model.get_names()) == len(WEATHER_LEAVES) + 1
    # The circuit evaluates in Fuzzy: max of mins over the leaves as set.
    for index, value in [(0, 0.6), (2, 1.0), (5, 0.7), (6, 0.9), (9, 0.8)]:
        first.update_leaf(index, [value], 1.0)
    assert first.full_update()[TARGET].tolist() == [pytest.approx(0.6)]


def test_circuit_outlives_the_model_and_readers_end():
    no_readers_left()
    model = nelvar.Nelvar.compile(WEATHER)
    assert reader_threads() == 3
    rc = model.get_reactive_circuit()
    writer = model.make_writer("/weather/rain")
    del model
    gc.collect()
    # The writer keeps the rain reader alive, and it still reaches the circuit.
    wait_until(lambda: reader_threads() == 1, "the readers without writers to end")
    writer.write([1.0], None)
    del writer
    wait_until(lambda: reader_threads() == 0, "the last reader to end")
    # The circuit still works on its own.
    rc.update_leaf(2, [1.0], 1.0)
    rc.update_leaf(5, [1.0], 1.0)
    assert rc.full_update()[TARGET][0] == pytest.approx(1 - (1 - 0.9) * (1 - 0.2))


def test_read_takes_a_channel_over_with_a_single_leaf_reader():
    model = nelvar.Nelvar.compile(WEATHER)
    model.read(0, "/weather/rain", True)
    model.make_writer("/weather/rain").write([0.25], None)
    wait_until(lambda: np.isclose(model.get_values()[0][0], 0.75), "the inverted single-leaf reader")
    assert model.get_values()[1][0] == pytest.approx(1.0)  # the dual reader no longer receives


def test_read_rejects_indices_that_name_no_leaf():
    model = nelvar.Nelvar.compile(WEATHER)
    with pytest.raises(RuntimeError, match=r"^receiver_idx 10 names no leaf: the circuit has 10 leaves$"):
        model.read(10, "/x", False)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        model.read(-1, "/x", False)
    with pytest.raises(TypeError):
        model.read(1.0, "/x", False)
    # Nothing changed: the rain channel still feeds its dual reader.
    model.make_writer("/weather/rain").write([0.5], None)
    wait_until(lambda: np.isclose(model.get_values()[1][0], 0.5), "the dual reader")


DUPLICATE = 'a <- source("/a", Probability). b if a. c if a. b -> target("/x"). c -> target("/x").'
TWO_MODELS = 'a <- source("/a", Probability). b if a. b if not a. b -> target("/b").'

# (compile keyword arguments, error class (None: the internal error), message)
ERROR_CASES = [
    (dict(model=DUPLICATE), RuntimeError, "Target channel '/x' is declared twice"),
    (dict(model=TWO_MODELS, max_models=1), RuntimeError,
     "Stable model limit exceeded: found more than 1 stable model(s). Simplify the program or increase max_models."),
    (dict(model=WEATHER, semiring="ProbGradient", value_size=2), None,
     "ProbGradient does not support batching (value_size must be 1, got 2)"),
    (dict(model=WEATHER, semiring="CriticalExplanation", value_size=6), None,
     "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 6"),
    (dict(model=WEATHER, semiring="Max-Product"), RuntimeError,
     "Unknown semiring 'max-product'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, "
     "CriticalExplanation"),
    (dict(model=WEATHER, semiring=" logprob"), RuntimeError,
     "Unknown semiring ' logprob'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, "
     "CriticalExplanation"),
]


@pytest.mark.parametrize("kwargs, error, message", ERROR_CASES)
def test_compile_errors(kwargs, error, message, internal_error):
    no_readers_left()
    with pytest.raises(error or internal_error) as raised:
        nelvar.Nelvar.compile(**kwargs)
    assert str(raised.value) == message
    if error is None:
        assert not isinstance(raised.value, Exception)
    # Readers started before the failure end with their channels.
    no_readers_left()


def test_compile_defaults_and_accepted_spellings():
    assert nelvar.Nelvar.compile(TWO_MODELS, max_models=2).get_values()[0].tolist() == [0.0]
    model = nelvar.Nelvar.compile(WEATHER)  # LogProb, value_size 1, update_threshold 1e-3
    rc = model.get_reactive_circuit()
    for index, value in [(0, 0.5), (1, 0.5), (4, 1.0)]:  # rain 0.5, sunny
        rc.update_leaf(index, [value], 1.0)
    # A sum of probabilities (MaxProduct would give 0.5 * 0.9 * 0.8).
    assert rc.full_update()[TARGET].tolist() == [pytest.approx(0.5 * 0.9)]
    rc.update_leaf(0, [0.5002], 2.0)  # below the threshold in log space
    assert model.get_values()[0].tolist() == [pytest.approx(0.5)]
    nelvar.Nelvar.compile(WEATHER, semiring="MAX_PRODUCT")
    nelvar.Nelvar.compile(WEATHER, semiring="critical_explanation", value_size=8)
    with pytest.raises(TypeError, match="multiple values for argument 'model'"):
        nelvar.Nelvar.compile(WEATHER, model=WEATHER)
    with pytest.raises(OverflowError):
        nelvar.Nelvar.compile(WEATHER, value_size=-1)
    with pytest.raises(TypeError):
        nelvar.Nelvar()


def test_unparsable_statements_are_skipped():
    with pytest.warns(nelvar.ModelWarning) as caught:
        model = nelvar.Nelvar.compile('a <- source("/a", Probability). this is not a statement')
    assert [str(w.message) for w in caught] == [
        "line 1, column 1: no clause reads the source `a`, so its values change nothing "
        "(in `a <- source(\"/a\", Probability).`)",
        "line 1, column 33: this text is skipped: it has no `.` at its end (in `this is not a statement`)"]
    assert model.get_names() == ["a", "-a"]
    assert model.get_reactive_circuit().full_update() == {}


def test_compilations_on_two_threads_at_once():
    # Each compilation runs without the interpreter lock and holds no lock of
    # ours: two at once both finish, each with its own model.
    results = []
    worker = threading.Thread(target=lambda: results.append(nelvar.Nelvar.compile(WEATHER).get_names()))
    worker.start()
    mine = nelvar.Nelvar.compile(WEATHER).get_names()
    worker.join()
    assert results == [mine]
