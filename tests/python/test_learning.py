# Learning a clause probability end to end: observations sampled from a model
# with P(0.7), a model started at P(0.3), squared-error steps of fit_parameters.
import random

import pytest

import nelvar

MODEL = """
rain <- source("/weather/rain", Probability).
sprinkler <- source("/garden/sprinkler", Probability).
wet <- P({}) if rain.
wet <- P(0.9) if sprinkler.
wet -> target("/garden/wet").
"""
TRUE_VALUE, START, MAX_STEPS = 0.7, 0.3, 30


def sample_worlds(count, seed):
    """(rain, sprinkler) -> [observations, wet observations], from the true model."""
    rng = random.Random(seed)
    worlds = {}
    for _ in range(count):
        rain, sprinkler = rng.random() < 0.5, rng.random() < 0.3
        wet = (rain and rng.random() < TRUE_VALUE) or (sprinkler and rng.random() < 0.9)
        counts = worlds.setdefault((rain, sprinkler), [0, 0])
        counts[0] += 1
        counts[1] += wet
    return worlds


def probabilities(model):
    return {name: value[0] for name, value in zip(model.get_names(), model.get_values())}


def mse_gradients(circuit, index, worlds, total, timestamp):
    """Per-leaf gradient of the mean of (p - y)^2 over all observations."""
    gradients = {}
    for (rain, sprinkler), (n, k) in worlds.items():
        for atom, value in (("rain", rain), ("sprinkler", sprinkler)):
            circuit.update_leaf(index[atom], [float(value)], timestamp)
            circuit.update_leaf(index["-" + atom], [1.0 - value], timestamp)
        result = circuit.full_gradient_update()["/garden/wet"]
        p = result["probability"]
        for leaf, dp in result["gradients"].items():
            gradients[leaf] = gradients.get(leaf, 0.0) + 2.0 * (n * p - k) * dp / total
    return gradients


@pytest.mark.parametrize("seed", [7, 2024])
def test_fit_parameters_recovers_the_generating_probability(seed):
    total = 5000
    worlds = sample_worlds(total, seed)
    model = nelvar.Nelvar.compile(MODEL.format(START), semiring="ProbGradient", update_threshold=1e-7)
    circuit = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    assert model.get_parameter_groups() == {"wet#0": ["wet_cause_0"], "wet#1": ["wet_cause_1"]}

    trajectory = [probabilities(model)["wet_cause_0"]]
    for step in range(1, MAX_STEPS + 1):
        gradients = mse_gradients(circuit, index, worlds, total, float(step))
        model.fit_parameters(gradients, 1.0, 1.0, ["wet#0"], float(step))
        trajectory.append(probabilities(model)["wet_cause_0"])
        if abs(trajectory[-1] - TRUE_VALUE) < 0.02 and abs(trajectory[-1] - trajectory[-2]) < 1e-4:
            break
    assert trajectory[0] == pytest.approx(START)
    assert abs(trajectory[-1] - TRUE_VALUE) < 0.02, trajectory
    assert step < MAX_STEPS, trajectory  # settled, not cut off
    final = probabilities(model)
    assert final["-wet_cause_0"] == pytest.approx(1.0 - trajectory[-1])
    # The other clause was not selected and keeps its value.
    assert (final["wet_cause_1"], final["-wet_cause_1"]) == pytest.approx((0.9, 0.1))
