# Tests of the writer classes end to end: encodings observed as leaf values,
# target values at the next update, factories, argument and value errors.
import gc
import math
import os
import time

import numpy as np
import pytest

import nelvar
from support import wait_until

WEATHER = """
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.2) if cloudy and not sunny.
cold if temperature < 5.
stay_inside if wet, cold.
stay_inside -> target("/advice/stay_inside").
"""

def leaf_values(model):
    return dict(zip(model.get_names(), model.get_values()))


def wait_for_leaves(model, expected, tolerance=1e-6):
    """Waits until every named leaf holds its expected value (the reader has applied the write)."""

    def applied():
        values = leaf_values(model)
        return all(
            values[name].shape == np.shape(want) and np.allclose(values[name], want, atol=tolerance)
            for name, want in expected.items()
        )

    wait_until(applied, f"leaves {expected}, have { {n: leaf_values(model)[n] for n in expected} }")


def thread_count():
    return len(os.listdir("/proc/self/task"))


def interval_model(dtype, thresholds, value_size=1):
    """A model with one numeric source `x` on /x, compared with every threshold."""
    lines = [f'x <- source("/x", {dtype}).']
    lines += [f"c{i} if x < {t}." for i, t in enumerate(thresholds)]
    lines.append('c0 -> target("/c0").')
    return nelvar.Nelvar.compile("\n".join(lines), value_size=value_size)


def intervals(blocks):
    return {f"u_x_{i}": block for i, block in enumerate(blocks)}


@pytest.fixture
def weather():
    return nelvar.Nelvar.compile(WEATHER)


NAN = float("nan")

