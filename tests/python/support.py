# Helpers shared by the tests of the module's own threads: a bounded wait for
# a condition, the number of live threads that carry a given name, a model
# with a source of every kind and the README's weather model.
import os
import time

import pytest

WAIT_SECONDS = 20.0

# A model with a source of every kind and one target.
EVERY_SOURCE_KIND_MODEL = """
rain <- source("/rain", Probability).
windy <- source("/windy", Boolean).
temperature <- source("/temperature", Number).
pressure <- source("/pressure", Density).
{sunny, cloudy} <- source("/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.3) if windy.
cold if temperature < 5.
low if pressure < 1000.
stay_inside if wet, cold.
stay_inside if low, cloudy.
stay_inside -> target("/stay_inside").
"""

# The weather model of the tests: a probability, a number and a categorical
# source, one target.
WEATHER_MODEL = """
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.2) if cloudy.
cold if temperature < 5.
stay_inside if wet, cold.
stay_inside -> target("/advice/stay_inside").
"""

# The README's model: the same with a second target.
WEATHER_ADVICE_MODEL = WEATHER_MODEL + """take_umbrella <- P(0.95) if wet.
take_umbrella -> target("/advice/umbrella").
"""


def wait_until(condition, what, timeout=WAIT_SECONDS, poll=0.0005):
    """Polls `condition` until it holds; fails after a bounded wait instead of hanging."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(poll)


def threads_named(name):
    """The number of this process's threads named `name` (readers: nelvar-reader,
    timed writers: nelvar-timed)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().strip() == name
        except OSError:  # the thread ended while we looked
            pass
    return count
