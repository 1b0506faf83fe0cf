# Tests of the MQTT bridge against a real Mosquitto on a free loopback port:
# payloads of every source kind reach the targets and come back on the target
# topics, bad payloads are dropped and counted, the broker may die and come
# back, and closing leaves no thread behind.
import json
import logging
import math
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import nelvar
from support import EVERY_SOURCE_KIND_MODEL, threads_named, wait_until

mqtt = pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (make deps installs it)")
from paho.mqtt.enums import CallbackAPIVersion  # noqa: E402

from mosquitto import MOSQUITTO, Mosquitto  # noqa: E402
from nelvar.mqtt import Bridge, parse_broker  # noqa: E402

pytestmark = pytest.mark.skipif(MOSQUITTO is None, reason="the mosquitto broker is not installed (make deps installs it)")

TARGET = "/stay_inside"


class Probe:
    """A paho client that publishes source values and records what arrives on
    the topics it subscribed, reconnecting and resubscribing by itself."""

    def __init__(self, port, *topics):
        self.topics = topics
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2)
        self.client.reconnect_delay_set(1, 1)
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = lambda *args: self.subscribed.set()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        if topics:
            assert self.subscribed.wait(10), "the probe's subscription was not confirmed"
        else:
            wait_until(self.client.is_connected, "the probe to connect")

    def on_connect(self, client, userdata, flags, reason, properties):
        for topic in self.topics:
            client.subscribe(topic)

    def on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, json.loads(message.payload)))

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, retain=retain).wait_for_publish(10)

    def values(self, topic):
        with self.lock:
            return [payload["value"] for received, payload in self.messages if received == topic]

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def probe_factory(broker):
    probes = []

    def make(*topics):
        probes.append(Probe(broker.port, *topics))
        return probes[-1]

    yield make
    for probe in probes:
        probe.close()


@pytest.fixture
def serve(broker):
    """Starts a bridge for a model text on the test broker; closes it afterwards."""
    bridges = []

    def start(text, **options):
        model = nelvar.Nelvar.compile(text)
        bridge = Bridge(model, text, "127.0.0.1", broker.port, **options).start()
        bridges.append(bridge)
        assert bridge.wait_connected(10), "the bridge did not connect"
        return model, bridge

    yield start
    for bridge in bridges:
        bridge.close()


def leaf_values(model):
    return [value.tolist() for value in model.get_values()]


# Each source kind: its topic, a payload, and the same observation written by
# Python through the source's writer.
GOOD_PAYLOADS = [
    ("/rain", '{"value": [0.7], "timestamp": 5.0}', lambda m: m.make_writer("/rain").write([0.7], 5.0)),
    ("/windy", "true", lambda m: m.make_writer("/windy").write(True, None)),
    ("/temperature", "3", lambda m: m.make_writer("/temperature").write([3.0], None)),
    ("/pressure", '{"distribution": "normal", "params": [[995], [5]]}',
     lambda m: m.make_writer("/pressure").write("normal", [[995.0], [5.0]], None)),
    ("/sky", '{"probabilities": [0.25, 0.75]}',
     lambda m: m.make_categorical_writer("/sky").write([0.25, 0.75], None)),
]


# Leaves that each good payload above moves away from its initial value (the
# temperature 3 stays in the lowest interval, where a number source starts).
MOVED_LEAVES = ["rain", "windy", "cloudy", "u_pressure_0"]


def reference_after_good_payloads():
    """The model with the good payloads written through Python, once applied."""
    reference = nelvar.Nelvar.compile(EVERY_SOURCE_KIND_MODEL)
    initial = dict(zip(reference.get_names(), leaf_values(reference)))
    for _, _, write in GOOD_PAYLOADS:
        write(reference)
    wait_until(lambda: all(dict(zip(reference.get_names(), leaf_values(reference)))[leaf] != initial[leaf]
                           for leaf in MOVED_LEAVES), "the Python writes to be applied")
    return reference


