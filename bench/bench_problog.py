# Nelvar against ProbLog on the same propositional models: agreement of the
# target probabilities, a stream of 1,000 observations, one-off compile time.
"""Compare Nelvar with ProbLog (PyPI `problog`) through its public Python API.

Usage: PYTHONPATH=<build>/python python3 bench/bench_problog.py [--quick] [--json PATH]

The model family `chain(n)` has n probability sources s0..s(n-1), n // 2
probabilistic rules h_j <- P(q_j) if s_2j, s_(2j+1) and n // 2 targets
t_j if h_j, not s_(2j+2) ; t_j if h_(j+1).  The ProbLog program is the same
program: the sources are probabilistic facts, the rules keep their
probabilities.  The probabilities of the sources are fed to Nelvar through
ProbabilityWriters and to ProbLog as fact weights.

For each size:
- correctness: every target of both systems agrees to 1e-9, at the start and
  after every observation of the stream;
- streaming: 1,000 observations, each setting one source (chosen at random)
  to a new probability and then reading every target.  ProbLog keeps its
  compiled circuit and re-evaluates it with the new weights (the fastest of
  its SDD and d-DNNF back ends and of `evaluate(weights=...)` and
  `get_evaluator(weights=...)`, chosen on a pilot run); Nelvar writes through
  the source's writer and calls `update()` until the reader thread has applied
  the write.  A second Nelvar figure calls `update_leaf` on the two source
  leaves directly, without the reader thread;
- one-off compile and evaluate, in a child process with a time box, for a
  growing n until each system exceeds the box: the size where it blows up.
"""
import argparse
import json
import os
import random
import resource
import signal
import statistics
import subprocess
import sys
import time

OBSERVATIONS = 1000
TOLERANCE = 1e-9
# Sources change tens to hundreds of times a second in the stream, causes
# never: bins of 1 Hz up to 20 Hz put them at two levels.
ADAPT_BIN_SIZE, ADAPT_BINS = 1.0, 20


# ---------------------------------------------------------------- models ---

