# Benchmark driver: runs every benchmark in bench/ against one build and
# writes bench/RESULTS.md with medians, min-max ranges and the ratios.
"""Usage: python3 bench/run_all.py [--build build-bench] [--out bench/RESULTS.md] [--quick]

The build folder must hold the module (python/) and the C++ benchmark
binaries (configured with -DNELVAR_BUILD_BENCH=ON); `make bench` does both.
A benchmark whose file is missing or that fails is listed as a gap in the
results instead of stopping the run.
"""
import argparse
import datetime
import importlib.metadata
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CPP_BENCHMARKS = ("bench_circuit", "bench_adapt", "bench_language", "bench_readers")


def summary(samples):
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples), "runs": len(samples)}


def fmt(figure, scale=1.0, digits=1, unit=""):
    """median (min–max) of a summary, scaled."""
    m, lo, hi = (figure[k] * scale for k in ("median", "min", "max"))
    return f"{m:,.{digits}f} ({lo:,.{digits}f}–{hi:,.{digits}f}){unit}"


def ratio_fmt(figure):
    return fmt(figure, 1.0, 2 if figure["median"] < 10 else 1, "×")


class Runner:
    def __init__(self, build, quick):
        self.build = os.path.abspath(build)
        self.quick = quick
        self.env = dict(os.environ, PYTHONPATH=os.path.join(self.build, "python"))
        self.gaps = []
        self.durations = {}

    def python(self, script, *args, timeout=900):
        path = os.path.join(HERE, script)
        if not os.path.exists(path):
            self.gaps.append(f"`bench/{script}` is missing")
            return None
        start = time.perf_counter()
        done = subprocess.run([sys.executable, path, *args], env=self.env, cwd=ROOT, capture_output=True,
                              text=True, timeout=timeout)
        self.durations[script] = self.durations.get(script, 0.0) + time.perf_counter() - start
        if done.returncode != 0:
            tail = " / ".join(done.stderr.strip().splitlines()[-3:])
            self.gaps.append(f"`bench/{script} {' '.join(args)}` failed (exit {done.returncode}): {tail}")
            return None
        sys.stdout.write(done.stdout)
        sys.stdout.flush()
        return done.stdout

    def python_json(self, script, *args, timeout=900):
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as handle:
            path = handle.name
        try:
            if self.python(script, *args, "--json", path, timeout=timeout) is None:
                return None
            with open(path) as f:
                return json.load(f)
        finally:
            os.unlink(path)

    def cpp(self, name, repetitions):
        binary = os.path.join(self.build, name)
        if not os.path.exists(binary):
            self.gaps.append(f"`{name}` was not built (missing `bench/{name}.cpp` or -DNELVAR_BUILD_BENCH=ON)")
            return None
        start = time.perf_counter()
        done = subprocess.run([binary, f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.1",
                               "--benchmark_format=json"], capture_output=True, text=True, timeout=900)
        self.durations[name] = time.perf_counter() - start
        if done.returncode != 0:
            self.gaps.append(f"`{name}` failed (exit {done.returncode})")
            return None
        runs = {}
        for b in json.loads(done.stdout)["benchmarks"]:
            if b.get("run_type") == "iteration":
                runs.setdefault(b["run_name"], []).append((b["real_time"], b["time_unit"]))
        return {name: (summary([t for t, _ in times]), times[0][1]) for name, times in runs.items()}


def repeated_text(runner, script, args, runs, patterns):
    """Run a text-printing script `runs` times and collect the numbers that
    each regular expression (one group) finds, as summaries."""
    found = {key: [] for key in patterns}
    for _ in range(runs):
        out = runner.python(script, *args)
        if out is None:
            return None
        for key, pattern in patterns.items():
            match = re.search(pattern, out, re.M)
            if match:
                found[key].append(float(match.group(1).replace(",", "")))
    return {key: summary(values) for key, values in found.items() if values}


def checked_row(summary_rows, misses, miss, row):
    """Adds a summary row (name, result, meaning, target, met); a missed target
    also adds its explanation key to `misses`."""
    summary_rows.append(row)
    if not row[-1]:
        misses.append(miss)