def test_every_source_kind_reaches_the_target_as_a_python_write_would(serve, probe_factory):
    model, bridge = serve(EVERY_SOURCE_KIND_MODEL)
    assert bridge.source_topics == {"nelvar/rain": "probability", "nelvar/windy": "boolean",
                                    "nelvar/temperature": "number", "nelvar/pressure": "density",
                                    "nelvar/sky": "categorical"}
    probe = probe_factory("nelvar" + TARGET)
    for channel, payload, _ in GOOD_PAYLOADS:
        probe.publish("nelvar" + channel, payload)
    reference = reference_after_good_payloads()
    wait_until(lambda: leaf_values(model) == leaf_values(reference), "the payloads to be applied as Python writes")
    expected = reference.get_reactive_circuit().full_update()[TARGET].tolist()
    assert 0 < expected[0] < 1
    wait_until(lambda: expected in probe.values("nelvar" + TARGET), f"{expected} on the target topic")
    assert bridge.stats()["applied"] == len(GOOD_PAYLOADS)
    assert bridge.stats()["bad"] == 0


def test_sources_are_found_as_the_compiler_reads_them(serve):
    # A comment inside a declaration is dropped before the statement is read.
    model, bridge = serve('rain <- source("/rain", # roof sensor\n    Probability).\n'
                          '# snow <- source("/snow", Probability).\nwet <- P(0.9) if rain.\nwet -> target("/wet").\n')
    assert bridge.source_topics == {"nelvar/rain": "probability"}


def test_critical_explanation_payloads_hold_one_entry_per_cell(broker, probe_factory):
    # value_size 8 is two cells of four entries: a payload, like a Python
    # write, gives one number per cell.
    text = 'x <- source("/x", Number).\nt if x < 5.\nt -> target("/t").\n'
    model = nelvar.Nelvar.compile(text, value_size=8, semiring="CriticalExplanation")
    reference = nelvar.Nelvar.compile(text, value_size=8, semiring="CriticalExplanation")
    reference.make_writer("/x").write([7.0, 3.0], None)
    reference.sync(10)
    bridge = Bridge(model, text, "127.0.0.1", broker.port, value_size=8).start()
    try:
        assert bridge.wait_connected(10)
        probe_factory().publish("nelvar/x", '{"value": [7, 3]}')
        wait_until(lambda: leaf_values(model) == leaf_values(reference), "the two cells to be applied")
        assert bridge.stats()["bad"] == 0
    finally:
        bridge.close()


def test_a_late_subscriber_sees_the_current_value_retained(serve, probe_factory):
    model, bridge = serve(EVERY_SOURCE_KIND_MODEL, prefix="site/robot1")
    feeder = probe_factory()
    for channel, payload, _ in GOOD_PAYLOADS:
        feeder.publish("site/robot1" + channel, payload)
    wait_until(lambda: bridge.stats()["applied"] == len(GOOD_PAYLOADS), "every payload to be applied")
    reference = reference_after_good_payloads()
    wait_until(lambda: leaf_values(model) == leaf_values(reference), "the payloads to reach the leaves")
    # From the reference: an update() on the served model would take the change from the bridge.
    current = reference.get_reactive_circuit().full_update()[TARGET].tolist()
    early = probe_factory("site/robot1" + TARGET)
    wait_until(lambda: current in early.values("site/robot1" + TARGET), "the current value to be published")
    late = probe_factory("site/robot1" + TARGET)
    wait_until(lambda: late.values("site/robot1" + TARGET), "the retained target value")
    assert late.values("site/robot1" + TARGET) == [current]


# Payloads that do not fit their source, per topic; each must be dropped and counted.
BAD_PAYLOADS = [
    ("/rain", b"not json"),
    ("/rain", b"\xff\xfe"),
    ("/rain", b'{"value": "high"}'),
    ("/rain", b'{"value": [0.1, 0.2, 0.3]}'),  # value_size 1: one entry
    ("/rain", b'{"value": [NaN]}'),
    ("/rain", b'{"value": [Infinity]}'),
    ("/rain", b'{"value": [true]}'),
    ("/rain", b'{"timestamp": 1.0}'),
    ("/rain", b'{"value": [0.5], "timestamp": "noon"}'),
    ("/rain", b"[[0.5]]"),
    ("/rain", b"[" * 100_000),
    ("/rain", b"[" + b"0.5, " * 2_000_000 + b"0.5]"),  # 10 MB: refused by its size before it is read
    ("/rain", b"1" + b"0" * 400),  # an integer too large for a float
    ("/windy", b"1"),
    ("/windy", b'"yes"'),
    ("/temperature", b"[]"),
    ("/temperature", b'{"value": null}'),
    ("/pressure", b'{"distribution": "gamma", "params": [[1], [2]]}'),
    ("/pressure", b'{"distribution": "normal", "params": [[995]]}'),
    ("/pressure", b'{"distribution": "normal"}'),
    ("/pressure", b"[995, 5]"),
    ("/pressure", b'{"distribution": 3, "params": [[1], [2]]}'),
    ("/sky", b'{"probabilities": [1.0]}'),
    ("/sky", b'{"probabilities": "sunny"}'),
    ("/sky", b"0.5"),
]


