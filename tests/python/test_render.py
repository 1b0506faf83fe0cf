# Tests of the DOT and SVG files that ReactiveCircuit writes: DOT texts byte
# for byte, SVG parsed as XML, gvpack's input, file errors, large pictures.
import os
import shutil
import stat
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import nelvar

HEADER = ('digraph ReactiveCircuit {\n'
          '    node [color="chartreuse3" margin=0 penwidth=2];\n'
          '    edge [color="gray25" penwidth=2];\n')
SVG_ROOT = "{http://www.w3.org/2000/svg}svg"

needs_graphviz = pytest.mark.skipif(shutil.which("dot") is None or shutil.which("gvpack") is None,
                                    reason="Graphviz is not installed")


def circuit_of(leaves, targets):
    """A LogProb circuit: leaves (name, probability) in index order, targets
    token -> products of leaf indices, evaluated once."""
    circuit = nelvar.ReactiveCircuit(1)
    for name, p in leaves:
        circuit.add_leaf([p], 0.0, name)
    for token, products in targets.items():
        circuit.add_sum_product(products, token)
    circuit.update()
    return circuit


def dot_text(circuit, tmp_path):
    path = tmp_path / "circuit.dot"
    assert circuit.to_dot(str(path)) is None
    return path.read_bytes().decode("utf-8")


def test_dot_text_of_the_worked_example(tmp_path):
    circuit = circuit_of([("rain", 0.5), ("", 0.5)], {"wet": [[0, 1]]})
    assert dot_text(circuit, tmp_path) == HEADER + '    0 [shape="box" style="rounded" label="wet\\nrain·L1"];\n}\n'


def test_dot_text_after_restructuring(tmp_path):
    """Merged targets are listed sorted, removed nodes leave gaps, and the
    edge shows the child's probability with two decimals."""
    circuit = circuit_of([("a", 0.5), ("b", 0.4), ("c", 0.3)], {"y": [[0, 1], [0, 2]], "x": [[0, 1], [0, 2]]})
    circuit.lift_leaf(0)
    circuit.update()
    assert dot_text(circuit, tmp_path) == HEADER + (
        '    2 [shape="box" style="rounded" label="x, y\\na·M2"];\n'
        '    4 [shape="box" style="rounded" label="b + c"];\n'
        '    2 -> 4 [label="M2=0.70" decorate="true"];\n'
        '}\n')



def test_dot_text_does_not_follow_a_comma_decimal_locale(tmp_path):
    """A program that selects a locale with a decimal comma still gets
    `M0=0.70` (edge values are DOT text, not prose for the reader)."""
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not installed")
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                          stdin=subprocess.DEVNULL, capture_output=True)
    if not (locales / "de_DE.UTF-8" / "LC_NUMERIC").exists():
        pytest.skip(f"no de_DE locale could be made: {made.stderr.decode(errors='replace')[:200]}")
    script = (
        "import locale, sys, nelvar\n"
        "locale.setlocale(locale.LC_ALL, 'de_DE.UTF-8')\n"
        "assert locale.localeconv()['decimal_point'] == ','\n"
        "c = nelvar.ReactiveCircuit(1)\n"
        "for name, p in [('a', 0.5), ('b', 0.4), ('c', 0.3)]:\n"
        "    c.add_leaf([p], 0.0, name)\n"
        "c.add_sum_product([[0, 1], [0, 2]], 'y')\n"
        "c.update(); c.lift_leaf(0); c.update()\n"
        "c.to_dot(sys.argv[1])\n")
    path = tmp_path / "circuit.dot"
    subprocess.run([sys.executable, "-c", script, str(path)], check=True, timeout=60,
                   env={**os.environ, "LOCPATH": str(locales)})
    assert '[label="M0=0.70" decorate="true"]' in path.read_text(encoding="utf-8")

@needs_graphviz
@pytest.mark.parametrize("keep_dot", [True, False])
def test_to_svg_writes_an_svg_document(tmp_path, keep_dot):
    circuit = circuit_of([("rain", 0.5), ("sprinkler", 0.5)], {"wet": [[0], [1]], "both": [[0, 1]]})
    out = tmp_path / "out"
    out.mkdir()
    circuit.to_svg(str(out / "c.svg"), keep_dot)
    assert ET.parse(out / "c.svg").getroot().tag == SVG_ROOT
    if keep_dot:
        assert sorted(os.listdir(out)) == ["c.svg", "c.svg.dot"]
        assert (out / "c.svg.dot").read_text(encoding="utf-8") == dot_text(circuit, tmp_path)
    else:
        assert os.listdir(out) == ["c.svg"]


@needs_graphviz
def test_combined_svg_packs_the_circuit_and_every_node(tmp_path, monkeypatch):
    # A gvpack in front of the real one keeps a copy of its input.
    real = shutil.which("gvpack")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fed = tmp_path / "fed.dot"
    spy = bin_dir / "gvpack"
    spy.write_text(f'#!/bin/sh\ncp "$2" "{fed}"\nexec "{real}" "$@"\n')
    spy.chmod(stat.S_IRWXU)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    circuit = circuit_of([("a", 0.2), ("b", 0.3)], {"t": [[0, 1]], "u": [[0]], "v": [[1]]})
    out = tmp_path / "out"
    out.mkdir()
    circuit.to_combined_svg(str(out / "all.svg"))

    graphs = fed.read_text(encoding="utf-8")
    assert graphs.count("digraph ReactiveCircuit {") == 1
    assert graphs.count("digraph AlgebraicCircuit {") == 3
    assert graphs.startswith(dot_text(circuit, tmp_path))
    assert ET.parse(out / "all.svg").getroot().tag == SVG_ROOT
    assert os.listdir(out) == ["all.svg"]


