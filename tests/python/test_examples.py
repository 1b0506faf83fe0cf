# Runs the examples as a user does, in a subprocess, and checks what they
# print and write against values computed independently of the module.
import csv
import itertools
import math
import os
import pathlib
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import nelvar

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import particle_filter  # noqa: E402  (examples are not a package)

needs_graphviz = pytest.mark.skipif(
    any(not any((pathlib.Path(d) / p).exists() for d in os.environ.get("PATH", "").split(os.pathsep))
        for p in ("dot", "gvpack")),
    reason="Graphviz programs not on PATH")


def module_env():
    """Environment of a child interpreter that imports this very module and
    draws with matplotlib's file backend."""
    path = os.pathsep.join(p for p in (os.path.dirname(nelvar.__file__), os.environ.get("PYTHONPATH")) if p)
    return {**os.environ, "PYTHONPATH": path, "MPLBACKEND": "Agg"}


def run_example(name, *args):
    """The example's standard output; a hang fails the test instead of CI."""
    result = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                            timeout=300, cwd=ROOT, env=module_env())
    assert result.returncode == 0, result.stderr
    return result.stdout


def probability_by_worlds(row):
    """P(take_umbrella) and P(stay_inside) of the weather model, by summing
    over every possible world of its random choices."""
    cold = 0.5 * (1 + math.erf((10.0 - row["temperature"]) / (row["temperature_std"] * math.sqrt(2))))
    sky = {"clear": row["clear"], "cloudy": row["cloudy"], "overcast": row["overcast"]}

    def bernoulli(p):
        return ((True, p), (False, 1 - p))

    umbrella = stay = 0.0
    for (rain, pr), (gusty, pg), (is_cold, pc), (w0, p0), (w1, p1), (s1, ps), (s, pk) in itertools.product(
            bernoulli(row["rain"]), bernoulli(row["gusts"]), bernoulli(cold), bernoulli(0.9), bernoulli(0.25),
            bernoulli(0.6), sky.items()):
        weight = pr * pg * pc * p0 * p1 * ps * pk
        wet = (w0 and rain) or (w1 and s == "overcast")
        umbrella += weight * wet
        stay += weight * ((wet and is_cold) or (s1 and gusty and wet))
    return umbrella, stay


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


@needs_graphviz
def test_weather_advice_streams_a_day_and_writes_its_files(tmp_path):
    out = tmp_path / "advice"
    stdout = run_example("weather_advice.py", "--out", str(out))
    lines = [line for line in stdout.splitlines() if re.match(r"\d\d:00 ", line)]
    assert [line[:5] for line in lines] == [f"{h:02d}:00" for h in range(24)]
    assert str(out) in stdout

    # update() reports exactly the targets whose inputs changed that hour:
    # stay_inside reads every input, the umbrella only rain and the sky.
    for line in lines:
        new = line[6:10].strip()
        marks = line.count("*")
        assert marks == ((2 if set(new) & {"r", "s"} else 1) if new else 0), line

    # Every hour's advice is what the model means for the inputs in force.
    with (out / "advice.csv").open() as file:
        rows = [{key: float(value) for key, value in row.items()} for row in csv.DictReader(file)]
    assert len(rows) == 24
    for row in rows:
        umbrella, stay = probability_by_worlds(row)
        # A leaf change within the update threshold (1e-3) is not applied.
        assert row["umbrella"] == pytest.approx(umbrella, abs=5e-3), row
        assert row["stay_inside"] == pytest.approx(stay, abs=5e-3), row
    assert max(row["umbrella"] for row in rows) > 0.8  # the evening storm

    svg = ET.parse(out / "circuit.svg").getroot()
    assert svg.tag.endswith("svg")
    texts = "".join(svg.itertext())
    assert "/advice/umbrella" in texts and "/advice/stay_inside" in texts
    width, height = png_size(out / "advice.png")
    assert width > 500 and height > 400


def test_particle_filter_evaluates_every_particle_in_one_batch():
    rng = np.random.default_rng(3)
    n = 64
    model = nelvar.Nelvar.compile(particle_filter.MODEL, value_size=n, update_threshold=1e-9)
    circuit = model.get_reactive_circuit()
    levels = rng.uniform(1.0, 5.0, n)
    spread = rng.uniform(0.05, 1.0, n)
    rain = 0.7
    model.make_writer("/river/level").write("normal", [levels, spread], None)
    model.make_writer("/river/upstream_rain").write(np.full(n, rain), None)
    low, high = particle_filter.below(2.5, levels, spread), particle_filter.below(3.5, levels, spread)
    particle_filter.wait_until_applied(model, {
        "u_level_0": low, "u_level_1": high - low, "u_level_2": 1 - high, "upstream_rain": np.full(n, rain)})
    flood = circuit.update()["/river/flood"]
    assert flood.shape == (n,)
    np.testing.assert_allclose(flood, particle_filter.flood_probabilities(levels, spread, rain), atol=1e-6)
    # Particles differ, and so do their answers.
    assert flood.min() < 0.1 < 0.8 < flood.max()


def test_particle_filter_example_tracks_the_river():
    stdout = run_example("particle_filter.py")
    rows = [line.split() for line in stdout.splitlines() if re.match(r"\s*\d+\s+\d", line)]
    assert len(rows) == 40
    truth = np.array([float(r[1]) for r in rows])
    estimate = np.array([float(r[4].split("±")[0]) for r in rows])
    flood = np.array([float(r[5]) for r in rows])
    assert np.abs(truth - estimate).max() < 0.7
    assert flood[truth < 2.0].max() < 0.05
    assert flood[truth > 3.7].min() > 0.3