def test_bad_payloads_are_dropped_counted_and_logged_once_per_topic(serve, probe_factory, caplog):
    model, bridge = serve(EVERY_SOURCE_KIND_MODEL)
    before = leaf_values(model)
    feeder = probe_factory()
    with caplog.at_level(logging.WARNING, logger="nelvar"):
        for channel, payload in BAD_PAYLOADS:
            feeder.publish("nelvar" + channel, payload)
        wait_until(lambda: bridge.stats()["bad"] == len(BAD_PAYLOADS), "every bad payload to be counted")
        # A good payload after the bad ones still goes through.
        feeder.publish("nelvar/rain", "0.5")
        wait_until(lambda: bridge.stats()["applied"] == 1, "the good payload to be applied")
    stats = bridge.stats()
    per_topic = {}
    for channel, _ in BAD_PAYLOADS:
        per_topic["nelvar" + channel] = per_topic.get("nelvar" + channel, 0) + 1
    assert stats["bad_by_topic"] == per_topic
    rain = model.get_names().index("rain")
    wait_until(lambda: leaf_values(model)[rain] == [0.5], "the good value to reach its leaf")
    after = leaf_values(model)
    assert [value for i, value in enumerate(after) if i not in (rain, rain + 1)] == \
        [value for i, value in enumerate(before) if i not in (rain, rain + 1)]
    logged = [record.getMessage() for record in caplog.records if record.name == "nelvar"]
    assert sorted(message.split(" on ")[1].split(" ")[0] for message in logged) == sorted(per_topic)



@pytest.mark.parametrize("name, shown", [
    ("\\ud800", "\\xed\\xa0\\x80"),  # a lone surrogate: bytes that are no UTF-8
    ("x\\ny\\u001b[31mRED", "x\\x0ay\\x1b[31mred"),  # a line break and a terminal escape (read in lower case)
])
def test_a_name_in_a_bad_payload_is_logged_escaped_and_breaks_nothing(serve, probe_factory, caplog, name, shown):
    model, bridge = serve(EVERY_SOURCE_KIND_MODEL)
    feeder = probe_factory()
    with caplog.at_level(logging.WARNING, logger="nelvar"):
        feeder.publish("nelvar/pressure", '{"distribution": "%s", "params": [[1], [2]]}' % name)
        wait_until(lambda: bridge.stats()["bad"] == 1, "the bad payload to be counted")
        wait_until(lambda: any(r.name == "nelvar" for r in caplog.records), "the bad payload to be logged")
        # The log thread lives on: a later problem on another topic is logged too.
        feeder.publish("nelvar/rain", b"not json")
        wait_until(lambda: len([r for r in caplog.records if r.name == "nelvar"]) == 2, "the second report")
    logged = [record.getMessage() for record in caplog.records if record.name == "nelvar"]
    assert shown in logged[0] and "\n" not in logged[0] and "\x1b" not in logged[0], logged[0]
    assert bridge.error is None

MONOTONE = """
rain <- source("/rain", Probability).
wet <- P(0.9) if rain.
wet -> target("/wet").
"""


