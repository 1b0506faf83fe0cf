# Tests of the conveniences around the core classes: waiting for written
# values (sync), reading every target (values), defaults, typed writer
# accessors, descriptions, the context manager, the internal-error class by
# name, docstrings and verbose output through sys.stdout.
import _thread
import contextlib
import inspect
import io
import math
import signal
import sys
import threading
import time

import numpy as np
import pytest

import nelvar
from support import EVERY_SOURCE_KIND_MODEL, WEATHER_ADVICE_MODEL, threads_named

WEATHER = WEATHER_ADVICE_MODEL


def stay_inside(rain, cloudy, cold):
    wet = 1 - (1 - 0.9 * rain) * (1 - 0.2 * cloudy)
    return wet * cold


@pytest.fixture
def weather():
    return nelvar.Nelvar.compile(WEATHER)


@pytest.fixture
def every_kind():
    return nelvar.Nelvar.compile(EVERY_SOURCE_KIND_MODEL)


HOLD_SECONDS = 2.0


@contextlib.contextmanager
def sync_held(model):
    """Keeps sync() waiting for about HOLD_SECONDS: a timed writer on the sky
    channel, sending every HOLD_SECONDS, is given new content just after a
    send; sync() waits until that content has been sent and applied."""
    shared = model.make_timed_writer("/weather/sky", 1.0 / HOLD_SECONDS)
    model.sync(timeout=30)  # its first send is in
    shared.set([1.0, 0.0])  # sunny, sent at the next tick
    try:
        yield
    finally:
        model.stop_timed_writers()


# ---- sync ----

def test_write_then_sync_always_reads_the_written_value(weather):
    rain = weather.make_probability_writer("/weather/rain")
    thermometer = weather.make_number_writer("/weather/temperature")
    sky = weather.make_categorical_writer("/weather/sky")
    thermometer.write([1.0])
    for i in range(300):
        p = (i % 10) / 10
        rain.write(p)
        sky.write([1.0 - (i % 2), float(i % 2)])
        weather.sync(timeout=10)
        got = weather.values()["/advice/stay_inside"][0]
        assert got == pytest.approx(stay_inside(p, i % 2, 1.0)), i


# (source kind, how to make the writer, a write of round i, the leaf, its value after round i)
SYNC_CASES = [
    ("probability", lambda m: m.make_probability_writer("/rain"), lambda w, i: w.write([i % 2 * 0.7]),
     "rain", lambda i: i % 2 * 0.7),
    ("boolean", lambda m: m.make_boolean_writer("/windy"), lambda w, i: w.write(i % 2 == 1),
     "windy", lambda i: float(i % 2)),
    ("number", lambda m: m.make_number_writer("/temperature"), lambda w, i: w.write([i % 2 * 9.0]),
     "u_temperature_1", lambda i: float(i % 2)),
    ("density", lambda m: m.make_density_writer("/pressure"),
     lambda w, i: w.write("uniform", [[990.0 - 20 * (i % 2)], [1010.0]]), "u_pressure_0", lambda i: (0.5, 0.75)[i % 2]),
    ("categorical", lambda m: m.make_categorical_writer("/sky"), lambda w, i: w.write([0.25 + 0.5 * (i % 2), 0.75 - 0.5 * (i % 2)]),
     "cloudy", lambda i: 0.75 - 0.5 * (i % 2)),
]


@pytest.mark.parametrize("kind, make, write, leaf, value", SYNC_CASES, ids=[c[0] for c in SYNC_CASES])
def test_sync_covers_every_writer_kind(every_kind, kind, make, write, leaf, value):
    writer = make(every_kind)
    index = every_kind.get_names().index(leaf)
    for i in range(100):
        write(writer, i)
        every_kind.sync(timeout=10)
        assert every_kind.get_values()[index][0] == pytest.approx(value(i)), i


def test_sync_counts_skipped_values_and_channels_without_readers(weather):
    rain = weather.make_probability_writer("/weather/rain")
    rain.write([0.1, 0.2, 0.3])  # wrong length: skipped by the reader
    never_read = weather.make_timed_writer("/nobody", 1000.0)
    weather.sync(timeout=10)
    never_read.set([1.0])
    weather.stop_timed_writers()
    # Values written through a writer made before the channel got a new
    # reader still reach the old reader, and sync waits for them too.
    old = weather.make_probability_writer("/weather/rain")
    weather.read(0, "/weather/rain")
    old.write([0.6])
    weather.sync(timeout=10)
    assert weather.get_values()[0][0] == pytest.approx(0.6)


