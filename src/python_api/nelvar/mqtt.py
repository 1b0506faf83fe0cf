# Bridge between an MQTT broker and a compiled model: source channels are
# fed from broker topics through the model's writers, and the targets that
# change are published back, retained and rate-limited per target.
"""Serve a compiled :class:`nelvar.Nelvar` model over MQTT.

Each source channel ``/a/b`` is subscribed as the topic ``PREFIX/a/b``; each
target channel ``/c/d`` is published, retained, on ``PREFIX/c/d`` as
``{"value": [...], "timestamp": t}``.  Payloads per source kind:

- probability, number and boolean sources: ``{"value": [...], "timestamp": t}``
  (the timestamp is optional), or a bare number, boolean or JSON list;
- density sources: ``{"distribution": "normal", "params": [[...], [...]]}``;
- categorical sources: ``{"probabilities": [...]}`` or a bare JSON list.

A payload that does not fit its source is counted, logged at most once per
topic per minute on the logger ``nelvar``, and dropped.
"""
from __future__ import annotations

import json
import logging
import math
import os
import re
import socket
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable

import paho.mqtt.client as mqtt
from paho.mqtt.enums import CallbackAPIVersion

from nelvar import (
    BooleanWriter,
    CategoricalWriter,
    DensityWriter,
    Nelvar,
    NumberWriter,
    ProbabilityWriter,
)

__all__ = ["Bridge", "BadPayload", "DEFAULT_PREFIX", "DEFAULT_RATE", "parse_broker", "source_topics"]

logger = logging.getLogger("nelvar")

DEFAULT_PREFIX = "nelvar"
DEFAULT_PORT = 1883
# At most this many publications per second and target unless the user says otherwise.
DEFAULT_RATE = 100.0
# A topic's bad payloads are logged at most once in this many seconds.
BAD_LOG_INTERVAL = 60.0
# After a message the bridge waits with Nelvar.sync until the channel's
# reader has applied it.  A module without sync gives no such signal, so
# there the bridge calls update() every SETTLE_POLL seconds for SETTLE_WINDOW
# seconds after a message.  Either way it also looks every IDLE_POLL seconds,
# for changes that reached the model through writers of its own user.
SETTLE_WINDOW = 0.05
SETTLE_POLL = 0.001
IDLE_POLL = 0.1

# Candidate source declarations; the model itself confirms each one, so a
# statement that the compiler skipped never becomes a subscription.
_SOURCE_DECLARATION = re.compile(r'source\(\s*"(/[^"]*)"\s*,\s*(\w+)\s*\)')


class BadPayload(ValueError):
    """A message whose payload does not fit its source; it is dropped."""


def _refuse_constant(name: str) -> float:
    raise BadPayload(f"{name} is not a number in JSON")


# One decoder for every message; NaN and Infinity are not JSON numbers.
_JSON = json.JSONDecoder(parse_constant=_refuse_constant)


def _number(item: object, what: str) -> float:
    # bool is an int in Python; a JSON true is no number here.
    if isinstance(item, bool) or not isinstance(item, (int, float)):
        raise BadPayload(f"{what} must be a number, got {json.dumps(item)[:40]}")
    number = float(item)
    if not math.isfinite(number):
        raise BadPayload(f"{what} must be finite")
    return number


def _vector(item: object, what: str, lengths: tuple[int, ...]) -> list[float]:
    """A JSON number or list of numbers as a list whose length is one of `lengths`."""
    entries = item if isinstance(item, list) else [item]
    vector = [_number(entry, what) for entry in entries]
    if len(vector) not in lengths:
        expected = " or ".join(str(n) for n in sorted(set(lengths)))
        raise BadPayload(f"{what} has {len(vector)} entries, expected {expected}")
    return vector


def _timestamp(data: object) -> float | None:
    if not isinstance(data, dict) or data.get("timestamp") is None:
        return None
    return _number(data["timestamp"], "timestamp")


def _field(data: object, name: str) -> object:
    if not isinstance(data, dict):
        raise BadPayload(f'expected a JSON object with "{name}"')
    if name not in data:
        raise BadPayload(f'the JSON object has no "{name}"')
    return data[name]


# Turns a decoded JSON payload into one write: returns the timestamp it
# carries and a function that sends it.
_Decoder = Callable[[object], "tuple[float | None, Callable[[], None]]"]


