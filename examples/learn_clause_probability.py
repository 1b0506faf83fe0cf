# Learns a clause probability from observations: a model that starts at
# P(0.3) is fitted by gradient descent to data generated with P(0.7).
"""Usage (from the repository root, after `make build`):

    PYTHONPATH=build/python python3 examples/learn_clause_probability.py

The garden is wet when it rains and the rain wets it (probability 0.7, to be
learned), or when the sprinkler runs and wets it (0.9, known).  Observations
of rain, sprinkler and wetness are sampled from that truth; the model starts
from P(0.3) for the rain clause and learns it back with a squared-error loss.
"""
from __future__ import annotations

import random
from typing import Callable

import nelvar

TRUE_RAIN_WETS = 0.7
SPRINKLER_WETS = 0.9


def model_text(rain_wets: float) -> str:
    return f"""
rain <- source("/weather/rain", Probability).
sprinkler <- source("/garden/sprinkler", Probability).
wet <- P({rain_wets}) if rain.
wet <- P({SPRINKLER_WETS}) if sprinkler.
wet -> target("/garden/wet").
"""


def sample_observations(count: int, seed: int) -> list[tuple[bool, bool, bool]]:
    """(rain, sprinkler, wet) worlds drawn from the true model."""
    rng = random.Random(seed)
    observations = []
    for _ in range(count):
        rain = rng.random() < 0.5
        sprinkler = rng.random() < 0.3
        wet = (rain and rng.random() < TRUE_RAIN_WETS) or (sprinkler and rng.random() < SPRINKLER_WETS)
        observations.append((rain, sprinkler, wet))
    return observations


def learn(observations: list[tuple[bool, bool, bool]], start: float = 0.3, lr: float = 1.0, max_steps: int = 100,
          tolerance: float = 1e-5, report: Callable[[str], None] = print) -> float:
    """Fits the rain clause (group `wet#0`); returns its learned probability."""
    # A fine update threshold: steps near the optimum are smaller than the
    # default 1e-3, below which a leaf update is ignored.
    model = nelvar.Nelvar.compile(model_text(start), semiring="ProbGradient", update_threshold=1e-7)
    circuit = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    (cause,) = model.get_parameter_groups()["wet#0"]  # "wet_cause_0"

    # Only four distinct worlds occur: count the observations (and the wet
    # ones) per world once, then evaluate each world once per step.
    worlds: dict[tuple[bool, bool], list[int]] = {}
    for rain, sprinkler, wet in observations:
        counts = worlds.setdefault((rain, sprinkler), [0, 0])
        counts[0] += 1
        counts[1] += wet

    timestamp = 0.0
    probability = start
    for step in range(1, max_steps + 1):
        # Gradient of the mean squared error (p - y)^2 over all observations,
        # per leaf: sum over worlds of 2 (n p - k) dp/dleaf, divided by N.
        gradients: dict[str, float] = {}
        loss = 0.0
        for (rain, sprinkler), (n, k) in worlds.items():
            timestamp += 1.0
            for atom, value in (("rain", rain), ("sprinkler", sprinkler)):
                circuit.update_leaf(index[atom], [float(value)], timestamp)
                circuit.update_leaf(index["-" + atom], [1.0 - value], timestamp)
            result = circuit.full_gradient_update()["/garden/wet"]
            p = result["probability"]
            loss += n * p * p - 2 * k * p + k  # sum of (p - y)^2 over the world's observations
            for leaf, dp in result["gradients"].items():
                gradients[leaf] = gradients.get(leaf, 0.0) + 2.0 * (n * p - k) * dp / len(observations)

        # One shared step on the clause parameter; the sources stay as they are.
        model.fit_parameters(gradients, lr, 1.0, ["wet#0"], timestamp)
        previous, probability = probability, probabilities(model)[cause]
        report(f"step {step:3d}  loss {loss / len(observations):.5f}  P(rain wets) {probability:.4f}")
        if abs(probability - previous) < tolerance:
            break
    return probability


def probabilities(model: nelvar.Nelvar) -> dict[str, float]:
    return {name: value[0] for name, value in zip(model.get_names(), model.get_values())}


def main() -> None:
    observations = sample_observations(5000, seed=7)
    learned = learn(observations)
    print(f"learned {learned:.4f}, generated with {TRUE_RAIN_WETS}")


if __name__ == "__main__":
    main()
