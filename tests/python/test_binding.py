# Tests of the binding layer: module and class objects, argument binding and
# conversion messages, array copies, error classes and mutex poisoning.
import importlib
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import nelvar
from conftest import build_circuit

RC = nelvar.ReactiveCircuit
CLASS_ORDER = ["Nelvar", "ReactiveCircuit", "SharedVector", "ProbabilityWriter", "DensityWriter",
               "NumberWriter", "BooleanWriter", "CategoricalWriter"]
NOT_CONSTRUCTIBLE = [name for name in CLASS_ORDER if name != "ReactiveCircuit"]


# ---- module and classes ----

def test_extension_holds_the_eight_classes_in_order_then_the_error_classes():
    public = [name for name in vars(nelvar._nelvar) if not name.startswith("__")]
    assert public == CLASS_ORDER + ["InternalError", "ModelError", "ModelWarning"]
    assert nelvar._nelvar.__doc__ == "" and nelvar.__doc__ == ""


def test_package_offers_every_public_name_of_the_extension_under_its_own_name():
    exported = {name: value for name, value in vars(nelvar._nelvar).items() if not name.startswith("_")}
    assert {name: getattr(nelvar, name, None) for name in exported} == exported
    assert all(getattr(nelvar, name).__module__ == "nelvar" for name in CLASS_ORDER)


def test_version_is_the_one_in_pyproject():
    pyproject = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"$', pyproject, re.MULTILINE).group(1)
    assert (nelvar.__version__, nelvar._nelvar.__version__) == (version, version)


def test_reimport_in_the_same_interpreter_returns_the_cached_extension():
    first = sys.modules.pop("nelvar._nelvar")
    try:
        again = importlib.import_module("nelvar._nelvar")
        assert again is first
    finally:
        sys.modules["nelvar._nelvar"] = first


def test_import_from_a_second_interpreter_raises_import_error(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter support in this build")
    report = tmp_path / "report.txt"
    code = textwrap.dedent(f"""
        try:
            import nelvar
            result = "imported"
        except ImportError as error:
            result = "ImportError: " + str(error)
        open({str(report)!r}, "w").write(result)
    """)
    testcapi.run_in_subinterp(code)
    assert report.read_text().startswith("ImportError: ")


@pytest.mark.parametrize("name", NOT_CONSTRUCTIBLE)
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(nelvar, name)()


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(nelvar, name),), {})


def test_instances_have_no_attribute_dict_and_no_weak_references():
    circuit = RC(1)
    with pytest.raises(AttributeError):
        circuit.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(circuit)


def test_class_docstrings():
    assert RC.__text_signature__ == "(value_size, update_threshold=1e-3)"
    assert RC.__doc__.startswith("A reactive circuit: targets that are sums of products of leaves")
    assert nelvar.Nelvar.__doc__ == "A Python wrapper for the high-level `Nelvar` language compiler and runtime."
    assert nelvar.SharedVector.__doc__ == "A wrapper around a shared, mutable `Vector` for timed writers."
    assert nelvar.ProbabilityWriter.__doc__ == "Passes a probability vector straight through to the circuit."
    assert nelvar.BooleanWriter.__doc__ == "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0."
    assert nelvar.NumberWriter.__doc__ == (
        "Fan-out number writer.  Compares a value vector against every registered\n"
        "threshold element-wise: 1.0 where the comparison holds, else 0.0.")
    assert nelvar.CategoricalWriter.__doc__ == (
        "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
        "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
        "`n_categories * value_size`.")
    assert nelvar.DensityWriter.__doc__.startswith("Fan-out density writer.  A single call dispatches")
    assert nelvar.DensityWriter.__doc__.endswith('- `"uniform"`     \u2192 `[lows, highs]`')


