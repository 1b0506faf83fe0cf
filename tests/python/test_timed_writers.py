# Tests of timed writers and shared vectors: initial content, periodic sends
# that follow `set`, stop and join, refused frequencies.
import gc
import math
import time

import numpy as np
import pytest

import nelvar
from support import threads_named, wait_until

MODEL = """
rain <- source("/rain", Probability).
temperature <- source("/temperature", Number).
wet <- P(0.9) if rain.
cold if temperature < 5.
stay_inside if wet, cold.
stay_inside -> target("/stay_inside").
"""

def leaf(model, name):
    return model.get_values()[model.get_names().index(name)]


def thread_count():
    """The number of live timed writer threads (reader threads of other models
    may end at any time, so only these are counted)."""
    return threads_named("nelvar-timed")


@pytest.fixture
def model():
    m = nelvar.Nelvar.compile(MODEL)
    yield m
    m.stop_timed_writers()


def test_initial_content_is_the_leaf_named_like_the_channel():
    m = nelvar.Nelvar.compile(MODEL, value_size=3)
    try:
        # Leaves u_temperature_0 (all ones) and wet_cause_0 (0.9) exist.
        np.testing.assert_allclose(m.make_timed_writer("/u_temperature_0", 1.0).get(), [1.0, 1.0, 1.0])
        np.testing.assert_allclose(m.make_timed_writer("/wet_cause_0", 1.0).get(), [0.9, 0.9, 0.9])
        # Without a leaf of that name: value_size zeros.
        unknown = m.make_timed_writer("/nothing/here", 1.0).get()
        assert unknown.dtype == np.float64 and unknown.shape == (3,) and not unknown.any()
    finally:
        m.stop_timed_writers()


def test_timed_writer_sends_about_100_per_second_and_follows_set(model):
    rc = model.get_reactive_circuit()
    model.make_writer("/temperature").write([0.0], None)
    shared = model.make_timed_writer("/rain", 100.0)
    assert type(shared) is nelvar.SharedVector
    np.testing.assert_array_equal(shared.get(), [0.0])

    # Each round sets a new content and waits until a periodic send has carried
    # it into the leaf; at 100 sends per second about 100 rounds fit in a second.
    rounds, content = 0, 0.2
    start = time.monotonic()
    while time.monotonic() - start < 1.0:
        content = 0.8 if content == 0.2 else 0.2
        shared.set([content])
        wait_until(lambda: abs(leaf(model, "rain")[0] - content) < 1e-9, f"rain = {content}")
        rounds += 1
    elapsed = time.monotonic() - start
    # Never faster than the sends; a loaded machine may only make it slower.
    assert rounds <= elapsed * 100 + 2
    assert rounds >= elapsed * 100 / 5

    rc.update()
    shared.set(np.array([1.0]))
    wait_until(lambda: leaf(model, "rain")[0] == 1.0, "rain = 1")
    np.testing.assert_allclose(rc.update()["/stay_inside"], [0.9], rtol=1e-9)


def test_stop_joins_and_a_second_stop_does_nothing(model):
    baseline = thread_count()
    vectors = [model.make_timed_writer("/rain", 50.0), model.make_timed_writer("/unused", 1e-6)]
    assert thread_count() == baseline + 2
    assert model.stop_timed_writers() is None
    assert thread_count() == baseline
    assert model.stop_timed_writers() is None
    assert thread_count() == baseline
    # A vector outlives its writer as a plain shared vector.
    vectors[0].set([0.25, 0.5])
    np.testing.assert_array_equal(vectors[0].get(), [0.25, 0.5])
    # Later calls start new writers.
    model.make_timed_writer("/rain", 10.0)
    assert thread_count() == baseline + 1


def test_dropping_the_model_stops_and_joins_its_timed_writers():
    m = nelvar.Nelvar.compile(MODEL)
    baseline = thread_count()
    shared = m.make_timed_writer("/rain", 200.0)
    m.make_timed_writer("/temperature", 200.0)
    assert thread_count() == baseline + 2
    del m
    gc.collect()
    assert thread_count() == baseline
    shared.set([0.5])
    np.testing.assert_array_equal(shared.get(), [0.5])


@pytest.mark.parametrize("frequency", [0.0, -0.0, -10.0, math.inf, -math.inf, math.nan, 5e-324])
def test_frequency_without_period_is_refused(model, frequency):
    baseline = thread_count()
    with pytest.raises(ValueError, match="^frequency must be a positive, finite number of sends per second"):
        model.make_timed_writer("/rain", frequency)
    assert thread_count() == baseline
    # Nothing was created and the model stays usable.
    assert model.stop_timed_writers() is None
    assert len(model.get_names()) == len(model.get_values())
    model.make_timed_writer("/rain", 10.0)
    assert thread_count() == baseline + 1


def test_timed_writer_without_reader_never_fails(model):
    baseline = thread_count()
    shared = model.make_timed_writer("/nobody/listens", 1000.0)
    for i in range(50):
        shared.set([float(i)])
    assert shared.get()[0] == 49.0
    assert thread_count() == baseline + 1
    model.stop_timed_writers()
    assert thread_count() == baseline


def test_shared_vector_arguments_and_copies(model):
    shared = model.make_timed_writer("/rain", 1.0)
    out = shared.get()
    out[0] = 7.0
    assert shared.get()[0] == 0.0
    shared.set((1, 2, 3))
    np.testing.assert_array_equal(shared.get(), [1.0, 2.0, 3.0])
    for bad in ("0.5", 0.5, np.zeros((2, 2))):
        with pytest.raises(TypeError, match="argument 'value'"):
            shared.set(bad)
    with pytest.raises(TypeError, match="argument 'channel'"):
        model.make_timed_writer(5, 1.0)
    with pytest.raises(TypeError, match="argument 'frequency'"):
        model.make_timed_writer("/rain", "fast")
    with pytest.raises(TypeError):
        nelvar.SharedVector()