class Model:
    """One member of the family, written for both systems."""

    def __init__(self, n, seed=1):
        rng = random.Random(seed * 1000 + n)
        self.n = n
        self.sources = [(f"s{i}", round(rng.uniform(0.05, 0.95), 6)) for i in range(n)]
        half = max(n // 2, 1)
        self.rules = [(f"h{j}", round(rng.uniform(0.05, 0.95), 2), [f"s{2 * j}", f"s{(2 * j + 1) % n}"])
                      for j in range(half)]
        # (head, body) with literals as (atom, negated)
        self.clauses = []
        for j in range(half):
            self.clauses.append((f"t{j}", [(f"h{j}", False), (f"s{(2 * j + 2) % n}", True)]))
            self.clauses.append((f"t{j}", [(f"h{(j + 1) % half}", False)]))
        self.targets = [(f"t{j}", f"/t/{j}") for j in range(half)]

    def choice_atoms(self):
        """Sources and causes: every stable model fixes each of them."""
        return len(self.sources) + len(self.rules)

    def nelvar_text(self):
        lines = [f'{atom} <- source("/s/{atom}", Probability).' for atom, _ in self.sources]
        lines += [f"{head} <- P({q:.2f}) if {', '.join(body)}." for head, q, body in self.rules]
        for head, body in self.clauses:
            literals = ", ".join(("not " if negated else "") + atom for atom, negated in body)
            lines.append(f"{head} if {literals}.")
        lines += [f'{atom} -> target("{channel}").' for atom, channel in self.targets]
        return "\n".join(lines) + "\n"

    def problog_text(self):
        lines = [f"{p!r}::{atom}." for atom, p in self.sources]
        lines += [f"{q:.2f}::{head} :- {', '.join(body)}." for head, q, body in self.rules]
        for head, body in self.clauses:
            literals = ", ".join(("\\+" if negated else "") + atom for atom, negated in body)
            lines.append(f"{head} :- {literals}.")
        lines += [f"query({atom})." for atom, _ in self.targets]
        return "\n".join(lines) + "\n"

    def stream(self, seed=2):
        return observation_stream(self.sources, OBSERVATIONS, seed)


def observation_stream(sources, count, seed):
    """`count` pairs (source index, new probability); each differs from the
    source's previous value by more than the update threshold."""
    rng = random.Random(seed)
    current = [p for _, p in sources]
    out = []
    for _ in range(count):
        i = rng.randrange(len(sources))
        p = current[i]
        while abs(p - current[i]) < 0.01:
            p = round(rng.uniform(0.02, 0.98), 6)
        current[i] = p
        out.append((i, p))
    return out


# --------------------------------------------------------------- ProbLog ---

BACKENDS = ("sdd", "ddnnf")


def problog_compile(model, backend):
    """Ground and compile; returns (compiled formula, {target: node}, [source node])."""
    from problog import get_evaluatable
    from problog.formula import LogicFormula
    from problog.logic import Term
    from problog.program import PrologString

    ground = LogicFormula.create_from(PrologString(model.problog_text()), label_all=True)
    compiled = get_evaluatable(backend).create_from(ground)
    queries = {str(term): node for term, node in compiled.queries()}
    sources = [compiled.get_node_by_name(Term(atom)) for atom, _ in model.sources]
    return compiled, queries, sources


def problog_one_shot(model, backend):
    """Compile and evaluate once; returns {target: probability}."""
    compiled, _, _ = problog_compile(model, backend)
    return {str(term): value for term, value in compiled.evaluate().items()}


def problog_stream(compiled, queries, source_nodes, model, observations, mode):
    """Run the stream on a compiled formula; returns (seconds, values per observation)."""
    weights = {node: p for node, (_, p) in zip(source_nodes, model.sources)}
    names = [atom for atom, _ in model.targets]
    nodes = [queries[name] for name in names]
    history = []
    start = time.perf_counter()
    if mode == "evaluate":
        for i, p in observations:
            weights[source_nodes[i]] = p
            result = compiled.evaluate(weights=weights)
            history.append([result[term] for term in result_terms(result, names)])
    else:
        for i, p in observations:
            weights[source_nodes[i]] = p
            evaluator = compiled.get_evaluator(weights=weights)
            history.append([evaluator.evaluate(node) for node in nodes])
    return time.perf_counter() - start, history


_TERM_ORDER = {}


def result_terms(result, names):
    """The result's keys in target order (looked up once per key set)."""
    key = tuple(names)
    order = _TERM_ORDER.get(key)
    if order is None or any(term not in result for term in order):
        by_name = {str(term): term for term in result}
        order = _TERM_ORDER[key] = [by_name[name] for name in names]
    return order


# ---------------------------------------------------------------- Nelvar ---

def nelvar_setup(model, value_size=1, **keywords):
    """Compile (with these further keywords), get a writer per source, write
    the initial probabilities and wait until the readers applied them.
    Returns (model, circuit, writers, leaves)."""
    import nelvar

    # Threshold 0: every change reaches the circuit, so the values stay exact.
    compiled = nelvar.Nelvar.compile(model.nelvar_text(), value_size=value_size, update_threshold=0.0, **keywords)
    rc = compiled.get_reactive_circuit()
    writers = [compiled.make_writer_for(atom) for atom, _ in model.sources]
    for writer, (_, p) in zip(writers, model.sources):
        writer.write([p] * value_size, None)
    names = compiled.get_names()
    index = {name: i for i, name in enumerate(names)}
    leaves = [(index[atom], index["-" + atom]) for atom, _ in model.sources]
    deadline = time.monotonic() + 30
    while True:
        values = compiled.get_values()
        if all(abs(values[pos][0] - p) < 1e-12 for (pos, _), (_, p) in zip(leaves, model.sources)):
            break
        if time.monotonic() > deadline:
            raise RuntimeError("initial writes were never applied")
        time.sleep(0.0005)
    return compiled, rc, writers, leaves


def nelvar_one_shot(model):
    _, rc, _, _ = nelvar_setup(model)
    values = rc.full_update()
    return {atom: float(values[channel][0]) for atom, channel in model.targets}


def nelvar_stream_writers(rc, writers, model, observations):
    """write, then update() until the reader thread applied it; returns
    (seconds, every target's value after each observation)."""
    initial = rc.full_update()
    results = []
    update = rc.update
    deadline_s = 10.0
    start = time.perf_counter()
    for i, p in observations:
        writers[i].write([p], None)
        t0 = time.perf_counter()
        while True:
            result = update()
            if result:
                break
            # Leave the core to the reader thread when the machine is busy.
            os.sched_yield()
            if time.perf_counter() - t0 > deadline_s:
                raise RuntimeError("a write was never applied")
        results.append(result)
    seconds = time.perf_counter() - start
    return seconds, target_rows(initial, results, model)


def nelvar_stream_direct(rc, leaves, model, observations):
    """update_leaf on both leaves of the source, then update(): no reader hop."""
    initial = rc.full_update()
    results = []
    update, update_leaf, now = rc.update, rc.update_leaf, time.time
    start = time.perf_counter()
    for i, p in observations:
        # Wall-clock stamps, as a writer gives, keep the change frequencies real.
        timestamp = now()
        positive, negative = leaves[i]
        update_leaf(positive, [p], timestamp)
        update_leaf(negative, [1.0 - p], timestamp)
        results.append(update())
    seconds = time.perf_counter() - start
    return seconds, target_rows(initial, results, model)


def target_rows(initial, results, model):
    """Every target's value after each observation, from the first values
    and the changed targets that each update() returned.  A user reads an
    unchanged target from the last result it came in, so the streams keep
    only the results and the rows are built here, outside the timed part."""
    channels = [channel for _, channel in model.targets]
    latest = dict(initial)
    rows = []
    for result in results:
        latest.update(result)
        rows.append([float(latest[c][0]) for c in channels])
    return rows


def nelvar_reset(rc, leaves, model):
    """Back to the initial source probabilities, as the stream's start."""
    timestamp = time.time()
    for (positive, negative), (_, p) in zip(leaves, model.sources):
        rc.update_leaf(positive, [p], timestamp)
        rc.update_leaf(negative, [1.0 - p], timestamp)
    rc.full_update()


def nelvar_streams(rc, writers, leaves, model, observations, repetitions, reference):
    """Writer and direct streams, `repetitions` each; (writer rates, direct rates, worst difference)."""
    writer_rates, direct_rates, worst = [], [], 0.0
    for _ in range(repetitions):
        nelvar_reset(rc, leaves, model)
        seconds, history = nelvar_stream_writers(rc, writers, model, observations)
        writer_rates.append(len(observations) / seconds)
        worst = max(worst, max_difference(history, reference))
        nelvar_reset(rc, leaves, model)
        seconds, history = nelvar_stream_direct(rc, leaves, model, observations)
        direct_rates.append(len(observations) / seconds)
        worst = max(worst, max_difference(history, reference))
    return writer_rates, direct_rates, worst


# --------------------------------------------------------------- helpers ---

def summary(samples):
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples), "runs": len(samples)}