DAG_DOC = "`dag=True` merges equivalent sub-circuits; `dag=False` keeps a tree."
GRADIENT_DOC = "Raises `RuntimeError` if the semiring is not `ProbGradient`."
METHODS = [  # (name, text signature, rest of the docstring), in method-table order
    ("from_sum_product", "(value_size, sum_product, target_token)", "Returns a new LogProb circuit"),
    ("add_leaf", "($self, initial_value, initial_timestamp, token)", "Appends a leaf"),
    ("update_leaf", "($self, leaf_index, new_value, timestamp)", "Sets a leaf's value"),
    ("add_sum_product", "($self, sum_product, target_token)", "Adds a target"),
    ("adapt", "($self, bin_size, number_bins, dag=True)", DAG_DOC),
    ("update", "($self)", "Evaluates what leaf changes made invalid"),
    ("full_update", "($self)", "Re-evaluates every node"),
    ("values", "($self)", "Returns the current value of every target"),
    ("gradient_update", "($self)", "Reactive update with gradients unpacked by leaf name.\n" + GRADIENT_DOC),
    ("full_gradient_update", "($self)",
     "Full (invalidating) update with gradients unpacked by leaf name.\n" + GRADIENT_DOC),
    ("fit", "($self, gradients, lr, loss, atoms, timestamp)",
     "One gradient-descent step over leaf probabilities.\n" + GRADIENT_DOC),
    ("lift_leaf", "($self, index, dag=True)", DAG_DOC),
    ("drop_leaf", "($self, index, dag=True)", DAG_DOC),
    ("to_dot", "($self, path)", "Writes the circuit as Graphviz DOT text"),
    ("to_svg", "($self, path, keep_dot=False)", "Renders the circuit to an SVG file"),
    ("to_combined_svg", "($self, path)", "Renders the circuit with every node's own table"),
]