# (data type, thresholds, value_size, write arguments, expected interval leaves)
ENCODING_CASES = [
    ("Number", [5, 10], 4, ([3, 5, 7, 12],), [[1, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
    ("Number", [5], 1, ([NAN],), [[0], [1]]),
    ("Number", [10, 5], 2, (np.array([7.0, 11.0]),), [[0, 0], [1, 0], [0, 1]]),
    ("Density", [0], 1, ("Normal", [[0], [1]]), [[0.5], [0.5]]),
    ("Density", [1, 2], 1, ("exponential", [[1]]), [[1 - math.exp(-1)], [math.exp(-1) - math.exp(-2)], [math.exp(-2)]]),
    ("Density", [0.5], 2, ("uniform", [[0, 0], [1, 2]]), [[0.5, 0.25], [0.5, 0.75]]),
    ("Density", [1, 2], 1, ("UNIFORM", [[1], [1]]), [[0], [1], [0]]),
    # A zero spread at its own mean gives NaN, sent as 0 in both neighbouring blocks.
    ("Density", [0], 1, ("normal", [[0], [0]]), [[0], [0]]),
    ("Density", [-1, 1], 1, ("lognormal", ([0.0], (1.0,))), [[0], [0.5], [0.5]]),
]


@pytest.mark.parametrize("dtype, thresholds, value_size, args, blocks", ENCODING_CASES)
def test_interval_encodings_reach_the_leaves(dtype, thresholds, value_size, args, blocks):
    model = interval_model(dtype, thresholds, value_size)
    writer = model.make_writer("/x")
    assert type(writer) is (nelvar.NumberWriter if dtype == "Number" else nelvar.DensityWriter)
    assert writer.write(*args, None) is None
    wait_for_leaves(model, intervals(blocks), tolerance=2e-7)


def test_target_follows_writes_at_next_update(weather):
    rc = weather.get_reactive_circuit()
    rc.update()
    weather.make_writer("/weather/rain").write([1.0], None)
    weather.make_categorical_writer("/weather/sky").write([1.0, 0.0], 12.5)
    weather.make_writer_for("temperature").write([3.0], None)
    wait_for_leaves(weather, {"rain": [1.0], "-rain": [0.0], "sunny": [1.0], "cloudy": [0.0], "u_temperature_0": [1.0]})
    result = rc.update()
    assert list(result) == ["/advice/stay_inside"]
    np.testing.assert_allclose(result["/advice/stay_inside"], [0.9], rtol=1e-9)

    # 5 lies in the lower interval; 5.5 does not.
    temperature = weather.make_writer("/weather/temperature")
    temperature.write([5.5], None)
    wait_for_leaves(weather, {"u_temperature_0": [0.0], "u_temperature_1": [1.0]})
    np.testing.assert_allclose(rc.update()["/advice/stay_inside"], [0.0], atol=1e-12)
    temperature.write(np.array([5.0]), None)
    wait_for_leaves(weather, {"u_temperature_0": [1.0]})
    np.testing.assert_allclose(rc.update()["/advice/stay_inside"], [0.9], rtol=1e-9)


def test_boolean_writer_takes_bools_only():
    model = nelvar.Nelvar.compile(
        'alarm <- source("/alarm", Boolean).\nring if alarm.\nring -> target("/ring").'
    )
    writer = model.make_writer("/alarm")
    assert type(writer) is nelvar.BooleanWriter
    writer.write(True, None)
    wait_for_leaves(model, {"alarm": [1.0], "-alarm": [0.0]})
    writer.write(np.bool_(False), 3.0)
    wait_for_leaves(model, {"alarm": [0.0], "-alarm": [1.0]})
    for bad in (1, 1.0, "True", None, [True]):
        with pytest.raises(TypeError, match="argument 'value'"):
            writer.write(bad, None)


def test_factories_return_the_class_of_each_source(weather):
    assert type(weather.make_writer("/weather/rain")) is nelvar.ProbabilityWriter
    assert type(weather.make_writer_for("rain")) is nelvar.ProbabilityWriter
    assert type(weather.make_writer("/weather/temperature")) is nelvar.NumberWriter
    sky = weather.make_categorical_writer("/weather/sky")
    assert type(sky) is nelvar.CategoricalWriter
    assert (sky.n_categories(), sky.value_size()) == (2, 1)
    batched = nelvar.Nelvar.compile(WEATHER, value_size=5).make_categorical_writer("/weather/sky")
    assert (batched.n_categories(), batched.value_size()) == (2, 5)


@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"])
def test_categorical_writer_reports_the_models_value_size_not_the_gradient_width(semiring):
    writer = nelvar.Nelvar.compile(WEATHER, semiring=semiring).make_categorical_writer("/weather/sky")
    assert (writer.n_categories(), writer.value_size()) == (2, 1)


def test_categorical_writer_of_critical_explanation_counts_cells():
    # value_size 8 is two cells of four entries: a column holds one
    # probability per cell, as value_size() says.
    model = nelvar.Nelvar.compile(WEATHER, semiring="CriticalExplanation", value_size=8)
    writer = model.make_categorical_writer("/weather/sky")
    assert (writer.n_categories(), writer.value_size()) == (2, 2)
    writer.write([0.25, 0.5, 0.75, 0.5])
    model.sync(10)
    sky = dict(zip(model.get_names(), model.get_values()))
    assert sky["sunny"][:2].tolist() == [0.25, 0.5] and sky["cloudy"][:2].tolist() == [0.75, 0.5]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.make_writer("/nowhere"),
         "No source with channel '/nowhere' found; the model's channels, closest first: "
         "['/weather/sky', '/weather/rain', '/weather/temperature']"),
        (lambda m: m.make_writer("/weather/sky"),
         "Channel '/weather/sky' belongs to a categorical source: use make_categorical_writer('/weather/sky')"),
        (lambda m: m.make_writer_for("snow"), "Source 'snow' not found"),
        # Sources are looked up by atom, not by channel.
        (lambda m: m.make_writer_for("/weather/rain"), "Source '/weather/rain' not found"),
        (lambda m: m.make_categorical_writer("/weather/rain"), "No categorical source with channel '/weather/rain' found"),
    ],
)
def test_factory_lookup_errors(weather, call, message):
    with pytest.raises(RuntimeError) as info:
        call(weather)
    assert str(info.value) == message
    # The model stays usable.
    assert weather.make_writer("/weather/rain") is not None


