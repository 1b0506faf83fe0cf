# Runs the README's Python code blocks, in order and in one namespace, as a
# reader who pastes them one after another would, and type-checks them the
# same way with mypy --strict against the module's stubs.
import json
import os
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import nelvar

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

# Only ```python blocks run; shell commands and model texts use other fence
# languages (sh, text).
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)

DRIVER = """
import json, sys, warnings
sys.path.insert(0, sys.argv[2])  # the module under test
import nelvar
warnings.simplefilter("error", nelvar.ModelWarning)  # the README's models compile without a warning
blocks = json.load(open(sys.argv[1]))
namespace = {"__name__": "__readme__"}
for line, code in blocks:
    exec(compile(code, f"README.md, block at line {line}", "exec"), namespace)
print("README blocks ran:", len(blocks))
"""


def module_root():
    """The folder to put on sys.path (and MYPYPATH) for the module under test."""
    path = pathlib.Path(nelvar.__file__).parent
    return str(path.parent if pathlib.Path(nelvar.__file__).name == "__init__.py" else path)


def python_blocks():
    text = README.read_text()
    return [(text.count("\n", 0, m.start()) + 2, m.group(2)) for m in FENCE.finditer(text) if m.group(1) == "python"]


def test_readme_has_the_sections_people_look_for():
    headings = re.findall(r"^#+ (.+)$", README.read_text(), re.M)
    for wanted in ("A five-minute tutorial", "The model language", "Semirings", "Errors", "Decisions"):
        assert any(h.startswith(wanted) for h in headings), wanted
    assert len(python_blocks()) >= 8


@pytest.fixture(scope="module")
def readme_run(tmp_path_factory):
    """Standard output of all Python blocks, run in a fresh interpreter in an
    empty folder (the files the README writes land there)."""
    work = tmp_path_factory.mktemp("readme")
    blocks_file = work / "blocks.json"
    blocks_file.write_text(json.dumps(python_blocks()))
    result = subprocess.run([sys.executable, "-c", DRIVER, str(blocks_file), module_root()],
                            cwd=work, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout, work


def test_readme_python_blocks_run(readme_run):
    output, work = readme_run
    assert f"README blocks ran: {len(python_blocks())}" in output
    # The tutorial's pictures are real SVG documents (Graphviz writes an
    # empty file, without an error, when it cannot lay a graph out).
    for name in ("weather.svg", "weather_tables.svg"):
        assert ET.parse(work / name).getroot().tag.endswith("svg"), name


def test_readme_python_blocks_pass_mypy_strict(tmp_path):
    """Every block as written, pasted one after another into one module, with
    a line marker per block so that an error names the README line."""
    lines = []
    for line, code in python_blocks():
        lines.append(f"# README.md, block at line {line}")
        lines.append(code)
    source = tmp_path / "readme_blocks.py"
    source.write_text("\n".join(lines))
    env = dict(os.environ, MYPYPATH=module_root())
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                             str(source)], cwd=tmp_path, capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, readme_lines(result.stdout, source)


def readme_lines(report, source):
    """mypy's report with each line number turned into the README's."""
    starts = [(i + 1, int(text.rsplit(" ", 1)[1])) for i, text in enumerate(source.read_text().splitlines())
              if text.startswith("# README.md, block at line ")]
    out = []
    for entry in report.splitlines():
        match = re.match(rf"(?:.*/)?{re.escape(source.name)}:(\d+):(.*)", entry)
        if match:
            at = int(match.group(1))
            marker, start = max((m for m in starts if m[0] < at), default=(0, 0))
            entry = f"README.md:{start + at - marker - 1}:{match.group(2)}"
        out.append(entry)
    return "\n".join(out)


def test_readme_shows_what_the_code_prints(readme_run):
    readme_output = readme_run[0]
    text = README.read_text()
    printed = readme_output.splitlines()
    semiring_table = re.search(r"^prints\n\n```text\n(.*?)^```$", text, re.S | re.M).group(1)
    for line in semiring_table.splitlines():
        assert line in printed, line
    # The common mistakes are shown exactly as compile reports them.
    mistakes = re.search(r"^\*\*Common mistakes\*\*(.*?)^The same reports", text, re.S | re.M).group(1)
    reports = [line for line in mistakes.splitlines() if line.startswith(("ModelWarning: ", "ModelError: "))]
    assert reports
    for line in reports:
        assert line in printed, line
    for shown in ("InternalError value_size needs to be positive integer greater than 0!",
                  'line 3, column 1: cannot read a number here: only ASCII digits 0-9 are supported',
                  '1 1 rain <- source("/weather/rain", Probability).',
                  "{'t': array([0.25])}", "['/advice/stay_inside', '/advice/umbrella']",
                  "{'wet#0': ['wet_cause_0'], 'wet#1': ['wet_cause_1']}"):
        assert shown in text and shown in readme_output, shown