def test_method_table_order_signatures_and_docstrings():
    assert [name for name in vars(RC) if not name.startswith("__")] == [name for name, _, _ in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(RC, name)
        assert method.__text_signature__ == signature, name
        # Each docstring opens with the fixed text, then documents arguments,
        # results and errors.
        assert method.__doc__.startswith(doc), name
    assert isinstance(vars(RC)["from_sum_product"], staticmethod)


# ---- argument binding ----

@pytest.fixture
def circuit():
    return build_circuit({"a": [0.5]}, {"t": [["a"]]})


BINDING_ERRORS = [
    (lambda c: RC(), "ReactiveCircuit.__new__() missing 1 required positional argument: 'value_size'"),
    (lambda c: RC(1, 0.1, 2), "ReactiveCircuit.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda c: RC(1, size=2), "ReactiveCircuit.__new__() got an unexpected keyword argument 'size'"),
    (lambda c: RC(1, value_size=1), "ReactiveCircuit.__new__() got multiple values for argument 'value_size'"),
    (lambda c: c.add_leaf(),
     "ReactiveCircuit.add_leaf() missing 3 required positional arguments: "
     "'initial_value', 'initial_timestamp', and 'token'"),
    (lambda c: c.add_leaf([0.1], token="x"),
     "ReactiveCircuit.add_leaf() missing 1 required positional argument: 'initial_timestamp'"),
    (lambda c: c.update_leaf(0), "ReactiveCircuit.update_leaf() missing 2 required positional arguments: "
                                 "'new_value' and 'timestamp'"),
    (lambda c: c.add_leaf([0.1], 0.0, "x", 4), "ReactiveCircuit.add_leaf() takes 3 positional arguments but 4 were given"),
    (lambda c: c.to_dot("a", "b"), "ReactiveCircuit.to_dot() takes 1 positional argument but 2 were given"),
    (lambda c: c.update(1), "ReactiveCircuit.update() takes 0 positional arguments but 1 was given"),
    (lambda c: c.lift_leaf(0, True, 1), "ReactiveCircuit.lift_leaf() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda c: c.update(x=1), "ReactiveCircuit.update() got an unexpected keyword argument 'x'"),
    (lambda c: c.update_leaf(0, [0.1], 0.0, leaf_index=0),
     "ReactiveCircuit.update_leaf() got multiple values for argument 'leaf_index'"),
    (lambda c: c.to_svg(), "ReactiveCircuit.to_svg() missing 1 required positional argument: 'path'"),
    (lambda c: c.fit({}, 0.1, 1.0, timestamp=0.0),
     "ReactiveCircuit.fit() missing 1 required positional argument: 'atoms'"),
    (lambda c: RC.from_sum_product(1, [[0]]),
     "ReactiveCircuit.from_sum_product() missing 1 required positional argument: 'target_token'"),
    # conversion errors name the argument
    (lambda c: c.update_leaf(1.0, [0.1], 0.0),
     "argument 'leaf_index': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.add_leaf([0.1], "0", "x"), "argument 'initial_timestamp': must be real number, not str"),
    (lambda c: c.add_leaf([0.1], 0.0, 7), "argument 'token': expected str, got int"),
    (lambda c: c.lift_leaf(0, dag=1), "argument 'dag': expected bool, got int"),
    (lambda c: c.add_sum_product("ab", "t"),
     "argument 'sum_product': expected a sequence of sequences of leaf indices, got str"),
    (lambda c: c.add_sum_product(["ab"], "t"), "argument 'sum_product': expected a sequence of leaf indices, got str"),
    (lambda c: c.add_sum_product([[0.5]], "t"),
     "argument 'sum_product': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.fit([], 0.1, 1.0, None, 0.0), "argument 'gradients': expected dict, got list"),
    (lambda c: c.fit({"a": "x"}, 0.1, 1.0, None, 0.0), "argument 'gradients': must be real number, not str"),
    (lambda c: c.fit({}, 0.1, 1.0, ("a",), 0.0), "argument 'atoms': expected list of str, got tuple"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors_raise_type_error_with_cpython_wording(circuit, call, message):
    with pytest.raises(TypeError) as caught:
        call(circuit)
    assert str(caught.value) == message


@pytest.mark.parametrize("call", [
    lambda c: c.update_leaf(-1, [0.1], 0.0),
    lambda c: c.update_leaf(2**32, [0.1], 0.0),
    lambda c: c.lift_leaf(-5),
    lambda c: c.add_sum_product([[0, 2**32]], "t"),
])
def test_index_out_of_32_bits_raises_overflow_error(circuit, call):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        call(circuit)


def test_overflow_beyond_64_bits_and_negative_sizes_use_cpythons_overflow_error(circuit):
    with pytest.raises(OverflowError):
        circuit.update_leaf(2**70, [0.1], 0.0)
    with pytest.raises(OverflowError):
        RC(-1)
    with pytest.raises(OverflowError):
        circuit.adapt(0.5, -1)


def test_scalar_parameters_accept_index_and_float_protocols(circuit):
    class Index:
        def __index__(self):
            return 0

    class Real:
        def __float__(self):
            return 2.5

    circuit.update_leaf(Index(), [0.9], Real())
    circuit.update_leaf(np.int64(0), [0.8], 3)  # int for a float, NumPy integer for an index
    circuit.lift_leaf(0, dag=np.bool_(False))
    assert RC(np.uint8(2), update_threshold=1).update() == {}
    assert circuit.update()["t"] == pytest.approx([0.8])


def test_none_is_accepted_only_where_allowed(circuit):
    with pytest.raises(TypeError, match="^argument 'timestamp': must be real number, not NoneType$"):
        circuit.update_leaf(0, [0.1], None)
    with pytest.raises(RuntimeError):  # atoms=None binds; the semiring check fails afterwards
        circuit.fit({}, 0.1, 1.0, None, 0.0)


# ---- vector conversion ----

def vector_through_leaf(value):
    """The value of a one-leaf Fuzzy-free LogProb circuit: what the leaf got."""
    circuit = RC(2)
    circuit.add_leaf(value, 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    return circuit.update()["t"]


@pytest.mark.parametrize("value", [
    [0.25, 0.75],
    (0.25, 0.75),
    np.array([0.25, 0.75]),
    np.array([0.25, 9.0, 0.75, 9.0])[::2],         # strided view
    np.array([0.25, 0.75], dtype=">f8"),           # float64, not native byte order
    np.array([0.25, 0.75], dtype=np.float32),
    [np.float32(0.25), 0.75],
])
def test_vector_inputs_accepted(value):
    np.testing.assert_allclose(vector_through_leaf(value), [0.25, 0.75])


@pytest.mark.parametrize("value", [[1, 0], np.array([1, 0]), np.array([True, False])])
def test_integer_sequences_convert_item_by_item(value):
    np.testing.assert_allclose(vector_through_leaf(value), [1.0, 0.0])


def test_array_likes_go_through_numpy_asarray():
    class ArrayLike:
        def __array__(self, dtype=None, copy=None):
            return np.array([0.25, 0.75])

    np.testing.assert_allclose(vector_through_leaf(ArrayLike()), [0.25, 0.75])


@pytest.mark.parametrize("value", [0.5, "ab", np.array([[0.1, 0.2], [0.3, 0.4]]), [[0.1, 0.2]], [[0.25], [0.75]],
                                   np.float64(0.5), None, {"a": 0.1}, ["a", "b"]])
def test_vector_inputs_refused(value):
    circuit = RC(2)
    with pytest.raises(TypeError, match="^argument 'initial_value': "):
        circuit.add_leaf(value, 0.0, "a")


def test_input_vectors_are_copied_before_the_call():
    value = np.array([0.25, 0.75])
    circuit = RC(2)
    circuit.add_leaf(value, 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    value[:] = 0.5
    np.testing.assert_allclose(circuit.update()["t"], [0.25, 0.75])


def test_returned_arrays_are_fresh_writeable_copies(abc_circuit):
    first = abc_circuit.full_update()
    array = first["t"]
    assert array.dtype == np.float64 and array.ndim == 1 and array.flags.writeable and array.flags.owndata
    array[:] = -1.0
    second = abc_circuit.full_update()
    np.testing.assert_allclose(second["t"], [0.2 * 0.5 + 0.3, 0.5 * 0.5 + 0.1])
    assert second["t"] is not array


# ---- errors ----

def test_internal_error_class_derives_directly_from_base_exception(internal_error):
    assert internal_error.__bases__ == (BaseException,)
    assert not issubclass(internal_error, Exception)
    assert internal_error is nelvar.InternalError
    with pytest.raises(internal_error):
        try:
            RC(0)
        except Exception:  # must not catch it
            pytest.fail("the internal error was caught as an Exception")


def test_os_error_carries_description_and_number(abc_circuit, tmp_path):
    missing = tmp_path / "no" / "such" / "dir" / "c.dot"
    with pytest.raises(OSError) as caught:
        abc_circuit.to_dot(str(missing))
    assert caught.value.args == ("No such file or directory (os error 2)",)
    assert not missing.parent.exists()


@pytest.fixture
def poisoned(internal_error):
    """A circuit whose update met a leaf value of the wrong length: the
    evaluation's invariant check fails while the circuit is locked."""
    circuit = RC(3)
    circuit.add_leaf([0.5, 0.5], 0.0, "short")
    circuit.add_sum_product([[0]], "t")
    with pytest.raises(internal_error, match="length"):
        circuit.update()
    return circuit


@pytest.mark.parametrize("call", [
    lambda c: c.update(),
    lambda c: c.full_update(),
    lambda c: c.add_leaf([0.1, 0.1, 0.1], 0.0, "x"),
    lambda c: c.update_leaf(0, [0.1, 0.1, 0.1], 1.0),
    lambda c: c.add_sum_product([[0]], "u"),
    lambda c: c.lift_leaf(0),
    lambda c: c.to_dot(os.devnull),
])
def test_poisoned_circuit_refuses_every_locked_call(poisoned, internal_error, call):
    for _ in range(2):
        with pytest.raises(internal_error, match="poisoned"):
            call(poisoned)


def test_argument_errors_and_semiring_checks_come_before_the_lock(poisoned):
    with pytest.raises(TypeError):
        poisoned.update_leaf("0", [0.1], 0.0)
    with pytest.raises(RuntimeError, match="^gradient_update requires the ProbGradient semiring$"):
        poisoned.gradient_update()


def test_out_of_range_leaf_index_leaves_the_circuit_usable(abc_circuit, internal_error):
    before = abc_circuit.full_update()
    with pytest.raises(internal_error, match="out of range"):
        abc_circuit.update_leaf(10, [0.9, 0.9], 1.0)
    with pytest.raises(internal_error, match="out of range"):
        abc_circuit.add_sum_product([[0, 7]], "v")
    after = abc_circuit.full_update()
    assert sorted(after) == ["t", "u"]
    for token in before:
        np.testing.assert_array_equal(after[token], before[token])


def test_internal_error_in_a_subprocess_does_not_end_the_interpreter():
    code = ("import nelvar\n"
            "try:\n    nelvar.ReactiveCircuit(0)\nexcept BaseException as e:\n    print(type(e).__name__, e)\n"
            "print('alive')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.splitlines() == [
        "InternalError value_size needs to be positive integer greater than 0!", "alive"]