def test_sync_reports_values_that_a_poisoned_circuit_lost(weather, internal_error):
    rain = weather.make_probability_writer("/weather/rain")
    circuit = weather.get_reactive_circuit()
    circuit.update_leaf(0, [0.1, 0.2, 0.3], 0.0)  # a wrong length: the next update poisons the circuit
    with pytest.raises(internal_error):
        circuit.update()
    rain.write(0.3)  # never applied: the channel's reader ends on the poisoned lock
    # The first call may wait for the reader to end; the second finds it ended.
    for _ in range(2):
        with pytest.raises(internal_error, match="the reader of channel '/weather/rain' ended on an internal error"):
            weather.sync(timeout=10)


def test_sync_waits_for_a_timed_writers_current_content(weather):
    shared = weather.make_timed_writer("/weather/rain", 50.0)
    for i in range(10):
        shared.set([0.25 * (i % 4)])
        weather.sync(timeout=10)
        assert weather.get_values()[0][0] == 0.25 * (i % 4), i
    # A writer that sends once (its period is beyond the clock) is not waited for.
    weather.make_timed_writer("/weather/sky", 1e-300)
    weather.sync(timeout=10)
    weather.stop_timed_writers()
    weather.sync(timeout=10)


def test_sync_behind_a_slow_timed_writer_says_it_waits_for_its_next_send(weather):
    weather.make_timed_writer("/weather/rain", 0.2)  # the first send at once, the next in 5 s
    with pytest.raises(TimeoutError, match="the timed writer of channel '/weather/rain' has not yet made a whole send"):
        weather.sync(timeout=0.3)
    weather.stop_timed_writers()


def test_sync_without_writes_returns_at_once(weather):
    weather.sync()
    weather.sync(timeout=0)
    weather.sync(0.0)


@pytest.mark.parametrize("timeout", [-1.0, math.nan])
def test_sync_refuses_a_timeout_that_is_no_duration(weather, timeout):
    with pytest.raises(ValueError, match="timeout must be None or a number of seconds >= 0"):
        weather.sync(timeout)


def test_sync_times_out_while_a_write_is_pending(weather):
    rain = weather.make_probability_writer("/weather/rain")
    with sync_held(weather):
        rain.write(0.5)
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="channel '/weather/sky'"):
            weather.sync(timeout=0.1)
        assert time.monotonic() - started < HOLD_SECONDS * 0.75  # gave up before the next send
        weather.sync(timeout=30)  # and catches up once it is sent
    assert weather.values()["/advice/umbrella"][0] == pytest.approx(0.95 * 0.9 * 0.5)


def test_ctrl_c_interrupts_a_waiting_sync(weather):
    rain = weather.make_probability_writer("/weather/rain")
    # Ctrl-C raises KeyboardInterrupt here even when the test run was started
    # in the background with SIGINT ignored (interrupt_main then does nothing).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with sync_held(weather):
            rain.write(0.5)
            timer = threading.Timer(0.1, _thread.interrupt_main)
            timer.start()
            started = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                weather.sync()
            assert time.monotonic() - started < HOLD_SECONDS * 0.75
            timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    weather.sync(timeout=30)  # the model is still fine


def test_sync_lets_other_python_threads_run(weather):
    rain = weather.make_probability_writer("/weather/rain")
    ticks = []
    with sync_held(weather):
        rain.write(0.5)
        ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(20)])
        ticker.start()
        weather.sync(timeout=30)
        # The ticker needs the interpreter lock for every tick; it finished
        # while sync() waited for the timed writer.
        assert len(ticks) == 20
        ticker.join()


# ---- values ----

def test_values_reports_every_target_and_evaluates_only_what_is_invalid(abc_circuit):
    # abc_circuit: t = a*b + c, u = a, evaluated once already.
    assert abc_circuit.update() == {}
    values = abc_circuit.values()
    assert sorted(values) == ["t", "u"]
    np.testing.assert_allclose(values["t"], [0.2 * 0.5 + 0.3, 0.5 * 0.5 + 0.1])
    np.testing.assert_allclose(values["u"], [0.2, 0.5])
    abc_circuit.update_leaf(2, [0.0, 0.0], 1.0)  # c only feeds t
    values = abc_circuit.values()
    np.testing.assert_allclose(values["t"], [0.1, 0.25])
    np.testing.assert_allclose(values["u"], [0.2, 0.5])
    # values() consumed the invalid nodes, as update() would have.
    assert abc_circuit.update() == {}


