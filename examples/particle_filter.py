# Batch evaluation: one circuit evaluates a flood-risk model for every
# particle of a particle filter at once (value_size = number of particles).
"""Usage (from the repository root, after `make build`):

    PYTHONPATH=build/python python3 examples/particle_filter.py

A particle filter tracks the level of a river from noisy gauge readings.
Each particle is one hypothesis of the level; the model's `value_size` is the
number of particles, so every leaf holds one value per particle and one
`update()` returns the flood probability of every particle as one array.
The level reaches the circuit through a DensityWriter: per particle a normal
distribution around the particle's level, whose width is the particle's own
uncertainty, is turned into the probability of each level interval.  The
filter's estimate of the flood probability is the weighted mean over the
particles.
"""
from __future__ import annotations

import math
import time

import numpy as np
import numpy.typing as npt

import nelvar

PARTICLES = 256
MODEL = """
level <- source("/river/level", Density).
upstream_rain <- source("/river/upstream_rain", Probability).

flood <- P(0.9) if level > 3.5.
flood <- P(0.4) if level > 2.5, upstream_rain.
flood -> target("/river/flood").
"""
FLOOD = "/river/flood"
LOW, HIGH = 2.5, 3.5  # the thresholds of the model, in metres
GAUGE_NOISE = 0.25  # metres, standard deviation of one gauge reading
DRIFT_NOISE = 0.2  # metres per step, how much the level may wander
Floats = npt.NDArray[np.float64]


class FloodFilter:
    """A bootstrap particle filter whose particles also feed the circuit."""

    def __init__(self, rng: np.random.Generator, particles: int = PARTICLES) -> None:
        self.rng = rng
        self.levels: Floats = rng.uniform(0.5, 2.0, particles)  # prior: an ordinary river
        self.spread: Floats = np.full(particles, 0.3)  # each particle's own uncertainty
        self.weights: Floats = np.full(particles, 1.0 / particles)
        self.model = nelvar.Nelvar.compile(MODEL, value_size=particles)
        self.circuit = self.model.get_reactive_circuit()
        self.level_writer = self.model.make_density_writer("/river/level")
        self.rain_writer = self.model.make_probability_writer("/river/upstream_rain")
        self.flood: Floats = np.zeros(particles)

    def step(self, reading: float, rain: float, timestamp: float) -> None:
        """Predict, weigh by the gauge reading, resample, then send the
        particles to the circuit and read back each particle's flood risk."""
        n = len(self.levels)
        self.levels = self.levels + self.rng.normal(0.0, DRIFT_NOISE, n)
        likelihood = np.exp(-0.5 * ((reading - self.levels) / GAUGE_NOISE) ** 2)
        self.weights = self.weights * likelihood + 1e-300
        self.weights /= self.weights.sum()
        if 1.0 / float(np.sum(self.weights**2)) < n / 2:  # few effective particles left
            chosen = self.rng.choice(n, size=n, p=self.weights)
            self.levels, self.spread = self.levels[chosen], self.spread[chosen]
            self.weights = np.full(n, 1.0 / n)
        # A particle's own uncertainty follows how far it sits from the reading.
        self.spread = 0.1 + 0.5 * np.abs(self.levels - reading)

        self.level_writer.write("normal", [self.levels, self.spread], timestamp)
        self.rain_writer.write(np.full(n, rain), timestamp)
        self.model.sync(timeout=10.0)  # both writes are in the circuit
        self.flood = self.circuit.update().get(FLOOD, self.flood)

    def estimate(self) -> tuple[float, float, float]:
        """Weighted mean level, its standard deviation, and flood probability."""
        mean = float(np.sum(self.weights * self.levels))
        std = math.sqrt(float(np.sum(self.weights * (self.levels - mean) ** 2)))
        return mean, std, float(np.sum(self.weights * self.flood))


def below(threshold: float, means: Floats, stds: Floats) -> Floats:
    """Per particle, the probability that a normal (mean, std) is at most
    `threshold`."""
    z = (threshold - means) / (stds * math.sqrt(2.0))
    return np.asarray([0.5 * (1.0 + math.erf(v)) for v in z], dtype=np.float64)


def flood_probabilities(levels: Floats, spread: Floats, rain: float) -> Floats:
    """What the circuit computes per particle, written out by hand: with
    a = P(level > 3.5) and b = P(2.5 < level <= 3.5),
    P(flood) = a (1 - 0.1 (1 - 0.4 rain)) + b 0.4 rain."""
    a = 1.0 - below(HIGH, levels, spread)
    b = below(HIGH, levels, spread) - below(LOW, levels, spread)
    return a * (1.0 - 0.1 * (1.0 - 0.4 * rain)) + b * 0.4 * rain


def river(steps: int, rng: np.random.Generator) -> list[tuple[float, float, float]]:
    """(true level, gauge reading, upstream rain probability) per step: a
    calm river that swells after a day of rain upstream, then recedes."""
    out = []
    for t in range(steps):
        rain = 0.9 if 8 <= t < 20 else 0.1
        level = 1.2 + 3.0 / (1.0 + math.exp(-(t - 18) / 2.5)) - 2.2 / (1.0 + math.exp(-(t - 32) / 3.0))
        out.append((level, level + float(rng.normal(0.0, GAUGE_NOISE)), rain))
    return out


def main() -> None:
    rng = np.random.default_rng(11)
    tracker = FloodFilter(rng)
    print(f"{PARTICLES} particles, one circuit evaluation per step for all of them")
    print(f"{'step':>4}  {'true m':>6}  {'gauge m':>7}  {'rain':>4}  {'estimate m':>12}  {'P(flood)':>8}")
    started = time.monotonic()
    for t, (level, reading, rain) in enumerate(river(40, rng)):
        tracker.step(reading, rain, float(t))
        mean, std, flood = tracker.estimate()
        print(f"{t:4d}  {level:6.2f}  {reading:7.2f}  {rain:4.1f}  {mean:6.2f}±{std:4.2f}  {flood:8.3f}")
    print(f"40 steps in {time.monotonic() - started:.2f} s")


if __name__ == "__main__":
    main()