@dataclass
class _Source:
    channel: str
    topic: str
    kind: str
    decode: _Decoder
    # Last applied timestamp and payload, for dropping stale and repeated messages.
    last_timestamp: float | None = None
    last_payload: bytes | bytearray | None = None
    # Counters, written by the network thread only.
    received: int = 0
    applied: int = 0
    stale: int = 0
    bad: int = 0
    bad_logged_at: float = -math.inf
    bad_since_log: int = 0


def _vector_decoder(writer: ProbabilityWriter | NumberWriter, value_size: int) -> _Decoder:
    lengths = (1, value_size)

    def decode(data: object) -> tuple[float | None, Callable[[], None]]:
        raw = _field(data, "value") if isinstance(data, dict) else data
        value = _vector(raw, "value", lengths)
        timestamp = _timestamp(data)
        return timestamp, lambda: writer.write(value, timestamp)

    return decode


def _boolean_decoder(writer: BooleanWriter) -> _Decoder:
    def decode(data: object) -> tuple[float | None, Callable[[], None]]:
        raw = _field(data, "value") if isinstance(data, dict) else data
        if isinstance(raw, list) and len(raw) == 1:
            raw = raw[0]
        if not isinstance(raw, bool):
            raise BadPayload(f"value must be true or false, got {json.dumps(raw)[:40]}")
        timestamp = _timestamp(data)
        return timestamp, lambda: writer.write(raw, timestamp)

    return decode


def _density_decoder(writer: DensityWriter, value_size: int) -> _Decoder:
    lengths = (1, value_size)

    def decode(data: object) -> tuple[float | None, Callable[[], None]]:
        distribution = _field(data, "distribution")
        if not isinstance(distribution, str):
            raise BadPayload("distribution must be a string such as \"normal\"")
        raw = _field(data, "params")
        if not isinstance(raw, list) or not raw:
            raise BadPayload('params must be a list of parameter lists, e.g. [[means], [stds]]')
        params = [_vector(entry, "params", lengths) for entry in raw]
        timestamp = _timestamp(data)
        return timestamp, lambda: writer.write(distribution, params, timestamp)

    return decode


def _categorical_decoder(writer: CategoricalWriter, value_size: int) -> _Decoder:
    categories = writer.n_categories()
    lengths = (categories, categories * value_size)

    def decode(data: object) -> tuple[float | None, Callable[[], None]]:
        raw = _field(data, "probabilities") if isinstance(data, dict) else data
        if not isinstance(raw, list):
            raise BadPayload("probabilities must be a JSON list")
        probabilities = _vector(raw, "probabilities", lengths)
        timestamp = _timestamp(data)
        return timestamp, lambda: writer.write(probabilities, timestamp)

    return decode


def _topic(prefix: str, channel: str) -> str:
    return prefix + channel


def source_topics(model: Nelvar, model_text: str, prefix: str = DEFAULT_PREFIX) -> dict[str, str]:
    """{topic: source kind} for every source of `model`, compiled from `model_text`."""
    return {source.topic: source.kind for source in _sources(model, model_text, prefix, 1)}


def _sources(model: Nelvar, model_text: str, prefix: str, value_size: int) -> list[_Source]:
    sources: dict[str, _Source] = {}
    for match in _SOURCE_DECLARATION.finditer(model_text):
        channel, kind = match.group(1), match.group(2)
        if channel in sources:
            continue
        decode: _Decoder
        try:
            if kind == "Categorical":
                categorical = model.make_categorical_writer(channel)
                decode, name = _categorical_decoder(categorical, value_size), "categorical"
            else:
                writer = model.make_writer(channel)
                if isinstance(writer, BooleanWriter):
                    decode, name = _boolean_decoder(writer), "boolean"
                elif isinstance(writer, DensityWriter):
                    decode, name = _density_decoder(writer, value_size), "density"
                elif isinstance(writer, NumberWriter):
                    decode, name = _vector_decoder(writer, value_size), "number"
                else:
                    decode, name = _vector_decoder(writer, value_size), "probability"
        except RuntimeError:
            # A declaration that the compiler skipped: the model has no such source.
            continue
        sources[channel] = _Source(channel, _topic(prefix, channel), name, decode)
    return list(sources.values())


def parse_broker(text: str) -> tuple[str, int]:
    """'host', 'host:port' or '[v6 address]:port' as (host, port)."""
    host, port = text, DEFAULT_PORT
    if text.startswith("["):
        end = text.find("]")
        if end < 0:
            raise ValueError(f"broker '{text}': missing ']' after the IPv6 address")
        host, rest = text[1:end], text[end + 1:]
        if rest:
            if not rest.startswith(":"):
                raise ValueError(f"broker '{text}': expected ':PORT' after ']'")
            port = _port(text, rest[1:])
    elif text.count(":") == 1:
        host, port_text = text.split(":")
        port = _port(text, port_text)
    if not host:
        raise ValueError(f"broker '{text}': the host name is empty")
    return host, port