def test_values_of_circuits_without_targets_and_never_updated():
    assert nelvar.ReactiveCircuit(1).values() == {}
    circuit = nelvar.ReactiveCircuit(1)
    a = circuit.add_leaf([0.25], 0.0, "a")
    circuit.add_sum_product([[a]], "t")
    np.testing.assert_allclose(circuit.values()["t"], [0.25])


@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"])
def test_model_values_match_a_full_update(semiring):
    model = nelvar.Nelvar.compile(WEATHER, semiring=semiring)
    model.make_probability_writer("/weather/rain").write(1.0)
    model.sync(timeout=10)
    values = model.values()
    full = model.get_reactive_circuit().full_update()
    assert sorted(values) == sorted(full) == ["/advice/stay_inside", "/advice/umbrella"]
    for token in full:
        np.testing.assert_allclose(values[token], full[token])


# ---- defaults ----

def test_every_write_defaults_its_timestamp_to_now(every_kind):
    every_kind.make_probability_writer("/rain").write([0.5])
    every_kind.make_boolean_writer("/windy").write(True)
    every_kind.make_number_writer("/temperature").write([9.0])
    every_kind.make_density_writer("/pressure").write("normal", [[1000.0], [1.0]])
    every_kind.make_categorical_writer("/sky").write([0.0, 1.0])
    every_kind.sync(timeout=10)
    leaves = {name: value[0] for name, value in zip(every_kind.get_names(), every_kind.get_values())}
    assert leaves["rain"] == 0.5 and leaves["windy"] == 1.0 and leaves["u_temperature_1"] == 1.0
    assert leaves["u_pressure_0"] == pytest.approx(0.5, abs=1e-6) and leaves["cloudy"] == 1.0


@pytest.mark.parametrize("value", [0.8, 1, np.float64(0.8), np.float32(0.5), np.int64(0)])
def test_probability_writer_takes_a_lone_number(weather, value):
    weather.make_probability_writer("/weather/rain").write(value)
    weather.sync(timeout=10)
    assert weather.get_values()[0][0] == pytest.approx(float(value))


@pytest.mark.parametrize("value", [True, np.bool_(False), "0.5", None])
def test_probability_writer_refuses_what_is_no_probability(weather, value):
    with pytest.raises(TypeError, match="argument 'value'"):
        weather.make_probability_writer("/weather/rain").write(value)


def test_read_defaults_to_not_inverted(weather):
    weather.read(0, "/weather/rain")  # leaf 0 is rain; its complement keeps its reader-less value
    weather.make_probability_writer("/weather/rain").write(0.3)
    weather.sync(timeout=10)
    assert weather.get_values()[0][0] == pytest.approx(0.3)
    assert weather.get_values()[1][0] == pytest.approx(1.0)


def test_to_svg_defaults_to_not_keeping_the_dot_file(abc_circuit, tmp_path):
    path = tmp_path / "c.svg"
    abc_circuit.to_svg(str(path))
    assert path.read_text().lstrip().startswith(("<?xml", "<svg", "<!DOCTYPE"))
    assert not (tmp_path / "c.svg.dot").exists()


@pytest.mark.parametrize("method, signature", [
    (nelvar.ProbabilityWriter.write, "(self, /, value, timestamp=None)"),
    (nelvar.BooleanWriter.write, "(self, /, value, timestamp=None)"),
    (nelvar.NumberWriter.write, "(self, /, value, timestamp=None)"),
    (nelvar.DensityWriter.write, "(self, /, distribution, params, timestamp=None)"),
    (nelvar.CategoricalWriter.write, "(self, /, probabilities, timestamp=None)"),
    (nelvar.Nelvar.read, "(self, /, receiver_idx, channel, invert=False)"),
    (nelvar.Nelvar.sync, "(self, /, timeout=None)"),
    (nelvar.ReactiveCircuit.to_svg, "(self, /, path, keep_dot=False)"),
    (nelvar.ReactiveCircuit.lift_leaf, "(self, /, index, dag=True)"),
    (nelvar.ReactiveCircuit.drop_leaf, "(self, /, index, dag=True)"),
    (nelvar.ReactiveCircuit.adapt, "(self, /, bin_size, number_bins, dag=True)"),
])
def test_signatures_show_the_defaults(method, signature):
    assert str(inspect.signature(method)) == signature


