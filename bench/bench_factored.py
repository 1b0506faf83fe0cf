# Factored compilation at scale against ProbLog: five model families, each
# written for both systems, measured in growing sizes in the same run.
"""Compile time, circuit size, memory, streaming and agreement with ProbLog
of `Nelvar.compile(..., factored=True)` on five model families.

Usage: PYTHONPATH=<build>/python python3 bench/bench_factored.py [--quick] [--box S] [--json PATH]
                                                                 [--family NAME ...]

Families (each has Probability sources; ProbLog reads them as probabilistic
facts with the same probabilities, and every probabilistic clause is the
same probabilistic clause in both):
- chain(n): the family of `bench_problog.py` (n sources, n/2 probabilistic
  rules, n/2 targets, negation);
- noisy_or(k): one target t with k clauses t <- P(q_i) if s_i;
- independent(m): m copies of a small model (three sources, two
  probabilistic clauses, one of them with negation, one target each);
- layered(L): L layers of width LAYER_WIDTH above a layer of sources; every
  atom is caused by two atoms of the layer below (two probabilistic
  clauses); the top layer is the targets;
- smokers(n): n people with a stress source each; smokes(X) if stress(X);
  each person is influenced by two random (seeded) friends through
  probabilistic clauses smokes(X) <- P(q) if smokes(F): positive recursion;
  every person's smokes is a target.

For every size, each system runs in a fresh child process with a time box
and a memory limit (a blow-up is killed there and ends that system's sweep
of the family):
- Nelvar, factored (and flat at small sizes, for reference): seconds of
  `Nelvar.compile`, the circuit's nodes and rows (from its DOT text), the
  growth of the process's resident memory over the compile, then the target
  values with the sources set and after one observation (one source set to
  a new probability, `update_leaf` + `update()`);
- ProbLog: seconds of ground + compile to SDD + evaluate, the growth of its
  resident memory, then the values after the same observation (its compiled
  SDD re-evaluated with new weights).
Every target of every size is compared with ProbLog's, before and after the
observation.  At the largest size both finish, a stream of observations
runs in one process on both systems: ProbLog's best re-evaluation path
(SDD or d-DNNF, `evaluate(weights=)` or `get_evaluator(weights=)`, picked
on a pilot), Nelvar through `update_leaf` + `update()` and through a
`ProbabilityWriter` (write, then `update()` until the reader thread applied
it); every target after every observation is compared.  The exponent of
nodes, memory and compile time against size is fitted (least squares in
log-log) on the factored sizes.
"""
import argparse
import json
import math
import os
import random
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_problog  # noqa: E402  (the chain family and ProbLog's compile and stream)

TOLERANCE = 1e-9
LAYER_WIDTH = 6
FRIENDS = 2
MEMORY_LIMIT = 8 << 30
PILOT_S = 1.5
PILOT_BOX_S = 30
MIN_OBSERVATIONS = 3
REPEAT_BELOW_S = 0.1  # compiles faster than this are timed REPEATS more times, the fastest kept
REPEATS = 4
WARM_UP = 'a <- source("/a", Probability).\na -> target("/a").\n'


# ---------------------------------------------------------------- models ---

class Family:
    """A model written for both systems: sources [(atom, p)], probabilistic
    clauses [(head, q, [body literal])], plain clauses [(head, [literal])]
    with literals (atom, negated), targets [(atom, channel)]."""

    def __init__(self):
        self.sources, self.rules, self.clauses, self.targets = [], [], [], []

    def choice_atoms(self):
        return len(self.sources) + len(self.rules)

    def text(self, source, rule, clause, target, negation):
        """The model in one system's syntax: a format per statement kind."""
        def body(literals):
            return ", ".join((negation if negated else "") + atom for atom, negated in literals)
        lines = [source.format(atom=atom, p=p) for atom, p in self.sources]
        lines += [rule.format(head=head, q=q, body=body(literals)) for head, q, literals in self.rules]
        lines += [clause.format(head=head, body=body(literals)) for head, literals in self.clauses]
        lines += [target.format(atom=atom, channel=channel) for atom, channel in self.targets]
        return "\n".join(lines) + "\n"

    def nelvar_text(self):
        return self.text('{atom} <- source("/s/{atom}", Probability).', "{head} <- P({q:.2f}) if {body}.",
                         "{head} if {body}.", '{atom} -> target("{channel}").', "not ")

    def problog_text(self):
        return self.text("{p!r}::{atom}.", "{q:.2f}::{head} :- {body}.", "{head} :- {body}.", "query({atom}).",
                         "\\+")

    def stream(self, count, seed=2):
        """`count` observations (source index, new probability)."""
        return bench_problog.observation_stream(self.sources, count, seed)