def test_broker_killed_and_restarted_mid_stream(broker, serve, probe_factory):
    model, bridge = serve(MONOTONE)
    watcher = probe_factory("nelvar/wet")
    feeder = probe_factory()
    steps = 400
    killed_at, restarted = steps // 3, threading.Event()

    def feed():
        for i in range(1, steps + 1):
            if i == killed_at:
                broker.kill()
                time.sleep(0.3)
                broker.start()
                restarted.set()
            if i > killed_at:
                wait_until(feeder.client.is_connected, "the feeder to reconnect")
            feeder.client.publish("nelvar/rain", json.dumps({"value": [i / steps], "timestamp": float(i)}))
            time.sleep(0.002)

    thread = threading.Thread(target=feed)
    thread.start()
    thread.join()
    assert restarted.is_set()
    wait_until(lambda: bridge.stats()["connects"] >= 2, "the bridge to reconnect")
    final = [0.9 * 1.0]
    wait_until(lambda: any(math.isclose(v[0], final[0]) for v in watcher.values("nelvar/wet")),
               "the last value on the target topic after the restart")
    seen = [value[0] for value in watcher.values("nelvar/wet")]
    # The target rises with rain: a value applied out of order would make it fall.
    assert all(earlier <= later + 1e-12 for earlier, later in zip(seen, seen[1:])), seen
    assert any(value > 0.9 * killed_at / steps for value in seen)
    stats = bridge.stats()
    assert stats["bad"] == 0
    assert stats["stale"] == 0
    assert model.get_values()[model.get_names().index("rain")].tolist() == [1.0]


def test_out_of_order_and_retained_repeats_are_not_applied(serve, probe_factory, broker, caplog):
    model, bridge = serve(MONOTONE, client_id="nelvar-test-bridge")
    feeder = probe_factory()
    rain = model.get_names().index("rain")
    feeder.publish("nelvar/rain", '{"value": [0.6], "timestamp": 20.0}', retain=True)
    wait_until(lambda: model.get_values()[rain].tolist() == [0.6], "the first value")
    with caplog.at_level(logging.WARNING, logger="nelvar"):
        feeder.publish("nelvar/rain", '{"value": [0.2], "timestamp": 10.0}')  # older than the applied one
        wait_until(lambda: bridge.stats()["stale"] == 1, "the older value to be dropped")
        # Said in the log: a reading stamped in the future would hold back every later one.
        wait_until(lambda: any("dropped 1 reading(s) on nelvar/rain stamped before the newest one applied "
                               "(10 < 20)" in r.getMessage() for r in caplog.records), "the drop to be logged")
    # Another client with the bridge's id takes its session; the bridge
    # reconnects, resubscribes and gets the retained value again.
    intruder = mqtt.Client(CallbackAPIVersion.VERSION2, client_id="nelvar-test-bridge")
    intruder.connect("127.0.0.1", broker.port)
    intruder.loop_start()
    wait_until(intruder.is_connected, "the intruder to connect")
    intruder.disconnect()
    intruder.loop_stop()
    wait_until(lambda: bridge.stats()["connects"] >= 2, "the bridge to reconnect")
    wait_until(lambda: bridge.stats()["stale"] == 2, "the retained repeat to be recognised")
    assert bridge.stats()["applied"] == 1
    assert model.get_values()[rain].tolist() == [0.6]


def test_values_written_in_python_beside_the_bridge_are_published_too(serve, probe_factory):
    model, bridge = serve(MONOTONE)
    watcher = probe_factory("nelvar/wet")
    model.make_writer("/rain").write([0.5], None)
    wait_until(lambda: any(math.isclose(v[0], 0.45) for v in watcher.values("nelvar/wet")),
               "the locally written value's target on its topic")


def test_targets_that_python_reads_first_are_published_too(serve, probe_factory):
    # values() (or update()) in Python evaluates what changed before the
    # bridge does; the bridge must still see the new values.
    model, bridge = serve(MONOTONE)
    watcher = probe_factory("nelvar/wet")
    writer = model.make_writer("/rain")
    for step in range(1, 11):
        writer.write([step / 20], None)
        model.sync(5)
        assert model.values()["/wet"][0] == pytest.approx(0.9 * step / 20)
        wait_until(lambda: any(math.isclose(v[0], 0.9 * step / 20) for v in watcher.values("nelvar/wet")),
                   f"step {step}'s target on its topic")


