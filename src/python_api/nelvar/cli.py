# The `nelvar` command line: check a model, render its circuit, or serve it
# over MQTT until Ctrl-C or SIGTERM.
"""Command line of Nelvar: ``nelvar check``, ``nelvar render`` and ``nelvar serve``."""
from __future__ import annotations

import argparse
import logging
import os
import re
import signal
import sys
import threading
import warnings
from types import FrameType
from typing import Any, Sequence

import nelvar

SEMIRINGS = ("LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient", "CriticalExplanation")


class _Failure(Exception):
    """A problem the user can fix; printed as one line, exit status 1."""


def _read_model(path: str) -> str:
    try:
        # utf-8-sig: a byte-order mark that an editor put first is no part of the model.
        with open(path, encoding="utf-8-sig") as file:
            return file.read()
    except OSError as error:
        raise _Failure(f"{path}: cannot read the model: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise _Failure(f"{path}: the model is not UTF-8 text ({error.reason} at byte {error.start})") from None


# The position with which the compiler starts each problem it reports.
_POSITION = re.compile(r"^\s*line (\d+), column (\d+): ")


def _report(path: str, kind: str, diagnostic: object) -> str:
    """The diagnostic's lines as 'path:line:column: kind: problem', one per
    problem, the way compilers print them.  A one-line diagnostic whose text
    has no position gets the diagnostic's line and column attributes, if any."""
    line, column = getattr(diagnostic, "line", None), getattr(diagnostic, "column", None)
    texts = str(diagnostic).splitlines() or [""]
    # A heading over several problems has no position of its own.
    positioned = isinstance(line, int) and isinstance(column, int) and len(texts) == 1
    fallback = f"{path}:{line}:{column}" if positioned else path
    lines = []
    for text in texts:
        position = _POSITION.match(text)
        if position:
            lines.append(f"{path}:{position.group(1)}:{position.group(2)}: {kind}: {text[position.end():]}")
        else:
            lines.append(f"{fallback}: {kind}: {text}")
    return "\n".join(lines)


def _compile(path: str, text: str, **options: Any) -> tuple[nelvar.Nelvar, list[warnings.WarningMessage]]:
    """Compiles the model, collecting the compiler's warnings instead of printing them.
    Errors in the model become _Failure with the position where known."""
    model_error: type[BaseException] = getattr(nelvar, "ModelError", RuntimeError)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            model = nelvar.Nelvar.compile(text, **options)
        except TypeError as error:
            unsupported = [name for name in options if f"'{name}'" in str(error)]
            if unsupported:
                raise _Failure(f"this build of nelvar does not support {unsupported[0]}=: {error}") from None
            raise
        except (model_error, RuntimeError) as error:
            raise _Failure(_report(path, "error", error)) from None
        except (OverflowError, MemoryError) as error:
            size = options.get("value_size", 1)
            raise _Failure(f"--value-size {size} is too large to compile ({type(error).__name__}: "
                           f"{str(error) or 'out of memory'})") from None
        except BaseException as error:
            if type(error).__name__ != "InternalError":
                raise
            raise _Failure(f"{path}: internal error while compiling: {error}") from None
    return model, list(caught)


def _print_warnings(path: str, caught: list[warnings.WarningMessage]) -> int:
    model_warning: type[Warning] = getattr(nelvar, "ModelWarning", UserWarning)
    shown = 0
    for warning in caught:
        if issubclass(warning.category, model_warning):
            print(_report(path, "warning", warning.message), file=sys.stderr)
            shown += 1
    return shown


def _check(args: argparse.Namespace) -> int:
    text = _read_model(args.model)
    model, caught = _compile(args.model, text, **({"factored": True} if args.factored else {}))
    shown = _print_warnings(args.model, caught)
    circuit = model.get_reactive_circuit()
    targets = len(circuit.full_update())
    leaves = len(model.get_names())
    note = f", {shown} warning{'s' if shown != 1 else ''}" if shown else ""
    print(f"{args.model}: ok: {leaves} leaves, {targets} target{'s' if targets != 1 else ''}{note}")
    return 0


def _value_size_problem(semiring: str, value_size: int) -> str | None:
    """Why `value_size` does not suit the semiring, or None when it does."""
    if semiring == "CriticalExplanation" and value_size % 4 != 0:
        return "--semiring CriticalExplanation needs --value-size a multiple of 4 (four entries per cell)"
    if semiring == "ProbGradient" and value_size != 1:
        return "--semiring ProbGradient needs --value-size 1"
    return None


def _render(args: argparse.Namespace) -> int:
    text = _read_model(args.model)
    # One slot: four entries in CriticalExplanation (P, v, tag, w), one elsewhere.
    value_size = 4 if args.semiring == "CriticalExplanation" else 1
    model, caught = _compile(args.model, text, semiring=args.semiring, value_size=value_size,
                             **({"factored": True} if args.factored else {}))
    _print_warnings(args.model, caught)
    circuit = model.get_reactive_circuit()
    try:
        if args.tables:
            circuit.to_combined_svg(args.out)
        else:
            circuit.to_svg(args.out, False)
    except OSError as error:
        raise _Failure(f"{args.out}: cannot write the picture: {error}") from None
    except ValueError as error:  # a path that is not text the system can take (bytes not UTF-8, NUL)
        raise _Failure(f"{args.out!r}: cannot write the picture there: {error}") from None
    except RuntimeError as error:  # Graphviz ran but wrote nothing (a label too long for it, ...)
        raise _Failure(f"{args.out}: cannot draw the picture: {error}") from None
    except BaseException as error:
        if type(error).__name__ != "InternalError":
            raise
        # Graphviz could not be run at all.
        raise _Failure(f"{args.out}: cannot draw the picture: {error} (is Graphviz installed, with `dot` "
                       "and `gvpack` on PATH?)") from None
    # A picture sent to standard output is not followed by a note there.
    try:
        to_stdout = os.path.samefile(args.out, "/dev/stdout")
    except OSError:
        to_stdout = False
    if not to_stdout:
        print(f"wrote {args.out}")
    return 0


def _password(args: argparse.Namespace) -> str | None:
    if args.password_env is not None:
        value = os.environ.get(args.password_env)
        if value is None:
            raise _Failure(f"--password-env {args.password_env}: that environment variable is not set")
        return value
    if args.password_file is not None:
        try:
            with open(args.password_file, encoding="utf-8") as file:
                return file.readline().rstrip("\r\n")
        except OSError as error:
            raise _Failure(f"{args.password_file}: cannot read the password: {error.strerror or error}") from None
        except UnicodeDecodeError as error:
            raise _Failure(f"{args.password_file}: the password file is not UTF-8 text ({error.reason} at byte "
                           f"{error.start})") from None
    return None


def _serve(args: argparse.Namespace) -> int:
    from nelvar.mqtt import Bridge, parse_broker

    try:
        host, port = parse_broker(args.broker)
    except ValueError as error:
        raise _Failure(f"--broker: {error}") from None
    problem = _value_size_problem(args.semiring, args.value_size)
    if problem is not None:
        raise _Failure(problem)
    if args.keyfile is not None and args.certfile is None:
        raise _Failure("--keyfile is the key of a client certificate: give the certificate with --certfile too")
    password = _password(args)
    text = _read_model(args.model)
    options: dict[str, Any] = {"semiring": args.semiring, "value_size": args.value_size}
    if args.factored:
        options["factored"] = True
    model, caught = _compile(args.model, text, **options)
    _print_warnings(args.model, caught)
    try:
        bridge = Bridge(model, text, host, port, prefix=args.prefix, value_size=args.value_size,
                        rate=args.rate, client_id=args.client_id, username=args.username,
                        password=password, cafile=args.cafile, tls=args.tls,
                        certfile=args.certfile, keyfile=args.keyfile)
    except UnicodeEncodeError as error:  # an option given bytes that are not UTF-8 text
        raise _Failure(f"an option holds text that is not UTF-8 ({error.object!r}): give --username, --prefix, "
                       "--client-id and the password as UTF-8 text") from None
    except ValueError as error:
        raise _Failure(str(error)) from None
    except OSError as error:  # a certificate or key file that cannot be read or used
        raise _Failure(f"TLS: {error}") from None
    except RuntimeError as error:  # the MQTT library refused the client (a bad --client-id)
        raise _Failure(f"{error} (--client-id takes printable text of at most 65535 bytes)") from None

    stop = threading.Event()

    def on_signal(number: int, frame: FrameType | None) -> None:
        stop.set()

    previous = {number: signal.signal(number, on_signal) for number in (signal.SIGTERM, signal.SIGINT)}
    bridge.start()
    try:
        topics = ", ".join(sorted(bridge.source_topics)) or "no sources"
        logging.getLogger("nelvar").info("serving %s on %s:%d: %s -> %s", args.model, host, port, topics,
                                         ", ".join(sorted(bridge.target_topics.values())) or "no targets")
        while not stop.wait(0.5):
            if bridge.error is not None:
                raise _Failure(f"{args.model}: the model failed while serving: {bridge.error}")
    finally:
        bridge.close()
        for number, handler in previous.items():
            signal.signal(number, handler)
    left = [thread.name for thread in threading.enumerate() if thread is not threading.current_thread()]
    if left:
        print(f"nelvar: threads still running after the stop: {', '.join(left)}", file=sys.stderr)
        return 1
    return 0


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number of at least 1, got {value}")
    return value


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive finite number, got {text}")
    return value


def _semiring(text: str) -> str:
    folded = text.replace("_", "").lower()
    for name in SEMIRINGS:
        if name.lower() == folded:
            return name
    raise argparse.ArgumentTypeError(f"unknown semiring '{text}'; choose one of {', '.join(SEMIRINGS)}")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="nelvar", description="Check, draw or serve Nelvar models.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    check = commands.add_parser(
        "check", help="compile a model and report its problems",
        description="Compiles MODEL and prints its diagnostics with line and column; "
                    "exit status 1 if the model has errors.")
    check.add_argument("model", metavar="MODEL", help="model file")
    check.add_argument("--factored", action="store_true",
                       help="compile the model factored (for models of more than a handful of sources)")
    check.set_defaults(run=_check)

    render = commands.add_parser(
        "render", help="compile a model and draw its circuit as SVG",
        description="Compiles MODEL and draws its reactive circuit into OUT.svg (Graphviz 'dot' must be on PATH).")
    render.add_argument("model", metavar="MODEL", help="model file")
    render.add_argument("out", metavar="OUT.svg", help="picture to write")
    render.add_argument("--semiring", type=_semiring, default="LogProb", help="semiring (default LogProb)")
    render.add_argument("--tables", action="store_true", help="draw every node's table of rows beside it")
    render.add_argument("--factored", action="store_true", help="compile the model factored")
    render.set_defaults(run=_render)

    serve = commands.add_parser(
        "serve", help="feed a model from an MQTT broker and publish its targets",
        description="Subscribes PREFIX/<channel> for every source of MODEL and publishes every target, "
                    "retained, on PREFIX/<channel> as {\"value\": [...], \"timestamp\": t}. "
                    "Runs until Ctrl-C or SIGTERM. The password is read from an environment variable "
                    "or a file, never from the command line.")
    serve.add_argument("model", metavar="MODEL", help="model file")
    serve.add_argument("--broker", required=True, metavar="HOST[:PORT]", help="MQTT broker (port 1883 if omitted)")
    serve.add_argument("--prefix", default="nelvar", help="topic prefix (default nelvar)")
    serve.add_argument("--semiring", type=_semiring, default="LogProb", help="semiring (default LogProb)")
    serve.add_argument("--factored", action="store_true", help="compile the model factored")
    serve.add_argument("--value-size", type=_positive_int, default=1, metavar="N",
                       help="batch slots per value (default 1)")
    serve.add_argument("--rate", type=_positive_float, default=100.0, metavar="HZ",
                       help="at most this many publications per second and target (default 100)")
    serve.add_argument("--client-id", default=None, help="MQTT client id (default: nelvar-HOST-PID-...)")
    serve.add_argument("--username", default=None, help="MQTT user name")
    secret = serve.add_mutually_exclusive_group()
    secret.add_argument("--password-env", metavar="VAR", help="read the MQTT password from this environment variable")
    secret.add_argument("--password-file", metavar="FILE", help="read the MQTT password from the first line of FILE")
    serve.add_argument("--cafile", default=None, help="certificate authority file; turns on TLS")
    serve.add_argument("--tls", action="store_true", help="TLS with the system's certificate authorities")
    serve.add_argument("--certfile", default=None, help="client certificate for TLS")
    serve.add_argument("--keyfile", default=None, help="private key of the client certificate")
    serve.add_argument("-v", "--verbose", action="store_true", help="log connections and every dropped payload")
    serve.set_defaults(run=_serve)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with `argv` (default: sys.argv[1:]); returns the exit status."""
    args = build_parser().parse_args(argv)
    logging.basicConfig(level=logging.INFO if getattr(args, "verbose", False) else logging.WARNING,
                        format="nelvar: %(message)s")
    try:
        status: int = args.run(args)
        return status
    except _Failure as failure:
        print(f"nelvar: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # Ctrl-C before serving started (while compiling, say)
        print("nelvar: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
