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

import atexit
import importlib
import importlib.util
import logging
import math
import os
import re
import socket
import sys
import threading
import time
import weakref
from importlib.machinery import ExtensionFileLoader
from typing import Any

import nelvar
from nelvar import Nelvar

__all__ = ["Bridge", "BadPayload", "DEFAULT_PREFIX", "DEFAULT_RATE", "parse_broker", "source_topics"]

logger = logging.getLogger("nelvar")


def _link_class() -> Any:
    """The broker link of the extension, `nelvar._mqtt.MqttLink`: its
    libmosquitto network thread decodes each payload and calls the source's
    writer in C++, so a message costs no Python call.  The module lives in
    the extension's shared object beside `nelvar._nelvar` (so that it shares
    the writer classes), under an init function of its own."""
    name = "nelvar._mqtt"
    module = sys.modules.get(name)
    if module is None:
        path = importlib.import_module("nelvar._nelvar").__file__
        loader = ExtensionFileLoader(name, str(path))
        spec = importlib.util.spec_from_file_location(name, str(path), loader=loader)
        assert spec is not None
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        sys.modules[name] = module
    return getattr(module, "MqttLink")


# Internal, hence not in the package's stubs.
_MqttLink: Any = _link_class()

DEFAULT_PREFIX = "nelvar"
DEFAULT_PORT = 1883
# At most this many publications per second and target unless the user says otherwise.
DEFAULT_RATE = 100.0
# How often the log thread looks whether the bridge is closing, and a wait
# for the connection whether Ctrl-C came (seconds).
LOG_POLL = 0.1

# Candidate source declarations; the model itself confirms each one, so a
# statement that the compiler skipped never becomes a subscription.
_SOURCE_DECLARATION = re.compile(r'source\(\s*"(/[^"]*)"\s*,\s*(\w+)\s*\)')


class BadPayload(ValueError):
    """A message whose payload does not fit its source; it is dropped."""


# Control characters in a report (a payload's own text quoted in it) would
# break the log line or drive the terminal; they are logged escaped.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def _printable(text: str) -> str:
    return _CONTROL.sub(lambda found: f"\\x{ord(found.group()):02x}", text)


def _topic(prefix: str, channel: str) -> str:
    return prefix + channel


def source_topics(model: Nelvar, model_text: str, prefix: str = DEFAULT_PREFIX) -> dict[str, str]:
    """{topic: source kind} for every source of `model`, compiled from `model_text`."""
    link = _MqttLink("127.0.0.1", DEFAULT_PORT, "")
    try:
        return _add_sources(link, model, model_text, prefix, 1)
    finally:
        link.close()


def _add_sources(link: Any, model: Nelvar, model_text: str, prefix: str, value_size: int) -> dict[str, str]:
    """Subscribes every source of the model on `link` for its writer;
    returns {topic: source kind}."""
    kinds: dict[str, str] = {}
    seen: set[str] = set()
    # Read as the compiler reads it: everything from a line's first '#' is a comment.
    uncommented = "\n".join(line.split("#", 1)[0] for line in model_text.splitlines())
    for match in _SOURCE_DECLARATION.finditer(uncommented):
        channel, kind = match.group(1), match.group(2)
        if channel in seen:
            continue
        writer: Any
        try:
            writer = model.make_categorical_writer(channel) if kind == "Categorical" else model.make_writer(channel)
        except RuntimeError:
            # A declaration that the compiler skipped: the model has no such source.
            continue
        seen.add(channel)
        topic = _topic(prefix, channel)
        kinds[topic] = str(link.add_source(topic, writer, model.get_reactive_circuit(), value_size))
    return kinds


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


# Bridges started and not closed yet: closed when the interpreter exits, so
# that no thread of theirs still runs while the process tears down.
_RUNNING: weakref.WeakSet[Bridge] = weakref.WeakSet()


@atexit.register
def _close_running_bridges() -> None:
    for bridge in list(_RUNNING):
        bridge.close()


# A forked child inherits the parent's bridges without their threads: they
# are left alone there, as every object inherited across a fork is when
# dropped, so the child's exit does not try to close them.
os.register_at_fork(after_in_child=_RUNNING.clear)