@pytest.mark.parametrize(
    "distribution, params, message",
    [
        ("Gamma", [[1], [1]], "Unknown distribution 'gamma'. Supported: normal, lognormal, exponential, uniform"),
        ("normal", [[0]], "Normal requires [[means], [stds]]"),
        ("LogNormal", [[0]], "LogNormal requires [[log_means], [log_stds]]"),
        ("uniform", [], "Uniform requires [[lows], [highs]]"),
        ("exponential", (), "Exponential requires [[rates]]"),
    ],
)
def test_density_value_errors(distribution, params, message):
    writer = interval_model("Density", [0]).make_writer("/x")
    with pytest.raises(ValueError) as info:
        writer.write(distribution, params, None)
    assert str(info.value) == message


def test_argument_errors_name_the_parameter(weather):
    density = interval_model("Density", [0]).make_writer("/x")
    probability = weather.make_writer("/weather/rain")
    number = weather.make_writer("/weather/temperature")
    sky = weather.make_categorical_writer("/weather/sky")
    cases = [
        (lambda: density.write("normal", "[[0], [1]]", None), "params"),
        (lambda: density.write("normal", 5, None), "params"),
        (lambda: density.write(3, [[0], [1]], None), "distribution"),
        (lambda: density.write("normal", [[0], [1]], "now"), "timestamp"),
        (lambda: probability.write("0.5", None), "value"),
        (lambda: probability.write(True, None), "value"),
        (lambda: probability.write([0.5], "now"), "timestamp"),
        (lambda: number.write(np.zeros((2, 2)), None), "value"),
        (lambda: sky.write("ab", None), "probabilities"),
    ]
    for call, parameter in cases:
        with pytest.raises(TypeError, match=f"argument '{parameter}'"):
            call()
    with pytest.raises(TypeError, match=r"ProbabilityWriter.write\(\) missing 1 required positional argument: 'value'"):
        probability.write()
    with pytest.raises(TypeError, match="unexpected keyword argument 'when'"):
        number.write([1.0], when=None)
    # Keywords bind like positions.
    probability.write(timestamp=None, value=[0.5])


@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy", "Boolean"])
def test_boolean_writer_drives_every_slot_of_a_batched_model(semiring):
    # A BooleanWriter sends one entry whatever the batch width; it stands for
    # every slot, so the target follows in every slot and nothing is poisoned.
    model = nelvar.Nelvar.compile(
        'alarm <- source("/alarm", Boolean).\nring if alarm.\nring -> target("/ring").',
        value_size=3,
        semiring=semiring,
    )
    rc = model.get_reactive_circuit()
    writer = model.make_writer("/alarm")
    for value, expected in ((True, 1.0), (False, 0.0), (True, 1.0)):
        writer.write(value, None)
        wait_until(
            lambda: np.allclose(rc.full_update()["/ring"], [expected] * 3),
            f"/ring = {expected} in every slot",
        )


def test_writes_of_a_wrong_length_neither_poison_the_circuit_nor_stop_the_reader(weather):
    rc = weather.get_reactive_circuit()
    rain = weather.make_writer("/weather/rain")
    sky = weather.make_categorical_writer("/weather/sky")
    bad_writes = [
        lambda: rain.write([0.5, 0.5, 0.5], None),
        lambda: rain.write([], None),
        lambda: sky.write([1.0], None),  # fewer entries than categories
        lambda: sky.write([1.0, 0.0, 0.0, 1.0], None),  # blocks of 2 on a circuit of width 1
    ]
    for round_ in range(10):
        for bad in bad_writes:
            bad()
            # Nothing but the writes' own channel can have changed the circuit.
            rc.full_update()
        p = 0.1 * (round_ + 1)
        rain.write([p], None)
        sky.write([p, 1 - p], None)
        wait_for_leaves(weather, {"rain": [p], "sunny": [p], "cloudy": [1 - p]})
    assert "/advice/stay_inside" in rc.full_update()


