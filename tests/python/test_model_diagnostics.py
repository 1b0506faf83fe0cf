# Mistakes in model texts, as compile reports them: where (line and column of
# the statement in the user's text), which class (warning or error) and what.
import warnings

import pytest

import nelvar

RAIN = 'rain <- source("/weather/rain", Probability).\n'
WET = "wet <- P(0.9) if rain.\n"
TARGET = 'wet -> target("/wet").\n'

WARNING, ERROR = nelvar.ModelWarning, nelvar.ModelError

# (case id, model text, class, line, column, message substring)
CASES = [
    # Statements the parser skips, with what was expected.
    ("misspelt source", 'rain <- sorce("/weather/rain", Probability).\n' + WET + TARGET,
     WARNING, 1, 1, "unknown word `sorce` after `<-`; did you mean `source`?"),
    ("misspelt data type", 'rain <- source("/weather/rain", Probabilty).\n' + WET + TARGET,
     WARNING, 1, 1, "unknown data type `Probabilty`; did you mean `Probability`?"),
    ("lowercase data type", 'rain <- source("/weather/rain", probability).\n' + WET + TARGET,
     WARNING, 1, 1, "unknown data type `probability`; did you mean `Probability`?"),
    ("categorical data type on an atom", 'sky <- source("/weather/sky", Categorical).\n',
     WARNING, 1, 1, "a Categorical source lists its categories in braces"),
    ("channel without its leading slash", 'rain <- source("weather/rain", Probability).\n' + WET + TARGET,
     WARNING, 1, 1, "a channel name starts with `/`"),
    ("channel in single quotes", "rain <- source('/weather/rain', Probability).\n" + WET + TARGET,
     WARNING, 1, 1, "channel names are written in double quotes"),
    ("no blank after the comma", 'rain <- source("/weather/rain",Probability).\n' + WET + TARGET,
     WARNING, 1, 1, "write a blank after the comma"),
    ("misspelt target", RAIN + WET + 'wet -> tagret("/wet").\n',
     WARNING, 3, 1, "unknown word `tagret` after `->`; did you mean `target`?"),
    ("probability without its leading digit", RAIN + "wet <- P(.9) if rain.\n" + TARGET,
     WARNING, 2, 1, "a probability is written as 0 or 1, a point and at least one digit"),
    # Read in part as `P(1) if rain.`, a clause whose head the solver would
    # take for a variable: an error, which lists the warning that explains it.
    ("probability without a point", RAIN + "wet <- P(1) if rain.\n" + TARGET,
     ERROR, 2, 1, "a probability is written as 0 or 1, a point and at least one digit, as in `P(0.9)` or "
                  "`P(1.0)`; found `P(1)`"),
    ("missing period joins two statements", RAIN + "wet <- P(0.9) if rain\n" + TARGET,
     WARNING, 2, 1, "the text `wet <- P(0.9) if rain` before it is ignored (is a `.` missing?"),
    ("missing period before a target that the body swallows", RAIN + "wet <- P(0.9) if rain\nwet -> tagret(\"/w\").\n",
     WARNING, 2, 1, "the body holds `->`, so it has run into the next statement"),
    ("text without a final period", RAIN + WET + 'wet -> target("/wet")\n',
     WARNING, 3, 1, "this text is skipped: it has no `.` at its end"),
    ("misspelt if", RAIN + "wet iff rain.\n" + TARGET, WARNING, 2, 1, "only `rain.` is read"),
    ("no statement at all", RAIN + WET + TARGET + "hello world.\n", WARNING, 4, 1, "hello world"),
    # Where a statement starts: lines and columns as written, comments and
    # blank lines counted, columns in characters.
    ("column after blank lines and indentation", "# weather\n\n   rain <- sorce(\"/r\", Probability).\n",
     WARNING, 3, 4, "did you mean `source`?"),
    ("second statement on a line", 'été <- source("/a", Probability). ok <- sorce("/b", Boolean).\n',
     ERROR, 1, 1, "`été` cannot be a source atom"),
    ("column counts characters", 'a <- source("/été", Probability). b <- sorce("/b", Boolean).\nc if a.\n',
     WARNING, 1, 35, "did you mean `source`?"),
    # Atoms that nothing defines, sources nothing reads, targets nothing makes true.
    ("body atom nothing defines", RAIN + "wet <- P(0.9) if raim.\n" + TARGET,
     WARNING, 2, 1, "`raim` is the head of no clause and declared by no source, so it is never true; "
                    "did you mean `rain`?"),
    ("source no clause reads", RAIN + 'wind <- source("/weather/wind", Boolean).\n' + WET + TARGET,
     WARNING, 2, 1, "no clause reads the source `wind`"),
    ("numeric source nothing compares", RAIN + 't <- source("/t", Number).\n' + WET + TARGET,
     WARNING, 2, 1, "no clause reads the source `t`"),
    ("categories no clause reads", RAIN + '{sunny, cloudy} <- source("/sky", Categorical).\n' + WET + TARGET,
     WARNING, 2, 1, "no clause reads any category of this source"),
    ("target no clause makes true", RAIN + WET + 'dry -> target("/dry").\n',
     WARNING, 3, 1, "no clause has `dry` as its head, so the target is never true"),
    ("target whose clauses contradict each other", RAIN + "wet if rain, not rain.\n" + TARGET,
     WARNING, 3, 1, "no combination of source values makes `wet` true, so the target is never true; look at the "
                    "clauses for `wet`"),
    ("target of a predicate no clause grounds for it", RAIN + "t(b) if rain.\nt(c) -> target(\"/t\").\n",
     WARNING, 3, 1, "no combination of source values makes `t(c)` true, so the target is never true; look at the "
                    "clauses for `t` and what their bodies read"),
    ("comparison of no numeric source", RAIN + "wet if rain.\ncold if temprature < 5.\n" + TARGET,
     WARNING, 3, 1, "`temprature` is no Number or Density source, so `temprature < 5` is never true"),
    ("numeric source used as a literal", 't <- source("/t", Number).\ncold if t, t > 1.\n',
     WARNING, 2, 1, "`t` is a Number or Density source, which a body reads only through a comparison"),
    ("blank between a source's arguments", 'p(a, b) <- source("/p", Probability).\nq if p(a, b).\n',
     WARNING, 1, 1, "the solver writes `p(a,b)`, so this atom's leaves never match"),
    # Errors: these models cannot mean anything.
    ("probability above one", RAIN + "wet <- P(1.5) if rain.\n" + TARGET,
     ERROR, 2, 1, "the probability 1.5 is outside [0, 1]"),
    ("upper-case categories", '{Sunny, Cloudy} <- source("/sky", Categorical).\nwet if Sunny.\n',
     ERROR, 1, 1, "`Sunny` cannot be a category: it starts with an upper-case letter, which the solver reads "
                  "as a variable"),
    ("non-ASCII atom", 'café <- source("/cafe", Probability).\nopen if café.\n',
     ERROR, 1, 1, "`café` cannot be a source atom: it has a character outside ASCII"),
    ("category with a blank", '{sunny day, cloudy} <- source("/sky", Categorical).\nwet if cloudy.\n',
     ERROR, 1, 1, "`sunny day` cannot be a category: it contains a blank"),
    ("negation inside the categories", '{not a, cloudy} <- source("/sky", Categorical).\nwet if cloudy.\n',
     ERROR, 1, 1, "`not a` cannot be a category: it contains a blank"),
    ("atom starting with a digit", RAIN + "1wet if rain.\n", ERROR, 2, 1, "`1wet` cannot be a clause head: "
                                                                          "it starts with `1`"),
    ("not as a category", '{not, cloudy} <- source("/sky", Categorical).\nwet if cloudy.\n',
     ERROR, 1, 1, "`not` cannot be a category: `not` is the solver's negation, so it names nothing"),
    ("not as an argument", RAIN + "p(not) if rain.\n",
     ERROR, 2, 1, "`p(not)` cannot be a clause head: its argument `not`: `not` is the solver's negation"),
    ("variable in a source", 'temp(X) <- source("/t", Probability).\nhot if temp(a).\n',
     ERROR, 1, 1, "its argument `X` is a variable"),
    ("variable in a target", 'r(a) <- source("/r", Probability).\nwet(X) if r(X).\nwet(X) -> target("/w").\n',
     ERROR, 3, 1, "the target `wet(X)` has a variable"),
    ("an atom declared by two sources", RAIN + 'rain <- source("/weather/rain2", Probability).\n' + WET + TARGET,
     WARNING, 2, 1, "`rain` is already declared by the statement on line 1; only one of the two is read"),
    ("a category listed twice", '{sun, sun, fog} <- source("/sky", Categorical).\nwet if sun.\n' + TARGET,
     WARNING, 1, 1, "`sun` is already declared earlier in this statement"),
    # Names the compilation makes up keep letters and digits only.
    ("two numeric sources give the same leaves",
     'x_1 <- source("/a", Number).\nx(1) <- source("/b", Number).\nta if x_1 < 5.\ntb if x(1) < 5.\n',
     WARNING, 2, 1, "`x(1)` and `x_1` (line 1) both give the interval leaves `u_x_1_0`, so their values merge"),
    ("two heads give the same probability leaf", RAIN + "wet(a) <- P(0.9) if rain.\nwet_a <- P(0.2) if rain.\n",
     WARNING, 3, 1, "`wet_a` and `wet(a)` (line 2) both give the probability leaf `wet_a_cause_0`"),
    ("a ground and a parameterized head give one cause name",
     RAIN + "room(r1).\nhot <- P(0.5) if rain.\nhot(X) <- P(0.8) if room(X).\nt if hot.\nt -> target(\"/t\").\n",
     WARNING, 4, 1, "`hot(X)` and `hot` (line 3) both give the probability leaf name `hot_cause_0`, so their values merge"),
    ("two parameterized heads give one cause name",
     RAIN + "room(r1).\nhot(X) <- P(0.5) if room(X), rain.\nhot(Y) <- P(0.8) if room(Y).\nt if hot(r1).\n"
     "t -> target(\"/t\").\n",
     WARNING, 4, 1, "`hot(Y)` and `hot(X)` (line 3) both give the probability leaf name `hot_cause_0`"),
    ("an atom named like a comparison", 't <- source("/t", Number).\nw if t < 3.\nt_lt_3 if w.\n',
     WARNING, 3, 1, "`t_lt_3` is also the name made for `t < 3` (line 2), so the two are one atom"),
    ("an atom named like a later interval", RAIN + 't <- source("/t", Number).\nu_t_1 if rain.\ny if t < 5.\n'
     'y -> target("/y").\n', WARNING, 3, 1, "`u_t_1` is also the name made for `t` (line 2), so the two are one atom"),
    ("a category named like a cause", RAIN + '{wet_cause_0, dry} <- source("/c", Categorical).\n'
     "wet <- P(0.9) if rain.\nz if wet_cause_0, dry.\nz -> target(\"/z\").\n",
     WARNING, 2, 1, "`wet_cause_0` is also the name made for `wet` (line 3), so the two are one atom"),
    ("a body atom named like a cause", RAIN + "wet <- P(0.9) if rain.\nz if wet_cause_0.\nz -> target(\"/z\").\n",
     WARNING, 3, 1, "`wet_cause_0` is also the name made for `wet` (line 2), so the two are one atom"),
    ("a head named like a cause of a parameterized clause",
     RAIN + "room(r1).\nhot(X) <- P(0.8) if room(X), rain.\nhot_cause_0(r1) if rain.\nhot(r1) -> target(\"/h\").\n",
     WARNING, 4, 1, "`hot_cause_0(r1)` is also the name made for `hot(X)` (line 3), so the two are one atom"),
    ("a head named like a parameterized comparison",
     RAIN + 'temp(room1) <- source("/t", Number).\nroom(room1).\nhot(X) if room(X), temp(X) > 30.\n'
     "nelvar_temp_gt_30(room1) if rain.\nhot(room1) -> target(\"/h\").\n",
     WARNING, 5, 1, "`nelvar_temp_gt_30(room1)` is also the name made for `temp(X) > 30` (line 4)"),
    # A statement read only in part, whose read part the checks then refuse:
    # the first problem named is the part that was not read.
    ("blank after P", RAIN + "wet <- P (0.9) if rain.\n" + TARGET,
     ERROR, 2, 1, "only `0.` is read; expected `P(` with the probability, as in `P(0.9)`"),
    ("If in capitals", RAIN + "wet <- P(0.9) If rain.\n" + TARGET,
     ERROR, 2, 1, "only `0.` is read; unknown word `If`; did you mean `if`?"),
    # Text between the literals of a body only separates them.
    ("ProbLog's negation", RAIN + "wet if \\+ rain.\n" + TARGET,
     WARNING, 2, 1, "`\\+` before `rain` is no negation here: it is skipped and the body reads `rain`; "
                    "negation is written `not rain`"),
    ("negation as a minus sign", RAIN + "wet if -rain.\n" + TARGET, WARNING, 2, 1, "negation is written `not rain`"),
    ("stray symbol in a body", RAIN + "wet if rain, $.\n" + TARGET,
     WARNING, 2, 1, "`$` in the body is no literal and is skipped"),
    ("nothing after if", RAIN + "wet if and.\n" + TARGET,
     WARNING, 2, 1, "`if` is followed by no literal, so the clause for `wet` has no condition"),
    ("comparison without blanks", 't <- source("/t", Number).\ncold if t<5.\ncold -> target("/c").\n',
     ERROR, 2, 1, "`5` is no atom; a comparison needs a blank on each side of its operator"),
    ("comparison with <=", 't <- source("/t", Number).\ncold if t <= 5.\ncold -> target("/c").\n',
     ERROR, 2, 1, "`5` is no atom; only `<` and `>` compare"),
    ("comparison with the threshold first", 't <- source("/t", Number).\ncold if 5 > t.\ncold -> target("/c").\n',
     ERROR, 2, 1, "`5` is no atom; a comparison names the source first and the threshold after it"),
    ("threshold without a digit before its point", 't <- source("/t", Number).\ncold if t < .5.\n'
     'cold -> target("/c").\n', ERROR, 2, 1, "`5` is no atom; a threshold has a digit before its point"),
    ("two sources on one channel", RAIN + 'snow <- source("/weather/rain", Probability).\nwet if rain, snow.\n',
     ERROR, 2, 1, "the channel `/weather/rain` is already declared by the source on line 1"),
    ("categorical source on a source's channel", RAIN + '{a, b} <- source("/weather/rain", Categorical).\n'
     "wet if rain, a.\n", ERROR, 2, 1, "already declared by the source on line 1"),
    ("unreadable digits", RAIN + "wet <- P(0.\u0669) if rain.\n" + TARGET,
     ERROR, 2, 1, "only ASCII digits 0-9 are supported"),
    # Whole numbers the solver would read as another number, or not at all.
    ("number with a leading zero", RAIN + "t(7) if rain.\nt(007) -> target(\"/t\").\n",
     ERROR, 3, 1, "its argument `007` has a leading zero, which the solver does not read; write `7`"),
    ("number past the solver's 32 bits", RAIN + "p(4294967296).\nu if rain, p(0).\nu -> target(\"/u\").\n",
     ERROR, 2, 1, "its argument `4294967296` is above 2147483647, the largest whole number the solver keeps"),
    # What the solver still refuses names the statement that produced the line.
    ("unsafe variable reaches the solver", RAIN + "wet(X) if rain.\nwet(a) -> target(\"/w\").\n",
     ERROR, 2, 1, "the solver cannot read what this statement becomes; a variable of this clause is bound by no "
                  "body atom: give it one without `not` that is neither a source nor a comparison, such as `room(X)` "
                  "for `X`; solver: <block>:"),
    ("variable bound only under not", RAIN + "room(r1).\nwet(X) if rain, not room(X).\nwet(r1) -> target(\"/w\").\n",
     ERROR, 3, 1, "bound by no body atom: give it one without `not`"),
]