def probability(rng):
    return round(rng.uniform(0.05, 0.95), 6)


def cause(rng):
    return round(rng.uniform(0.05, 0.95), 2)


class Chain(Family):
    def __init__(self, n):
        super().__init__()
        chain = bench_problog.Model(n)
        self.sources = chain.sources
        self.rules = [(head, q, [(atom, False) for atom in body]) for head, q, body in chain.rules]
        self.clauses = chain.clauses
        self.targets = chain.targets


class NoisyOr(Family):
    def __init__(self, k):
        super().__init__()
        rng = random.Random(3000 + k)
        self.sources = [(f"s{i}", probability(rng)) for i in range(k)]
        self.rules = [("t", cause(rng), [(f"s{i}", False)]) for i in range(k)]
        self.targets = [("t", "/t")]


class Independent(Family):
    def __init__(self, m):
        super().__init__()
        rng = random.Random(4000 + m)
        for i in range(m):
            a, b, c, h = f"a{i}", f"b{i}", f"c{i}", f"h{i}"
            self.sources += [(a, probability(rng)), (b, probability(rng)), (c, probability(rng))]
            self.rules += [(h, cause(rng), [(a, False), (b, True)]), (h, cause(rng), [(c, False)])]
            self.clauses += [(f"t{i}", [(h, False)]), (f"t{i}", [(a, False), (c, False)])]
            self.targets.append((f"t{i}", f"/t/{i}"))


class Layered(Family):
    def __init__(self, layers, width=LAYER_WIDTH):
        super().__init__()
        rng = random.Random(5000 + layers * 100 + width)
        self.sources = [(f"x0_{j}", probability(rng)) for j in range(width)]
        for layer in range(1, layers + 1):
            for j in range(width):
                for parent in (j, (j + 1) % width):
                    self.rules.append((f"x{layer}_{j}", cause(rng), [(f"x{layer - 1}_{parent}", False)]))
        self.targets = [(f"x{layers}_{j}", f"/x/{j}") for j in range(width)]


class Smokers(Family):
    def __init__(self, people, friends=FRIENDS):
        super().__init__()
        rng = random.Random(6000 + people)
        self.sources = [(f"stress_p{i}", probability(rng)) for i in range(people)]
        self.clauses = [(f"smokes_p{i}", [(f"stress_p{i}", False)]) for i in range(people)]
        for i in range(people):
            others = [j for j in range(people) if j != i]
            for j in rng.sample(others, min(friends, len(others))):
                self.rules.append((f"smokes_p{i}", cause(rng), [(f"smokes_p{j}", False)]))
        self.targets = [(f"smokes_p{i}", f"/smokes/{i}") for i in range(people)]


FAMILIES = {"chain": Chain, "noisy_or": NoisyOr, "independent": Independent, "layered": Layered,
            "smokers": Smokers}
SIZE_NAMES = {"chain": "n", "noisy_or": "k", "independent": "m", "layered": "L", "smokers": "people"}
# Families whose nodes and memory must grow linearly with the size.
LINEAR = ("chain", "noisy_or", "independent")

# Sizes of the factored compilation and ProbLog; the flat compilation runs
# the first few (its cost doubles with every choice atom), for reference.
FULL_SIZES = {
    "chain": ([4, 8, 12, 16, 64, 256, 1024, 2048, 4096], 3),
    "noisy_or": ([2, 4, 8, 10, 30, 100, 300, 1000], 3),
    "independent": ([1, 2, 3, 10, 100, 500, 1000, 2000], 3),
    "layered": ([1, 2, 4, 6, 8, 12, 16, 32, 64, 128], 1),
    "smokers": ([4, 6, 8, 12, 16, 20, 24, 32, 64, 128, 256], 2),
}
QUICK_SIZES = {
    "chain": ([4, 16, 64], 1),
    "noisy_or": ([2, 10, 30], 1),
    "independent": ([1, 10, 100], 1),
    "layered": ([1, 2, 4], 1),
    "smokers": ([4, 8], 1),
}
# Exponents are fitted from this fraction of the largest size up: below it,
# fixed costs (and memory within a few pages of noise) hide the growth.
FIT_FROM = 1 / 32