def test_writer_classes_are_not_instantiable():
    for cls in (
        nelvar.ProbabilityWriter,
        nelvar.DensityWriter,
        nelvar.NumberWriter,
        nelvar.BooleanWriter,
        nelvar.CategoricalWriter,
    ):
        with pytest.raises(TypeError):
            cls()


def test_writers_outlive_their_model_without_leaking_threads():
    baseline = thread_count()
    # `level` is never compared: it has no leaf and no reader.
    with pytest.warns(nelvar.ModelWarning, match="no clause reads the source `level`"):
        model = nelvar.Nelvar.compile(WEATHER + 'level <- source("/level", Number).\n')
    rc = model.get_reactive_circuit()
    rc.update()
    rain = model.make_writer("/weather/rain")
    sky = model.make_categorical_writer("/weather/sky")
    temperature = model.make_writer("/weather/temperature")
    level = model.make_writer_for("level")
    assert type(level) is nelvar.NumberWriter
    del model
    gc.collect()
    # The readers live on while writers hold their channels: writes still reach
    # the circuit that the ReactiveCircuit keeps alive.
    sky.write([1.0, 0.0], None)
    temperature.write([0.0], None)
    rain.write([1.0], None)
    seen = {}

    def target_reached():
        seen.update(rc.update())
        return "/advice/stay_inside" in seen and abs(seen["/advice/stay_inside"][0] - 0.9) < 1e-9

    wait_until(target_reached, "the target after writes without model")
    del rc, sky, temperature, rain
    gc.collect()
    # Every reader ends once its last writer is gone.
    wait_until(lambda: thread_count() <= baseline, "reader threads to end")
    # A channel without reader takes writes into the void, also after its model is gone.
    for value in (1.0, NAN, -3.0):
        assert level.write([value], None) is None


# ---- values that are no probability or distribution ----

SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient", "CriticalExplanation"]
NAN, INF = float("nan"), float("inf")
# (writer, write, what the message names)
INVALID_WRITES = [
    ("/weather/rain", lambda w: w.write([NAN], None), r"value\[0\] = nan is not a probability"),
    ("/weather/rain", lambda w: w.write([0.5, 1.5], None), r"value\[1\] = 1.5 is not a probability"),
    ("/weather/rain", lambda w: w.write([-INF], None), r"value\[0\] = -inf is not a probability"),
    ("/weather/rain", lambda w: w.write([-1e-6], None), r"value\[0\] = -1e-06 is not a probability"),
    ("/weather/sky", lambda w: w.write([0.9, 0.9], None), r"slot 0 .* sum to 1.8"),
    # A length the reader cuts into blocks of one entry, ignoring the last.
    ("/weather/sky", lambda w: w.write([0.9, 0.9, 0.9], None), r"slot 0 .* sum to 1.8"),
    ("/weather/sky", lambda w: w.write([1.2, -0.2], None), r"value\[0\] = 1.2 is not a probability"),
    ("/weather/pressure", lambda w: w.write("normal", [[1000.0], [-5.0]], None), r"stds\[0\] = -5 is negative"),
    ("/weather/pressure", lambda w: w.write("normal", [[NAN], [5.0]], None), r"means\[0\] = nan is not a finite"),
    ("/weather/pressure", lambda w: w.write("lognormal", [[1.0, 2.0], [1.0, -1.0]], None),
     r"log_stds\[1\] = -1 is negative"),
    ("/weather/pressure", lambda w: w.write("exponential", [[-1.0]], None), r"rates\[0\] = -1 is not positive"),
    ("/weather/pressure", lambda w: w.write("uniform", [[2.0], [1.0]], None), r"lows\[0\] = 2 is above highs\[0\]"),
    ("/weather/pressure", lambda w: w.write("uniform", [[0.0], [INF]], None), r"highs\[0\] = inf is not a finite"),
]
PRESSURE_MODEL = WEATHER.replace(
    "cold if", 'pressure <- source("/weather/pressure", Density).\nlow if pressure < 1000.\ncold if')