class Bridge:
    """Feeds a compiled model from an MQTT broker and publishes its targets.

    `model_text` is the text `model` was compiled from; the bridge reads the
    source declarations from it and asks the model for each one's writer.
    `value_size` is the one it was compiled with: a vector in a payload has
    one entry, which stands for every slot, or one per slot (`value_size`
    entries; `value_size / 4` in CriticalExplanation, whose slots are four
    entries each).
    `rate` caps the publications per second of each target (values that
    change faster are coalesced: the newest is published when the target's
    next slot opens).  `password` is taken as given; the command line reads
    it from an environment variable or a file.  `cafile` (or `tls=True` for
    the system's certificate authorities) turns on TLS.

    Everything a message goes through runs in C++ without the interpreter:
    the network thread of the extension's MQTT client (libmosquitto)
    decodes each payload and calls the source's writer, and a publisher
    thread waits until the readers applied it, evaluates what changed and
    publishes the targets whose values changed.  A light Python thread only
    logs what they report.

    The model stays usable beside the bridge: values written with writers of
    your own, and values that `values()` or `update()` evaluated first, are
    published too.  The bridge evaluates the model itself, so read it with
    `values()` (every target's current value) rather than `update()`, which
    returns only what changed since the last evaluation by anyone.  `start()` connects in the background and retries with a growing delay
    until `close()`; `close()` stops and joins every thread it started.
    Like a started thread, a started bridge runs until `close()` (or the
    interpreter's exit) whether or not the program keeps a reference to it;
    `with Bridge(...) as bridge:` closes it when the block ends.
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
        if _CONTROL.search(prefix):
            raise ValueError(f"prefix {prefix!r}: control characters cannot appear in a topic")
        if prefix.startswith("$"):
            raise ValueError(f"prefix '{prefix}': topics starting with '$' belong to the broker ($SYS, $share); "
                             "choose a prefix without it")
        if len(prefix.encode("utf-8", "surrogatepass")) > 60000:
            raise ValueError(f"prefix of {len(prefix)} characters: an MQTT topic holds at most 65535 bytes")
        if not rate > 0 or not math.isfinite(rate):
            raise ValueError(f"rate {rate}: expected a positive number of publications per second")
        prefix = prefix.rstrip("/")
        self.prefix = prefix
        self._model = model
        self._circuit = model.get_reactive_circuit()
        if client_id is None:
            client_id = f"nelvar-{socket.gethostname()}-{os.getpid()}-{id(self):x}"
        for path in (cafile, certfile, keyfile):
            if path is not None:
                # A missing or unreadable file is an OSError naming it, here
                # rather than as a vague refusal from the TLS library.
                with open(path, "rb"):
                    pass
        self._link = _MqttLink(host, port, client_id, keepalive, username, password, cafile, certfile, keyfile,
                               tls, float(reconnect_delay[0]), float(reconnect_delay[1]))
        self._source_kinds = _add_sources(self._link, model, model_text, prefix, value_size)
        targets = {channel: _topic(prefix, channel) for channel in sorted(self._circuit.full_update())}
        clash = set(self._source_kinds) & set(targets.values())
        if clash:
            self._link.close()
            raise ValueError(f"topic {sorted(clash)[0]} would be both a source and a target; rename one channel")
        self._target_topics = targets
        self._link.set_targets(self._circuit, list(targets), list(targets.values()), float(rate))
        self._stop = threading.Event()
        self._reports_lock = threading.Lock()
        self._logger: threading.Thread | None = None
        self._error: BaseException | None = None

    # -- what the bridge serves ---------------------------------------------------------

    @property
    def source_topics(self) -> dict[str, str]:
        """{topic: source kind} for every subscribed source."""
        return dict(self._source_kinds)

    @property
    def target_topics(self) -> dict[str, str]:
        """{target channel: topic} for every published target."""
        return dict(self._target_topics)

    def stats(self) -> dict[str, Any]:
        """Counters since start: messages received on source topics, applied,
        bad (dropped for their payload), stale (dropped because they were
        older than, or a retained repeat of, what the channel last applied),
        target publications, successful connections, and bad per topic."""
        counters = self._link.counters()  # after close(), the final counts
        # Logs the reports behind these counts (a bad payload's report is
        # queued before it is counted), so a caller who sees a count finds
        # its log record too.
        self._log_reports()
        return {
            "received": sum(entry[2] for entry in counters),
            "applied": sum(entry[3] for entry in counters),
            "bad": sum(entry[4] for entry in counters),
            "stale": sum(entry[5] for entry in counters),
            "published": self._link.published(),
            "connects": self._link.connects(),
            "bad_by_topic": {entry[0]: entry[4] for entry in counters if entry[4]},
        }

    def wait_connected(self, timeout: float | None = None) -> bool:
        """True once the bridge is connected and the broker has confirmed its
        subscriptions, False on timeout.  A negative or NaN timeout is a
        ValueError."""
        if timeout is not None and not timeout >= 0:  # NaN fails the comparison
            raise ValueError(f"timeout must be None or a number of seconds >= 0, got {float(timeout)!r}")
        deadline = math.inf if timeout is None else time.monotonic() + timeout
        # Short waits, so that Ctrl-C is seen between them.
        while True:
            remaining = deadline - time.monotonic()
            if self._link.wait_connected(max(0.0, min(remaining, LOG_POLL))):
                return True
            if remaining <= LOG_POLL or self._stop.is_set():
                return False

    # -- lifecycle ----------------------------------------------------------------------

    @property
    def error(self) -> BaseException | None:
        """Set when the model failed and the bridge stopped publishing (a
        poisoned circuit): the error its update() raised."""
        if self._error is None:
            failure = self._link.failure()
            if failure is not None:
                kind, message = failure
                self._log_reports()
                error_class = nelvar.InternalError if kind == "InternalError" else RuntimeError
                self._error = error_class(message)
        return self._error

    def start(self) -> Bridge:
        """Connects in the background and starts publishing; returns self."""
        if self._stop.is_set():
            raise RuntimeError("the bridge is closed and cannot be started again; make a new Bridge")
        if self._logger is not None:
            raise RuntimeError("the bridge is already started")
        self._link.start()
        _RUNNING.add(self)
        self._logger = threading.Thread(target=self._log_loop, name="nelvar-mqtt-log", daemon=True)
        self._logger.start()
        return self

    def close(self) -> None:
        """Stops publishing, disconnects and joins the bridge's threads."""
        _RUNNING.discard(self)
        self._stop.set()
        if self._logger is not None:
            self._logger.join()
            self._logger = None
        # Joins the network and publisher threads and drops the writers and
        # the circuit, so that the channels' reader threads end as soon as
        # the caller drops the model.
        self._link.close()
        self._log_reports()

    def __enter__(self) -> Bridge:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _log_loop(self) -> None:
        while not self._stop.is_set():
            if self._link.wait_reports(LOG_POLL):
                self._log_reports()

    def _log_reports(self) -> None:
        """Logs what the link's threads reported: bad payloads (once per
        topic per minute), connection problems, reconnections, a failed
        model."""
        # Taken and logged under one lock: a caller of stats() that sees a
        # count waits here until the log thread has logged its report.
        with self._reports_lock:
            for level, text in self._link.take_reports():
                logger.log(level, "%s", _printable(text))
