# Benchmark of the writers: writes accepted per second from one Python thread
# against a no-op floor, write -> applied -> update() latency end to end, the
# write -> sync() round trip against the polling helpers it replaces, and
# write + update() observations per second against the number of channels.
import argparse
import operator
import os
import statistics
import time

import nelvar

WEATHER = """
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.2) if cloudy and not sunny.
cold if temperature < 5.
stay_inside if wet, cold.
stay_inside -> target("/advice/stay_inside").
"""

FOUR_THRESHOLDS = """
x <- source("/x", Number).
a if x < 1.
b if x < 2.
c if x > 3.
d if x > 4.
a -> target("/a").
idle <- source("/idle", Number).
"""


def rate(call, n):
    """Calls per second of `call(i)` over n calls (best of three runs)."""
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        for i in range(n):
            call(i)
        best = max(best, n / (time.perf_counter() - start))
    return best


def write_rates(n):
    weather = nelvar.Nelvar.compile(WEATHER)
    probability = weather.make_writer("/weather/rain").write
    four = nelvar.Nelvar.compile(FOUR_THRESHOLDS)
    number = four.make_writer("/x").write
    # `idle` is never compared: no reader, so this is the writer's own cost
    # without waking a reader thread for every message.
    unread = four.make_writer_for("idle").write
    noop = operator.is_  # a C function taking two arguments and doing nothing
    shared_set = weather.make_timed_writer("/unused", 1e-6).set
    values = [0.25, 0.75]
    rows = [
        ("floor: operator.is_([p], None)", rate(lambda i: noop([values[i & 1]], None), n)),
        ("ProbabilityWriter.write([p], None)", rate(lambda i: probability([values[i & 1]], None), n)),
        ("NumberWriter.write([x], None), 4 thresholds", rate(lambda i: number([values[i & 1] * 6], None), n)),
        ("NumberWriter.write([x], None), no reader", rate(lambda i: unread([values[i & 1] * 6], None), n)),
        ("SharedVector.set([p]) (for reference)", rate(lambda i: shared_set([values[i & 1]]), n)),
    ]
    weather.stop_timed_writers()
    floor = rows[0][1]
    print(f"{'call':48s} {'calls/s':>12s} {'vs floor':>9s}")
    for name, per_second in rows:
        print(f"{name:48s} {per_second:12,.0f} {floor / per_second:8.2f}x")


def end_to_end(n):
    weather = nelvar.Nelvar.compile(WEATHER)
    rc = weather.get_reactive_circuit()
    weather.make_categorical_writer("/weather/sky").write([1.0, 0.0], None)
    weather.make_writer("/weather/temperature").write([0.0], None)
    rain = weather.make_writer("/weather/rain").write
    target = "/advice/stay_inside"
    # Settle the other sources first; then the target is 0.9 * rain.
    rain([0.5], None)
    deadline = time.monotonic() + 10
    while abs(rc.update().get(target, [0.0])[0] - 0.45) > 1e-9 and time.monotonic() < deadline:
        pass
    latencies = []
    for i in range(n):
        p = 0.2 if i & 1 else 0.8
        start = time.perf_counter()
        rain([p], None)
        while True:
            value = rc.update().get(target)
            if value is not None and abs(value[0] - 0.9 * p) < 1e-9:
                break
            if time.perf_counter() - start > 10:
                raise RuntimeError("a write was never applied")
        latencies.append(time.perf_counter() - start)
    latencies.sort()
    median = statistics.median(latencies)
    p99 = latencies[int(0.99 * (len(latencies) - 1))]
    print(f"write -> applied -> update(), weather model, {n} writes: "
          f"median {median * 1e6:.1f} us, p99 {p99 * 1e6:.1f} us")


def wait_until_applied(model, expected, timeout=2.0):
    """The README's former helper: polls the leaf values until each named leaf
    holds its expected value, sleeping 1 ms between looks."""
    deadline = time.monotonic() + timeout
    while True:
        values = dict(zip(model.get_names(), model.get_values()))
        if all(abs(values[leaf][0] - value) <= 1e-3 + 1e-9 for leaf, value in expected.items()):
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"not applied within {timeout} s: {expected}")
        time.sleep(0.001)


def busy_poll_until_applied(model, leaf_index, value, timeout=2.0):
    """The same without sleeping: re-reads the leaf values as fast as it can."""
    deadline = time.monotonic() + timeout
    while abs(model.get_values()[leaf_index][0] - value) > 1e-9:
        if time.monotonic() > deadline:
            raise TimeoutError("not applied")