def make(family, size):
    return FAMILIES[family](size)


# ------------------------------------------------------------- children ---

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def circuit_size(rc):
    """(nodes, rows) of the circuit, read from its DOT text: one line per
    node, its label the target's channel (if any) and the sum of rows."""
    with tempfile.NamedTemporaryFile(suffix=".dot", delete=False) as handle:
        path = handle.name
    try:
        rc.to_dot(path)
        nodes = rows = 0
        with open(path) as f:
            for line in f:
                start = line.find(' [shape="box"')
                if start < 0 or not line.strip()[:1].isdigit():
                    continue
                nodes += 1
                label = line[line.find('label="') + 7:line.rfind('"]')]
                rows += len(label.split("\\n")[-1].split(" + "))
        return nodes, rows
    finally:
        os.unlink(path)


def compile_nelvar(text, factored):
    import nelvar
    keywords = {"factored": True} if factored else {}
    return nelvar.Nelvar.compile(text, update_threshold=0.0, **keywords)


def leaf_pairs(compiled, model):
    index = {name: i for i, name in enumerate(compiled.get_names())}
    return [(index[atom], index["-" + atom]) for atom, _ in model.sources]


def set_source(rc, pair, p, timestamp):
    rc.update_leaf(pair[0], [p], timestamp)
    rc.update_leaf(pair[1], [1.0 - p], timestamp)


def repeated_seconds(first, run):
    """Seconds of further runs of a compile whose first run took `first`
    seconds, where that is short enough for scheduling noise to matter (a few
    milliseconds); each size's figure is the fastest run, on both sides
    alike.  The memory figure stays the first run's."""
    if first >= REPEAT_BELOW_S:
        return []
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return times


def nelvar_child(model, factored):
    # A first compile of a one-source model, outside the measured part, as
    # ProbLog's imports are: it starts what every compile shares (the thread
    # pool, the solver library, the patterns), so the memory figure is the model's.
    compile_nelvar(WARM_UP, factored)
    text = model.nelvar_text()
    before = resident_bytes()
    start = time.perf_counter()
    compiled = compile_nelvar(text, factored)
    seconds = time.perf_counter() - start
    grown = resident_bytes() - before
    seconds = min([seconds] + repeated_seconds(seconds, lambda: compile_nelvar(text, factored)))
    rc = compiled.get_reactive_circuit()
    start = time.perf_counter()
    pairs = leaf_pairs(compiled, model)
    now = time.time()
    for pair, (_, p) in zip(pairs, model.sources):
        set_source(rc, pair, p, now)
    values = rc.full_update()
    evaluate_s = time.perf_counter() - start
    channels = [channel for _, channel in model.targets]
    initial = [float(values[c][0]) for c in channels]
    i, p = model.stream(1)[0]
    set_source(rc, pairs[i], p, now + 1.0)
    values.update(rc.update())
    after = [float(values[c][0]) for c in channels]
    nodes, rows = circuit_size(rc)
    return {"seconds": seconds, "evaluate_s": evaluate_s, "memory": grown, "peak": peak_bytes(),
            "nodes": nodes, "rows": rows, "initial": initial, "after": after}


def problog_child(model):
    from problog.logic import Term  # noqa: F401  (imports stay outside the measured part)
    import problog.sdd_formula  # noqa: F401
    before = resident_bytes()
    start = time.perf_counter()
    compiled, queries, source_nodes = bench_problog.problog_compile(model, "sdd")
    result = compiled.evaluate()
    seconds = time.perf_counter() - start
    grown = resident_bytes() - before
    seconds = min([seconds] + repeated_seconds(seconds, lambda: bench_problog.problog_compile(model, "sdd")[0].evaluate()))
    by_name = {str(term): value for term, value in result.items()}
    initial = [by_name[atom] for atom, _ in model.targets]
    _, history = bench_problog.problog_stream(compiled, queries, source_nodes, model, model.stream(1), "evaluate")
    return {"seconds": seconds, "memory": grown, "peak": peak_bytes(), "initial": initial, "after": history[0]}