# ---- typed writer accessors ----

ACCESSORS = {
    "make_probability_writer": ("/rain", nelvar.ProbabilityWriter),
    "make_boolean_writer": ("/windy", nelvar.BooleanWriter),
    "make_number_writer": ("/temperature", nelvar.NumberWriter),
    "make_density_writer": ("/pressure", nelvar.DensityWriter),
}


@pytest.mark.parametrize("accessor", list(ACCESSORS))
def test_each_typed_accessor_returns_its_class_and_refuses_the_others(every_kind, accessor):
    channel, cls = ACCESSORS[accessor]
    assert type(getattr(every_kind, accessor)(channel)) is cls
    assert type(every_kind.make_writer(channel)) is cls
    for other, (other_channel, other_cls) in ACCESSORS.items():
        if other == accessor:
            continue
        with pytest.raises(RuntimeError) as info:
            getattr(every_kind, accessor)(other_channel)
        assert str(info.value) == (
            f"Channel '{other_channel}' carries a {other_cls.__name__.removesuffix('Writer')} source, not a "
            f"{cls.__name__.removesuffix('Writer')} source: use {other}('{other_channel}')")
    with pytest.raises(RuntimeError, match=r"categorical source: use make_categorical_writer\('/sky'\)"):
        getattr(every_kind, accessor)("/sky")


def test_unknown_channels_list_the_models_channels_closest_first(every_kind):
    with pytest.raises(RuntimeError) as info:
        every_kind.make_number_writer("/temprature")
    assert str(info.value) == (
        "No source with channel '/temprature' found; the model's channels, closest first: "
        "['/temperature', '/pressure', '/rain', '/windy', '/sky']")
    with pytest.raises(RuntimeError, match="the model has no source channels"):
        nelvar.Nelvar.compile('t.\nt -> target("/t").').make_writer("/x")


# ---- descriptions ----

def test_reprs_are_short_and_name_what_matters(every_kind, tmp_path):
    assert repr(every_kind) == "<nelvar.Nelvar LogProb value_size=1 leaves=14 targets=['/stay_inside']>"
    assert repr(every_kind.get_reactive_circuit()) == (
        "<nelvar.ReactiveCircuit LogProb value_size=1 leaves=14 targets=['/stay_inside']>")
    assert repr(every_kind.make_writer("/rain")) == "<nelvar.ProbabilityWriter channel='/rain'>"
    assert repr(every_kind.make_writer("/windy")) == "<nelvar.BooleanWriter channel='/windy'>"
    assert repr(every_kind.make_writer("/temperature")) == "<nelvar.NumberWriter channel='/temperature' thresholds=[5]>"
    assert repr(every_kind.make_writer("/pressure")) == "<nelvar.DensityWriter channel='/pressure' thresholds=[1000]>"
    assert repr(every_kind.make_categorical_writer("/sky")) == (
        "<nelvar.CategoricalWriter channel='/sky' n_categories=2 value_size=1>")
    shared = every_kind.make_timed_writer("/nobody", 10.0)
    shared.set([0.5, 0.25])
    assert repr(shared) == "<nelvar.SharedVector [0.5, 0.25]>"
    every_kind.stop_timed_writers()
    fuzzy = nelvar.Nelvar.compile(EVERY_SOURCE_KIND_MODEL, value_size=3, semiring="fuzzy")
    assert repr(fuzzy).startswith("<nelvar.Nelvar Fuzzy value_size=3 ")
    many = nelvar.ReactiveCircuit(1)
    leaf = many.add_leaf([0.5], 0.0, "a")
    for i in range(6):
        many.add_sum_product([[leaf]], f"t{i}")
    assert repr(many) == "<nelvar.ReactiveCircuit LogProb value_size=1 leaves=1 targets=['t0', 't1', 't2', 't3', ... (6 in all)]>"


# ---- context manager ----

