# Tests of the `nelvar` command line: check, render and serve, their help,
# several serve processes on one broker, and a clean stop on SIGTERM.
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import nelvar
from mosquitto import MOSQUITTO
from nelvar import cli
from nelvar.cli import main
from support import WAIT_SECONDS, wait_until

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
WEATHER_FILE = os.path.join(EXAMPLES, "weather.nelvar")

needs_broker = pytest.mark.skipif(MOSQUITTO is None,
                                  reason="the mosquitto broker is not installed (make deps installs it)")


def nelvar_command(*args):
    return [sys.executable, "-m", "nelvar", *args]


def write_model(tmp_path, text, name="model.nelvar"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("command, expected", [
    ([], ["check", "render", "serve"]),
    (["check"], ["MODEL", "--factored"]),
    (["render"], ["OUT.svg", "--semiring", "--tables", "--factored"]),
    (["serve"], ["--broker", "--prefix", "--semiring", "--factored", "--value-size", "--rate",
                 "--password-env", "--password-file", "--cafile"]),
])
def test_help_of_every_command(command, expected, capsys):
    with pytest.raises(SystemExit) as exited:
        main([*command, "--help"])
    assert exited.value.code == 0
    shown = capsys.readouterr().out
    assert all(option in shown for option in expected), shown


def test_python_dash_m_runs_the_command_line():
    done = subprocess.run(nelvar_command("check", WEATHER_FILE), capture_output=True, text=True,
                          timeout=WAIT_SECONDS)
    assert done.returncode == 0, done.stderr
    assert "ok" in done.stdout


DUPLICATE_TARGET = 'a <- source("/a", Probability).\na -> target("/t").\na -> target("/t").\n'


@pytest.mark.parametrize("text, status, output", [
    ('a <- source("/a", Probability).\nb if a.\nb -> target("/b").\n', 0, "ok: 2 leaves, 1 target"),
    (DUPLICATE_TARGET, 1, "'/t' is declared twice"),
    ('t <- source("/t", Number).\ncold if t < \u0665.\n', 1, "only ASCII digits"),
    ('\ufeffa <- source("/a", Probability).\nb if a.\nb -> target("/b").\n', 0, "ok: 2 leaves, 1 target\n"),
])
def test_check(tmp_path, capsys, text, status, output):
    path = write_model(tmp_path, text)
    assert main(["check", path]) == status
    captured = capsys.readouterr()
    assert output in captured.out + captured.err
    if status:
        assert captured.err.startswith(f"nelvar: {path}")


def test_check_and_render_factored_take_models_too_large_to_compile_flat(tmp_path, capsys):
    # 40 clauses over 40 sources: about 2^80 stable models without --factored.
    text = "".join(f's{i} <- source("/s/{i}", Probability).\nalarm <- P(0.5) if s{i}.\n' for i in range(40))
    path = write_model(tmp_path, text + 'alarm -> target("/alarm").\n')
    assert main(["check", path, "--factored"]) == 0
    assert "ok: 160 leaves, 1 target" in capsys.readouterr().out
    out = tmp_path / "alarm.svg"
    assert main(["render", path, str(out), "--factored"]) == 0
    assert "/alarm" in out.read_text()


@pytest.mark.skipif(not hasattr(nelvar, "ModelWarning"), reason="this build reports no model diagnostics")
def test_check_reports_a_skipped_statement_with_its_position(tmp_path, capsys):
    path = write_model(tmp_path, 'a <- source("/a", Probability).\nb if a.\nb -> tagret("/b").\n')
    main(["check", path])
    assert f"{path}:3:" in capsys.readouterr().err


class PositionedError(ValueError):
    line, column = 3, 1


@pytest.mark.parametrize("diagnostic, expected", [
    (PositionedError("line 3, column 1: bad\nline 5, column 2: worse"), ["m:3:1: error: bad", "m:5:2: error: worse"]),
    (PositionedError("no position in the text"), ["m:3:1: error: no position in the text"]),
    (PositionedError("2 problems:\nline 3, column 1: bad\nline 5, column 2: worse"),
     ["m: error: 2 problems:", "m:3:1: error: bad", "m:5:2: error: worse"]),
    (ValueError("nothing known"), ["m: error: nothing known"]),
])
def test_diagnostics_are_printed_one_problem_per_line_with_its_position(diagnostic, expected):
    from nelvar.cli import _report

    assert _report("m", "error", diagnostic).splitlines() == expected


@pytest.mark.parametrize("args, message", [
    (["check", "/nonexistent/model.nelvar"], "cannot read the model"),
    (["serve", "/nonexistent/model.nelvar", "--broker", "127.0.0.1:1883"], "cannot read the model"),
    (["serve", WEATHER_FILE, "--broker", "host:99999"], "--broker"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--password-env", "NELVAR_TEST_UNSET_VARIABLE"],
     "NELVAR_TEST_UNSET_VARIABLE"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--password-file", "/nonexistent/secret"],
     "cannot read the password"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--cafile", "/nonexistent/ca.crt"], "TLS:"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--semiring", "CriticalExplanation"],
     "--semiring CriticalExplanation needs --value-size a multiple of 4"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--semiring", "ProbGradient", "--value-size", "2"],
     "--semiring ProbGradient needs --value-size 1"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--keyfile", "/nonexistent/client.key"],
     "--keyfile is the key of a client certificate: give the certificate with --certfile too"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--client-id", "a\x01b"],
     "client id: MQTT takes printable UTF-8 text of at most 65535 bytes, without control characters"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--username", "robot\udcff"],
     "an option holds text that is not UTF-8"),
    (["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--value-size", str(2**70)],
     f"--value-size {2**70} is too large to compile (OverflowError"),
    (["render", WEATHER_FILE, "/nonexistent/x\udcff.svg"], "cannot write the picture there"),
])
def test_usage_errors_name_the_problem(args, message, capsys):
    os.environ.pop("NELVAR_TEST_UNSET_VARIABLE", None)
    assert main(args) == 1
    assert message in capsys.readouterr().err