def _port(text: str, port_text: str) -> int:
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise ValueError(f"broker '{text}': the port must be a number from 1 to 65535")
    return int(port_text)


def _no_delay(client: mqtt.Client, userdata: Any, sock: Any) -> None:
    """Sends each small packet at once instead of waiting for the previous
    one's acknowledgement (Nagle), which would hold a target back ~40 ms."""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except (AttributeError, OSError):
        pass  # not a TCP socket (a Unix socket or a wrapper); nothing to tune


@dataclass
class _Target:
    topic: str
    value: list[float | None] | None = None
    timestamp: float = 0.0
    pending: bool = False
    published_at: float = -math.inf


class Bridge:
    """Feeds a compiled model from an MQTT broker and publishes its targets.

    `model_text` is the text `model` was compiled from; the bridge reads the
    source declarations from it and asks the model for each one's writer.
    `value_size` is the one it was compiled with: a vector in a payload has
    one entry, which stands for every slot, or `value_size` entries.
    `rate` caps the publications per second of each target (values that
    change faster are coalesced: the newest is published when the target's
    next slot opens).  `password` is taken as given; the command line reads
    it from an environment variable or a file.  `cafile` (or `tls=True` for
    the system's certificate authorities) turns on TLS.

    The bridge owns the model's `update()` while it runs: another caller of
    `update()` would take changes that the bridge then never publishes.
    `start()` connects in the background and retries with a growing delay
    until `close()`; `close()` stops and joins every thread it started.
    """

    def __init__(
        self,
        model: Nelvar,
        model_text: str,
        host: str = "127.0.0.1",
        port: int = DEFAULT_PORT,
        *,
        prefix: str = DEFAULT_PREFIX,
        value_size: int = 1,
        rate: float = DEFAULT_RATE,
        client_id: str | None = None,
        username: str | None = None,
        password: str | None = None,
        cafile: str | None = None,
        tls: bool = False,
        certfile: str | None = None,
        keyfile: str | None = None,
        keepalive: int = 30,
        reconnect_delay: tuple[float, float] = (0.1, 10.0),
    ) -> None:
        if any(wildcard in prefix for wildcard in "#+") or "\0" in prefix:
            raise ValueError(f"prefix '{prefix}': '#', '+' and NUL cannot appear in a topic")
        if not rate > 0 or not math.isfinite(rate):
            raise ValueError(f"rate {rate}: expected a positive number of publications per second")
        prefix = prefix.rstrip("/")
        self.prefix = prefix
        self._model = model
        self._circuit = model.get_reactive_circuit()
        self._interval = 1.0 / rate
        self._sources = {source.topic: source for source in _sources(model, model_text, prefix, value_size)}
        targets = sorted(self._circuit.full_update())
        self._targets = {channel: _Target(_topic(prefix, channel)) for channel in targets}
        clash = set(self._sources) & {target.topic for target in self._targets.values()}
        if clash:
            raise ValueError(f"topic {sorted(clash)[0]} would be both a source and a target; rename one channel")
        self._connects = 0  # written by the network thread only
        self._published = 0  # written by the publisher thread only
        self._stop = threading.Event()
        self._activity = threading.Event()
        self._connected = threading.Event()
        self._publisher: threading.Thread | None = None
        self._sync = getattr(model, "sync", None)
        self._address = (host, port)

        if client_id is None:
            client_id = f"nelvar-{socket.gethostname()}-{os.getpid()}-{id(self):x}"
        self._client = mqtt.Client(CallbackAPIVersion.VERSION2, client_id=client_id, clean_session=True)
        if username is not None:
            self._client.username_pw_set(username, password)
        if cafile is not None or tls or certfile is not None:
            self._client.tls_set(ca_certs=cafile, certfile=certfile, keyfile=keyfile)
        # paho sleeps for these delays as floats, though it annotates them as int.
        delay_set: Any = self._client.reconnect_delay_set
        delay_set(min_delay=reconnect_delay[0], max_delay=reconnect_delay[1])
        self._keepalive = keepalive
        self._client.on_connect = self._on_connect
        self._client.on_disconnect = self._on_disconnect
        self._client.on_message = self._on_message
        self._client.on_subscribe = self._on_subscribe
        self._client.on_connect_fail = self._on_connect_fail
        self._client.on_socket_open = _no_delay
        self._last_connect_error = -math.inf

    # -- what the bridge serves ---------------------------------------------------------

    @property
    def source_topics(self) -> dict[str, str]:
        """{topic: source kind} for every subscribed source."""
        return {topic: source.kind for topic, source in self._sources.items()}

    @property
    def target_topics(self) -> dict[str, str]:
        """{target channel: topic} for every published target."""
        return {channel: target.topic for channel, target in self._targets.items()}

    def stats(self) -> dict[str, Any]:
        """Counters since start: messages received on source topics, applied,
        bad (dropped for their payload), stale (dropped because they were
        older than, or a retained repeat of, what the channel last applied),
        target publications, successful connections, and bad per topic."""
        sources = list(self._sources.values())
        return {
            "received": sum(source.received for source in sources),
            "applied": sum(source.applied for source in sources),
            "bad": sum(source.bad for source in sources),
            "stale": sum(source.stale for source in sources),
            "published": self._published,
            "connects": self._connects,
            "bad_by_topic": {source.topic: source.bad for source in sources if source.bad},
        }

    def wait_connected(self, timeout: float | None = None) -> bool:
        """True once the bridge is connected and the broker has confirmed its
        subscriptions, False on timeout."""
        return self._connected.wait(timeout)

    # -- lifecycle ----------------------------------------------------------------------

    def start(self) -> Bridge:
        """Connects in the background and starts publishing; returns self."""
        if self._publisher is not None:
            raise RuntimeError("the bridge is already started")
        host, port = self._address
        self._client.connect_async(host, port, self._keepalive)
        self._publisher = threading.Thread(target=self._publish_loop, name="nelvar-mqtt-publish", daemon=True)
        self._publisher.start()
        self._client.loop_start()
        return self

    def close(self) -> None:
        """Stops publishing, disconnects and joins the bridge's threads."""
        self._stop.set()
        self._activity.set()
        if self._publisher is not None:
            self._publisher.join()
            self._publisher = None
        self._client.disconnect()
        self._client.loop_stop()
        self._connected.clear()
        # The client's callbacks hold the bridge: let go of them so that the
        # bridge, its writers and through them the channels' reader threads
        # end as soon as the caller drops it, without waiting for the garbage
        # collector.
        for callback in ("on_connect", "on_connect_fail", "on_disconnect", "on_message", "on_subscribe",
                         "on_socket_open"):
            setattr(self._client, callback, None)

    def __enter__(self) -> Bridge:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- inbound: broker -> writers (paho's network thread) -----------------------------

    def _connect_problem(self, problem: str) -> None:
        """Logs a failed connection attempt, at most once per minute."""
        now = time.monotonic()
        if now - self._last_connect_error >= BAD_LOG_INTERVAL:
            self._last_connect_error = now
            logger.warning("MQTT broker %s:%d %s; retrying", *self._address, problem)

    def _on_connect_fail(self, client: mqtt.Client, userdata: Any) -> None:
        self._connect_problem("cannot be reached (check the host, the port and that the broker runs)")

    def _on_connect(self, client: mqtt.Client, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        if reason.is_failure:
            self._connect_problem(f"refused the connection: {reason}")
            return
        self._connects += 1
        if self._connects > 1:
            logger.info("reconnected to MQTT broker %s:%d", *self._address)
        # The broker may have lost the retained values (a restart without
        # persistence): publish every target's current value again.
        self._connected_at = time.monotonic()
        self._republish_all = True
        if self._sources:
            client.subscribe([(topic, 0) for topic in self._sources])
        else:
            self._on_subscribe(client, userdata, 0, [], properties)

    def _on_subscribe(self, client: mqtt.Client, userdata: Any, mid: int, reasons: Any, properties: Any) -> None:
        refused = [topic for topic, reason in zip(self._sources, reasons) if reason.is_failure]
        if refused:
            logger.error("MQTT broker %s:%d refused the subscription of %s; check its access rules",
                         *self._address, ", ".join(refused))
        self._connected.set()
        self._activity.set()

    def _on_disconnect(self, client: mqtt.Client, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        self._connected.clear()
        if not self._stop.is_set():
            logger.warning("lost the connection to MQTT broker %s:%d (%s); reconnecting", *self._address, reason)

    def _on_message(self, client: mqtt.Client, userdata: Any, message: mqtt.MQTTMessage) -> None:
        source = self._sources.get(message.topic)
        if source is None:
            return
        source.received += 1
        payload = message.payload
        try:
            data = _JSON.decode(payload.decode())
            timestamp, send = source.decode(data)
        except (ValueError, TypeError, OverflowError, RecursionError) as error:
            self._bad(source, error)
            return
        stale = (timestamp is not None and source.last_timestamp is not None
                 and timestamp < source.last_timestamp)
        # A retained message delivered on (re)subscription that the channel already applied.
        repeat = message.retain and payload == source.last_payload and (
            timestamp is None or timestamp == source.last_timestamp)
        if stale or repeat:
            source.stale += 1
            return
        try:
            send()
        except (ValueError, TypeError, OverflowError) as error:
            self._bad(source, error)
            return
        except Exception as error:  # never let the network thread die on one message
            logger.error("writing a message of %s failed: %s: %s", source.topic, type(error).__name__, error)
            self._bad(source, error)
            return
        if timestamp is not None:
            source.last_timestamp = timestamp
        source.last_payload = payload
        source.applied += 1
        if not self._activity.is_set():
            self._activity.set()

    def _bad(self, source: _Source, error: BaseException) -> None:
        source.bad += 1
        source.bad_since_log += 1
        now = time.monotonic()
        if now - source.bad_logged_at >= BAD_LOG_INTERVAL:
            reason = "not JSON" if isinstance(error, json.JSONDecodeError) else str(error)
            logger.warning("dropped %d bad payload(s) on %s (%s source): %s", source.bad_since_log,
                           source.topic, source.kind, reason)
            source.bad_logged_at = now
            source.bad_since_log = 0

    # -- outbound: update() -> target topics (the publisher thread) ---------------------

    _republish_all = False
    #: Set when the model failed and the bridge stopped publishing (a poisoned circuit).
    error: BaseException | None = None
    _connected_at = -math.inf

    def _publish_loop(self) -> None:
        try:
            self._publish_forever()
        except BaseException as error:  # noqa: B036 - the internal error derives from BaseException
            # A poisoned circuit: nothing more can be published. serve ends on it.
            logger.error("stopped publishing the targets: the model failed: %s: %s", type(error).__name__, error)
            self.error = error

    def _publish_forever(self) -> None:
        for channel, value in self._circuit.full_update().items():
            self._store(channel, value)
        settle_until = quiet_until = -math.inf
        while not self._stop.is_set():
            now = time.monotonic()
            if now < quiet_until:
                self._stop.wait(quiet_until - now)
                now = time.monotonic()
            deadline = math.inf
            if self._connected.is_set():
                deadline = min((target.published_at + self._interval for target in self._targets.values()
                                if target.pending), default=math.inf)
            settling = self._sync is None and now < settle_until
            deadline = min(deadline, now + (SETTLE_POLL if settling else IDLE_POLL))
            timeout = None if deadline == math.inf else max(0.0, deadline - now)
            if self._activity.wait(timeout):
                self._activity.clear()
                settle_until = time.monotonic() + SETTLE_WINDOW
                if self._sync is not None:
                    try:
                        self._sync(timeout=1.0)
                    except TimeoutError:
                        pass
            if self._stop.is_set():
                break
            if self._republish_all:
                self._republish_all = False
                for target in self._targets.values():
                    if target.value is not None and target.published_at < self._connected_at:
                        target.pending = True
                        target.published_at = -math.inf
            changed = self._circuit.update()
            for channel, value in changed.items():
                self._store(channel, value)
            # Under a stream of messages this thread must leave the interpreter
            # to the network thread: after taking a change, the next update()
            # waits for the targets' next slot (newer values coalesce meanwhile);
            # after finding nothing, it waits a little before looking again.
            quiet_until = time.monotonic() + (self._interval if changed else SETTLE_POLL)
            self._publish_due()

    def _store(self, channel: str, value: Any) -> None:
        target = self._targets.get(channel)
        if target is None:
            return
        entries = [float(entry) if math.isfinite(entry) else None for entry in value.tolist()]
        if entries != target.value:
            target.value = entries
            target.timestamp = time.time()
            target.pending = True

    def _publish_due(self) -> None:
        if not self._connected.is_set():
            return  # kept pending; published (newest value only) after the reconnect
        now = time.monotonic()
        for target in self._targets.values():
            if not target.pending or now < target.published_at + self._interval:
                continue
            payload = json.dumps({"value": target.value, "timestamp": target.timestamp})
            info = self._client.publish(target.topic, payload, qos=0, retain=True)
            if info.rc != mqtt.MQTT_ERR_SUCCESS:
                return  # the connection went away meanwhile; retried after the reconnect
            target.pending = False
            target.published_at = now
            self._published += 1