def sync_round_trips(n):
    """write -> (wait) -> values(), three ways, interleaved so that each sees
    the same machine: sync(), the README's polling helper, and a busy poll."""
    weather = nelvar.Nelvar.compile(WEATHER)
    weather.make_categorical_writer("/weather/sky").write([1.0, 0.0])
    weather.make_number_writer("/weather/temperature").write([0.0])
    rain = weather.make_probability_writer("/weather/rain").write
    weather.sync()
    rain_index = weather.get_names().index("rain")
    waits = {
        "sync()": lambda p: weather.sync(),
        "README polling helper (1 ms sleep)": lambda p: wait_until_applied(weather, {"rain": p}),
        "busy poll of get_values()": lambda p: busy_poll_until_applied(weather, rain_index, p),
    }
    latencies = {name: [] for name in waits}
    target = "/advice/stay_inside"
    writes = 0
    for _ in range(n):
        for name, wait in waits.items():
            writes += 1
            p = 0.2 if writes & 1 else 0.8  # every write changes the leaf
            start = time.perf_counter()
            rain([p])
            wait(p)
            value = weather.values()[target][0]
            latencies[name].append(time.perf_counter() - start)
            if abs(value - 0.9 * p) > 1e-6:
                raise RuntimeError(f"{name}: read {value} after writing {p}")
    medians = {}
    for name, samples in latencies.items():
        samples.sort()
        medians[name] = statistics.median(samples)
        p99 = samples[int(0.99 * (len(samples) - 1))]
        print(f"write -> {name} -> values(), {n} round trips: "
              f"median {medians[name] * 1e6:.1f} us, p99 {p99 * 1e6:.1f} us")
    print(f"polling helper / sync() median: {medians['README polling helper (1 ms sleep)'] / medians['sync()']:.1f}x; "
          f"busy poll / sync() median: {medians['busy poll of get_values()'] / medians['sync()']:.2f}x")


def scaling_model(n, shape):
    """n Probability sources on their own channels, factored; `each`: one
    target per source, `noisy_or`: one target caused by every source."""
    lines = [f's{i} <- source("/s/{i}", Probability).' for i in range(n)]
    if shape == "each":
        for i in range(n):
            lines += [f"t{i} <- P(0.5) if s{i}.", f't{i} -> target("/t/{i}").']
    else:
        lines += [f"alarm <- P(0.3) if s{i}." for i in range(n)]
        lines.append('alarm -> target("/alarm").')
    # Threshold 0: every write reaches the circuit and changes a target.
    return nelvar.Nelvar.compile("\n".join(lines), factored=True, update_threshold=0.0)


def channel_scaling(counts, observations):
    """Observations per second through a writer (write, then update() until it
    returns the changed target, as a stream does) and through update_leaf on
    the source's two leaves (no channel at all), with the channels written in
    a scattered order so that every one of them is used."""
    print(f"{'shape':9s} {'channels':>8s} {'writer+update() obs/s':>22s} {'update_leaf+update() obs/s':>27s}")
    for shape in ("each", "noisy_or"):
        for n in counts:
            model = scaling_model(n, shape)
            rc = model.get_reactive_circuit()
            writers = [model.make_writer(f"/s/{i}").write for i in range(n)]
            index = {name: i for i, name in enumerate(model.get_names())}
            leaves = [(index[f"s{i}"], index[f"-s{i}"]) for i in range(n)]
            rc.full_update()
            # A prime stride visits every channel; each value differs from
            # the channel's previous one.
            stream = [((k * 7919) % n, 0.25 + 0.5 * (k % 2) + 0.001 * (k % 7)) for k in range(observations)]
            # Writer path: poll update() until the write is in, yielding the
            # core to a reader thread when the write was queued.
            start = time.perf_counter()
            for i, p in stream:
                writers[i]([p], None)
                while not rc.update():
                    os.sched_yield()
            writer_rate = observations / (time.perf_counter() - start)
            now, update, update_leaf = time.time, rc.update, rc.update_leaf
            start = time.perf_counter()
            for i, p in stream:
                stamp = now()
                update_leaf(leaves[i][0], [p], stamp)
                update_leaf(leaves[i][1], [1.0 - p], stamp)
                update()
            direct_rate = observations / (time.perf_counter() - start)
            print(f"{shape:9s} {n:8d} {writer_rate:22,.0f} {direct_rate:27,.0f}", flush=True)
            del model, rc, writers


def main():
    parser = argparse.ArgumentParser(description="Writer throughput and end-to-end latency.")
    parser.add_argument("--writes", type=int, default=200_000)
    parser.add_argument("--round-trips", type=int, default=5_000)
    parser.add_argument("--sync-round-trips", type=int, default=2_000)
    parser.add_argument("--channels", type=int, nargs="*", default=[10, 100, 1000, 4000],
                        help="channel counts of the scaling section (none: skip it)")
    parser.add_argument("--scaling-observations", type=int, default=5_000)
    args = parser.parse_args()
    write_rates(args.writes)
    end_to_end(args.round_trips)
    sync_round_trips(args.sync_round_trips)
    if args.channels:
        channel_scaling(args.channels, args.scaling_observations)


if __name__ == "__main__":
    main()