@pytest.mark.parametrize("render", [
    lambda c, p: c.to_dot(p),
    lambda c, p: c.to_svg(p, True),
    lambda c, p: c.to_svg(p, False),
    lambda c, p: c.to_combined_svg(p),
])
def test_missing_directory_is_an_os_error_and_creates_nothing(tmp_path, render):
    circuit = circuit_of([("a", 0.2)], {"t": [[0]]})
    with pytest.raises(OSError) as caught:
        render(circuit, str(tmp_path / "missing" / "c.svg"))
    assert caught.value.args == ("No such file or directory (os error 2)",)
    assert os.listdir(tmp_path) == []
    assert circuit.full_update() == {"t": pytest.approx([0.2])}


@needs_graphviz
def test_a_circuit_without_nodes_renders_both_ways(tmp_path):
    circuit = nelvar.ReactiveCircuit(1)
    circuit.to_svg(str(tmp_path / "plain.svg"), False)
    circuit.to_combined_svg(str(tmp_path / "tables.svg"))
    for name in ("plain.svg", "tables.svg"):
        assert (tmp_path / name).read_text().rstrip().endswith("</svg>"), name


@needs_graphviz
def test_renders_of_one_circuit_from_several_threads_take_turns(tmp_path):
    # Each render writes the DOT text to the path and has Graphviz read it
    # back: two at once would read each other's half-written files.
    import threading

    circuit = circuit_of([(f"sensor_{i}", 0.5) for i in range(8)], {f"t{i}": [[i, (i + 1) % 8]] for i in range(8)})
    path = str(tmp_path / "same.svg")
    errors = []

    def render():
        for _ in range(10):
            try:
                circuit.to_svg(path, False)
            except Exception as error:  # reported to the test
                errors.append(error)

    threads = [threading.Thread(target=render) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert open(path, encoding="utf-8").read().rstrip().endswith("</svg>")


def test_a_path_that_names_a_socket_is_an_os_error(tmp_path, abc_circuit):
    # Opening a socket for writing fails as a FIFO without a reader does
    # (ENXIO), but no reader will ever come: it is the error, not a wait.
    import socket
    import threading

    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(str(tmp_path / "sock"))
        raised = []
        writer = threading.Thread(target=lambda: raised.append(pytest.raises(OSError, abc_circuit.to_dot,
                                                                              str(tmp_path / "sock"))))
        writer.start()
        writer.join(timeout=30)
        assert not writer.is_alive(), "to_dot waits on a socket"
    assert raised[0].value.args == ("No such device or address (os error 6)",)


@needs_graphviz
def test_an_svg_larger_than_a_mebibyte(tmp_path):
    # 2000 formulas over 30 leaves: far more output than a pipe holds.
    circuit = circuit_of([(f"sensor_reading_{i}", 0.5) for i in range(30)],
                         {f"/target/{t}": [[t % 30, (t + 1) % 30, (t + 2) % 30], [(t + 3) % 30, (t + 4) % 30]]
                          for t in range(2000)})
    path = tmp_path / "big.svg"
    circuit.to_svg(str(path), False)
    assert path.stat().st_size > 1 << 20
    assert ET.parse(path).getroot().tag == SVG_ROOT


# ---- paths, empty output, and the circuit lock ----

SVG_RENDERS = {
    "to_svg": lambda circuit, path: circuit.to_svg(path, False),
    "to_combined_svg": lambda circuit, path: circuit.to_combined_svg(path),
}


@needs_graphviz
@pytest.mark.parametrize("render", sorted(SVG_RENDERS))
def test_a_path_starting_with_a_dash_is_a_file_not_a_graphviz_option(tmp_path, monkeypatch, render):
    monkeypatch.chdir(tmp_path)
    circuit = circuit_of([("rain", 0.5), ("sprinkler", 0.5)], {"wet": [[0], [1]]})
    SVG_RENDERS[render](circuit, "-ohijack.svg")
    assert ET.parse(tmp_path / "-ohijack.svg").getroot().tag == SVG_ROOT
    assert sorted(os.listdir(tmp_path)) == ["-ohijack.svg"]


@needs_graphviz
@pytest.mark.parametrize("render", sorted(SVG_RENDERS))
def test_graphviz_writing_nothing_is_an_error(tmp_path, render):
    # Graphviz refuses labels over 16,384 characters and then writes no SVG.
    circuit = circuit_of([("x" * 20000, 0.5)], {"wet": [[0]]})
    with pytest.raises((RuntimeError, OSError), match=r"Graphviz '(dot|gvpack)' wrote nothing .*16384"):
        SVG_RENDERS[render](circuit, str(tmp_path / "big.svg"))


def test_a_blocked_file_write_does_not_hold_the_circuit(tmp_path, abc_circuit):
    """Opening a FIFO blocks until a reader comes; meanwhile the circuit stays free."""
    import threading

    fifo = tmp_path / "pipe.dot"
    os.mkfifo(fifo)
    errors = []

    def write_dot():
        try:
            abc_circuit.to_dot(str(fifo))
        except BaseException as error:  # noqa: B036 - reported to the test
            errors.append(error)

    writer = threading.Thread(target=write_dot)
    writer.start()
    updater = threading.Thread(target=lambda: (abc_circuit.update_leaf(0, [0.7, 0.7], 1.0), abc_circuit.update()))
    updater.start()
    updater.join(timeout=30)
    blocked = writer.is_alive()
    with open(fifo, "rb") as pipe:  # lets the writer finish
        text = pipe.read().decode("utf-8")
    writer.join(timeout=30)
    assert not updater.is_alive(), "update() waited for the blocked to_dot"
    assert blocked, "to_dot returned without a reader on the FIFO"
    assert errors == [] and text.startswith(HEADER)
