# Benchmark of serving a model over MQTT: messages per second from a local
# Mosquitto into one model, and publish -> target published latency, for the
# bridge of nelvar.mqtt (libmosquitto and a C++ decoder on the hot path)
# against a plain Python loop over paho callbacks.
"""Usage: python3 bench/bench_mqtt.py [--messages N] [--round-trips N] [--json PATH]

Starts its own Mosquitto on a free loopback port.  Throughput: `mosquitto_pub
-l` (a C client) publishes N payloads {"value": [p], "timestamp": t} on the
rain channel of the weather model as fast as it can; the figure is messages
handled per second between the first and the last one the subscriber sees.
Latency: one message at a time, alternating the rain value so the target
changes each time, from paho's publish until the new target value arrives on
the target topic (timed on one clock, in the same process).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.enums import CallbackAPIVersion

import nelvar
from nelvar.mqtt import Bridge

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from mosquitto import Mosquitto  # noqa: E402 - the tests' private broker

# The README's weather model, as `nelvar serve` reads it.
with open(os.path.join(HERE, "..", "examples", "weather.nelvar"), encoding="utf-8") as _model:
    WEATHER = _model.read()
SOURCE, TARGET = "nelvar/weather/rain", "nelvar/advice/umbrella"
# umbrella = 0.95 * P(wet) and, under a sunny sky, P(wet) = 0.9 * rain.
UMBRELLA_PER_RAIN = 0.95 * 0.9


def clear_sky(model):
    """A sunny sky: until some category is observed, no world is possible and
    every target is 0 whatever the rain."""
    model.make_categorical_writer("/weather/sky").write([1.0, 0.0], None)
    sunny = model.get_names().index("sunny")
    deadline = time.monotonic() + 5
    while model.get_values()[sunny][0] != 1.0:
        if time.monotonic() > deadline:
            raise RuntimeError("the sky was not applied within 5 s")
        time.sleep(0.001)
    model.get_reactive_circuit().update()


class PlainLoop:
    """What a user writes by hand: a paho callback per message that parses the
    JSON, calls the writer, and publishes the target once update() shows it."""

    def __init__(self, port):
        self.model = nelvar.Nelvar.compile(WEATHER)
        self.circuit = self.model.get_reactive_circuit()
        self.writer = self.model.make_writer("/weather/rain")
        clear_sky(self.model)
        self.count = 0
        self.publish_targets = False
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2)
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.subscribe(SOURCE)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        data = json.loads(message.payload)
        self.writer.write(data["value"], data.get("timestamp"))
        self.count += 1
        if self.publish_targets:
            deadline = time.monotonic() + 1.0
            while True:  # the reader applies the value a moment after the write
                changed = self.circuit.update()
                if changed or time.monotonic() > deadline:
                    break
            for channel, value in changed.items():
                client.publish("nelvar" + channel, json.dumps({"value": value.tolist(), "timestamp": time.time()}),
                               retain=True)

    def received(self):
        return self.count

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class Bridged:
    def __init__(self, port):
        self.model = nelvar.Nelvar.compile(WEATHER)
        clear_sky(self.model)
        self.bridge = Bridge(self.model, WEATHER, "127.0.0.1", port).start()
        if not self.bridge.wait_connected(5):
            raise RuntimeError("the bridge did not connect")
        self.publish_targets = True

    def received(self):
        # Messages written into the model: decoded and sent to the writer in
        # C++ on the client's network thread.
        return self.bridge.stats()["applied"]

    def close(self):
        self.bridge.close()


def throughput(make, port, messages):
    side = make(port)
    side.publish_targets = False
    time.sleep(0.2)
    try:
        lines = b"".join(b'{"value": [%.6f], "timestamp": %d}\n' % (0.1 + 0.8 * (i % 1000) / 1000, i)
                         for i in range(messages))
        first = last = None
        seen = side.received()
        publisher = subprocess.Popen(["mosquitto_pub", "-p", str(port), "-t", SOURCE, "-l", "-q", "0"],
                                     stdin=subprocess.PIPE)
        feeder = threading.Thread(target=publisher.communicate, args=(lines,))
        feeder.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            count = side.received() - seen
            now = time.perf_counter()
            if count and first is None:
                first = (now, count)
            if count >= messages:
                last = (now, count)
                break
            time.sleep(0.005)
        feeder.join()
        if first is None or last is None:
            raise RuntimeError(f"only {side.received() - seen} of {messages} messages arrived")
        return (last[1] - first[1]) / (last[0] - first[0])
    finally:
        side.close()


def latency(make, port, round_trips):
    side = make(port)
    side.publish_targets = True
    arrived = threading.Event()
    expected = {}

    def on_target(client, userdata, message):
        value = json.loads(message.payload)["value"][0]
        if abs(value - expected.get("value", -1.0)) < 1e-9:
            expected["at"] = time.perf_counter()
            arrived.set()

    subscribed = threading.Event()
    probe = mqtt.Client(CallbackAPIVersion.VERSION2)
    probe.on_message = on_target
    probe.on_subscribe = lambda *args: subscribed.set()
    probe.connect("127.0.0.1", port)
    probe.subscribe(TARGET)
    probe.loop_start()
    if not subscribed.wait(5):
        raise RuntimeError("the probe's subscription was not confirmed")
    time.sleep(0.05)  # the retained target value arrives after the confirmation
    samples = []
    try:
        for i in range(round_trips):
            rain = 0.2 if i % 2 else 0.8
            arrived.clear()
            expected["value"] = UMBRELLA_PER_RAIN * rain
            start = time.perf_counter()
            probe.publish(SOURCE, json.dumps({"value": [rain]}))
            if not arrived.wait(2.0):
                raise RuntimeError(f"{make.__name__}, round trip {i}: the target did not arrive within 2 s")
            samples.append(expected["at"] - start)
            time.sleep(0.011)  # past the default 100 publications per second per target
    finally:
        probe.disconnect()
        probe.loop_stop()
        side.close()
    samples.sort()
    return statistics.median(samples), samples[int(0.99 * (len(samples) - 1))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=200_000)
    parser.add_argument("--round-trips", type=int, default=300)
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    args = parser.parse_args()
    figures = {}
    # No cap on queued messages: a slow subscriber gets every message late, none dropped.
    broker = Mosquitto("max_queued_messages 0\n")
    try:
        for name, make in (("bridge", Bridged), ("plain", PlainLoop)):
            figures[f"{name}_rate"] = throughput(make, broker.port, args.messages)
            median, p99 = latency(make, broker.port, args.round_trips)
            figures[f"{name}_latency_median_ms"] = median * 1e3
            figures[f"{name}_latency_p99_ms"] = p99 * 1e3
    finally:
        broker.stop()
    print(f"MQTT into one model, {args.messages:,} messages from mosquitto_pub; "
          f"latency over {args.round_trips} round trips")
    for name, label in (("bridge", "nelvar.mqtt.Bridge"), ("plain", "plain paho loop")):
        print(f"{label:20} {figures[name + '_rate']:>10,.0f} messages/s   "
              f"latency median {figures[name + '_latency_median_ms']:.2f} ms  "
              f"p99 {figures[name + '_latency_p99_ms']:.2f} ms")
    print(f"ratio bridge / plain messages/s: {figures['bridge_rate'] / figures['plain_rate']:.2f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
