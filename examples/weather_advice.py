# Streams one synthetic day of weather observations into a compiled Nelvar
# model and keeps two pieces of advice current; `make run` runs this file.
"""Usage (from the repository root, after `make build`):

    PYTHONPATH=build/python python3 examples/weather_advice.py [--out FOLDER]

Compiles a small weather model (factored), then plays back one day, hour by hour:
a rain forecast every three hours (ProbabilityWriter), a weather station every
two hours with a thermometer reading and its uncertainty (DensityWriter) and
the sky as three categories (CategoricalWriter), and a gust sensor that a
timed writer re-sends twenty times a second.  After every hour the targets
that were re-evaluated are read with `update()` and one table line is
printed.  At the end the folder (out/weather_advice by default) holds:

    circuit.svg   the circuit (gust leaves lifted), rendered by Graphviz
    advice.png    the two advice probabilities over the day
    advice.csv    every input as sent and every target as read
"""
from __future__ import annotations

import argparse
import csv
import math
import pathlib
import random
import time
from dataclasses import dataclass, replace

import matplotlib

matplotlib.use("Agg")  # files only; no display needed
import matplotlib.pyplot as plt
import numpy as np

import nelvar

MODEL = """
# Inputs, each bound to a channel.
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Density).
gusty <- source("/weather/gusts", Probability).
{clear, cloudy, overcast} <- source("/weather/sky", Categorical).

# How the world works, with the strength of each cause.
wet <- P(0.9) if rain.
wet <- P(0.25) if overcast.
cold if temperature < 10.

take_umbrella if wet.
stay_inside if wet, cold.
stay_inside <- P(0.6) if gusty, wet.    # a storm

# Outputs.
take_umbrella -> target("/advice/umbrella").
stay_inside -> target("/advice/stay_inside").
"""

UMBRELLA = "/advice/umbrella"
STAY_INSIDE = "/advice/stay_inside"
UPDATE_THRESHOLD = 1e-3
GUST_SENDS_PER_SECOND = 20.0
# Hours between two reports: a rain forecast every three hours, the weather
# station (thermometer and sky camera) every two; gusts are sent continuously.
RAIN_FORECAST_EVERY = 3
STATION_EVERY = 2
COLD_BELOW = 10.0
# Midnight of the simulated day (2024-04-18, UTC): timestamps are simulated
# time, so that the leaves' change frequencies are per simulated second.
DAY_START = 1713398400.0


@dataclass
class Hour:
    """The observations of one hour, as they are sent."""

    hour: int
    rain: float  # probability of rain
    temperature: float  # thermometer reading, degrees Celsius
    temperature_std: float  # its uncertainty
    sky: tuple[float, float, float]  # probabilities of clear, cloudy, overcast
    gusts: float  # probability of gusts


def synthetic_day(seed: int = 2024) -> list[Hour]:
    """A spring day: a cold clear night, morning drizzle, a warm sunny
    afternoon and an evening thunderstorm with gusts."""
    rng = random.Random(seed)
    day = []
    for hour in range(24):
        temperature = 14.0 + 9.0 * math.sin(2 * math.pi * (hour - 9) / 24) + rng.gauss(0.0, 0.4)
        if 6 <= hour <= 9:
            rain, cover, gusts = 0.65, 0.8, 0.2
        elif 18 <= hour <= 21:
            rain, cover, gusts = 0.9, 0.95, 0.85
            temperature -= 4.0  # the storm cools the evening
        elif 12 <= hour <= 16:
            rain, cover, gusts = 0.03, 0.1, 0.15
        else:
            rain, cover, gusts = 0.1, 0.35, 0.1
        rain = min(1.0, max(0.0, rain + rng.uniform(-0.05, 0.05)))
        cover = min(1.0, max(0.0, cover + rng.uniform(-0.05, 0.05)))
        sky = ((1 - cover) ** 2, 2 * cover * (1 - cover), cover**2)
        if gusts > 0.1:  # a calm night reads a steady 0.1
            gusts = min(1.0, gusts + rng.uniform(-0.05, 0.05))
        day.append(Hour(hour, rain, temperature, 1.0 + 0.5 * cover, sky, gusts))
    return day


def normal_cdf(x: float, mean: float, std: float) -> float:
    return 0.5 * (1.0 + math.erf((x - mean) / (std * math.sqrt(2.0))))