def test_a_password_file_gives_its_first_line_and_must_be_utf8(tmp_path, capsys):
    secret = tmp_path / "secret"
    secret.write_bytes(b"s3cret\r\nnot part of it\n")
    chosen = argparse.Namespace(password_env=None, password_file=str(secret))
    assert cli._password(chosen) == "s3cret"
    secret.write_bytes(b"s3cret\xff\n")
    assert main(["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--password-file", str(secret)]) == 1
    assert "the password file is not UTF-8 text (invalid start byte at byte 6)" in capsys.readouterr().err


def test_ctrl_c_while_compiling_is_one_line(tmp_path):
    # 2^22 stable models: the compile runs well past the signal.
    slow = write_model(tmp_path, "".join(f'a{i} <- source("/a{i}", Probability).\nt if a{i}.\n' for i in range(22))
                       + 't -> target("/t").\n')
    child = subprocess.Popen(nelvar_command("check", slow), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        time.sleep(1.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, err) == (130, "nelvar: interrupted\n")


def test_a_password_is_not_taken_from_the_command_line(capsys):
    with pytest.raises(SystemExit) as exited:
        main(["serve", WEATHER_FILE, "--broker", "127.0.0.1", "--password", "secret"])
    assert exited.value.code == 2
    assert "--password" in capsys.readouterr().err


def test_render_writes_the_circuit(tmp_path):
    out = tmp_path / "weather.svg"
    assert main(["render", WEATHER_FILE, str(out)]) == 0
    assert out.read_text().lstrip().startswith(("<?xml", "<svg"))
    assert "stay_inside" in out.read_text() or "/advice/stay_inside" in out.read_text()


def test_render_names_a_file_it_cannot_write(tmp_path, capsys):
    assert main(["render", WEATHER_FILE, str(tmp_path / "missing" / "x.svg")]) == 1
    assert "cannot write the picture" in capsys.readouterr().err


def test_render_in_every_semiring(tmp_path):
    for semiring in ("LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient", "CriticalExplanation"):
        out = tmp_path / f"{semiring}.svg"
        assert main(["render", "--semiring", semiring, WEATHER_FILE, str(out)]) == 0, semiring
        assert out.read_text().lstrip().startswith(("<?xml", "<svg"))


@pytest.mark.parametrize("tables", [[], ["--tables"]], ids=["svg", "tables"])
@pytest.mark.parametrize("into_file", [False, True], ids=["pipe", "file"])
def test_render_to_standard_output(tmp_path, tables, into_file):
    # /dev/stdout names another file in Graphviz's process (its own output
    # pipe), so it must not be handed the path to read back.
    command = nelvar_command("render", *tables, WEATHER_FILE, "/dev/stdout")
    if into_file:
        with open(tmp_path / "picture.svg", "wb") as out:
            done = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, timeout=60)
        picture = (tmp_path / "picture.svg").read_bytes()
    else:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        picture = done.stdout
    assert done.returncode == 0, done.stderr
    assert picture.lstrip().startswith(b"<?xml") and picture.rstrip().endswith(b"</svg>")


