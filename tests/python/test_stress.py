# Concurrency stress on one compiled model: writers of every kind, a timed
# writer, updates, restructuring and read-outs at once, then a consistency check.
import random
import threading
import time

import numpy as np
import pytest

import nelvar
from support import wait_until

MODEL = """
rain <- source("/rain", Probability).
windy <- source("/windy", Boolean).
temperature <- source("/temperature", Number).
pressure <- source("/pressure", Density).
humid <- source("/humid", Probability).
{sunny, cloudy, foggy} <- source("/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.3) if windy.
cold if temperature < 5.
cold if temperature > 30.
low if pressure < 1000.
gloomy if cloudy.
gloomy if foggy.
stay_inside if wet, cold.
stay_inside if low, gloomy.
stay_inside -> target("/stay_inside").
wet -> target("/wet").
damp if humid.
damp -> target("/damp").
alert if wet, not sunny, humid.
alert -> target("/alert").
"""

SEED = 20240612
WRITES_PER_WRITER = 400
# Every thread stops at this many seconds even if its count is not reached.
STRESS_SECONDS = 4.0
JOIN_SECONDS = 30.0


def compile_model():
    # A zero threshold applies every change, so the last written value is
    # exactly what the leaves must hold afterwards.
    return nelvar.Nelvar.compile(MODEL, update_threshold=0.0)


def write_probability(writer, rng):
    value = [rng.random()]
    writer.write(value, None)
    return ("rain", value)


def write_boolean(writer, rng):
    value = rng.random() < 0.5
    writer.write(value, None)
    return ("windy", value)


def write_number(writer, rng):
    value = [rng.uniform(-10.0, 40.0)]
    writer.write(value, None)
    return ("temperature", value)


def write_density(writer, rng):
    params = [[rng.uniform(950.0, 1050.0)], [rng.uniform(1.0, 50.0)]]
    writer.write("normal", params, None)
    return ("pressure", params)


def write_categorical(writer, rng):
    weights = [rng.random() + 0.01 for _ in range(3)]
    value = [w / sum(weights) for w in weights]
    writer.write(value, None)
    return ("sky", value)


WRITERS = [
    ("/rain", "make_writer", write_probability),
    ("/windy", "make_writer", write_boolean),
    ("/temperature", "make_writer", write_number),
    ("/pressure", "make_writer", write_density),
    ("/sky", "make_categorical_writer", write_categorical),
]


def replay(model, last):
    """Writes each source's last value into `model` through fresh writers."""
    for channel, factory, write in WRITERS:
        writer = getattr(model, factory)(channel)
        name, value = last[name_of(write)]
        if name == "pressure":
            writer.write("normal", value, None)
        else:
            writer.write(value, None)


def name_of(write):
    return write.__name__


class Worker(threading.Thread):
    """A daemon thread that runs `step(rng, i)` until its count or the
    deadline is reached and keeps the first exception it meets."""

    def __init__(self, name, step, count, deadline, seed):
        super().__init__(name=name, daemon=True)
        self.step, self.count, self.deadline = step, count, deadline
        self.rng = random.Random(seed)
        self.error = None
        self.steps = 0

    def run(self):
        try:
            for i in range(self.count):
                if time.monotonic() > self.deadline:
                    break
                self.step(self.rng, i)
                self.steps += 1
        except BaseException as error:  # noqa: B036 - the internal error derives from BaseException
            self.error = error


def test_concurrent_writers_updates_restructuring_and_readouts_stay_consistent(capsys):
    model = compile_model()
    circuit = model.get_reactive_circuit()
    circuit.full_update()
    names = model.get_names()
    deadline = time.monotonic() + STRESS_SECONDS
    last = {}
    workers = []

    for index, (channel, factory, write) in enumerate(WRITERS):
        writer = getattr(model, factory)(channel)

        def step(rng, i, writer=writer, write=write):
            last[name_of(write)] = write(writer, rng)
            if i % 16 == 0:
                time.sleep(rng.random() * 0.002)

        workers.append(Worker(f"write{channel}", step, WRITES_PER_WRITER, deadline, SEED + index))

    shared = model.make_timed_writer("/humid", 500.0)
    humid_set = []

    def set_shared(rng, i):
        value = [rng.random()]
        shared.set(value)
        humid_set.append(value)
        time.sleep(rng.random() * 0.003)

    workers.append(Worker("timed-set", set_shared, WRITES_PER_WRITER, deadline, SEED + 10))

    def update(rng, i):
        for token, value in circuit.update().items():
            assert value.shape == (1,) and not np.isnan(value).any(), (token, value)

    workers.append(Worker("update", update, 10**8, deadline, SEED + 11))

    def restructure(rng, i):
        choice = rng.randrange(3)
        if choice == 0:
            circuit.adapt(rng.choice([0.5, 1.0, 10.0]), rng.randrange(4), rng.random() < 0.5)
        elif choice == 1:
            circuit.lift_leaf(rng.randrange(len(names)), rng.random() < 0.5)
        else:
            circuit.drop_leaf(rng.randrange(len(names)), rng.random() < 0.5)

    workers.append(Worker("restructure", restructure, 10**8, deadline, SEED + 12))

    def read_out(rng, i):
        values, frequencies = model.get_values(), model.get_frequencies()
        assert len(values) == len(frequencies) == len(names)

    workers.append(Worker("read-out", read_out, 10**8, deadline, SEED + 13))

    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(JOIN_SECONDS)
    stuck = [worker.name for worker in workers if worker.is_alive()]
    assert not stuck, f"threads still running (deadlock?): {stuck}"
    errors = {worker.name: worker.error for worker in workers if worker.error is not None}
    assert not errors, errors
    assert all(worker.steps > 0 for worker in workers), {w.name: w.steps for w in workers}
    with capsys.disabled():
        print("\nstress: " + ", ".join(f"{w.name} {w.steps}" for w in workers))

    # The timed writer keeps sending the content set last; once a leaf shows
    # it, nothing older can arrive any more.
    humid = names.index("humid")
    wait_until(
        lambda: np.isclose(model.get_values()[humid][0], humid_set[-1][0], rtol=1e-12, atol=0),
        "the last shared-vector content",
    )
    model.stop_timed_writers()

    # An independent model, quiet and never restructured, fed the same last
    # values: once its source leaves match ours, every reader on both sides
    # has applied the newest message of its channel.
    reference = compile_model()
    replay(reference, last)
    reference.get_reactive_circuit().full_update()
    reference_shared = reference.make_timed_writer("/humid", 100.0)
    reference_shared.set(humid_set[-1])
    wait_until(
        lambda: all(np.array_equal(a, b) for a, b in zip(model.get_values(), reference.get_values())),
        "the last written values in both models",
    )
    reference.stop_timed_writers()

    ours = circuit.full_update()
    theirs = reference.get_reactive_circuit().full_update()
    assert ours.keys() == theirs.keys()
    for token in ours:
        np.testing.assert_allclose(ours[token], theirs[token], rtol=1e-9, atol=1e-12, err_msg=token)

    # Two targets small enough to evaluate by hand.
    rain = last["write_probability"][1][0]
    windy = 1.0 if last["write_boolean"][1] else 0.0
    np.testing.assert_allclose(ours["/wet"], [1 - (1 - 0.9 * rain) * (1 - 0.3 * windy)], rtol=1e-9)
    np.testing.assert_allclose(ours["/damp"], humid_set[-1], rtol=1e-9)
