// Nelvar Nelvar class: type and method table of the compiled-model wrapper.
// Not constructible from Python: instances come from `Nelvar.compile`.
#include "python_api/py_nelvar.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python_api/binder.h"
#include "python_api/locked_call.h"
#include "python_api/py_class.h"
#include "python_api/py_nelvar_parameters.h"
#include "python_api/py_nelvar_writers.h"
#include "python_api/py_reactive_circuit.h"
#include "python_api/semiring_select.h"

namespace nelvar::py {

namespace {

// A copy of the receiver's handle, so the model outlives a concurrent release
// of the Python object.
NelvarHandle model_of(PyObject* self) { return handle_of<NelvarHandle>(self); }

// Locked call of `op(model)` in the model's semiring (model mutex only).
template <class Op>
PyObject* on_model(PyObject* self, Op&& op) {
    return call_locked(model_of(self), [&](NelvarVariant& model) { return std::visit(op, model); });
}

// Locked call of `op(circuit)`: the model mutex, then the circuit mutex, both
// held while the results are copied out, so they form one snapshot.
template <class Op>
PyObject* on_model_circuit(PyObject* self, Op&& op) {
    return on_model(self, [&](auto& nelvar) { return nelvar.manager.circuit->with_lock(op); });
}

// ---- compilation ----

// The whole compilation runs without the interpreter lock; the new model is
// not shared yet, so no lock of ours is held either.
PyObject* compile(PyObject*, Args& a) {
    const std::string model = a.text(0);
    const std::uint64_t value_size = a.size(1);
    const bool verbose = a.flag(2);
    const std::optional<std::string> semiring = a.optional<std::string>(3);
    const double update_threshold = a.real(4);
    const std::optional<std::uint64_t> max_models = a.optional<std::uint64_t>(5);
    const bool factored = a.flag(6);
    auto compiled = without_interpreter_lock([&] {
        return with_semiring(semiring_from_name(semiring), [&](auto semiring_type) {
            using S = typename decltype(semiring_type)::type;
            return std::make_shared<Guarded<NelvarVariant>>(
                std::in_place_type<Nelvar<S>>,
                Nelvar<S>::compile(model, value_size, verbose, max_models, update_threshold, factored));
        });
    });
    return compiled ? make_nelvar(std::move(*compiled)) : nullptr;
}

// ---- the circuit and its leaves ----

// Keeps the interpreter lock: the model mutex is held only to copy the
// circuit handle, and no holder of the model mutex ever waits for Python.
PyObject* get_reactive_circuit(PyObject* self, Args&) {
    RCVariant circuit = model_of(self)->with_lock(
        [](NelvarVariant& model) { return std::visit([](auto& nelvar) { return RCVariant(nelvar.manager.circuit); }, model); });
    return make_reactive_circuit(std::move(circuit));
}

PyObject* read(PyObject* self, Args& a) {
    const std::string channel = a.text(1);
    return on_model(self, [&](auto& nelvar) { nelvar.read(a.index(0), channel, a.flag(2)); });
}

PyObject* get_names(PyObject* self, Args&) {
    return on_model_circuit(self, [](auto& rc) {
        std::vector<std::string> names;
        names.reserve(rc.leafs.size());
        for (const auto& leaf : rc.leafs) names.push_back(leaf.name);
        return names;
    });
}

PyObject* get_frequencies(PyObject* self, Args&) {
    return on_model_circuit(self, [](auto& rc) {
        std::vector<double> frequencies;
        frequencies.reserve(rc.leafs.size());
        for (const auto& leaf : rc.leafs) frequencies.push_back(leaf.frequency);
        return Vector(std::move(frequencies));
    });
}

// Decoded from the leaf encoding (probabilities for the log-space semirings).
PyObject* get_values(PyObject* self, Args&) {
    return on_model_circuit(self, [](auto& rc) {
        std::vector<Vector> values;
        values.reserve(rc.leafs.size());
        for (const auto& leaf : rc.leafs) values.push_back(leaf.get_value());
        return values;
    });
}

constexpr const char* kCls = "Nelvar";

constexpr Param kCompileParams[] = {arg("model", Kind::Text),
                                    arg_default("value_size", Kind::Size, 1),
                                    arg_default("verbose", Kind::Bool, 0),
                                    arg_default_none("semiring", Kind::Text),
                                    arg_default("update_threshold", Kind::Float, 1e-3),
                                    arg_default_none("max_models", Kind::Size),
                                    keyword_default("factored", Kind::Bool, 0)};
constexpr Param kReadParams[] = {arg("receiver_idx", Kind::Index), arg("channel", Kind::Text),
                                 arg("invert", Kind::Bool)};
constexpr std::span<const Param> kNoParams{};

constexpr Method kCompile{
    kCls, "compile",
    "compile(model, value_size=1, verbose=False, semiring=None, update_threshold=1e-3, max_models=None, *, "
    "factored=False)\n--\n\n"
    "Compiles a Nelvar model string into a runtime instance.\n\n"
    "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
    "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`,\n"
    "`\"CriticalExplanation\"`.\n\n"
    "`factored=True` compiles each target from the ground program into shared decision\n"
    "nodes over the choice groups its truth can depend on (the sources, categories,\n"
    "intervals and causes reachable backwards from the target through rule bodies and\n"
    "choice guards), instead of one product per stable model.  Positive recursion is\n"
    "compiled as a least fixpoint; only a target whose cone holds negation through a loop\n"
    "has the stable models of that cone enumerated, and `max_models` bounds those.\n"
    "A factored target's value is its value over the worlds of the groups it depends on.\n"
    "In LogProb, ProbGradient and Boolean it equals the flat compilation whenever every\n"
    "group's leaves hold a distribution (what every writer sends).  In MaxProduct and\n"
    "CriticalExplanation it differs by the best choice of the groups the target does not\n"
    "depend on (explanations rank the same).  In Fuzzy a target's truth is no longer capped\n"
    "by unrelated uncertain sources.  With `verbose=True` each target also reports the\n"
    "groups in its cone, the nodes and rows added and the time taken.",
    kCompileParams, compile};
constexpr Method kGetReactiveCircuit{kCls, "get_reactive_circuit", "get_reactive_circuit($self)\n--\n\n", kNoParams,
                                     get_reactive_circuit};
constexpr Method kRead{kCls, "read", "read($self, receiver_idx, channel, invert)\n--\n\n", kReadParams, read};
constexpr Method kGetNames{kCls, "get_names", "get_names($self)\n--\n\n", kNoParams, get_names};
constexpr Method kGetFrequencies{kCls, "get_frequencies", "get_frequencies($self)\n--\n\n", kNoParams,
                                 get_frequencies};
constexpr Method kGetValues{kCls, "get_values", "get_values($self)\n--\n\n", kNoParams, get_values};

}  // namespace

// Adding a method: a body `PyObject* name(PyObject* self, Args& a)` and a
// parameter table in an anonymous namespace here, a
// `constexpr Method kName{"Nelvar", "name", "name($self, ...)\n--\n\n", kNameParams, name};`
// and one `method_def<kName>()` line in the table below, in the documented
// order (`method_def<kCompile>(METH_STATIC)` for the static `compile`).
PyTypeObject* nelvar_type() {
    static PyMethodDef methods[] = {
        method_def<kCompile>(METH_STATIC),
        method_def<kGetReactiveCircuit>(),
        method_def<kRead>(),
        make_writer_def(),
        make_writer_for_def(),
        make_categorical_writer_def(),
        make_timed_writer_def(),
        stop_timed_writers_def(),
        method_def<kGetNames>(),
        method_def<kGetFrequencies>(),
        method_def<kGetValues>(),
        source_gradients_for_def(),
        source_gradients_def(),
        get_parameter_groups_def(),
        fit_parameters_def(),
        kEndOfMethods,
    };
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = create_class(class_spec<NelvarHandle>(
            "nelvar.Nelvar", "A Python wrapper for the high-level `Nelvar` language compiler and runtime.", methods));
    }
    return type;
}

PyObject* make_nelvar(NelvarHandle model) { return new_instance(nelvar_type(), std::move(model)); }

}  // namespace nelvar::py