def child_main(system, family, size):
    model = make(family, size)
    if system == "problog":
        out = problog_child(model)
    else:
        out = nelvar_child(model, system == "factored")
    print(json.dumps(out))


def resident_of(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, IndexError, ValueError):
        return 0


def boxed(arguments, box):
    """Run this script with `arguments` in a child, killed past `box` seconds
    or MEMORY_LIMIT of resident memory (watched from here: a limit on address
    space would count the reserved stacks of the readers' threads).
    Returns (the child's last output line as JSON, None) or (None, why it failed)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), *arguments], stdout=out, stderr=err,
                                 start_new_session=True)
        deadline = time.monotonic() + box
        failure = None
        polls = 0
        while child.poll() is None:
            # The child's own memory every poll; with the compilers it
            # started (a scan of /proc) every half second.
            polls += 1
            group = [child.pid, *(bench_problog.descendants(child.pid) if polls % 25 == 0 else [])]
            if time.monotonic() > deadline:
                failure = f"time box {box:g} s"
            elif sum(map(resident_of, group)) > MEMORY_LIMIT:
                failure = f"memory limit {MEMORY_LIMIT >> 30} GiB"
            if failure:
                bench_problog.kill_group(child)
                return None, failure
            time.sleep(0.02)
        bench_problog.kill_group(child)  # a knowledge compiler the child left running
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if child.returncode != 0:
        lines = stderr.strip().splitlines()
        return None, (lines[-1] if lines else f"exit code {child.returncode}")[:160]
    return json.loads(stdout.strip().splitlines()[-1]), None


def run_child(system, family, size, box):
    """One measurement in a fresh process: (figures, None) or (None, why it failed)."""
    return boxed(["--child", system, family, str(size)], box)


# ------------------------------------------------------------ streaming ---

def out_of_time(signum, frame):
    raise TimeoutError("compile time box")


def streaming(family, size, repetitions, pilot, problog_seconds, backend_box):
    """Both systems on one stream at one size; figures as a dict."""
    model = make(family, size)
    out = {"family": family, "size": size}
    # ProbLog: each back end and path on a pilot, the best one on the stream.
    forms = {}
    for backend in bench_problog.BACKENDS:
        start = time.perf_counter()
        # A back end that cannot take this model, or not within the box, is left out.
        signal.signal(signal.SIGALRM, out_of_time)
        signal.alarm(int(min(backend_box, 15)))
        try:
            forms[backend] = bench_problog.problog_compile(model, backend)
        except Exception as error:
            out[f"problog_{backend}_error"] = (str(error) or type(error).__name__)[:120]
            # A compiler process cut off by the box would keep a core busy
            # while both systems' streams are timed.
            for pid in bench_problog.descendants(os.getpid()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            continue
        finally:
            signal.alarm(0)
        out[f"problog_compile_{backend}_s"] = time.perf_counter() - start
    # The pilot of each path stops after `pilot` observations or PILOT_S
    # seconds: at the largest sizes one re-evaluation takes a second.  A
    # path whose first re-evaluation is still running after PILOT_BOX_S is
    # cut off and ranked last (d-DNNF takes minutes per re-evaluation of
    # 2,000 targets, where the SDD takes seconds).
    pilot_observations = model.stream(pilot, seed=7)
    rates = {}
    for backend, form in forms.items():
        for mode in ("evaluate", "get_evaluator"):
            spent, done = 0.0, 0
            signal.signal(signal.SIGALRM, out_of_time)
            signal.alarm(PILOT_BOX_S)
            try:
                for observation in pilot_observations:
                    seconds, _ = bench_problog.problog_stream(*form, model, [observation], mode)
                    spent, done = spent + seconds, done + 1
                    if spent > PILOT_S:
                        break
            except TimeoutError:
                spent, done = float(PILOT_BOX_S), 0
            finally:
                signal.alarm(0)
            rates[f"{backend}/{mode}"] = done / spent
    best = max(rates, key=rates.get)
    out["problog_pilot_obs_per_s"] = rates
    out["problog_best_path"] = best
    backend, mode = best.split("/")
    # As many observations as ProbLog runs in about problog_seconds.
    count = int(min(1000, max(MIN_OBSERVATIONS, rates[best] * problog_seconds)))
    observations = model.stream(count)
    out["observations"] = count
    # Where one re-evaluation takes seconds, ProbLog's stream runs once.
    problog_rates, reference = [], None
    for _ in range(repetitions if count > MIN_OBSERVATIONS else 1):
        seconds, reference = bench_problog.problog_stream(*forms[backend], model, observations, mode)
        problog_rates.append(count / seconds)
    del forms

    compiled, rc, writers, leaves = bench_problog.nelvar_setup(model, factored=True)
    writer_rates, direct_rates, worst = bench_problog.nelvar_streams(rc, writers, leaves, model, observations,
                                                                     repetitions, reference)
    del compiled, rc, writers
    out["problog_obs_per_s"] = bench_problog.summary(problog_rates)
    out["direct_obs_per_s"] = bench_problog.summary(direct_rates)
    out["writer_obs_per_s"] = bench_problog.summary(writer_rates)
    out["ratio_direct"] = bench_problog.summary([n / p for n in direct_rates for p in problog_rates])
    out["ratio_writer"] = bench_problog.summary([n / p for n in writer_rates for p in problog_rates])
    out["max_abs_difference"] = worst
    out["agree"] = worst <= TOLERANCE
    return out


def streaming_child(family, size, repetitions, pilot, problog_seconds, backend_box):
    print(json.dumps(streaming(family, size, repetitions, pilot, problog_seconds, backend_box)))


# -------------------------------------------------------------- helpers ---

def exponent(points):
    """Least-squares slope of log(value) against log(size), or None."""
    points = [(math.log(x), math.log(y)) for x, y in points if x > 0 and y > 0]
    if len(points) < 2:
        return None
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    return sum((x - mx) * (y - my) for x, y in points) / sxx


def difference(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=0.0)


# ---------------------------------------------------------------- sweep ---

def sweep(family, sizes, box, flat_box):
    """Every system over its sizes, until it leaves its box."""
    out = {"family": family, "size_name": SIZE_NAMES[family], "entries": {}}
    every, flat = sizes
    for system, system_box, system_sizes in (("problog", box, every), ("factored", box, every),
                                             ("flat", flat_box, every[:flat])):
        entries = out["entries"][system] = []
        for size in system_sizes:
            model = make(family, size)
            figures, error = run_child(system, family, size, system_box)
            entry = {"size": size, "choice_atoms": model.choice_atoms(), "targets": len(model.targets)}
            if figures:
                entry.update(figures)
            else:
                entry["failed"] = error
            entries.append(entry)
            shown = (f"{figures['seconds']:8.3f} s" + (f", {figures['nodes']:,} nodes, {figures['rows']:,} rows"
                                                        if "nodes" in figures else "")
                     + f", memory +{figures['memory'] / 2**20:.1f} MiB") if figures else f"failed: {error}"
            print(f"{family:11s} {system:8s} {SIZE_NAMES[family]}={size:5d} choice atoms={entry['choice_atoms']:6d}: "
                  f"{shown}", flush=True)
            if error:
                break
    # Agreement: each Nelvar run against ProbLog at the same size, before and
    # after the observation; flat against factored where ProbLog did not finish.
    problog = {e["size"]: e for e in out["entries"]["problog"] if "initial" in e}
    factored = {e["size"]: e for e in out["entries"]["factored"] if "initial" in e}
    for system in ("factored", "flat"):
        for e in out["entries"][system]:
            if "initial" not in e:
                continue
            reference, against = problog.get(e["size"]), "ProbLog"
            if reference is None and system == "flat":
                reference, against = factored.get(e["size"]), "factored"
            if reference is None:
                continue
            e["difference"] = max(difference(e["initial"], reference["initial"]),
                                  difference(e["after"], reference["after"]))
            e["compared_with"] = against
    for entries in out["entries"].values():
        for e in entries:
            e.pop("initial", None)
            e.pop("after", None)
    ok_f = [e for e in out["entries"]["factored"] if "seconds" in e]
    fitted = [e for e in ok_f if e["size"] >= FIT_FROM * ok_f[-1]["size"]]
    out["fit_from"] = fitted[0]["size"] if fitted else None
    out["exponents"] = {key: exponent([(e["size"], e[field]) for e in fitted])
                        for key, field in (("nodes", "nodes"), ("rows", "rows"), ("memory", "memory"),
                                           ("compile", "seconds"))}
    common = sorted(set(problog) & set(factored))
    out["largest_common"] = common[-1] if common else None
    return out


def factored_available():
    try:
        compile_nelvar(WARM_UP, True)
        return True
    except TypeError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few runs, for a smoke test")
    parser.add_argument("--box", type=float, default=None, help="time box of one compile, seconds")
    parser.add_argument("--family", action="append", choices=sorted(FAMILIES), help="only these families")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--stream-child", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_main(args.child[0], args.child[1], int(args.child[2]))
        return
    if args.stream_child:
        f, size, reps, pilot, seconds, backend_box = args.stream_child
        streaming_child(f, int(size), int(reps), int(pilot), float(seconds), float(backend_box))
        return
    if not factored_available():
        print("this build has no Nelvar.compile(..., factored=True)", file=sys.stderr)
        sys.exit(2)
    sizes = QUICK_SIZES if args.quick else FULL_SIZES
    box = args.box or (10.0 if args.quick else 60.0)
    flat_box = min(box, 10.0)
    repetitions, pilot, problog_seconds = (1, 10, 1.0) if args.quick else (3, 20, 4.0)
    results = {"tolerance": TOLERANCE, "box_s": box, "flat_box_s": flat_box, "layer_width": LAYER_WIDTH,
               "friends": FRIENDS, "memory_limit_gib": MEMORY_LIMIT >> 30, "families": []}
    for family in args.family or list(FAMILIES):
        figures = sweep(family, sizes[family], box, flat_box)
        size = figures["largest_common"]
        if size is not None:
            figures["streaming"], failure = boxed(
                ["--stream-child", family, str(size), str(repetitions), str(pilot), str(problog_seconds), str(box)],
                # ProbLog alone can take minutes here: one re-evaluation of its
                # 2,000-target SDD takes seconds, on each path of its pilot.
                max(240.0, 20 * box))
            if failure:
                figures["streaming_failed"] = failure
            s = figures.get("streaming")
            if s:
                print(f"{family:11s} stream at {SIZE_NAMES[family]}={size}: {s['observations']} observations; "
                      f"ProbLog {s['problog_best_path']} {s['problog_obs_per_s']['median']:,.0f} obs/s; Nelvar "
                      f"update_leaf {s['direct_obs_per_s']['median']:,.0f} obs/s "
                      f"({s['ratio_direct']['median']:.1f}x), writer {s['writer_obs_per_s']['median']:,.0f} obs/s "
                      f"({s['ratio_writer']['median']:.1f}x); max |diff| {s['max_abs_difference']:.1e}", flush=True)
            else:
                print(f"{family:11s} stream at {SIZE_NAMES[family]}={size}: failed: {figures['streaming_failed']}",
                      flush=True)
        timed = {system: {e["size"]: e["seconds"] for e in entries if "seconds" in e}
                 for system, entries in figures["entries"].items()}
        ratios = [f"{size}: {timed['factored'][size] / seconds:.3f}" for size, seconds in timed["problog"].items()
                  if size in timed["factored"]]
        print(f"{family:11s} compile factored / ProbLog compile-and-evaluate, by {SIZE_NAMES[family]}: "
              + ", ".join(ratios), flush=True)
        e = figures["exponents"]
        print(f"{family:11s} fitted exponents vs size: "
              + ", ".join(f"{k} {v:.2f}" if v is not None else f"{k} -" for k, v in e.items()), flush=True)
        results["families"].append(figures)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    bad = [(f["family"], e["size"], system) for f in results["families"] for system in ("factored", "flat")
           for e in f["entries"][system] if e.get("difference", 0.0) > TOLERANCE]
    bad += [(f["family"], f["streaming"]["size"], "stream") for f in results["families"]
            if f.get("streaming") and not f["streaming"]["agree"]]
    if bad:
        print(f"DISAGREEMENT beyond {TOLERANCE:g} with ProbLog: {bad}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