@pytest.mark.parametrize("fake_dot, message", [
    (None, "(is Graphviz installed, with `dot` and `gvpack` on PATH?)"),  # no Graphviz at all
    ("#!/bin/sh\nexit 0\n", "wrote nothing"),  # a Graphviz that writes no picture
])
def test_render_without_a_working_graphviz_is_one_line(tmp_path, capsys, monkeypatch, fake_dot, message):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if fake_dot is not None:
        for tool in ("dot", "gvpack"):
            (bin_dir / tool).write_text(fake_dot)
            (bin_dir / tool).chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir))
    assert main(["render", WEATHER_FILE, str(tmp_path / "w.svg")]) == 1
    err = capsys.readouterr().err
    assert "cannot draw the picture" in err and message in err and "Traceback" not in err


class Watcher:
    """Records the JSON payloads that arrive on the topics below a prefix."""

    def __init__(self, port, topic, username=None, password=None):
        import paho.mqtt.client as mqtt
        from paho.mqtt.enums import CallbackAPIVersion

        self.payloads = {}
        self.lock = threading.Lock()
        subscribed = threading.Event()
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2)
        if username is not None:
            self.client.username_pw_set(username, password)
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.subscribe(topic)
        self.client.loop_start()
        assert subscribed.wait(10)

    def on_message(self, client, userdata, message):
        with self.lock:
            self.payloads.setdefault(message.topic, []).append(json.loads(message.payload))

    def values(self, topic):
        with self.lock:
            return [payload.get("value") for payload in self.payloads.get(topic, [])]

    def topics(self):
        with self.lock:
            return set(self.payloads)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def serving(broker):
    """Starts `nelvar serve` processes on the test broker; stops what is left."""
    processes = []

    def start(model_path, *options, env=None, stderr=subprocess.PIPE):
        process = subprocess.Popen(
            nelvar_command("serve", model_path, "--broker", f"127.0.0.1:{broker.port}", *options),
            stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)
        processes.append(process)
        return process

    yield start
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=WAIT_SECONDS)


def chain_model(name, probability):
    return (f'x <- source("/{name}/x", Probability).\n'
            f'y <- P({probability}) if x.\n'
            f'y -> target("/{name}/y").\n')


@needs_broker
def test_three_serve_processes_share_one_broker(tmp_path, broker, serving):
    models = {"left": "0.5", "middle": "0.6", "right": "0.7"}
    watcher = Watcher(broker.port, "nelvar/#")
    try:
        for name, probability in models.items():
            serving(write_model(tmp_path, chain_model(name, probability), f"{name}.nelvar"))
        # Each process publishes its target's first value once it is connected.
        wait_until(lambda: all(watcher.values(f"nelvar/{name}/y") for name in models), "every target's first value")
        for name in models:
            watcher.client.publish(f"nelvar/{name}/x", "1.0")
        for name, probability in models.items():
            wait_until(lambda: [float(probability)] in watcher.values(f"nelvar/{name}/y"),
                       f"{name}'s answer on its own topic")
        assert watcher.topics() == {f"nelvar/{name}/{leaf}" for name in models for leaf in ("x", "y")}
        for name, probability in models.items():
            assert watcher.values(f"nelvar/{name}/y") == [[0.0], [float(probability)]]
    finally:
        watcher.close()


