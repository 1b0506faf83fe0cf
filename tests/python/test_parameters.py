# Tests of the clause-parameter methods of Nelvar: parameter groups, one
# source's gradients, and the gradient step shared by a clause's groundings.
import threading

import pytest

import nelvar

ROOMS = """
rain <- source("/weather/rain", Probability).
temp(room1) <- source("/temp/room1", Number).
temp(room2) <- source("/temp/room2", Number).
room(room1).
room(room2).
hot(X) <- P(0.8) if room(X), temp(X) > 30.
alarm <- P(0.6) if rain.
alarm if hot(room1).
alarm if hot(room2).
alarm -> target("/alarm").
both if hot(room1), hot(room2).
both -> target("/both").
"""

WEATHER = """
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
cold if temperature < 5.
warm if temperature > 25.
stay_inside if wet, cold.
stay_inside if warm, sunny.
stay_inside -> target("/advice/stay_inside").
"""

ROOM1, ROOM2 = "hot_cause_0(room1)", "hot_cause_0(room2)"
GROUPS = {"hot#0": [ROOM1, ROOM2], "alarm#0": ["alarm_cause_0"]}
OTHER_SEMIRINGS = [("LogProb", 1), ("MaxProduct", 1), ("Fuzzy", 1), ("Boolean", 1), ("CriticalExplanation", 4)]

GRADIENTS_DOC = (
    "Returns the gradients for a single source looked up by **{}**.\n\n"
    '`gradients` is the inner `"gradients"` dict from a `gradient_update` /\n'
    "`full_gradient_update` result (i.e. `{{leaf_name: float}}`).\n"
    "Raises `RuntimeError` if the semiring is not `ProbGradient`."
)
METHODS = [
    ("source_gradients_for", "($self, gradients, atom_name)", GRADIENTS_DOC.format("atom name")),
    ("source_gradients", "($self, gradients, channel)", GRADIENTS_DOC.format("channel name")),
    ("get_parameter_groups", "($self)",
     "Returns the parameter groups discovered during compilation.\n\n"
     'Each key is `"{predicate}/{clause_index}"` and maps to the names of the\n'
     "positive-polarity cause leaves sharing that `P(...)` value."),
    ("fit_parameters", "($self, gradients, lr, loss, parameters, timestamp)",
     "Applies one gradient-descent step to `P(...)` clause parameters.\n\n"
     "Aggregates gradients across all groundings of each parameter group,\n"
     "then applies a single shared update so all groundings stay in sync.\n"
     "Source atoms and comparison atoms are never modified.\n\n"
     "Raises `RuntimeError` if the semiring is not `ProbGradient`."),
]


def rooms():
    return nelvar.Nelvar.compile(ROOMS, semiring="ProbGradient")


def probabilities(model):
    """Leaf name -> probability (entry 0 of the leaf's value)."""
    return {name: value[0] for name, value in zip(model.get_names(), model.get_values())}