def max_difference(a, b):
    return max((abs(x - y) for row_a, row_b in zip(a, b) for x, y in zip(row_a, row_b)), default=0.0)


def one_shot_child(system, n, backend):
    """Run in a child: one compile-and-evaluate, printed as JSON."""
    # Keep a blow-up from taking the shared machine's memory.
    limit = 8 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    model = Model(n)
    # Imports stay outside the timed part.
    if system == "nelvar":
        import nelvar  # noqa: F401
    else:
        import problog.sdd_formula  # noqa: F401
        from problog.program import PrologString  # noqa: F401
    start = time.perf_counter()
    if system == "nelvar":
        values = nelvar_one_shot(model)
    else:
        values = problog_one_shot(model, backend)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "values": values}))


def descendants(pid):
    """Every process below `pid`, from /proc (children, their children, ...)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, stack = [], [pid]
    while stack:
        for child in children.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


def kill_group(child):
    """Kill a child started in its own session and everything it started:
    ProbLog runs its knowledge compilers (dsharp, c2d) as processes of their
    own, which would otherwise outlive a killed child and keep a core busy
    for the rest of the benchmark."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    child.wait()


def one_shot_timed(system, n, backend, box):
    """Seconds of one compile-and-evaluate in a fresh process, or None past the box."""
    command = [sys.executable, os.path.abspath(__file__), "--child", system, str(n), backend]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=box)
    except subprocess.TimeoutExpired:
        kill_group(child)
        return None, "time box"
    kill_group(child)  # anything the child left running
    if child.returncode != 0:
        tail = (stderr.strip().splitlines() or ["exit code %d" % child.returncode])[-1]
        return None, tail[:120]
    return json.loads(stdout.strip().splitlines()[-1]), None


# ------------------------------------------------------------ benchmarks ---