def report(text, **kwargs):
    """The problems of compiling `text`: ("warning", [messages]) or ("error", the ModelError)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            nelvar.Nelvar.compile(text, **kwargs)
        except nelvar.ModelError as error:
            assert not caught
            return ERROR, error
    assert all(w.category is nelvar.ModelWarning for w in caught)
    return WARNING, [str(w.message) for w in caught]


@pytest.mark.parametrize("factored", [False, True], ids=["flat", "factored"])
@pytest.mark.parametrize("text, kind, line, column, substring", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_mistake_is_reported_where_it_was_written(text, kind, line, column, substring, factored):
    found, problems = report(text, factored=factored)
    assert found is kind, problems
    if kind is ERROR:
        assert substring in str(problems)
        assert (problems.line, problems.column) == (line, column), str(problems)
        assert problems.statement and problems.statement in str(problems)
    else:
        where = f"line {line}, column {column}: "
        assert any(m.startswith(where) and substring in m for m in problems), problems


@pytest.mark.parametrize("text, substring", [(c[1], c[5]) for c in CASES if c[2] is WARNING],
                         ids=[c[0] for c in CASES if c[2] is WARNING])
def test_strict_raises_every_warning_as_one_error(text, substring):
    _, warned = report(text)
    with pytest.raises(nelvar.ModelError) as raised:
        nelvar.Nelvar.compile(text, strict=True)
    message = str(raised.value)
    assert substring in message
    # Strict compilation stops before solving, so the warnings that only the
    # solver's answer shows (a target without any model) are not among them.
    found_before_solving = [w for w in warned if "no combination of source values" not in w]
    for problem in found_before_solving:
        assert problem in message
    assert message.startswith(f"line {raised.value.line}, column {raised.value.column}: ") or \
        message.startswith(f"{len(found_before_solving)} problems in the model:")



@pytest.mark.parametrize("semiring, warned", [("ProbGradient", True), ("LogProb", False)])
def test_clauses_that_share_a_parameter_group_are_named_where_they_can_be_learned(semiring, warned):
    """`hot(r1)` and `hot(r2)` are both group `hot#0`: one learning step gives
    them one value.  Only the ProbGradient semiring learns."""
    text = RAIN + "hot(r1) <- P(0.5) if rain.\nhot(r2) <- P(0.9) if rain.\nt if hot(r2).\nt -> target(\"/t\").\n"
    found, problems = report(text, semiring=semiring)
    assert found is WARNING
    expected = ["line 3, column 1: `hot(r2)` and `hot(r1)` (line 2) share the parameter group `hot#0`, so a learning "
                "step gives their probabilities one value; to learn them apart, give one of them another predicate "
                "(in `hot(r2) <- P(0.9) if rain.`)"]
    assert problems == (expected if warned else [])
    # A head's own clauses (`hot(X)` twice) have groups of their own.
    assert report(RAIN + "room(r1).\nhot(X) <- P(0.5) if room(X), rain.\nhot(X) <- P(0.8) if room(X).\n"
                  "t if hot(r1).\nt -> target(\"/t\").\n", semiring="ProbGradient") == (WARNING, [])

@pytest.mark.parametrize("negation", ["not  rain", "not\train", "not \t rain", "not\u00a0rain", "not\u2003rain"])
def test_negation_followed_by_any_white_space_reads_the_atom(negation):
    base = RAIN + 'cold <- source("/c", Probability).\nw if cold, {}.\nw -> target("/w").\n'
    expected = report(base.format("not rain"), strict=True)
    assert report(base.format(negation), strict=True) == expected == (WARNING, [])
    for factored in (False, True):
        model = nelvar.Nelvar.compile(base.format(negation), factored=factored, update_threshold=0.0)
        model.make_writer("/weather/rain").write([0.3])
        model.make_writer("/c").write([0.5])
        model.sync(10)
        assert model.values()["/w"][0] == pytest.approx(0.35)


def test_a_number_source_with_blanks_compiles_silently_and_is_read():
    # Its comparisons match its text as written, so the blank is no mistake.
    text = 'd(a, b) <- source("/d", Number).\nclose if d(X, Y) < -1.5.\nclose -> target("/t").\n'
    for factored in (False, True):
        model = nelvar.Nelvar.compile(text, strict=True, factored=factored)
        writer = model.make_writer("/d")
        for value, expected in ((-3.0, 1.0), (0.0, 0.0)):
            writer.write([value])
            model.sync(5)
            assert model.values()["/t"].tolist() == [expected]


def test_a_byte_order_mark_at_the_start_is_no_part_of_the_model():
    # A file an editor saved with a mark, read with Python's default encoding.
    model = nelvar.Nelvar.compile("\ufeff" + RAIN + WET + TARGET, strict=True)
    assert model.get_names()[:2] == ["rain", "-rain"]
    with pytest.raises(nelvar.ModelError) as refused:
        nelvar.Nelvar.compile("\ufeff" + "wet <- P(1.5) if rain.\n")
    assert (refused.value.line, refused.value.column) == (1, 1)


def test_a_literal_written_twice_reaches_the_solver_once(capfd):
    # The solver's time grows with the square of repeated literals (20,000
    # copies of one took it minutes, with nothing able to stop it).
    text = RAIN + 's <- source("/s", Probability).\nz if rain, rain, not s, not  s, ' + "rain, " * 20000 + "rain.\n"
    nelvar.Nelvar.compile(text + 'z -> target("/z").\n', verbose=True)
    assert "\nz :- rain, not s.\n" in capfd.readouterr().out


def test_a_skipped_statement_changes_nothing_else():
    # The misspelt source is skipped as before: no leaves, the target stays 0.
    with pytest.warns(nelvar.ModelWarning):
        model = nelvar.Nelvar.compile('rain <- sorce("/weather/rain", Probability).\n' + WET + TARGET)
    assert model.get_names() == ["wet_cause_0", "-wet_cause_0"]
    assert model.get_reactive_circuit().full_update()["/wet"].tolist() == [0.0]


def test_model_error_lists_every_problem_and_describes_the_first():
    text = RAIN + "wet <- P(1.5) if rain.\n" + '{Sunny} <- source("/sky", Categorical).\n' + TARGET
    with pytest.raises(ValueError) as raised:
        nelvar.Nelvar.compile(text)
    error = raised.value
    assert type(error) is nelvar.ModelError and isinstance(error, Exception)
    assert (error.line, error.column, error.statement) == (2, 1, "wet <- P(1.5) if rain.")
    lines = str(error).splitlines()
    assert lines[0] == "3 problems in the model:"
    assert lines[1].startswith("  line 2, column 1: the probability 1.5 is outside [0, 1]")
    assert lines[2].startswith("  line 3, column 1: `Sunny` cannot be a category")
    # Errors first, then the warnings that came with them.
    assert lines[3].startswith("  line 3, column 1: no clause reads any category")


def test_warning_filters_apply_and_an_error_filter_propagates():
    text = RAIN + "wet <- P(0.9) if raim.\n" + TARGET
    with warnings.catch_warnings():
        warnings.simplefilter("error", nelvar.ModelWarning)
        with pytest.raises(nelvar.ModelWarning, match="no clause reads the source `rain`"):
            nelvar.Nelvar.compile(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nelvar.ModelWarning)
        assert nelvar.Nelvar.compile(text).get_names() == ["rain", "-rain", "wet_cause_0", "-wet_cause_0"]


def test_solver_messages_go_into_the_error_not_to_standard_error(capfd):
    with pytest.raises(nelvar.ModelError, match="unsafe") as raised:
        nelvar.Nelvar.compile(RAIN + "wet(X) if rain.\nwet(a) -> target(\"/w\").\n")
    assert raised.value.statement == "wet(X) if rain."
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_strict_is_keyword_only_and_off_by_default():
    model = RAIN + WET + TARGET
    nelvar.Nelvar.compile(model, strict=True)
    with pytest.raises(TypeError, match="positional arguments"):
        nelvar.Nelvar.compile(model, 1, False, None, 1e-3, None, True)
    with pytest.raises(TypeError, match="strict"):
        nelvar.Nelvar.compile(model, strict="yes")
    assert "*, strict=False" in nelvar.Nelvar.compile.__text_signature__


def test_the_classes_are_module_attributes_of_the_documented_kinds():
    assert issubclass(nelvar.ModelError, ValueError)
    assert issubclass(nelvar.ModelWarning, UserWarning)
    assert nelvar.ModelError.__module__ == nelvar.ModelWarning.__module__ == "nelvar"


def test_the_guard_of_a_cause_leaves_out_only_sources_and_parameterized_comparisons(capfd):
    nelvar.Nelvar.compile(RAIN + 't <- source("/t", Number).\ntemp(r1) <- source("/temp", Number).\nroom(r1).\n'
                          "hot(X) <- P(0.8) if room(X), rain, t < 5, temp(X) > 30.\nhot(r1) -> target(\"/h\").\n",
                          verbose=True)
    assert "\n{hot_cause_0(X)} :- room(X), t_lt_5.\n" in capfd.readouterr().out


@pytest.mark.parametrize("factored", [False, True], ids=["flat", "factored"])
def test_a_users_atom_that_starts_like_a_made_name_still_binds_a_variable(factored):
    # Only the comparisons of a probabilistic clause stay out of the guard of
    # its cause; an atom of the user's named `nelvar_...` is one of them.
    model = nelvar.Nelvar.compile(RAIN + "nelvar_room(r1).\nhot(X) <- P(0.8) if nelvar_room(X), rain.\n"
                                  'hot(r1) -> target("/h").\n', factored=factored)
    model.make_writer("/weather/rain").write([1.0], None)
    model.sync(timeout=10)
    assert model.values()["/h"][0] == pytest.approx(0.8)
