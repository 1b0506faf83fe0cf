# Factored compilation is exact: on seeded random models, every factored
# target equals a brute-force evaluation over the worlds of its cone in all six
# semirings, and equals the flat compilation in LogProb with distribution
# leaves, also after streams of leaf updates and after restructuring.
import math
import random
import re
import shutil
import subprocess
import sys
import textwrap

import clingo
import pytest

import nelvar
from support import EVERY_SOURCE_KIND_MODEL, wait_until

# Random models read some sources nowhere and leave some body atoms undefined
# on purpose; the warnings about that are not what these tests check.
pytestmark = pytest.mark.filterwarnings("ignore::nelvar.ModelWarning")

SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient", "CriticalExplanation"]
SEEDS = range(12)
RELATIVE = 1e-9


# ------------------------------------------------------------ random models --

class RandomModel:
    """A random model with every source kind, comparisons, categories,
    negation, facts, shared heads, parameterized clauses, positive recursion,
    disjunctions and conjunctions of independent parts and, for some seeds,
    negation through a loop.  `multi` lists the choice
    groups of several atoms (intervals and categories) by their atom texts."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.lines, self.multi, self.targets = [], [], []
        self.looped = rng.random() < 0.35
        self.guarded = False  # a cause made free only where its clause's guard holds
        base = []  # body literals over choices and comparisons

        for i in range(rng.randint(1, 2)):
            self.lines.append(f'p{i} <- source("/p{i}", Probability).')
            base.append(f"p{i}")
        if rng.random() < 0.5:
            self.lines.append('b0 <- source("/b0", Boolean).')
            base.append("b0")
        thresholds = sorted(rng.sample([2, 5, 8], rng.randint(1, 2)))
        self.lines.append('x0 <- source("/x0", Number).')
        self.multi.append([f"u_x0_{i}" for i in range(len(thresholds) + 1)])
        base += [f"x0 {rng.choice('<>')} {t}" for t in thresholds]
        if rng.random() < 0.4:
            self.lines.append('d0 <- source("/d0", Density).')
            self.multi.append(["u_d0_0", "u_d0_1"])
            base.append("d0 > 1.5")
        if rng.random() < 0.6:
            self.lines.append('{k0a, k0b, k0c} <- source("/k0", Categorical).')
            self.multi.append(["k0a", "k0b", "k0c"])
            base += ["k0a", "k0b"]
        if rng.random() < 0.4:  # a parameterized clause over two rooms, one of them maybe guarded
            self.guarded = rng.random() < 0.5
            room = "room(r2) if p0." if self.guarded else "room(r2)."
            self.lines += ['temp(r1) <- source("/temp/r1", Number).', 'temp(r2) <- source("/temp/r2", Number).',
                           "room(r1).", room, "hot(X) <- P(0.7) if room(X), temp(X) > 30."]
            self.multi += [["u_temp_r1_0", "u_temp_r1_1"], ["u_temp_r2_0", "u_temp_r2_1"]]
            base += ["hot(r1)", "hot(r2)"]
            self.targets.append("hot(r2)")
        if rng.random() < 0.5:  # facts, plain and probabilistic
            self.lines += ["f0.", "n0 <- P(0.3)."]
            base += ["f0", "n0"]

        derived = []
        for j in range(rng.randint(3, 5)):
            head = f"h{j}"
            for _ in range(rng.randint(1, 2)):  # shared heads
                pool = base + derived
                body = []
                for literal in rng.sample(pool, min(len(pool), rng.randint(1, 3))):
                    negatable = literal in derived or re.fullmatch(r"[a-z]\w*", literal)
                    body.append(("not " if negatable and rng.random() < 0.3 else "") + literal)
                probability = f" <- P(0.{rng.randint(10, 95)})" if rng.random() < 0.5 else ""
                self.lines.append(f"{head}{probability} if {', '.join(body)}.")
            derived.append(head)
            self.targets.append(head)

        if rng.random() < 0.6:  # positive recursion through ground atoms
            self.lines += [f"rec0 if {rng.choice(derived)}.", f"rec1 if rec0, {rng.choice(base)}.",
                           f"rec0 if rec1, {rng.choice(base)}.", f"rec2 if rec1, not {rng.choice(derived)}."]
            self.targets += ["rec0", "rec2"]
        if rng.random() < 0.5:  # influence along a cycle of friends
            people = ["a", "b", "c"]
            for person in people:
                self.lines.append(f'stress({person}) <- source("/stress/{person}", Probability).')
            self.lines += [f"edge({x}, {y})." for x, y in zip(people, people[1:] + people[:1])]
            self.lines += ["smokes(X) if stress(X).", "infl(X, Y) <- P(0.4) if edge(X, Y).",
                           "smokes(Y) if smokes(X), infl(X, Y)."]
            self.targets += ["smokes(a)", "smokes(c)"]
        if rng.random() < 0.6:  # disjunctions of independent clauses, their product and a negated one
            width = rng.randint(3, 4)
            self.lines += [f'o{i} <- source("/o{i}", Probability).' for i in range(width)]
            context = [rng.choice(base)] if rng.random() < 0.4 else []  # a condition every clause reads
            for i in range(width):
                body = [f"o{i}"] + context + ([rng.choice(base)] if rng.random() < 0.3 else [])  # sometimes shared
                probability = f" <- P(0.{rng.randint(10, 95)})" if rng.random() < 0.6 else ""
                self.lines.append(f"dj{i % 2}{probability} if {', '.join(body)}.")
            self.lines += ["cj if dj0, dj1.", f"nd if not dj0, {rng.choice(base)}."]
            self.targets += ["dj0", "cj", "nd"]
        if self.looped:  # negation through a loop
            self.lines += [f"ns0 if not ns1, {rng.choice(base)}.", "ns1 if not ns0.",
                           f"h9 if ns0, {rng.choice(derived)}."]
            self.targets += ["ns0", "h9"]

        self.lines += [f'{atom} -> target("/t/{i}").' for i, atom in enumerate(self.targets)]
        self.text = "\n".join(self.lines)

    def token(self, atom):
        return f"/t/{self.targets.index(atom)}"


# ------------------------------------------------- brute force over worlds --

class GroundProgram(clingo.Observer):
    def __init__(self):
        self.rules, self.atoms = [], {}

    def rule(self, choice, head, body):
        self.rules.append((choice, list(head), list(body)))

    def output_atom(self, symbol, atom):
        self.atoms[str(symbol)] = atom


def cone_worlds(model, program, target):
    """One list of leaf names per stable model of `program` (the model's
    rules) in which `target` holds, projected on the atoms of the target's
    cone: the worlds of the cone's groups, each as often as its part of the
    program has stable models there."""
    ground = GroundProgram()
    control = clingo.Control(message_limit=0)
    control.register_observer(ground, True)
    control.add("base", [], program)
    control.ground([("base", [])])
    if target not in ground.atoms:
        return []
    text_of = {atom: text for text, atom in ground.atoms.items() if atom != 0}
    member = {text: tuple(group) for group in model.multi for text in group}
    groups = {}  # group key -> [(atom text or None, leaf name)] per value
    group_of = {}
    for choice, heads, _ in ground.rules:
        for head in heads if choice else []:
            text = text_of.get(head)
            key = member.get(text, text)
            groups.setdefault(key, list(zip(key, key)) if key in member.values() else [(text, text), (None, "-" + text)])
            group_of[head] = key
    # Backwards from the target: rule bodies, every value of a group met and
    # the bodies of the choice rules that free them.
    cone_atoms, cone_groups, stack = set(), [], [ground.atoms[target]]
    while stack:
        atom = stack.pop()
        if atom in cone_atoms or atom == 0:
            continue
        cone_atoms.add(atom)
        for choice, heads, body in ground.rules:
            if atom in heads and (not choice or atom in group_of):
                stack += [abs(literal) for literal in body]
        key = group_of.get(atom)
        if key is not None and key not in cone_groups:
            cone_groups.append(key)
            stack += [a for a, text in text_of.items() if text in {t for t, _ in groups[key]}]
    shown = [text_of[a] for a in cone_atoms if a in text_of]
    solver = clingo.Control(["--models=0", "--project=project"], message_limit=0)
    solver.add("base", [], program + f":- not {target}.\n" + "".join(f"#project {s}.\n" for s in shown))
    solver.ground([("base", [])])
    worlds = []

    def take(found):
        holds = {str(s) for s in found.symbols(atoms=True)}
        world = []
        for key in cone_groups:
            values = groups[key]
            world.append(next((leaf for atom, leaf in values if atom in holds), values[-1][1]))
        worlds.append(world)

    solver.solve(on_model=take)
    return worlds


def fold(semiring, worlds, value, index):
    """The target's decoded value over `worlds` with leaf values `value`
    (probabilities, or 0/1 for Boolean)."""
    products = [math.prod(value[leaf] for leaf in world) for world in worlds]
    if semiring == "LogProb":
        return [sum(products)]
    if semiring == "MaxProduct":
        return [max(products, default=0.0)]
    if semiring == "Fuzzy":
        return [max((min((value[leaf] for leaf in world), default=1.0) for world in worlds), default=0.0)]
    if semiring == "Boolean":
        return [float(any(all(value[leaf] for leaf in world) for world in worlds))]
    if semiring == "ProbGradient":
        gradient = [0.0] * len(index)
        for world in worlds:
            for leaf in world:
                gradient[index[leaf]] += math.prod(value[other] for other in world if other != leaf)
        return [sum(products)] + gradient
    # CriticalExplanation: probability, best explanation, its critical leaf
    # (smallest value, ties to the smaller index) and that leaf's value.
    if not worlds:
        return [0.0, 0.0, -math.inf, 0.0]
    best = max(range(len(worlds)), key=lambda w: products[w])
    critical = min(worlds[best], key=lambda leaf: (value[leaf], index[leaf]), default=None)
    if critical is None:
        return [sum(products), products[best], math.inf, math.inf]
    return [sum(products), products[best], float(index[critical]), value[critical]]


def assert_close(actual, expected, what):
    assert len(actual) == len(expected), what
    for a, e in zip(actual, expected):
        if math.isinf(e) or e == 0.0:
            assert a == pytest.approx(e, abs=1e-12), what
        else:
            assert a == pytest.approx(e, rel=RELATIVE), what


# ------------------------------------------------------------------ tests --

def compile_factored(model, semiring, capfd):
    capfd.readouterr()
    value_size = 4 if semiring == "CriticalExplanation" else 1
    compiled = nelvar.Nelvar.compile(model.text, value_size, True, semiring, 0.0, factored=True)
    out = capfd.readouterr().out
    program = out.split("Generated ASP program for all targets:\n", 1)[1].split("\nFactored target atom", 1)[0]
    return compiled, program


def random_values(rng, names, semiring):
    if semiring == "Boolean":
        return {name: float(rng.random() < 0.6) for name in names}
    return {name: rng.uniform(0.05, 0.95) for name in names}


def write_all(circuit, names, value):
    for i, name in enumerate(names):
        circuit.update_leaf(i, [value[name]], 1.0)


@pytest.mark.parametrize("semiring", SEMIRINGS)
def test_factored_targets_equal_their_cone_worlds(semiring, capfd):
    """Every target, after random leaf values, after a stream of random leaf
    updates read through update(), and after lift_leaf, drop_leaf and adapt."""
    for seed in SEEDS:
        model = RandomModel(seed)
        compiled, program = compile_factored(model, semiring, capfd)
        circuit = compiled.get_reactive_circuit()
        names = compiled.get_names()
        index = {name: i for i, name in enumerate(names)}
        worlds = {atom: cone_worlds(model, program, atom) for atom in model.targets}
        rng = random.Random(seed)
        value = random_values(rng, names, semiring)

        def check(results, when):
            for atom in model.targets:
                expected = fold(semiring, worlds[atom], value, index)
                assert_close(list(results[model.token(atom)]), expected,
                             f"seed {seed}, {semiring}, target {atom}, {when}")

        write_all(circuit, names, value)
        latest = circuit.full_update()
        check(latest, "after writing every leaf")
        for step in range(6):
            for name in rng.sample(names, min(3, len(names))):
                value.update(random_values(rng, [name], semiring))
                circuit.update_leaf(index[name], [value[name]], 2.0 + step)
            latest.update(circuit.update())
            check(latest, f"after update step {step}")
        circuit.lift_leaf(rng.randrange(len(names)))
        circuit.drop_leaf(rng.randrange(len(names)))
        circuit.adapt(1.0, 4)
        check(circuit.full_update(), "after lift_leaf, drop_leaf and adapt")


def distribution(rng, names, model):
    """Leaf values that hold a distribution in every group: p and 1 - p, or
    masses over intervals and categories summing to one."""
    value = {}
    for listed in model.multi:
        # Intervals exist only for the thresholds some clause compares with.
        group = [leaf for leaf in listed if leaf in names]
        masses = [rng.uniform(0.05, 1.0) for _ in group]
        value.update({leaf: m / sum(masses) for leaf, m in zip(group, masses)})
    for name in names:
        if name not in value and not name.startswith("-"):
            value[name] = rng.uniform(0.05, 0.95)
            value["-" + name] = 1.0 - value[name]
    return value


def test_factored_equals_flat_with_distribution_leaves():
    """LogProb, stratified models: factored and flat agree to 1e-12 relative,
    after writing distributions and after restructuring the factored circuit.
    Models with a guarded cause are left out: where its guard can fail, the
    flat compilation's stable models differ in which leaves of the cause they
    carry, and flat and factored values differ even with distribution leaves
    (the property test above checks those models against their cone worlds)."""
    for seed in SEEDS:
        model = RandomModel(seed)
        if model.looped or model.guarded:
            continue
        flat = nelvar.Nelvar.compile(model.text, update_threshold=0.0)
        factored = nelvar.Nelvar.compile(model.text, update_threshold=0.0, factored=True)
        # The same leaves, in the same order, with the same initial values.
        assert flat.get_names() == factored.get_names()
        assert [list(v) for v in flat.get_values()] == [list(v) for v in factored.get_values()]
        rng = random.Random(seed)
        circuits = [flat.get_reactive_circuit(), factored.get_reactive_circuit()]
        for round_ in range(3):
            value = distribution(rng, flat.get_names(), model)
            results = []
            for compiled, circuit in zip([flat, factored], circuits):
                write_all(circuit, compiled.get_names(), value)
                results.append(circuit.full_update())
            for token, flat_value in results[0].items():
                assert results[1][token][0] == pytest.approx(flat_value[0], rel=1e-12, abs=1e-300), \
                    f"seed {seed}, round {round_}, {token}"
            circuits[1].lift_leaf(rng.randrange(len(value)))
            circuits[1].drop_leaf(rng.randrange(len(value)))


def independent_parts_model(k):
    """k sources o_i and a source w; `any` holds by a probabilistic clause per
    source (a noisy-OR), `all` when every source holds, `none` when `any`
    does not, `given` by a probabilistic clause per source that also reads w;
    `chain_and` and `chain_or` the same product and an OR of the sources, built
    through a chain of derived atoms (each reading the previous one)."""
    lines = [f'o{i} <- source("/o{i}", Probability).' for i in range(k)] + ['w <- source("/w", Probability).']
    lines += [f"any <- P(0.{10 + (37 * i) % 85}) if o{i}." for i in range(k)]
    lines += [f"given <- P(0.{10 + (53 * i) % 85}) if w, o{i}." for i in range(k)]
    lines += [f"all if {', '.join(f'o{i}' for i in range(k))}.", "none if not any."]
    lines += ["c0 if o0.", "e0 if o0."] + [f"c{i} if c{i - 1}, o{i}." for i in range(1, k)]
    lines += [f"e{i} if e{i - 1}.\ne{i} if o{i}." for i in range(1, k)]
    lines += [f"chain_and if c{k - 1}.", f"chain_or if e{k - 1}."]
    lines += [f'{atom} -> target("/{atom}").' for atom in ("any", "all", "none", "given", "chain_and", "chain_or")]
    return "\n".join(lines)


@pytest.mark.parametrize("k", [1, 2, 3, 7, 64, 201])
def test_independent_parts_match_their_closed_form(k):
    """Long disjunctions and conjunctions of independent parts, their
    negation, a disjunction whose clauses share a condition, a product and a
    disjunction built through chains of derived atoms, and a stream of
    single-source observations: the noisy-OR 1 - prod(1 - p_i q_i), the
    product prod(p_i), the complement, p_w (1 - prod(1 - p_i r_i)) and
    1 - prod(1 - p_i)."""
    compiled = nelvar.Nelvar.compile(independent_parts_model(k), update_threshold=0.0, factored=True)
    circuit = compiled.get_reactive_circuit()
    index = {name: i for i, name in enumerate(compiled.get_names())}
    cause = [compiled.get_values()[index[f"any_cause_{i}"]][0] for i in range(k)]
    given_cause = [compiled.get_values()[index[f"given_cause_{i}"]][0] for i in range(k)]
    rng = random.Random(k)
    p = [rng.uniform(0.05, 0.95) for _ in range(k + 1)]  # p[k]: the source w

    def observe(i):
        name = "w" if i == k else f"o{i}"
        circuit.update_leaf(index[name], [p[i]], 1.0)
        circuit.update_leaf(index["-" + name], [1.0 - p[i]], 1.0)

    for i in range(k + 1):
        observe(i)
    latest = circuit.full_update()
    for step in range(12):
        none = math.prod(1.0 - p[i] * cause[i] for i in range(k))
        assert latest["/any"][0] == pytest.approx(1.0 - none, rel=1e-12), f"k={k}, step {step}"
        assert latest["/none"][0] == pytest.approx(none, rel=1e-12, abs=1e-300), f"k={k}, step {step}"
        assert latest["/all"][0] == pytest.approx(math.prod(p[:k]), rel=1e-12, abs=1e-300), f"k={k}, step {step}"
        assert latest["/chain_and"][0] == pytest.approx(math.prod(p[:k]), rel=1e-12, abs=1e-300), f"k={k}, step {step}"
        neither = math.prod(1.0 - p[i] for i in range(k))
        assert 1.0 - latest["/chain_or"][0] == pytest.approx(neither, rel=1e-9, abs=1e-15), f"k={k}, step {step}"
        given = p[k] * (1.0 - math.prod(1.0 - p[i] * given_cause[i] for i in range(k)))
        assert latest["/given"][0] == pytest.approx(given, rel=1e-12), f"k={k}, step {step}"
        i = rng.randrange(k + 1)
        p[i] = rng.uniform(0.05, 0.95)
        observe(i)
        latest.update(circuit.update())


# -------------------------------------------- the other methods, factored --

PARAMETERIZED_MODEL = EVERY_SOURCE_KIND_MODEL + """
temp(room1) <- source("/temp/room1", Number).
temp(room2) <- source("/temp/room2", Number).
room(room1).
room(room2).
hot(X) <- P(0.8) if room(X), temp(X) > 30.
stay_inside if hot(room1), not hot(room2).
"""


def compile_pair(semiring="ProbGradient"):
    return [nelvar.Nelvar.compile(PARAMETERIZED_MODEL, semiring=semiring, update_threshold=0.0, factored=factored)
            for factored in (False, True)]


def values_of(compiled):
    """Leaf name -> value."""
    return {name: list(v) for name, v in zip(compiled.get_names(), compiled.get_values())}


def test_writers_and_timed_writers_feed_factored_models_as_flat_ones():
    """Every writer kind, then a timed writer: both models end with the same
    leaves and, with distributions everywhere, the same target value."""
    models = compile_pair("LogProb")
    for compiled in models:
        compiled.make_writer_for("rain").write([0.7], None)
        compiled.make_writer("/windy").write(True, None)
        compiled.make_writer("/temperature").write([3.0], None)
        compiled.make_writer("/pressure").write("normal", [[995.0], [5.0]], None)
        compiled.make_categorical_writer("/sky").write([0.4, 0.6], None)
        compiled.make_writer("/temp/room1").write([35.0], None)
        compiled.make_writer("/temp/room2").write([20.0], None)
    wait_until(lambda: values_of(models[0]) == values_of(models[1]) and values_of(models[0])["rain"] == [0.7],
               "both models to apply every write")
    results = [compiled.get_reactive_circuit().full_update() for compiled in models]
    assert results[1]["/stay_inside"][0] == pytest.approx(results[0]["/stay_inside"][0], rel=1e-12)
    for compiled in models:
        shared = compiled.make_timed_writer("/rain", 200.0)
        shared.set([0.25])
    wait_until(lambda: all(values_of(compiled)["rain"] == [0.25] for compiled in models), "the timed writers")
    for compiled in models:
        compiled.stop_timed_writers()
    results = [compiled.get_reactive_circuit().update() for compiled in models]
    assert results[1]["/stay_inside"][0] == pytest.approx(results[0]["/stay_inside"][0], rel=1e-12)


def test_learning_methods_on_a_factored_model_match_flat():
    """Parameter groups, gradients, source gradients, fit_parameters and the
    circuit's fit: the target's cone holds every group here and the leaves
    hold distributions, so its polynomial is the flat one and every step
    agrees."""
    models = compile_pair()
    assert models[0].get_parameter_groups() == models[1].get_parameter_groups()
    rng = random.Random(7)
    names = models[0].get_names()
    assert names == models[1].get_names()
    probability = {}
    for name in names:
        if not name.startswith("-"):
            probability[name] = rng.uniform(0.1, 0.9)
            probability["-" + name] = 1.0 - probability[name]
    for group in (["u_temperature_0", "u_temperature_1"], ["u_pressure_0", "u_pressure_1"], ["sunny", "cloudy"],
                  ["u_temp_room1_0", "u_temp_room1_1"], ["u_temp_room2_0", "u_temp_room2_1"]):
        first = rng.uniform(0.1, 0.9)
        probability[group[0]], probability[group[1]] = first, 1.0 - first
    for compiled in models:
        circuit = compiled.get_reactive_circuit()
        for i, name in enumerate(compiled.get_names()):
            circuit.update_leaf(i, [probability[name]], 1.0)

    def step(compiled):
        circuit = compiled.get_reactive_circuit()
        result = circuit.full_gradient_update()["/stay_inside"]
        return result, compiled.source_gradients(result["gradients"], "/temperature"), \
            compiled.source_gradients_for(result["gradients"], "rain")

    for _ in range(2):
        (flat, flat_temperature, flat_rain), (factored, factored_temperature, factored_rain) = map(step, models)
        assert factored["probability"] == pytest.approx(flat["probability"], rel=1e-12)
        assert factored["gradients"].keys() == flat["gradients"].keys()
        for name, gradient in flat["gradients"].items():
            assert factored["gradients"][name] == pytest.approx(gradient, rel=1e-9, abs=1e-12), name
        assert factored_temperature == pytest.approx(flat_temperature, rel=1e-9)
        assert factored_rain == pytest.approx(flat_rain, rel=1e-9)
        for compiled, gradients in zip(models, (flat["gradients"], factored["gradients"])):
            compiled.fit_parameters(gradients, 0.1, 1.0, None, 2.0)
            compiled.get_reactive_circuit().fit(gradients, 0.05, 1.0, ["rain"], 3.0)
        flat_values, factored_values = map(values_of, models)
        for name, flat_value in flat_values.items():
            assert factored_values[name] == pytest.approx(flat_value, rel=1e-9), name


@pytest.mark.skipif(shutil.which("dot") is None or shutil.which("gvpack") is None, reason="needs Graphviz")
def test_a_factored_circuit_renders(tmp_path):
    circuit = compile_pair("LogProb")[1].get_reactive_circuit()
    circuit.to_dot(str(tmp_path / "c.dot"))
    circuit.to_svg(str(tmp_path / "c.svg"), False)
    assert "/stay_inside" in (tmp_path / "c.dot").read_text()
    assert (tmp_path / "c.svg").read_text().lstrip().startswith("<")


# ------------------------------------------------- keyword, limits, verbose --

LOOPED_MODEL = """
p <- source("/p", Probability).
q <- source("/q", Probability).
r <- source("/r", Probability).
a if not b, p.
b if not a, q.
t if a.
u if r.
t -> target("/t").
u -> target("/u").
"""


def test_factored_is_keyword_only():
    with pytest.raises(TypeError, match="positional"):
        nelvar.Nelvar.compile(LOOPED_MODEL, 1, False, None, 1e-3, None, True)


def test_max_models_bounds_only_the_enumerated_cones():
    """Target t reads a loop through negation: its cone is enumerated (2 stable
    models with t) and the limit applies; target u alone is not enumerated."""
    with pytest.raises(RuntimeError, match="found more than 1 stable model"):
        nelvar.Nelvar.compile(LOOPED_MODEL, max_models=1, factored=True)
    nelvar.Nelvar.compile(LOOPED_MODEL, max_models=2, factored=True)
    nelvar.Nelvar.compile(LOOPED_MODEL.replace('t -> target("/t").', ""), max_models=0, factored=True)


def test_verbose_reports_each_target_once(capfd):
    nelvar.Nelvar.compile(LOOPED_MODEL, verbose=True, factored=True)
    out = capfd.readouterr().out
    assert out.startswith("Nelvar setup with 6 source signals\nGenerated ASP program for all targets:\n{p}.\n")
    reports = re.findall(r"^Factored target atom (\w+): (\d+) choice groups in its cone, (\d+) nodes and (\d+) rows "
                         r"added in [0-9.]+ s(.*)$", out, re.M)
    assert [(atom, groups, note) for atom, groups, _, _, note in reports] == [
        ("t", "2", " (stable models enumerated: negation through a loop)"), ("u", "1", "")]


# ------------------------------------- larger networks, one world at a time --

class Network:
    """Sources, probabilistic clauses (head, body atoms) and targets of a
    network too large to enumerate its worlds; the clauses of one head get
    the cause leaves `<head>_cause_0`, `<head>_cause_1`, ... in order."""

    def __init__(self):
        self.sources, self.clauses, self.targets = [], [], []

    def text(self):
        lines = [f'{s} <- source("/s/{s}", Probability).' for s in self.sources]
        lines += [f"{head} <- P(0.5) if {', '.join(body)}." for head, body in self.clauses]
        lines += [f'{t} -> target("/t/{t}").' for t in self.targets]
        return "\n".join(lines)

    def causes(self):
        count, causes = {}, []
        for head, body in self.clauses:
            causes.append((f"{head}_cause_{count.get(head, 0)}", head, body))
            count[head] = count.get(head, 0) + 1
        return causes

    def least_model(self, true_leaves):
        """The atoms derived from the true sources and causes."""
        holds = {s for s in self.sources if s in true_leaves}
        rules = [(head, body) for cause, head, body in self.causes() if cause in true_leaves]
        while True:
            new = {head for head, body in rules if head not in holds and all(b in holds for b in body)}
            if not new:
                return holds
            holds |= new


def layered_network(layers, width, cycle=False):
    """Each atom caused by two atoms of the layer below, on a ring; with
    `cycle`, the bottom layer's first atom is also caused by the top's, so
    the network depends on itself around a loop."""
    net = Network()
    net.sources = [f"x0_{j}" for j in range(width)]
    for layer in range(1, layers + 1):
        for j in range(width):
            for parent in (j, (j + 1) % width):
                net.clauses.append((f"x{layer}_{j}", [f"x{layer - 1}_{parent}"]))
    if cycle:
        net.clauses.append(("x1_0", [f"x{layers}_0"]))
    net.targets = [f"x{layers}_{j}" for j in range(width)]
    return net


def friends_network(people, seed):
    """smokes(i) from stress(i), or from each of two random friends who
    smokes: positive recursion around the friendships' cycles."""
    rng = random.Random(seed)
    net = Network()
    net.sources = [f"stress{i}" for i in range(people)]
    for i in range(people):
        net.clauses.append((f"smokes{i}", [f"stress{i}"]))
        for j in rng.sample([j for j in range(people) if j != i], 2):
            net.clauses.append((f"smokes{i}", [f"smokes{j}"]))
    net.targets = [f"smokes{i}" for i in range(people)]
    return net