def expected_leaves(obs: Hour) -> dict[str, float]:
    """The leaf values that the readers set for this hour's messages."""
    below_cold = normal_cdf(COLD_BELOW, obs.temperature, obs.temperature_std)
    return {
        "rain": obs.rain,
        "-rain": 1.0 - obs.rain,
        # Interval leaves of the thermometer: (-inf, 10] and (10, inf).
        "u_temperature_0": below_cold,
        "u_temperature_1": 1.0 - below_cold,
        "clear": obs.sky[0],
        "cloudy": obs.sky[1],
        "overcast": obs.sky[2],
        "gusty": obs.gusts,
        "-gusty": 1.0 - obs.gusts,
    }


def wait_until_applied(model: nelvar.Nelvar, expected: dict[str, float], timeout: float = 5.0) -> None:
    """Writes return before their reader threads apply them: poll the leaves
    until each holds its expected value.  A leaf keeps its old value when the
    change is within the update threshold, so that tolerance counts as
    applied."""
    tolerance = UPDATE_THRESHOLD + 1e-6
    deadline = time.monotonic() + timeout
    while True:
        values = dict(zip(model.get_names(), model.get_values()))
        if all(abs(float(values[name][0]) - value) <= tolerance for name, value in expected.items()):
            return
        if time.monotonic() > deadline:
            late = [name for name, value in expected.items() if abs(float(values[name][0]) - value) > tolerance]
            raise TimeoutError(f"readers did not apply {late} within {timeout} s")
        time.sleep(0.001)


def run_day(day: list[Hour]) -> tuple[list[dict[str, float]], nelvar.ReactiveCircuit]:
    """Streams the day through the model; returns one row per hour with the
    inputs in force and the advice, and the model's circuit."""
    # Factored: each advice reads only the inputs it depends on, in shared nodes.
    model = nelvar.Nelvar.compile(MODEL, update_threshold=UPDATE_THRESHOLD, factored=True)
    circuit = model.get_reactive_circuit()

    rain_writer = model.make_writer("/weather/rain")
    thermometer = model.make_writer("/weather/temperature")
    assert isinstance(rain_writer, nelvar.ProbabilityWriter)
    assert isinstance(thermometer, nelvar.DensityWriter)
    sky_writer = model.make_categorical_writer("/weather/sky")
    # The gust sensor keeps sending on its own; Python only changes the value.
    gusts = model.make_timed_writer("/weather/gusts", GUST_SENDS_PER_SECOND)

    # The gust sensor sends most often: lift its leaves up to the targets, so
    # that a gust re-evaluates two small nodes instead of the whole formula.
    names = model.get_names()
    for leaf in ("gusty", "-gusty"):
        circuit.lift_leaf(names.index(leaf))

    advice = {token: float(value[0]) for token, value in circuit.full_update().items()}
    print(f"{'time':>5} {'new':4}  {'rain':>4}  {'temp °C':>8}  {'clear/cloudy/overcast':>21}  {'gusts':>5}"
          f"  | {'umbrella':>9}  {'stay inside':>11}")
    rows = []
    state = day[0]  # the observations in force: each sensor's last report
    try:
        for obs in day:
            timestamp = DAY_START + 3600.0 * obs.hour
            new = ""
            if obs.hour % RAIN_FORECAST_EVERY == 0:
                rain_writer.write([obs.rain], timestamp)
                state = replace(state, rain=obs.rain)
                new += "r"
            if obs.hour % STATION_EVERY == 0:
                thermometer.write("normal", [[obs.temperature], [obs.temperature_std]], timestamp)
                sky_writer.write(list(obs.sky), timestamp)
                state = replace(state, temperature=obs.temperature, temperature_std=obs.temperature_std,
                                sky=obs.sky)
                new += "ts"
            if obs.gusts != state.gusts:
                new += "g"
            gusts.set([obs.gusts])
            state = replace(state, hour=obs.hour, gusts=obs.gusts)
            wait_until_applied(model, expected_leaves(state))

            changed = circuit.update()  # only the targets that were re-evaluated
            advice.update({token: float(value[0]) for token, value in changed.items()})
            mark = {token: "*" if token in changed else " " for token in (UMBRELLA, STAY_INSIDE)}
            sky = "/".join(f"{p:.2f}" for p in state.sky)
            print(f"{state.hour:02d}:00 {new:4}  {state.rain:4.2f}  {state.temperature:4.1f}±{state.temperature_std:3.1f}"
                  f"  {sky:>21}  {state.gusts:5.2f}"
                  f"  | {advice[UMBRELLA]:8.3f}{mark[UMBRELLA]}  {advice[STAY_INSIDE]:10.3f}{mark[STAY_INSIDE]}")
            rows.append({
                "hour": float(state.hour), "rain": state.rain, "temperature": state.temperature,
                "temperature_std": state.temperature_std, "clear": state.sky[0], "cloudy": state.sky[1],
                "overcast": state.sky[2], "gusts": state.gusts,
                "umbrella": advice[UMBRELLA], "stay_inside": advice[STAY_INSIDE],
            })
    finally:
        model.stop_timed_writers()
    print("new: r rain forecast, t thermometer, s sky camera, g gust sensor changed.\n"
          "*: returned by update() this hour; unmarked values were not re-evaluated.")
    return rows, circuit