def test_leaving_the_with_block_stops_the_timed_writers():
    before = threads_named("nelvar-timed")
    with nelvar.Nelvar.compile(WEATHER) as model:
        assert isinstance(model, nelvar.Nelvar)
        model.make_timed_writer("/weather/rain", 100.0)
        model.make_timed_writer("/weather/sky", 100.0)
        assert threads_named("nelvar-timed") == before + 2
    assert threads_named("nelvar-timed") == before
    # The model stays usable after the block.
    model.make_probability_writer("/weather/rain").write(0.5)
    model.sync(timeout=10)


def test_errors_leave_the_with_block_and_the_writers_stop():
    before = threads_named("nelvar-timed")
    with pytest.raises(ZeroDivisionError):
        with nelvar.Nelvar.compile(WEATHER) as model:
            model.make_timed_writer("/weather/rain", 100.0)
            1 / 0
    assert threads_named("nelvar-timed") == before


# ---- the internal-error class ----

def test_internal_error_is_reachable_by_name_and_not_an_exception():
    assert issubclass(nelvar.InternalError, BaseException)
    assert not issubclass(nelvar.InternalError, Exception)
    with pytest.raises(nelvar.InternalError, match="value_size needs to be positive"):
        nelvar.ReactiveCircuit(0)


# ---- docstrings ----

PUBLIC_CLASSES = [nelvar.Nelvar, nelvar.ReactiveCircuit, nelvar.SharedVector, nelvar.ProbabilityWriter,
                  nelvar.DensityWriter, nelvar.NumberWriter, nelvar.BooleanWriter, nelvar.CategoricalWriter]


@pytest.mark.parametrize("cls", PUBLIC_CLASSES, ids=lambda c: c.__name__)
def test_every_public_class_and_method_has_a_docstring(cls):
    assert cls.__doc__ and len(cls.__doc__) > 20, cls.__name__
    for name, member in vars(cls).items():
        if name.startswith("_") and name not in ("__enter__", "__exit__"):
            continue
        assert member.__doc__ and len(member.__doc__.strip()) > 20, f"{cls.__name__}.{name}"


def test_docstrings_say_what_a_method_raises():
    assert "TimeoutError" in nelvar.Nelvar.sync.__doc__
    assert "RuntimeError" in nelvar.Nelvar.make_number_writer.__doc__
    assert "make_categorical_writer" in nelvar.Nelvar.make_writer.__doc__
    assert "OSError" in nelvar.ReactiveCircuit.to_svg.__doc__


# ---- verbose output ----

def test_verbose_messages_go_through_sys_stdout_in_order(capfd):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        print("before")
        nelvar.Nelvar.compile(WEATHER, verbose=True)
        print("after")
    text = out.getvalue()
    assert text.startswith("before\nNelvar setup with 12 source signals\n")
    assert text.index("Generated ASP program for target stay_inside:") < text.index(
        "Compiled Nelvar for target atom stay_inside into formula over") < text.index(
        "Generated ASP program for target take_umbrella:")
    assert text.endswith("models\nafter\n")
    # Nothing went around sys.stdout to the process's file descriptor 1.
    assert capfd.readouterr().out == ""


def test_verbose_messages_are_flushed_per_message():
    class Recorder(io.StringIO):
        flushed_at = []

        def flush(self):
            self.flushed_at.append(len(self.getvalue()))

    out = Recorder()
    with contextlib.redirect_stdout(out):
        nelvar.Nelvar.compile(WEATHER, verbose=True)
    assert len(out.flushed_at) == 5  # setup, then program and formula per target
    assert out.flushed_at[-1] == len(out.getvalue())


def test_verbose_compile_in_a_thread_reaches_sys_stdout(capsys):
    worker = threading.Thread(target=nelvar.Nelvar.compile, args=(WEATHER,), kwargs={"verbose": True})
    worker.start()
    worker.join()
    assert "Nelvar setup with 12 source signals" in capsys.readouterr().out


def test_verbose_without_sys_stdout_falls_back_quietly(monkeypatch):
    monkeypatch.setattr("sys.stdout", None)
    nelvar.Nelvar.compile(WEATHER, verbose=True)


def test_verbose_output_survives_a_stdout_that_replaces_itself(monkeypatch):
    # The first write() puts a fresh recorder in place and drops the last
    # reference to itself; flush() must still reach a live object.
    later = io.StringIO()

    class OneShot:
        def write(self, text):
            sys.stdout = later
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr("sys.stdout", OneShot())
    nelvar.Nelvar.compile(WEATHER, verbose=True)
    assert "Generated ASP program for target stay_inside:" in later.getvalue()