NETWORKS = {
    "layered ring": layered_network(8, 6),
    "layered ring on a loop": layered_network(6, 6, cycle=True),
    "friends influencing friends": friends_network(12, 1),
    "friends influencing friends, other friendships": friends_network(12, 2),
}


@pytest.mark.parametrize("name", NETWORKS)
def test_factored_targets_hold_in_exactly_the_worlds_that_derive_them(name):
    """Boolean semiring, the leaves set to one world at a time (each source
    and cause true or false): every target is 1 exactly when the least model
    of that world holds it.  These networks have too many worlds to
    enumerate, and their group order and recursion are what the compiler
    chooses for larger models."""
    net = NETWORKS[name]
    compiled = nelvar.Nelvar.compile(net.text(), semiring="Boolean", update_threshold=0.0, factored=True)
    circuit = compiled.get_reactive_circuit()
    names = compiled.get_names()
    choices = [n for n in names if not n.startswith("-")]
    assert sorted(choices) == sorted(net.sources + [cause for cause, _, _ in net.causes()])
    rng = random.Random(name)
    latest = None
    for world in range(40):
        # Sparse and dense worlds: derivations short and long.
        density = rng.choice([0.15, 0.4, 0.7])
        true_leaves = {c for c in choices if rng.random() < density}
        for i, leaf in enumerate(names):
            holds = leaf.lstrip("-") in true_leaves
            circuit.update_leaf(i, [float(holds != leaf.startswith("-"))], 1.0 + world)
        if latest is None:
            latest = circuit.full_update()
        else:
            latest.update(circuit.update())
        derived = net.least_model(true_leaves)
        for target in net.targets:
            assert latest[f"/t/{target}"][0] == float(target in derived), f"{name}, world {world}, {target}"


