# Helpers shared by the tests of the module's own threads: a bounded wait for
# a condition, and the number of live threads that carry a given name.
import os
import time

import pytest

WAIT_SECONDS = 20.0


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