@pytest.mark.parametrize("rain", [0.0, 1.0, 1 / 3])
def test_target_payloads_hold_floats_that_read_back_exactly(serve, probe_factory, rain):
    reference = nelvar.Nelvar.compile(MONOTONE)
    reference.make_writer("/rain").write([rain], 1.0)
    reference.sync()
    exact = reference.get_reactive_circuit().full_update()["/wet"].tolist()
    model, bridge = serve(MONOTONE)
    watcher = probe_factory("nelvar/wet")
    raw = []
    watcher.client.on_message = lambda client, userdata, message: raw.append(message.payload)
    probe_factory().publish("nelvar/rain", json.dumps({"value": [rain], "timestamp": 1.0}))
    wait_until(lambda: any(json.loads(payload)["value"] == exact for payload in raw), f"{exact} on the target topic")
    published = json.loads(next(payload for payload in raw if json.loads(payload)["value"] == exact))
    assert set(published) == {"value", "timestamp"}
    # Whole numbers too are written as floats ("0.0", not "0"), as Python writes them.
    assert all(type(entry) is float for entry in published["value"])
    assert type(published["timestamp"]) is float and abs(published["timestamp"] - time.time()) < 60


@pytest.mark.skipif(shutil.which("mosquitto_pub") is None, reason="mosquitto_pub is not installed (make deps installs it)")
def test_messages_are_applied_and_published_while_python_holds_the_interpreter(serve, broker, probe_factory):
    model, bridge = serve(MONOTONE)
    watcher = probe_factory("nelvar/wet")
    counters = bridge._link.counters  # returns without letting go of the interpreter
    published = bridge._link.published
    messages = 500
    lines = "".join(json.dumps({"value": [i / messages], "timestamp": float(i)}) + "\n"
                    for i in range(1, messages + 1))
    publisher = subprocess.Popen(["mosquitto_pub", "-p", str(broker.port), "-t", "nelvar/rain", "-l"],
                                 stdin=subprocess.PIPE, text=True)
    publisher.stdin.write(lines)
    publisher.stdin.close()
    before = published()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)  # no other Python thread runs during the loop below
    try:
        deadline = time.monotonic() + 20
        while (counters()[0][3] < messages or published() == before) and time.monotonic() < deadline:
            pass
        applied, published_meanwhile = counters()[0][3], published() - before
    finally:
        sys.setswitchinterval(interval)
    publisher.wait(10)
    assert applied == messages
    assert published_meanwhile > 0
    wait_until(lambda: any(math.isclose(v[0], 0.9) for v in watcher.values("nelvar/wet")), "the last value")


def test_targets_are_coalesced_to_the_rate(serve, probe_factory):
    model, bridge = serve(MONOTONE, rate=5.0)
    watcher = probe_factory("nelvar/wet")
    feeder = probe_factory()
    start = time.monotonic()
    for i in range(1, 101):
        feeder.client.publish("nelvar/rain", json.dumps([i / 100]))
        time.sleep(0.002)
    wait_until(lambda: any(math.isclose(v[0], 0.9) for v in watcher.values("nelvar/wet")),
               "the newest value after coalescing")
    elapsed = time.monotonic() - start
    # At 5 per second, a window of `elapsed` seconds holds at most 1 + 5 * elapsed
    # publications, plus the retained one the watcher got on subscribing.
    assert len(watcher.values("nelvar/wet")) <= 2 + 5 * elapsed
    assert bridge.stats()["applied"] == 100



def test_a_rate_slower_than_the_clock_can_count_publishes_no_change(serve, probe_factory):
    # One publication per 10^11 s: its interval in nanoseconds is past 64
    # bits, and once overflowed it let every change through.
    model, bridge = serve(MONOTONE, rate=1e-11)
    watcher = probe_factory("nelvar/wet")
    wait_until(lambda: watcher.values("nelvar/wet"), "the first publication")
    feeder = probe_factory()
    for i in range(1, 6):
        feeder.publish("nelvar/rain", json.dumps([i / 10]))
    wait_until(lambda: bridge.stats()["applied"] == 5, "the changes to be applied")
    time.sleep(0.5)  # a publication of them would come within milliseconds
    assert len(watcher.values("nelvar/wet")) == 1