def plot(rows: list[dict[str, float]], path: pathlib.Path) -> None:
    hours = [row["hour"] for row in rows]
    figure, (advice, inputs) = plt.subplots(2, 1, figsize=(9, 6.5), sharex=True,
                                            gridspec_kw={"height_ratios": [3, 2]})
    advice.plot(hours, [row["umbrella"] for row in rows], "o-", color="tab:blue", label="take an umbrella")
    advice.plot(hours, [row["stay_inside"] for row in rows], "s-", color="tab:red", label="stay inside")
    advice.set_ylim(-0.02, 1.02)
    advice.set_ylabel("probability")
    advice.set_title("Advice over one synthetic day, updated as observations stream in")
    advice.grid(alpha=0.3)
    advice.legend(loc="upper left")

    # Inputs hold their value until the next report: steps.
    inputs.step(hours, [row["rain"] for row in rows], where="post", color="tab:cyan", label="rain")
    inputs.step(hours, [row["gusts"] for row in rows], where="post", color="tab:gray", label="gusts")
    inputs.step(hours, [row["overcast"] for row in rows], ":", where="post", color="tab:purple", label="overcast")
    inputs.set_ylim(-0.02, 1.02)
    inputs.set_ylabel("probability")
    inputs.set_xlabel("hour of the day")
    inputs.set_xticks(range(0, 24, 3))
    inputs.grid(alpha=0.3)
    temperature = inputs.twinx()
    mean = np.array([row["temperature"] for row in rows])
    std = np.array([row["temperature_std"] for row in rows])
    temperature.step(hours, mean, where="post", color="tab:orange", label="temperature ± std")
    temperature.fill_between(hours, mean - std, mean + std, step="post", color="tab:orange", alpha=0.2)
    temperature.axhline(COLD_BELOW, color="tab:orange", linestyle="--", linewidth=0.8)
    temperature.annotate("cold below", (0, COLD_BELOW), xytext=(2, 2), textcoords="offset points",
                         color="tab:orange", fontsize="small")
    temperature.set_ylabel("°C")
    lines = inputs.get_legend_handles_labels()
    more = temperature.get_legend_handles_labels()
    inputs.legend(lines[0] + more[0], lines[1] + more[1], loc="center left", ncol=2, fontsize="small")

    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)


def write_csv(rows: list[dict[str, float]], path: pathlib.Path) -> None:
    with path.open("w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out") / "weather_advice",
                        help="folder for circuit.svg, advice.png and advice.csv")
    args = parser.parse_args()
    out: pathlib.Path = args.out
    out.mkdir(parents=True, exist_ok=True)

    started = time.monotonic()
    rows, circuit = run_day(synthetic_day())
    svg = out / "circuit.svg"
    circuit.to_svg(str(svg), False)
    # Graphviz failing on its input leaves an empty file rather than an error.
    if svg.stat().st_size == 0:
        raise RuntimeError(f"Graphviz wrote nothing to {svg}")
    plot(rows, out / "advice.png")
    write_csv(rows, out / "advice.csv")
    print(f"\nWrote circuit.svg, advice.png and advice.csv to {out}/ in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