def test_a_source_that_rules_also_derive_holds_when_either_makes_it_true():
    """A source atom that is also the head of a rule holds when its source
    says so or the rule derives it, with the two independent: P(a) = 1 -
    (1 - p_a)(1 - p_b).  Targets that read only the rule's body do not depend
    on the source.  (The flat compilation reads such an atom off each stable
    model and differs here: the README says so.)"""
    text = """
a <- source("/a", Probability).
b <- source("/b", Probability).
a if b.
t if a.
u if b.
a -> target("/ta").
t -> target("/t").
u -> target("/u").
"""
    # The same without `t`: then only the target reads the source `a`.
    alone = "\n".join(line for line in text.splitlines() if not line.startswith("t "))
    for model, tokens in [(text, ["/ta", "/t", "/u"]), (alone, ["/ta", "/u"])]:
        compiled = nelvar.Nelvar.compile(model, update_threshold=0.0, factored=True)
        circuit = compiled.get_reactive_circuit()
        for pa, pb in [(0.3, 0.4), (0.0, 0.9), (1.0, 0.2), (0.65, 0.0)]:
            write_all(circuit, compiled.get_names(), {"a": pa, "-a": 1 - pa, "b": pb, "-b": 1 - pb})
            values = circuit.full_update()
            either = 1 - (1 - pa) * (1 - pb)
            expected = {"/ta": either, "/t": either, "/u": pb}
            assert sorted(values) == sorted(tokens)
            for token in tokens:
                assert values[token][0] == pytest.approx(expected[token], rel=1e-12, abs=1e-15), (pa, pb, token)