def test_close_joins_every_thread_it_started(broker):
    before = {thread.ident for thread in threading.enumerate()}
    readers = threads_named("nelvar-reader")
    model = nelvar.Nelvar.compile(MONOTONE)
    bridge = Bridge(model, MONOTONE, "127.0.0.1", broker.port).start()
    assert bridge.wait_connected(10)
    bridge.close()
    assert {thread.ident for thread in threading.enumerate()} <= before
    del bridge, model
    wait_until(lambda: threads_named("nelvar-reader") == readers, "the reader threads to end")


def test_a_broker_that_is_not_there_is_retried_until_close(caplog):
    from mosquitto import free_port

    model = nelvar.Nelvar.compile(MONOTONE)
    with caplog.at_level(logging.WARNING, logger="nelvar"):
        bridge = Bridge(model, MONOTONE, "127.0.0.1", free_port(), reconnect_delay=(0.05, 0.1)).start()
        assert not bridge.wait_connected(0.3)
    assert [record.getMessage() for record in caplog.records if "cannot be reached" in record.getMessage()]
    started = time.monotonic()
    bridge.close()
    assert time.monotonic() - started < 5
    assert not any(thread.name.startswith(("paho", "nelvar-mqtt")) for thread in threading.enumerate())


@pytest.mark.parametrize("text, expected", [
    ("localhost", ("localhost", 1883)),
    ("10.0.0.2:1884", ("10.0.0.2", 1884)),
    ("[::1]:8883", ("::1", 8883)),
    ("[::1]", ("::1", 1883)),
])
def test_parse_broker(text, expected):
    assert parse_broker(text) == expected


@pytest.mark.parametrize("text, message", [
    ("host:0", "port must be a number from 1 to 65535"),
    ("host:x", "port must be a number from 1 to 65535"),
    (":1883", "host name is empty"),
    ("[::1", "missing ']'"),
])
def test_parse_broker_refuses(text, message):
    with pytest.raises(ValueError, match=message):
        parse_broker(text)


@pytest.mark.parametrize("options, message", [
    ({"prefix": "a/#"}, "cannot appear in a topic"),
    # Taken by the broker, then never matched: the bridge served nothing.
    ({"prefix": "a\tb"}, "control characters cannot appear in a topic"),
    ({"prefix": "$SYS"}, "topics starting with '\\$' belong to the broker"),
    ({"prefix": "a" * 70_000}, "an MQTT topic holds at most 65535 bytes"),
    # Refused by libmosquitto, which then closed standard input.
    ({"client_id": "a\x01b"}, "client id: MQTT takes printable UTF-8 text"),
    ({"client_id": "a" * 70_000}, "client id: MQTT takes printable UTF-8 text"),
    ({"rate": 0.0}, "positive number of publications"),
    ({"rate": math.inf}, "positive number of publications"),
    ({"port": 0}, "port must be a number from 1 to 65535"),
    ({"port": 70000}, "port must be a number from 1 to 65535"),
    # Beyond 32 bits: cut to int, these were ports 1 and 0.
    ({"port": 2**32 + 1}, "port must be a number from 1 to 65535"),
    ({"port": 2**64 - 2**32}, "port must be a number from 1 to 65535"),
    # Refused by libmosquitto at every connection attempt, or cut to another keepalive.
    ({"keepalive": 3}, "keepalive must be 0 .* from 5 to 65535"),
    ({"keepalive": 65536}, "keepalive must be 0 .* from 5 to 65535"),
    ({"keepalive": 2**31}, "keepalive must be 0 .* from 5 to 65535"),
    ({"keepalive": 2**32 + 30}, "keepalive must be 0 .* from 5 to 65535"),
])
def test_bridge_refuses_bad_options(options, message):
    model = nelvar.Nelvar.compile(MONOTONE)
    stdin = os.fstat(0)
    with pytest.raises(ValueError, match=message):
        Bridge(model, MONOTONE, **options)
    assert os.fstat(0) == stdin  # no descriptor of the process was touched


@pytest.mark.parametrize("keepalive", [0, 5, 65535])
def test_keepalive_at_the_ends_of_its_range_connects(broker, keepalive):
    model = nelvar.Nelvar.compile(MONOTONE)
    with Bridge(model, MONOTONE, "127.0.0.1", broker.port, keepalive=keepalive) as bridge:
        assert bridge.wait_connected(10)