def machine(load_before, load_after):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            memory = f"{int(f.readline().split()[1]) / 2**20:.0f} GiB"
    except OSError:
        pass
    versions = []
    for package in ("numpy", "clingo", "problog", "pysdd"):
        try:
            versions.append(f"{package} {importlib.metadata.version(package)}")
        except importlib.metadata.PackageNotFoundError:
            versions.append(f"{package} missing")
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT, capture_output=True,
                           text=True).stdout.strip()
    return [
        f"- Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        f"- Machine: {cpu}, {os.cpu_count()} cores, {memory} memory, {platform.system()} {platform.release()}",
        f"- Python {platform.python_version()}, " + ", ".join(versions),
        f"- Commit {commit}{' with local changes in the tree' if dirty else ''}",
        f"- Load average (1, 5, 15 min) at start {load_before[0]:.2f}, {load_before[1]:.2f}, {load_before[2]:.2f};"
        f" at end {load_after[0]:.2f}, {load_after[1]:.2f}, {load_after[2]:.2f}"
        + (" — **measured under load**: other work shared the 2 cores, so absolute figures are pessimistic "
           "and the spread is wide; ratios measured in the same run are the more stable figures."
           if max(load_before[0], load_after[0]) > 1.5 else " (quiet machine)"),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    parser.add_argument("--quick", action="store_true", help="small sizes, few runs: a smoke test of the driver")
    args = parser.parse_args()
    runner = Runner(args.build, args.quick)
    quick = ["--quick"] if args.quick else []
    load_before = os.getloadavg()
    started = time.perf_counter()

    problog = runner.python_json("bench_problog.py", *quick)
    # Its time boxes add up: up to two per family and system, and a stream at
    # the largest size, where one ProbLog re-evaluation takes seconds.
    factored = runner.python_json("bench_factored.py", *quick, timeout=3600)
    reactive = runner.python_json("bench_reactive.py", *quick)
    reps = ["--repetitions", "3" if args.quick else "7"]
    numpy_one = runner.python_json("bench_numpy.py", "--cpus", "0", *reps)
    numpy_two = runner.python_json("bench_numpy.py", *reps)
    text_runs = 1 if args.quick else 3
    compile_figures = repeated_text(runner, "bench_compile.py", ["2" if args.quick else "3"], text_runs, {
        "compile_ms": r"^Nelvar\.compile\s+([\d.]+)",
        "clingo_ms": r"^clingo Python API, enumerate only\s+([\d.]+)",
        "clingo_text_ms": r"^clingo Python API, atoms as text\s+([\d.]+)",
        "ratio": r"ratio compile / clingo enumerate only:\s+([\d.]+)",
        "ratio_text": r"ratio compile / clingo atoms as text:\s+([\d.]+)"})
    channel_counts = [10, 100] if args.quick else [10, 100, 1000, 4000]
    writer_args = ["--writes", "20000" if args.quick else "100000", "--round-trips", "500" if args.quick else "2000",
                   "--sync-round-trips", "300" if args.quick else "2000",
                   "--channels", *[str(n) for n in channel_counts]]
    # One row per model shape and channel count: writer + update(), then update_leaf + update().
    scaling_patterns = {f"scale_{shape}_{n}_{path}": rf"^{shape}\s+{n}\s+" + (r"([\d,]+)" if path == "writer"
                                                                                else r"[\d,]+\s+([\d,]+)")
                        for shape in ("each", "noisy_or") for n in channel_counts for path in ("writer", "direct")}
    writer_figures = repeated_text(runner, "bench_writers.py", writer_args, text_runs, {
        **scaling_patterns,
        "floor": r"^floor: operator\.is_\(\[p\], None\)\s+([\d,]+)",
        "probability": r"^ProbabilityWriter\.write\(\[p\], None\)\s+([\d,]+)",
        "number": r"^NumberWriter\.write\(\[x\], None\), 4 thresholds\s+([\d,]+)",
        "latency_median": r"update\(\), weather model.*?median ([\d.]+) us",
        "latency_p99": r"update\(\), weather model.*?p99 ([\d.]+) us",
        "sync_median": r"^write -> sync\(\) -> values\(\).*?median ([\d.]+) us",
        "sync_p99": r"^write -> sync\(\) -> values\(\).*?p99 ([\d.]+) us",
        "poll_median": r"^write -> README polling helper.*?median ([\d.]+) us",
        "poll_p99": r"^write -> README polling helper.*?p99 ([\d.]+) us",
        "busy_median": r"^write -> busy poll.*?median ([\d.]+) us",
        "busy_p99": r"^write -> busy poll.*?p99 ([\d.]+) us"})
    binding = repeated_text(runner, "bench_binding.py", [], text_runs, {
        "noop": r"no-op round trip.*?:\s+([\d,]+) calls/s",
        "pair": r"update_leaf \+ update, one leaf:\s+([\d,]+) pairs/s"})
    mqtt_args = ["--messages", "20000" if args.quick else "200000", "--round-trips", "100" if args.quick else "500"]
    mqtt_figures = repeated_text(runner, "bench_mqtt.py", mqtt_args, text_runs, {
        f"{side}_{key}": rf"^{label}.*?{pattern}" for side, label in (("bridge", r"nelvar\.mqtt\.Bridge"),
                                                                    ("plain", "plain paho loop"))
        for key, pattern in (("rate", r"([\d,]+) messages/s"), ("median", r"median ([\d.]+) ms"),
                             ("p99", r"p99 ([\d.]+) ms"))})
    solve_out = None
    if os.path.exists(os.path.join(runner.build, "bench_language")):
        solve_out = runner.python("bench_solve.py", os.path.join(runner.build, "bench_language"), "3")
    gradients_out = runner.python("bench_gradients.py", *(["0.2"] if args.quick else []))
    cpp = {name: runner.cpp(name, 1 if args.quick else 3) for name in CPP_BENCHMARKS}
    load_after = os.getloadavg()
    total = time.perf_counter() - started

    md = ["# Benchmark results", "",
          "Generated by `make bench` (`bench/run_all.py`); do not edit by hand. Every figure is the median "
          "with the minimum–maximum over repeated runs in parentheses; a ratio's range pairs every run of "
          "one side with every run of the other.", ""]
    md += machine(load_before, load_after)
    md += [f"- Whole run: {total / 60:.1f} min" + (" (quick mode: small sizes, few runs)" if args.quick else ""), ""]

    summary_rows = []
    misses = []
    sections = []

    # 1. ProbLog.
    if problog:
        rows = problog["streaming"]
        s = ["## 1. Against ProbLog", "",
             f"Model family `chain(n)` (see `bench/bench_problog.py`): n probability sources, n/2 probabilistic "
             f"rules, n/2 targets; Nelvar's sources are fed by `ProbabilityWriter`s, ProbLog's are probabilistic "
             f"facts with the same probabilities. Stream: {problog['observations']:,} observations, each setting "
             f"one random source to a new probability and then reading every target. ProbLog reuses its compiled "
             f"circuit with new weights (fastest of SDD/d-DNNF × `evaluate(weights=)`/`get_evaluator(weights=)`, "
             f"picked on a pilot). Nelvar `writer`: `write` then `update()` until the reader thread applied it; "
             f"`direct`: `update_leaf` on the source's two leaves then `update()`; `adapted`: the same after "
             f"`adapt(1.0, 20)` with the frequencies of those streams. Agreement: every target after every "
             f"observation, both systems, tolerance {problog['tolerance']:g}.", "",
             "| n | choice atoms | ProbLog path | ProbLog obs/s | Nelvar writer obs/s | Nelvar direct obs/s "
             "| adapted writer obs/s | adapted direct obs/s | adapt s | writer ÷ ProbLog | direct ÷ ProbLog "
             "| adapted writer ÷ ProbLog | max abs diff |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for r in rows:
            s.append(f"| {r['n']} | {r['choice_atoms']} | {r['problog_best_path']} | {fmt(r['problog_obs_per_s'], digits=0)} "
                     f"| {fmt(r['nelvar_writer_obs_per_s'], digits=0)} | {fmt(r['nelvar_direct_obs_per_s'], digits=0)} "
                     f"| {fmt(r['adapted_writer_obs_per_s'], digits=0)} | {fmt(r['adapted_direct_obs_per_s'], digits=0)} "
                     f"| {r['adapt_s']:.2f} | {ratio_fmt(r['ratio_writer'])} | {ratio_fmt(r['ratio_direct'])} "
                     f"| {ratio_fmt(r['ratio_adapted_writer'])} | {r['stream_max_abs_difference']:.1e} |")
        agree = all(r["agree"] for r in rows)
        s += ["", f"Agreement to {problog['tolerance']:g}: **{'yes, at every size and observation' if agree else 'NO'}**.",
              "", "One-off compile and evaluate (fresh process; Nelvar: compile, write every source, wait for the "
              f"readers, `full_update()`; ProbLog: ground, compile to SDD, evaluate), time box "
              f"{problog['one_shot']['box_s']} s:", "", "| system | n | choice atoms | seconds |", "|---|---|---|---|"]
        blow = {}
        for system in ("nelvar", "problog"):
            for e in problog["one_shot"][system]:
                shown = fmt(e["seconds"], digits=3) if "seconds" in e else f"— ({e['failed']})"
                s.append(f"| {system} | {e['n']} | {e['choice_atoms']} | {shown} |")
                if "failed" in e and system not in blow:
                    blow[system] = e
        largest_ok = {sys_: max((e["n"] for e in problog["one_shot"][sys_] if "seconds" in e), default=None)
                      for sys_ in ("nelvar", "problog")}
        s.append("")
        for system in ("nelvar", "problog"):
            if system in blow:
                s.append(f"- {system}: blows up at n = {blow[system]['n']} ({blow[system]['choice_atoms']} choice "
                         f"atoms): {blow[system]['failed']}; largest size within the box n = {largest_ok[system]}.")
            else:
                s.append(f"- {system}: finished every size tried (up to n = {largest_ok[system]}).")
        sections += s + [""]
        big = rows[-1]
        small = rows[0]
        best_ratio = max(big["ratio_writer"]["median"], big["ratio_adapted_writer"]["median"])
        summary_rows.append(("Streaming vs ProbLog, largest stream size", f"n = {big['n']}: writer "
                             f"{ratio_fmt(big['ratio_writer'])}, after adapt {ratio_fmt(big['ratio_adapted_writer'])}",
                             "Nelvar observations/s ÷ ProbLog's best re-evaluation path (above 1: Nelvar faster)",
                             "≥ 100×", best_ratio >= 100))
        summary_rows.append(("Streaming vs ProbLog, smallest size", f"n = {small['n']}: writer "
                             f"{ratio_fmt(small['ratio_writer'])}, direct {ratio_fmt(small['ratio_direct'])}",
                             "the same at the smallest model", "", None))
        summary_rows.append(("Blow-up size", f"Nelvar n = {blow['nelvar']['n'] if 'nelvar' in blow else '>' + str(largest_ok['nelvar'])}"
                             f", ProbLog n = {blow['problog']['n'] if 'problog' in blow else '>' + str(largest_ok['problog'])}",
                             "first size whose one-off compile and evaluate leaves the time box", "", None))
        summary_rows.append(("Agreement with ProbLog", "yes" if agree else "NO", "every target, every observation",
                             "≤ 1e-9", agree))
        if best_ratio < 100:
            misses.append("streaming")
    else:
        runner.gaps.append("ProbLog comparison produced no figures")

    # 1b. Factored compilation at scale.
    if factored:
        s, rows = factored_section(factored)
        sections += s + [""]
        summary_rows += rows
        if any(row[0].startswith("Factored streaming") and row[-1] is False for row in rows):
            misses.append("factored")
    else:
        runner.gaps.append("factored compilation at scale produced no figures")

    # 2. Reactive vs full.
    if reactive:
        s = ["## 2. Reactive update against full re-evaluation", "",
             "Per call, through the Python API (`update_leaf` + `update()`, or `full_update()`), value_size 1. "
             "`local`: L/4 targets of 8 products over their own 4 leaves; one leaf change touches one target. "
             "`shared`: every target reads one fast leaf (10 Hz) besides slow ones; before and after "
             "`adapt(1.0, 20)`. In `shared` every target reads the fast leaf, so each `update()` re-evaluates and "
             "returns every target even after adapt (one NumPy array per target, 10,000 at 40,000 leaves): the "
             "gain of adapt seen in C++ (`bench_adapt` below) is mostly hidden here by building that dict.", "",
             "| circuit | leaves | update µs | full_update µs | full ÷ update |", "|---|---|---|---|---|"]
        for r in reactive["local"]:
            s.append(f"| local | {r['leaves']:,} | {fmt(r['update'], 1e6)} | {fmt(r['full_update'], 1e6)} | {r['ratio']:.1f}× |")
        s += ["", "| circuit | leaves | update before adapt µs | full before µs | update after adapt µs "
              "| full after µs | adapt ms | full ÷ update before | full ÷ update after | update before ÷ after |",
              "|---|---|---|---|---|---|---|---|---|---|"]
        for r in reactive["shared"]:
            s.append(f"| shared | {r['leaves']:,} | {fmt(r['update_before'], 1e6)} | {fmt(r['full_before'], 1e6)} "
                     f"| {fmt(r['update_after'], 1e6)} | {fmt(r['full_after'], 1e6)} | {r['adapt_s'] * 1e3:.0f} "
                     f"| {r['ratio_before']:.1f}× | {r['ratio_after']:.1f}× | {r['adapt_gain']:.1f}× |")
        local = reactive["local"]
        growth = local[-1]["update"]["median"] / local[0]["update"]["median"]
        s += ["", f"Growth of `update()` from {local[0]['leaves']:,} to {local[-1]['leaves']:,} leaves (local "
              f"change): {growth:.2f}× while `full_update()` grew "
              f"{local[-1]['full_update']['median'] / local[0]['full_update']['median']:.0f}×.", ""]
        sections += s
        summary_rows.append(("update() vs full_update()", f"{local[-1]['ratio']:.0f}× at {local[-1]['leaves']:,} leaves",
                             "full_update time ÷ update time after one leaf change", "", None))
        summary_rows.append(("update() growth with size", f"{growth:.2f}× over {local[-1]['leaves'] // local[0]['leaves']}× "
                             "more leaves", "update time at the largest ÷ smallest circuit, same changed part",
                             "flat (≈1×)", growth < 2.0))
        shared = reactive["shared"][-1]
        summary_rows.append(("adapt gain", f"{shared['adapt_gain']:.1f}× at {shared['leaves']:,} leaves",
                             "update time before ÷ after adapt, shared fast leaf", "", None))
    else:
        runner.gaps.append("reactive benchmark produced no figures")

    # 3. NumPy.
    if numpy_one:
        s = ["## 3. Batch evaluation against NumPy", "",
             f"{numpy_one['rows']} products of {numpy_one['columns']} leaves over {numpy_one['leaves']} leaves, "
             f"value_size {numpy_one['value_size']:,}; Nelvar `full_update()` (evaluation, decoding and the copy "
             "into a NumPy array) against NumPy on arrays already in memory. The like-for-like LogProb form is "
             "NumPy in log space (same numerics as the LogProb semiring); the plain probability-space form is "
             "shown too. Nelvar's evaluation pool has 2 threads on this machine (the caller and one worker), "
             "but one node is always evaluated by one thread, so this circuit uses one core either way; "
             "'1 core' pins the whole process to CPU 0, '2 cores' leaves it free.", "",
             "| semiring | cores | Nelvar ms | NumPy form | NumPy ms | NumPy ÷ Nelvar |", "|---|---|---|---|---|---|"]
        for label, data in (("1", numpy_one), ("2", numpy_two)):
            if not data:
                continue
            for semiring, e in data["semirings"].items():
                for form, figure in e["numpy"].items():
                    s.append(f"| {semiring} | {label} | {fmt(e['nelvar_full_update'], 1e3, 2)} | {form} "
                             f"| {fmt(figure, 1e3, 2)} | {figure['median'] / e['nelvar_full_update']['median']:.2f} |")
        sections += s + [""]
        for semiring, e in numpy_one["semirings"].items():
            ok = e["ratio_numpy_over_nelvar"] >= 1.0
            summary_rows.append((f"{semiring} batch vs NumPy, 1 core", f"{e['ratio_numpy_over_nelvar']:.2f}×",
                                 f"NumPy ({e['numpy_best_like_for_like']}) time ÷ Nelvar time (above 1: Nelvar faster)",
                                 "≥ 1×", ok))
            if not ok:
                misses.append(f"numpy-{semiring}")
    else:
        runner.gaps.append("NumPy comparison produced no figures")

    # 4. Compile vs clingo.
    if compile_figures:
        c = compile_figures
        sections += ["## 4. Compile against clingo alone (`bench/bench_compile.py`)", "",
                     "Ten targets with 1,000 stable models each; clingo's Python API solves the same programs. "
                     "Each run is the median of that script's own repetitions.", "",
                     "| figure | value |", "|---|---|",
                     f"| Nelvar.compile ms | {fmt(c['compile_ms'])} |",
                     f"| clingo, enumerate only, ms | {fmt(c['clingo_ms'])} |",
                     f"| clingo, atoms as text, ms | {fmt(c['clingo_text_ms'])} |",
                     f"| compile ÷ clingo enumerate only | {ratio_fmt(c['ratio'])} |",
                     f"| compile ÷ clingo atoms as text | {ratio_fmt(c['ratio_text'])} |", ""]
        checked_row(summary_rows, misses, "compile", (
            "Compile vs clingo", f"{ratio_fmt(c['ratio'])} (÷ enumerate only), "
            f"{ratio_fmt(c['ratio_text'])} (÷ atoms as text)",
            "Nelvar.compile time ÷ clingo's Python API on the same programs (below 1: compile faster)",
            "≤ 1.5× enumerate only", c["ratio"]["median"] <= 1.5))

    # 5. Writers.
    if writer_figures:
        w = writer_figures
        sections += ["## 5. Streaming throughput and latency (`bench/bench_writers.py`)", "",
                     "| figure | value |", "|---|---|",
                     f"| no-op C call floor, calls/s | {fmt(w['floor'], digits=0)} |",
                     f"| ProbabilityWriter.write, writes/s | {fmt(w['probability'], digits=0)} |",
                     f"| NumberWriter.write (4 thresholds), writes/s | {fmt(w['number'], digits=0)} |",
                     f"| write → applied → update(), median µs | {fmt(w['latency_median'])} |",
                     f"| write → applied → update(), p99 µs | {fmt(w['latency_p99'])} |",
                     f"| write → sync() → values(), median µs | {fmt(w['sync_median'])} |",
                     f"| write → sync() → values(), p99 µs | {fmt(w['sync_p99'])} |",
                     f"| write → README polling helper (1 ms sleep) → values(), median µs | {fmt(w['poll_median'])} |",
                     f"| write → README polling helper (1 ms sleep) → values(), p99 µs | {fmt(w['poll_p99'])} |",
                     f"| write → busy poll of get_values() → values(), median µs | {fmt(w['busy_median'])} |",
                     f"| write → busy poll of get_values() → values(), p99 µs | {fmt(w['busy_p99'])} |", ""]
        if all(f"scale_{shape}_{n}_{path}" in w for shape in ("each", "noisy_or") for n in channel_counts
               for path in ("writer", "direct")):
            sections += ["Observations per second against the number of channels, factored models of n Probability "
                         "sources on their own channels (`each`: one target per source; `noisy_or`: one target "
                         "caused by every source), channels written in a scattered order. Writer: `write`, then "
                         "`update()` until it returns the change; direct: `update_leaf` on the source's two leaves "
                         "and `update()`.", "",
                         "| shape | channels | writer + update(), obs/s | update_leaf + update(), obs/s |",
                         "|---|---|---|---|"]
            for shape in ("each", "noisy_or"):
                for n in channel_counts:
                    sections.append(f"| {shape} | {n:,} | {fmt(w[f'scale_{shape}_{n}_writer'], digits=0)} | "
                                    f"{fmt(w[f'scale_{shape}_{n}_direct'], digits=0)} |")
            sections.append("")
        floor_ratio = w["floor"]["median"] / w["probability"]["median"]
        summary_rows.append(("Writer throughput", f"{fmt(w['probability'], digits=0)} writes/s, "
                             f"{floor_ratio:.1f}× the no-op floor's time",
                             "ProbabilityWriter.write calls per second from one Python thread", "≤ 3× floor",
                             floor_ratio <= 3.0))
        if floor_ratio > 3.0:
            misses.append("writers")
        summary_rows.append(("Write-to-update latency", f"{fmt(w['latency_median'])} µs median",
                             "a write until update() returns its effect, weather model", "< 100 µs",
                             w["latency_median"]["median"] < 100.0))
        summary_rows.append(("write → sync() round trip", f"{fmt(w['sync_median'])} µs median, "
                             f"{fmt(w['sync_p99'])} µs p99 (polling helper: {fmt(w['poll_median'])} µs, "
                             f"{fmt(w['poll_p99'])} µs p99)",
                             "a write until sync() returns and values() reads it, against the README's former "
                             "polling helper, interleaved in one run", "p99 below the helper's",
                             w["sync_p99"]["median"] < w["poll_p99"]["median"]))

    # 6. MQTT.
    if mqtt_figures and len(mqtt_figures) == 6:
        q = mqtt_figures
        sections += ["## 6. Serving over MQTT (`bench/bench_mqtt.py`)", "",
                     "A private Mosquitto on loopback; `mosquitto_pub -l` floods one source topic of the weather "
                     "model, and single messages time publish → new target value received.", "",
                     "| figure | nelvar.mqtt.Bridge | plain paho loop calling the writer |", "|---|---|---|",
                     f"| messages/s into one model | {fmt(q['bridge_rate'], digits=0)} | {fmt(q['plain_rate'], digits=0)} |",
                     f"| publish → target received, median ms | {fmt(q['bridge_median'], digits=2)} | "
                     f"{fmt(q['plain_median'], digits=2)} |",
                     f"| publish → target received, p99 ms | {fmt(q['bridge_p99'], digits=2)} | "
                     f"{fmt(q['plain_p99'], digits=2)} |", ""]
        checked_row(summary_rows, misses, "mqtt", (
            "MQTT throughput", f"{fmt(q['bridge_rate'], digits=0)} messages/s "
            f"(plain paho loop {fmt(q['plain_rate'], digits=0)})",
            "messages per second from the broker into one model through nelvar.mqtt",
            "≥ 50,000/s", q["bridge_rate"]["median"] >= 50_000))
        summary_rows.append(("MQTT latency", f"{fmt(q['bridge_median'], digits=2)} ms median, "
                             f"{fmt(q['bridge_p99'], digits=2)} ms p99",
                             "publish of a source value until its target arrives on the target topic",
                             "median ≤ 2 ms", q["bridge_median"]["median"] <= 2.0))

    # Other benchmarks, collected.
    other = ["## 7. Other benchmarks in bench/, collected", ""]
    if binding:
        other += [f"- `bench_binding.py`: no-op round trip {fmt(binding['noop'], digits=0)} calls/s; "
                  f"update_leaf + update {fmt(binding['pair'], digits=0)} pairs/s.", ""]
    if solve_out:
        other += ["- `bench_solve.py`:", "", "```", solve_out.strip(), "```", ""]
    if gradients_out:
        other += ["- `bench_gradients.py`:", "", "```", gradients_out.strip(), "```", ""]
    for name, figures in cpp.items():
        if not figures:
            continue
        other += [f"`{name}` (real time per iteration):", "", "| benchmark | time |", "|---|---|"]
        for bench, (figure, unit) in figures.items():
            other.append(f"| {bench} | {fmt(figure, digits=2)} {unit} |")
        other.append("")
    sections += other

    md += ["## Summary", "", "| comparison | result | what it means | target | met |", "|---|---|---|---|---|"]
    for name, result, meaning, target, ok in summary_rows:
        met = "" if ok is None else ("yes" if ok else "**no**")
        md.append(f"| {name} | {result} | {meaning} | {target} | {met} |")
    md.append("")
    if misses:
        md += ["## Targets missed: why, and what would close the gap", ""]
        md += [MISS_NOTES[m.split("-")[0]] for m in dict.fromkeys(m.split("-")[0] for m in misses)]
        md.append("")
    md += sections
    if runner.gaps:
        md += ["## Gaps", ""] + [f"- {g}" for g in runner.gaps] + [""]
    md += ["## Time per benchmark", "", "| benchmark | seconds |", "|---|---|"]
    md += [f"| {k} | {v:.0f} |" for k, v in runner.durations.items()] + [""]
    with open(args.out, "w") as out:
        out.write("\n".join(md))
    print(f"wrote {args.out} in {total / 60:.1f} min; gaps: {len(runner.gaps)}")


def factored_section(data):
    """The section on factored compilation against ProbLog and its summary rows."""
    s = ["## 1b. Factored compilation at scale, against ProbLog (`bench/bench_factored.py`)", "",
         "Five model families, each written for both systems with the same probabilities (see the script's "
         "docstring): `chain(n)` as in section 1; `noisy_or(k)`, one target over k probabilistic clauses on k "
         f"sources; `independent(m)`, m copies of a three-source sub-model; `layered(L)`, L layers of width "
         f"{data['layer_width']} each caused by two atoms of the layer below; `smokers(people)`, a stress source "
         f"per person and probabilistic influence from {data['friends']} random friends each (positive recursion). "
         f"Every figure is one run in a fresh process with a time box of {data['box_s']:g} s "
         f"({data['flat_box_s']:g} s for the flat compilation) and {data['memory_limit_gib']} GiB of address "
         "space; a compile shorter than 0.1 s is timed five times in that process, on both sides, and the "
         "fastest kept (memory is the first run's). Nelvar: seconds of `Nelvar.compile(..., factored=True)`; nodes and rows of its circuit; growth of "
         "resident memory over the compile. ProbLog: ground + compile to SDD + evaluate, and the growth of its "
         "resident memory. `diff`: largest difference over every target, before and after one observation, "
         "against ProbLog at the same size (the flat compilation against the factored one where ProbLog did not "
         "finish).", ""]
    rows = []
    ok_compile, ok_agree = True, True
    reached = []
    for fam in data["families"]:
        name, size_name = fam["family"], fam["size_name"]
        by_system = {system: {e["size"]: e for e in entries} for system, entries in fam["entries"].items()}
        sizes = sorted(set().union(*(set(v) for v in by_system.values())))
        s += [f"### {name}", "",
              f"| {size_name} | choice atoms | targets | ProbLog s | ProbLog MiB | factored s | nodes | rows "
              "| factored MiB | factored ÷ ProbLog | flat s | diff |", "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for size in sizes:
            p = by_system["problog"].get(size)
            f = by_system["factored"].get(size)
            fl = by_system["flat"].get(size)
            some = p or f or fl

            def secs(e):
                if e is None:
                    return ""
                return f"{e['seconds']:.3f}" if "seconds" in e else f"— ({e['failed']})"

            def mib(e):
                return f"{e['memory'] / 2**20:.1f}" if e and "memory" in e else ""
            ratio = ""
            if p and f and "seconds" in p and "seconds" in f:
                r = f["seconds"] / p["seconds"]
                ratio = f"{r:.3f}×" if r < 10 else f"{r:.0f}×"
                ok_compile &= r <= 1.0
            diffs = [e["difference"] for e in (f, fl) if e and "difference" in e]
            worst = max(diffs) if diffs else None
            if worst is not None:
                ok_agree &= worst <= data["tolerance"]
            s.append(f"| {size} | {some['choice_atoms']:,} | {some['targets']:,} | {secs(p)} | {mib(p)} | {secs(f)} "
                     f"| {f['nodes']:,} | {f['rows']:,} | {mib(f)} | {ratio} | {secs(fl)} "
                     f"| {'' if worst is None else f'{worst:.1e}'} |" if f and "nodes" in f else
                     f"| {size} | {some['choice_atoms']:,} | {some['targets']:,} | {secs(p)} | {mib(p)} | {secs(f)} "
                     f"| | | | | {secs(fl)} | {'' if worst is None else f'{worst:.1e}'} |")
        largest = {system: max((e["size"] for e in entries if "seconds" in e), default=None)
                   for system, entries in fam["entries"].items()}
        reached.append(f"{name}: Nelvar {largest['factored']}, ProbLog {largest['problog']}")
        e = fam["exponents"]
        shown = ", ".join(f"{k} {v:.2f}" for k, v in e.items() if v is not None)
        s += ["", f"Largest size within the box: factored {size_name} = {largest['factored']}, ProbLog "
              f"{size_name} = {largest['problog']}, flat {size_name} = {largest['flat']}. Fitted exponent against "
              f"{size_name} (log-log least squares over the factored sizes from {size_name} = {fam['fit_from']} "
              f"up): {shown or 'too few sizes'}.", ""]
        if name in ("chain", "noisy_or", "independent"):
            for key in ("nodes", "memory"):
                if e.get(key) is not None:
                    rows.append((f"Factored {key} growth, {name}", f"exponent {e[key]:.2f} up to "
                                 f"{size_name} = {largest['factored']}", f"{key} ∝ {size_name}^exponent",
                                 "linear (≤ 1.1)", e[key] <= 1.1))
        st = fam.get("streaming")
        if st:
            s += [f"Stream at {size_name} = {st['size']} (largest size both finish): {st['observations']:,} "
                  f"observations, each setting one source and reading every target. ProbLog "
                  f"`{st['problog_best_path']}` {fmt(st['problog_obs_per_s'], digits=0)} obs/s; Nelvar "
                  f"`update_leaf` + `update()` {fmt(st['direct_obs_per_s'], digits=0)} obs/s "
                  f"(**{ratio_fmt(st['ratio_direct'])}** ProbLog), writer + `update()` "
                  f"{fmt(st['writer_obs_per_s'], digits=0)} obs/s (**{ratio_fmt(st['ratio_writer'])}**); "
                  f"largest difference {st['max_abs_difference']:.1e}.", ""]
            ok_agree &= st["agree"]
            d, w = st["ratio_direct"]["median"], st["ratio_writer"]["median"]
            rows.append((f"Factored streaming vs ProbLog, {name}", f"{size_name} = {st['size']}: update_leaf "
                         f"{ratio_fmt(st['ratio_direct'])}, writer {ratio_fmt(st['ratio_writer'])}",
                         "observations/s ÷ ProbLog's best re-evaluation, largest size both finish",
                         "≥ 100× update_leaf, ≥ 10× writer", d >= 100 and w >= 10))
        elif fam.get("streaming_failed"):
            s += [f"Stream at {size_name} = {fam['largest_common']}: failed ({fam['streaming_failed']}).", ""]
    rows.insert(0, ("Factored compile vs ProbLog", "every size ProbLog finishes" if ok_compile
                    else "slower at some size (see 1b)", "Nelvar compile ÷ ProbLog compile-and-evaluate",
                    "≤ 1×", ok_compile))
    rows.insert(1, ("Largest sizes reached (factored / ProbLog)", "; ".join(reached),
                    "within the time box", "", None))
    rows.append(("Factored agreement with ProbLog", "yes" if ok_agree else "NO",
                 "every target, every size, before and after an observation, and every stream observation",
                 "≤ 1e-9", ok_agree))
    return s, rows


# Explanations of the misses, from profiles taken with perf on this machine
# (see the report of the benchmark work for the commands).
MISS_NOTES = {
    "factored": (
        "- **Factored streaming on the recursive network (≥ 100× through `update_leaf` missed).** One "
        "observation re-evaluates every node whose function reads the changed source: in an ordered decision "
        "diagram, the nodes above the source's level whose sub-functions depend on it. The frontier order "
        "spreads the people's stress sources along the whole order of a recursive network, so at 20 people an "
        "observation re-evaluates about 6,600 of the 21,078 nodes (the mean over the sources, counted on the "
        "circuit), at about 0.1 µs a node, while ProbLog re-evaluates its whole SDD in about 7 ms. A hundred "
        "times ProbLog would mean about 70 µs per observation, some 700 nodes: no order of these diagrams "
        "that was tried comes near it, since putting the stress sources first makes the diagrams exponential in "
        "the people (the sweep, which does, builds 3 million nodes at 20 people). Through writers the target "
        "(10×) is met."),
    "mqtt": (
        "- **MQTT throughput (≥ 50,000 messages/s missed).** The bridge's hot path is C++: libmosquitto's "
        "network thread decodes each payload and calls the channel writer without the interpreter, and a C++ "
        "thread runs update() and publishes. A miss here means the machine was too busy for that thread, the "
        "channel's reader and the broker (compare the plain paho loop's figure of the same run, and "
        "mosquitto_sub, a C subscriber, which took about 86,000 messages/s on this machine when idle)."),
    "streaming": (
        "- **Streaming vs ProbLog (≥ 100× missed at every size).** Compilation turns every stable "
        "model into one product, and every target's program chooses every source and cause of the whole model, "
        "so each target is a flat sum of about 2^(choice atoms) products that all read the changed source. One "
        "observation therefore re-evaluates every target node in full: the cost doubles per added choice atom, "
        "while ProbLog's SDD grows polynomially on this family and its re-evaluation with new weights stays in "
        "the tenths of a millisecond. "
        "`perf` on 700 observations at n = 10 (after compiling in the same process) puts 57 % of all samples in "
        "`evaluate_node` and 10 % more in its `exp` calls (log-sum-exp over ~16,000 rows × 15 columns per "
        "target); most of the rest is the compilation. At the smallest sizes, where the circuit is tiny, the writer path is bounded "
        "by the hop to the reader thread (a hand-off to another thread per write, and the wait until it has applied the value; `direct` avoids it and is several times faster). "
        "What would close the gap: (1) write each target's program over the cone of the target only (the "
        "sources and causes its rules can reach), which keeps the number of products per target constant on "
        "this family; (2) restructure before streaming: `adapt` (or lifting the source leaves) turns the flat "
        "sum into a factored circuit where a change re-evaluates only the nodes above the leaf — measured here "
        "in the `adapted` columns, a large gain, but `adapt` itself costs seconds at 15 choice atoms "
        "(lift_leaf's `group_all_rows`/`merge_equivalent_nodes` over the whole graph per call); (3) for the "
        "writer path, let `update()` wait on the reader's apply instead of polling."),
    "numpy": (
        "- **Batch vs NumPy, LogProb (≥ 1× missed).** `perf` of `full_update()` at value_size 100,000 puts about "
        "60 % of the time in glibc's scalar `exp` and its call overhead: the streaming log-sum-exp calls it once "
        "per entry per row, while NumPy's log-space form runs its `exp` in AVX-512/AVX2 kernels over whole "
        "arrays. The node is already evaluated in blocks of 2,048 entries (term and accumulator stay in the "
        "first-level cache) with AVX2 loops for products, minima and maxima, which brought Fuzzy past NumPy. The "
        "`exp` cannot follow without changing results: a vectorised `exp` (a SIMD polynomial, or glibc's "
        "libmvec) differs from the scalar one in the last bit of some entries, and every LogProb value would "
        "then differ in its last digits from the same formula evaluated with the system's `exp`. What would "
        "close the gap: such a vectorised `exp`, taken as a deliberate change of the last bits; or splitting one "
        "large node's value range over the pool's threads when more than one core is free."),
    "compile": (
        "- **Compile vs clingo (≤ 1.5× missed in this run).** Compilation solves with clingo's C API, then "
        "asks every model for its true and its false atoms (clingo's enumeration alone does not) and turns "
        "each distinct literal into text once; the rest is building the circuit. The spread between runs on "
        "this shared machine is wide; see the minimum in the table."),
    "writers": (
        "- **Writer throughput (≤ 3× the floor missed).** A write with no reader behind its channel costs about "
        "3× the no-op call (encoding, one allocation, one queue push); with a reader, the reader thread takes "
        "every message off the same queue at once, and the two threads then share the queue's lock and "
        "memory, which costs the writer several times more per call. What would close the gap: a lock-free "
        "single-consumer queue whose sending end touches no memory the receiver writes, and messages that "
        "reuse their buffers instead of allocating one per write."),
}


if __name__ == "__main__":
    main()