@needs_broker
@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "Ctrl-C"])
def test_a_signal_stops_serve_within_a_second(tmp_path, broker, serving, stop_signal):
    watcher = Watcher(broker.port, "nelvar/#")
    try:
        process = serving(WEATHER_FILE, "--rate", "50")
        wait_until(lambda: watcher.values("nelvar/advice/umbrella"), "serve to publish its targets")
        process.send_signal(stop_signal)
        sent = time.monotonic()
        status = process.wait(timeout=WAIT_SECONDS)
        stopped = time.monotonic() - sent
        out, err = process.communicate()
        assert status == 0, err
        assert stopped < 1.0, f"serve took {stopped:.2f} s to stop"
        assert "Traceback" not in err and "threads still running" not in err
    finally:
        watcher.close()


@needs_broker
def test_serve_factored(tmp_path, broker, serving):
    try:
        nelvar.Nelvar.compile(chain_model("f", "0.5"), factored=True)
        supported = True
    except TypeError:
        supported = False
    watcher = Watcher(broker.port, "nelvar/f/y")
    try:
        process = serving(write_model(tmp_path, chain_model("f", "0.5")), "--factored")
        if not supported:
            assert process.wait(timeout=WAIT_SECONDS) == 1
            assert "does not support factored" in process.communicate()[1]
            return
        wait_until(lambda: watcher.values("nelvar/f/y"), "the first value")
        watcher.client.publish("nelvar/f/x", "1.0")
        wait_until(lambda: [0.5] in watcher.values("nelvar/f/y"), "the factored model's answer")
    finally:
        watcher.close()


@needs_broker
def test_the_serve_weather_example_prints_advice():
    done = subprocess.run(["sh", os.path.join(EXAMPLES, "serve_weather.sh")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    advice = [line.split(" ", 1) for line in done.stdout.splitlines() if line.startswith("nelvar/advice/")]
    umbrella = [json.loads(payload)["value"][0] for topic, payload in advice if topic == "nelvar/advice/umbrella"]
    # Cloudy, then rain 0.8: 0.95 * (1 - (1 - 0.9 * 0.8) * (1 - 0.2)) = 0.7372.
    assert any(abs(value - 0.7372) < 1e-9 for value in umbrella), done.stdout
    assert "dropped 1 bad payload(s) on nelvar/weather/rain" in done.stderr


@needs_broker
@pytest.mark.parametrize("broker", [{"users": {"robot": "s3cret"}}], indirect=True)
def test_serve_logs_in_with_a_password_from_the_environment_or_a_file(tmp_path, broker, serving):
    wrong = tmp_path / "wrong"
    wrong.write_text("guess\n")
    right = tmp_path / "right"
    right.write_text("s3cret\n")
    watcher = Watcher(broker.port, "#", "robot", "s3cret")
    try:
        log = tmp_path / "refused.log"
        with open(log, "w") as refused_log:
            refused = serving(WEATHER_FILE, "--username", "robot", "--password-file", str(wrong), "--prefix", "a",
                              stderr=refused_log)
        serving(WEATHER_FILE, "--username", "robot", "--password-env", "NELVAR_TEST_PASSWORD", "--prefix", "b",
                env=dict(os.environ, NELVAR_TEST_PASSWORD="s3cret"))
        serving(WEATHER_FILE, "--username", "robot", "--password-file", str(right), "--prefix", "c")
        wait_until(lambda: watcher.values("b/advice/umbrella") and watcher.values("c/advice/umbrella"),
                   "the processes with the right password to publish")
        wait_until(lambda: "refused the connection" in log.read_text(), "the refusal to be logged")
        assert "Not authorized" in log.read_text()
        assert refused.poll() is None  # still retrying
        refused.send_signal(signal.SIGTERM)
        assert refused.wait(WAIT_SECONDS) == 0
        assert not any(topic.startswith("a/") for topic in watcher.topics())
    finally:
        watcher.close()
