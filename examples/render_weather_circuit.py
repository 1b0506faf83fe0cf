# Renders the reactive circuit of the weather model as the SVG shown in the
# README: the compiled circuit with each node's own table beside it.
"""Usage (from the repository root, after `make build`):

    PYTHONPATH=build/python python3 examples/render_weather_circuit.py [OUTPUT.svg]

Writes docs/weather_circuit.svg unless another path is given.  Needs the
Graphviz programs `dot` and `gvpack` on PATH.
"""
import pathlib
import sys

import nelvar

WEATHER_MODEL = """
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.2) if cloudy and not sunny.
cold if temperature < 5.
stay_inside if wet, cold.
stay_inside -> target("/advice/stay_inside").
"""


def main() -> None:
    default = pathlib.Path(__file__).resolve().parent.parent / "docs" / "weather_circuit.svg"
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    circuit = nelvar.Nelvar.compile(WEATHER_MODEL).get_reactive_circuit()
    # Evaluate once so that every edge shows a value rather than its initial one.
    circuit.full_update()
    circuit.to_combined_svg(str(output))
    print(f"wrote {output}")


if __name__ == "__main__":
    main()