@pytest.mark.parametrize("timeout, shown", [(math.nan, "nan"), (-1, "-1.0"), (-math.inf, "-inf")])
def test_wait_connected_refuses_a_negative_or_nan_timeout(timeout, shown):
    from mosquitto import free_port

    model = nelvar.Nelvar.compile(MONOTONE)
    # Nothing listens: a wait that is not refused runs until its timeout, or until close().
    bridge = Bridge(model, MONOTONE, "127.0.0.1", free_port(), reconnect_delay=(0.05, 0.1)).start()
    outcome = []

    def wait():
        try:
            outcome.append(bridge.wait_connected(timeout))
        except ValueError as error:
            outcome.append(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    waiter.join(5)
    bridge.close()
    waiter.join()
    assert isinstance(outcome[0], ValueError), f"wait_connected({timeout}) gave {outcome[0]!r}"
    assert str(outcome[0]) == f"timeout must be None or a number of seconds >= 0, got {shown}"


@pytest.mark.parametrize("steps, message", [
    (["start"], "the bridge is already started"),
    (["close"], "the bridge is closed .* make a new Bridge"),
    (["start", "close"], "the bridge is closed .* make a new Bridge"),
])
def test_start_refuses_a_started_or_closed_bridge(steps, message):
    from mosquitto import free_port

    model = nelvar.Nelvar.compile(MONOTONE)
    bridge = Bridge(model, MONOTONE, "127.0.0.1", free_port(), reconnect_delay=(0.05, 0.1))
    try:
        for step in steps:
            getattr(bridge, step)()
        with pytest.raises(RuntimeError, match=message):
            bridge.start()
    finally:
        bridge.close()


def test_a_forked_child_exits_quietly_beside_a_running_bridge(broker):
    # The package's exit hook closes running bridges; in a forked child it
    # must leave the inherited ones alone, as every inherited object is.
    code = f"""
        import os, sys
        import nelvar
        from nelvar.mqtt import Bridge
        MODEL = {MONOTONE!r}
        bridge = Bridge(nelvar.Nelvar.compile(MODEL), MODEL, "127.0.0.1", {broker.port}).start()
        assert bridge.wait_connected(10)
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child exit status", os.waitstatus_to_exitcode(status))
        """
    # Python 3.12 and later warn about any fork of a threaded process: that
    # warning is not what this test looks for.
    result = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "child exit status 0\n", "")


def test_a_topic_that_is_both_source_and_target_is_refused():
    text = 'a <- source("/x", Probability).\nb if a.\nb -> target("/x").'
    with pytest.raises(ValueError, match="both a source and a target"):
        Bridge(nelvar.Nelvar.compile(text), text)


def test_a_poisoned_circuit_stops_publication_and_says_so(serve, probe_factory, caplog):
    model, bridge = serve(MONOTONE)
    feeder = probe_factory()
    with caplog.at_level(logging.ERROR, logger="nelvar"):
        # A value of the wrong length stored behind the bridge's back, in a leaf
        # that no reader feeds, poisons the circuit at the next update().
        cause = model.get_names().index("wet_cause_0")
        model.get_reactive_circuit().update_leaf(cause, [0.1, 0.2], 1.0)
        feeder.publish("nelvar/rain", "0.5")
        wait_until(lambda: bridge.error is not None, "the bridge to notice the failure")
    assert type(bridge.error).__name__ == "InternalError"
    assert any("stopped publishing the targets" in record.getMessage() for record in caplog.records)


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl, which makes the test certificates, is missing")
@pytest.mark.parametrize("broker", [{"tls": True}], indirect=True)
def test_tls_with_a_certificate_authority_file(broker):
    model = nelvar.Nelvar.compile(MONOTONE)
    trusting = Bridge(model, MONOTONE, "127.0.0.1", broker.port, cafile=broker.cafile, client_id="trusting")
    # Without the authority, the server's certificate is not trusted and no connection is made.
    doubting = Bridge(model, MONOTONE, "127.0.0.1", broker.port, tls=True, client_id="doubting")
    with trusting, doubting:
        assert trusting.wait_connected(10)
        assert not doubting.wait_connected(0.5)
