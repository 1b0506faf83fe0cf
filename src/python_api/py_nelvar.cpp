// Nelvar Nelvar class: type and method table of the compiled-model wrapper.
// Not constructible from Python: instances come from `Nelvar.compile`.
#include "python_api/py_nelvar.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "language/diagnostics.h"
#include "python_api/binder.h"
#include "python_api/errors.h"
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

// Issues each model warning as a `nelvar.ModelWarning` attributed to the
// caller's line.  False when a warning filter turned one into an exception,
// which is then set.
bool issue_model_warnings(const std::vector<Diagnostic>& warnings) {
    for (const Diagnostic& warning : warnings)
        if (PyErr_WarnEx(model_warning_type(), warning.text().c_str(), 1) < 0) return false;
    return true;
}

// The whole compilation runs without the interpreter lock; the new model is
// not shared yet, so no lock of ours is held either.  Warnings are issued
// once the lock is back.
PyObject* compile(PyObject*, Args& a) {
    const std::string model = a.text(0);
    const std::uint64_t value_size = a.size(1);
    const bool verbose = a.flag(2);
    const std::optional<std::string> semiring = a.optional<std::string>(3);
    const double update_threshold = a.real(4);
    const std::optional<std::uint64_t> max_models = a.optional<std::uint64_t>(5);
    const bool strict = a.flag(6);
    std::vector<Diagnostic> warnings;
    auto compiled = without_interpreter_lock([&] {
        return with_semiring(semiring_from_name(semiring), [&](auto semiring_type) {
            using S = typename decltype(semiring_type)::type;
            return std::make_shared<Guarded<NelvarVariant>>(
                std::in_place_type<Nelvar<S>>,
                Nelvar<S>::compile(model, value_size, verbose, max_models, update_threshold, strict, &warnings));
        });
    });
    if (!compiled || !issue_model_warnings(warnings)) return nullptr;
    return make_nelvar(std::move(*compiled));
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
                                    NELVAR_ARG_DEFAULT("value_size", Kind::Size, 1),
                                    NELVAR_ARG_DEFAULT("verbose", Kind::Bool, false),
                                    arg_default_none("semiring", Kind::Text),
                                    NELVAR_ARG_DEFAULT("update_threshold", Kind::Float, 1e-3),
                                    arg_default_none("max_models", Kind::Size),
                                    NELVAR_KEYWORD_DEFAULT("strict", Kind::Bool, false)};
constexpr Param kReadParams[] = {arg("receiver_idx", Kind::Index), arg("channel", Kind::Text),
                                 arg("invert", Kind::Bool)};
constexpr std::span<const Param> kNoParams{};

constexpr Method kCompile{
    kCls, "compile",
    "Compiles a Nelvar model string into a runtime instance.\n\n"
    "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
    "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`,\n"
    "`\"CriticalExplanation\"`.\n\n"
    "Mistakes in the model raise `ModelError`; skipped statements and statements without effect are\n"
    "`ModelWarning` warnings, or `ModelError` with `strict=True`.",
    kCompileParams, compile, Receiver::Static};
constexpr Method kGetReactiveCircuit{kCls, "get_reactive_circuit", "", kNoParams, get_reactive_circuit};
constexpr Method kRead{kCls, "read", "", kReadParams, read};
constexpr Method kGetNames{kCls, "get_names", "", kNoParams, get_names};
constexpr Method kGetFrequencies{kCls, "get_frequencies", "", kNoParams, get_frequencies};
constexpr Method kGetValues{kCls, "get_values", "", kNoParams, get_values};

}  // namespace

// Adding a method: a body `PyObject* name(PyObject* self, Args& a)` and a
// parameter table in an anonymous namespace here, a
// `constexpr Method kName{"Nelvar", "name", "docstring after the signature", kNameParams, name};`
// (`Receiver::Static` last for a static method such as `compile`) and one
// `method_def<kName>()` line in the table below, in the documented order.  The
// text signature of the docstring is made from the parameter table.
PyTypeObject* nelvar_type() {
    static PyMethodDef methods[] = {
        method_def<kCompile>(),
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