def streaming(sizes, repetitions, pilot):
    rows = []
    for n in sizes:
        model = Model(n)
        observations = model.stream()
        row = {"n": n, "choice_atoms": model.choice_atoms(), "targets": len(model.targets)}

        # ProbLog: pick the fastest back end and path on a short pilot.
        compiled_forms = {}
        for backend in BACKENDS:
            start = time.perf_counter()
            compiled_forms[backend] = problog_compile(model, backend)
            row[f"problog_compile_{backend}_s"] = time.perf_counter() - start
        pilot_rates = {}
        for backend in BACKENDS:
            for mode in ("evaluate", "get_evaluator"):
                seconds, _ = problog_stream(*compiled_forms[backend], model, observations[:pilot], mode)
                pilot_rates[f"{backend}/{mode}"] = pilot / seconds
        best = max(pilot_rates, key=pilot_rates.get)
        backend, mode = best.split("/")
        row["problog_pilot_obs_per_s"] = pilot_rates
        row["problog_best_path"] = best
        problog_rates, problog_history = [], None
        for _ in range(repetitions["problog"]):
            seconds, problog_history = problog_stream(*compiled_forms[backend], model, observations, mode)
            problog_rates.append(OBSERVATIONS / seconds)
        row["problog_obs_per_s"] = summary(problog_rates)

        # Nelvar through writers, and through update_leaf directly; then the
        # same after adapt, with the change frequencies of those streams.
        compiled, rc, writers, leaves = nelvar_setup(model)
        initial_nelvar = [float(v[0]) for v in (rc.full_update()[c] for _, c in model.targets)]
        initial_problog = [problog_one_shot(model, backend)[atom] for atom, _ in model.targets]
        row["initial_max_abs_difference"] = max_difference([initial_nelvar], [initial_problog])
        writer_rates, direct_rates, worst = nelvar_streams(rc, writers, leaves, model, observations,
                                                           repetitions["nelvar"], problog_history)
        start = time.perf_counter()
        rc.adapt(ADAPT_BIN_SIZE, ADAPT_BINS)
        row["adapt_s"] = time.perf_counter() - start
        adapted_writer, adapted_direct, worst_adapted = nelvar_streams(
            rc, writers, leaves, model, observations, repetitions["nelvar"], problog_history)
        worst = max(worst, worst_adapted)
        row["nelvar_writer_obs_per_s"] = summary(writer_rates)
        row["nelvar_direct_obs_per_s"] = summary(direct_rates)
        row["adapted_writer_obs_per_s"] = summary(adapted_writer)
        row["adapted_direct_obs_per_s"] = summary(adapted_direct)
        row["stream_max_abs_difference"] = worst
        row["agree"] = worst <= TOLERANCE and row["initial_max_abs_difference"] <= TOLERANCE
        for label, rates in (("writer", writer_rates), ("direct", direct_rates),
                             ("adapted_writer", adapted_writer), ("adapted_direct", adapted_direct)):
            row[f"ratio_{label}"] = summary([w / p for w in rates for p in problog_rates])
        del compiled, rc, writers
        rows.append(row)
        print(f"n={n:3d} choice atoms={row['choice_atoms']:3d} ProbLog {best:20s} "
              f"{row['problog_obs_per_s']['median']:10,.0f} obs/s | Nelvar writer "
              f"{row['nelvar_writer_obs_per_s']['median']:10,.0f} obs/s, direct "
              f"{row['nelvar_direct_obs_per_s']['median']:10,.0f} obs/s; after adapt "
              f"{row['adapted_writer_obs_per_s']['median']:10,.0f} / "
              f"{row['adapted_direct_obs_per_s']['median']:10,.0f} obs/s | max |diff| {worst:.1e}", flush=True)
    return rows


def blow_up(nelvar_sizes, problog_sizes, box, repetitions):
    """Compile-and-evaluate seconds per size until a system leaves the box."""
    out = {"box_s": box, "nelvar": [], "problog": []}
    for system, sizes in (("nelvar", nelvar_sizes), ("problog", problog_sizes)):
        for n in sizes:
            samples, error, values = [], None, None
            backend = "sdd"
            for _ in range(repetitions):
                result, error = one_shot_timed(system, n, backend, box)
                if result is None:
                    break
                samples.append(result["seconds"])
                values = result["values"]
            entry = {"n": n, "choice_atoms": Model(n).choice_atoms()}
            if samples:
                entry["seconds"] = summary(samples)
            if error:
                entry["failed"] = error
            out[system].append(entry)
            shown = f"{entry['seconds']['median']:.3f} s" if samples else f"failed: {error}"
            print(f"one-off {system:8s} n={n:5d} choice atoms={entry['choice_atoms']:5d}: {shown}", flush=True)
            if error:
                break
            if values is not None:
                entry["targets"] = len(values)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few runs, for a smoke test")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--child", nargs=3, metavar=("SYSTEM", "N", "BACKEND"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        one_shot_child(args.child[0], int(args.child[1]), args.child[2])
        return
    if args.quick:
        sizes, repetitions, pilot = [2, 4], {"problog": 1, "nelvar": 1}, 20
        nelvar_sizes, problog_sizes, box, one_shot_reps = [2, 4, 6], [4, 16], 20, 1
    else:
        sizes, repetitions, pilot = [2, 4, 6, 8, 10], {"problog": 3, "nelvar": 3}, 100
        nelvar_sizes = [4, 6, 8, 10, 12, 14, 16]
        problog_sizes = [4, 16, 64, 256, 1024, 2048, 4096]
        box, one_shot_reps = 30, 3
    results = {"observations": OBSERVATIONS, "tolerance": TOLERANCE}
    results["streaming"] = streaming(sizes, repetitions, pilot)
    results["one_shot"] = blow_up(nelvar_sizes, problog_sizes, box, one_shot_reps)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    if not all(row["agree"] for row in results["streaming"]):
        print("DISAGREEMENT beyond 1e-9 between Nelvar and ProbLog", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