def writer_for(model, channel):
    if channel == "/weather/sky":
        return model.make_categorical_writer(channel)
    return model.make_writer(channel)


@pytest.mark.parametrize("semiring", SEMIRINGS)
@pytest.mark.parametrize("channel, write, message", INVALID_WRITES)
def test_writers_refuse_what_is_no_probability_or_distribution_in_every_semiring(semiring, channel, write,
                                                                               message):
    value_size = 4 if semiring == "CriticalExplanation" else 1
    model = nelvar.Nelvar.compile(PRESSURE_MODEL, value_size=value_size, semiring=semiring)
    before = leaf_values(model)
    with pytest.raises(ValueError, match=message):
        write(writer_for(model, channel))
    time.sleep(0.05)  # a message sent in spite of the error would have arrived
    after = leaf_values(model)
    assert all(np.array_equal(after[name], before[name], equal_nan=True) for name in before)


# Rounding slack: values this close to [0, 1] (and sums this close to 1) are
# taken, clamped into [0, 1].
@pytest.mark.parametrize("channel, value, leaf, expected", [
    ("/weather/rain", [1.0 + 5e-10], "rain", 1.0),
    ("/weather/rain", [-5e-10], "-rain", 1.0),
    ("/weather/sky", [0.3 + 5e-10, 0.7], "sunny", 0.3 + 5e-10),
])
def test_rounding_slack_around_probabilities_is_taken(weather, channel, value, leaf, expected):
    writer = writer_for(weather, channel)
    writer.write([0.5] * len(value), None)  # a different value first
    wait_for_leaves(weather, {leaf: [0.5]})
    writer.write(value, None)
    wait_for_leaves(weather, {leaf: [expected]})


def test_number_writer_keeps_sending_nan_readings_to_the_top_interval(weather):
    weather.make_writer("/weather/temperature").write([NAN], None)
    wait_for_leaves(weather, {"u_temperature_0": [0.0], "u_temperature_1": [1.0]})


# ---- many channels ----

def test_writes_across_many_channels_each_reach_their_own_target():
    # 100 sources of each of three writer kinds, each with its own target; writes
    # go to the channels in a scattered order, each followed by update(), and
    # after sync() every target holds exactly what its source's last write
    # makes of it.
    n = 100
    lines = []
    for i in range(n):
        lines += [f'p{i} <- source("/p/{i}", Probability).', f'tp{i} <- P(0.5) if p{i}.',
                  f'tp{i} -> target("/tp/{i}").',
                  f'x{i} <- source("/x/{i}", Number).', f'tx{i} if x{i} < 5.', f'tx{i} -> target("/tx/{i}").',
                  f'{{a{i}, b{i}}} <- source("/c/{i}", Categorical).', f'tc{i} if b{i}.',
                  f'tc{i} -> target("/tc/{i}").']
    model = nelvar.Nelvar.compile("\n".join(lines), factored=True, update_threshold=0.0)
    rc = model.get_reactive_circuit()
    rc.full_update()
    probability = [model.make_writer(f"/p/{i}") for i in range(n)]
    number = [model.make_writer(f"/x/{i}") for i in range(n)]
    categorical = [model.make_categorical_writer(f"/c/{i}") for i in range(n)]
    expected = {}
    seen = {}
    for k in range(3 * n):
        i = (k * 37) % n
        p = ((k * 7919) % 997) / 997
        probability[i].write([p], None)
        number[i].write([10 * p], None)
        categorical[i].write([1 - p, p], None)
        expected[f"/tp/{i}"] = 0.5 * p
        expected[f"/tx/{i}"] = 1.0 if 10 * p <= 5 else 0.0
        expected[f"/tc/{i}"] = p
        seen.update(rc.update())
    model.sync()
    seen.update(rc.update())
    for token, value in expected.items():
        assert seen[token][0] == pytest.approx(value, abs=1e-12), token