def test_parameter_methods_close_the_method_table():
    names = [name for name in vars(nelvar.Nelvar) if not name.startswith("__")]
    assert names[-4:] == [name for name, _, _ in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(nelvar.Nelvar, name)
        assert method.__text_signature__ == signature, name
        # The fixed text opens the docstring; results and arguments follow.
        assert method.__doc__.startswith(doc), name


def test_worked_example_moves_every_grounding_and_its_partner():
    model = rooms()
    before = probabilities(model)
    model.fit_parameters({ROOM1: 0.5, ROOM2: -0.1, "rain": 2.0}, 0.1, 1.0, None, 1.0)
    after = probabilities(model)
    for cause in (ROOM1, ROOM2):
        assert after[cause] == pytest.approx(0.76, abs=1e-12)
        assert after["-" + cause] == pytest.approx(0.24, abs=1e-12)
    unchanged = set(before) - {ROOM1, ROOM2, "-" + ROOM1, "-" + ROOM2}
    assert {name: after[name] for name in unchanged} == {name: before[name] for name in unchanged}


@pytest.mark.parametrize("gradients, parameters, hot, alarm", [
    ({ROOM1: 1.0, "alarm_cause_0": 1.0}, [], 0.8, 0.6),
    ({ROOM1: 1.0, "alarm_cause_0": 1.0}, ["no#0", "hot/0"], 0.8, 0.6),
    ({ROOM1: 1.0, "alarm_cause_0": 1.0}, ["alarm#0"], 0.8, 0.5),
    ({ROOM1: 1.0, "alarm_cause_0": 1.0}, None, 0.7, 0.5),
    ({ROOM1: 50.0, ROOM2: 50.0}, None, 0.0, 0.6),
    ({ROOM2: -50.0, "alarm_cause_0": -50.0}, None, 1.0, 1.0),
    ({"-" + ROOM1: 3.0, "u_temp_room1_1": 3.0, "nothing": 3.0}, None, 0.8, 0.6),
], ids=["none-selected", "unknown-keys", "one-group", "all-groups", "clamped-at-0", "clamped-at-1", "foreign-names"])
def test_group_selection_and_clamping(gradients, parameters, hot, alarm):
    model = rooms()
    sources_before = {k: v for k, v in probabilities(model).items() if "cause" not in k}
    model.fit_parameters(gradients, 0.1, 1.0, parameters, 1.0)
    after = probabilities(model)
    for cause in (ROOM1, ROOM2):
        assert (after[cause], after["-" + cause]) == pytest.approx((hot, 1.0 - hot), abs=1e-12)
    assert (after["alarm_cause_0"], after["-alarm_cause_0"]) == pytest.approx((alarm, 1.0 - alarm), abs=1e-12)
    assert {k: v for k, v in after.items() if "cause" not in k} == sources_before


def test_the_step_reaches_the_targets_at_the_next_gradient_update():
    model = rooms()
    circuit = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    for room in ("room1", "room2"):  # both rooms above 30
        circuit.update_leaf(index[f"u_temp_{room}_0"], [0.0], 1.0)
        circuit.update_leaf(index[f"u_temp_{room}_1"], [1.0], 1.0)
    assert circuit.full_gradient_update()["/both"]["probability"] == pytest.approx(0.64)
    model.fit_parameters({}, 0.1, 1.0, None, 2.0)  # unchanged values are ignored
    assert circuit.gradient_update() == {}
    model.fit_parameters({ROOM1: 1.0}, 0.1, 2.0, None, 3.0)
    result = circuit.gradient_update()
    assert result["/both"]["probability"] == pytest.approx(0.36)
    assert result["/both"]["gradients"][ROOM1] == pytest.approx(0.6)


def test_one_step_is_one_snapshot_for_circuit_readers():
    """Every evaluation between steps sees both groundings at one value."""
    model = rooms()
    circuit = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    for room in ("room1", "room2"):
        circuit.update_leaf(index[f"u_temp_{room}_0"], [0.0], 1.0)
        circuit.update_leaf(index[f"u_temp_{room}_1"], [1.0], 1.0)
    steps = 50
    allowed = [(0.8 - 0.01 * k) ** 2 for k in range(steps + 1)]
    seen, done = [], threading.Event()

    def evaluate():
        while not done.is_set():
            seen.append(circuit.full_update()["/both"][0])

    thread = threading.Thread(target=evaluate)
    thread.start()
    try:
        for k in range(steps):
            model.fit_parameters({ROOM1: 0.05, ROOM2: 0.05}, 0.1, 1.0, ["hot#0"], float(k + 2))
    finally:
        done.set()
        thread.join()
    assert seen
    for p in seen:
        assert min(abs(p - a) for a in allowed) < 1e-9, p


def test_source_gradients_by_atom_and_by_channel():
    model = nelvar.Nelvar.compile(WEATHER, semiring="ProbGradient")
    gradients = {"rain": 0.1, "-rain": 0.2, "u_temperature_0": 0.3, "u_temperature_2": 0.4,
                 "sunny": 0.5, "wet_cause_0": 0.6}
    assert model.source_gradients(gradients, "/weather/rain") == {"rain": 0.1}
    assert model.source_gradients_for(gradients, "rain") == {"rain": 0.1}
    # Both look the key up among atoms and channels alike.
    assert model.source_gradients(gradients, "rain") == model.source_gradients_for(gradients, "/weather/rain")
    # Two thresholds: three interval leaves, the middle one without gradient.
    expected = {"u_temperature_0": 0.3, "u_temperature_2": 0.4}
    assert model.source_gradients(gradients, "/weather/temperature") == expected
    assert model.source_gradients_for(gradients, "temperature") == expected
    full = model.get_reactive_circuit().full_gradient_update()["/advice/stay_inside"]["gradients"]
    assert set(model.source_gradients_for(full, "temperature")) == {f"u_temperature_{i}" for i in range(3)}
    assert model.source_gradients(gradients, "/weather/sky") == {"sunny": 0.5}
    for key in ("/nowhere", "wet", "sunny", ""):
        assert model.source_gradients(gradients, key) == {}, key


def test_parameter_groups_in_every_semiring():
    for semiring, value_size in OTHER_SEMIRINGS + [("ProbGradient", 1)]:
        model = nelvar.Nelvar.compile(ROOMS, semiring=semiring, value_size=value_size)
        assert model.get_parameter_groups() == GROUPS, semiring
    groups = rooms().get_parameter_groups()
    groups["hot#0"].append("mine")  # a copy: the model keeps its groups
    assert rooms().get_parameter_groups() == GROUPS


@pytest.mark.parametrize("semiring, value_size", OTHER_SEMIRINGS)
def test_gradient_methods_refuse_other_semirings(semiring, value_size):
    model = nelvar.Nelvar.compile(ROOMS, semiring=semiring, value_size=value_size)
    before = model.get_values()
    with pytest.raises(RuntimeError, match=r"^fit_parameters requires the ProbGradient semiring$"):
        model.fit_parameters({ROOM1: 1.0}, 0.1, 1.0, None, 1.0)
    for method, key in (("source_gradients", "/weather/rain"), ("source_gradients_for", "rain")):
        with pytest.raises(RuntimeError, match=r"^source_gradients requires the ProbGradient semiring$"):
            getattr(model, method)({"rain": 1.0}, key)
    assert all((a == b).all() for a, b in zip(model.get_values(), before))


@pytest.mark.parametrize("call, argument, error", [
    (lambda m: m.fit_parameters([], 0.1, 1.0, None, 1.0), "gradients", TypeError),
    (lambda m: m.fit_parameters({ROOM1: "x"}, 0.1, 1.0, None, 1.0), "gradients", TypeError),
    (lambda m: m.fit_parameters({1: 0.5}, 0.1, 1.0, None, 1.0), "gradients", TypeError),
    (lambda m: m.fit_parameters({}, "0.1", 1.0, None, 1.0), "lr", TypeError),
    (lambda m: m.fit_parameters({}, 0.1, None, None, 1.0), "loss", TypeError),
    (lambda m: m.fit_parameters({}, 0.1, 1.0, ("hot#0",), 1.0), "parameters", TypeError),
    (lambda m: m.fit_parameters({}, 0.1, 1.0, [0], 1.0), "parameters", TypeError),
    (lambda m: m.fit_parameters({}, 0.1, 1.0, None, "now"), "timestamp", TypeError),
    (lambda m: m.source_gradients({}, b"/weather/rain"), "channel", TypeError),
    (lambda m: m.source_gradients_for(None, "rain"), "gradients", TypeError),
    (lambda m: m.source_gradients_for({}, 3), "atom_name", TypeError),
])
def test_argument_errors_name_the_parameter(call, argument, error):
    with pytest.raises(error, match=rf"^argument '{argument}': "):
        call(rooms())


def test_every_argument_is_required():
    model = rooms()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'timestamp'"):
        model.fit_parameters({}, 0.1, 1.0, None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'channel'"):
        model.source_gradients({})
    # All parameters bind by keyword too.
    model.fit_parameters(gradients={ROOM1: 1.0}, lr=0.1, loss=1.0, parameters=None, timestamp=1.0)
    assert probabilities(model)[ROOM2] == pytest.approx(0.7)
    assert model.source_gradients_for(gradients={"rain": 1.0}, atom_name="rain") == {"rain": 1.0}