@pytest.mark.parametrize("written", ["w(a, b)", "w( a ,b )", "w(a,\n  b)"])
def test_a_target_written_with_blanks_names_the_atom_the_solver_prints(written):
    text = f'p <- source("/p", Probability).\nw(a,b) if p.\n{written} -> target("/w").\n'
    for factored in (False, True):
        compiled = nelvar.Nelvar.compile(text, update_threshold=0.0, factored=factored)
        circuit = compiled.get_reactive_circuit()
        write_all(circuit, compiled.get_names(), {"p": 0.3, "-p": 0.7})
        assert circuit.full_update()["/w"][0] == pytest.approx(0.3, rel=1e-12), f"factored={factored}"


def test_a_chain_nested_thousands_of_clauses_deep_compiles():
    # Each link is a cause on the last link or a leak of its own, so every
    # link's formula holds the one before: the compiler recurses once per
    # link, past what a thread's default stack holds.  Run apart, since a
    # stack overflow would end the process.
    code = textwrap.dedent("""
        import nelvar
        lines = ['s <- source("/s", Probability).', 'a0 if s.']
        for i in range(1, 5000):
            lines += [f'a{i} <- P(0.5) if a{i - 1}.', f'a{i} <- P(0.5).']
        lines.append('a4999 -> target("/t").')
        model = nelvar.Nelvar.compile("\\n".join(lines), factored=True)
        print(model.get_reactive_circuit().full_update()["/t"][0])
        """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    # p = 0.5 p + 0.5 - 0.25 p: the chain settles at 2/3 long before its end.
    assert float(result.stdout) == pytest.approx(2 / 3, rel=1e-12)
