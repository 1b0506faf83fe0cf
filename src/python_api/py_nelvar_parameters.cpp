// Nelvar parameter methods: parameter groups, one source's gradients and the
// shared gradient step on clause parameters, each a locked call on the model.
#include "python_api/py_nelvar_parameters.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/nelvar.h"
#include "model/parameters.h"
#include "python_api/binder.h"
#include "python_api/convert.h"
#include "python_api/locked_call.h"
#include "python_api/py_class.h"
#include "python_api/py_nelvar.h"
#include "python_api/semiring_select.h"

namespace nelvar::py {

namespace {

// Locked call on the model (model mutex) in the ProbGradient semiring only.
// The semiring tag lives inside the model, so it is read under the model
// mutex, but before anything else is read and before the circuit mutex is
// taken: a wrong semiring never waits for a busy circuit.
template <class Op>
auto on_prob_gradient_model(PyObject* self, const char* method, Op&& op) {
    // Copies the receiver's shared handle into the locked call, so the model stays alive for the
    // whole call even if the Python object is dropped meanwhile.
    NelvarHandle model = handle_of<NelvarHandle>(self);
    return locked_call(std::move(model), [&](NelvarVariant& variant) {
        // `get_if` gives null for every other semiring alternative; the throw then leaves the
        // locked call's result empty, which each caller here turns into a null return.
        auto* nelvar = std::get_if<Nelvar<ProbGradient>>(&variant);
        if (nelvar == nullptr) throw requires_prob_gradient(method);
        return op(*nelvar);
    });
}

// Builds a fresh `{name: float}` dict from `values`; on any failed insertion the partly filled
// dict is released and null is returned, and an empty input gives an empty dict.
PyObject* float_dict_to_py(const LeafGradients& values) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto& [name, value] : values) {
        if (!set_item(dict, name, PyFloat_FromDouble(value))) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// Same shape as `float_dict_to_py`, but each group key maps to a list built by `texts_to_list`
// from that group's leaf names, in the order `groups` iterates.
PyObject* groups_to_py(const ParameterGroups& groups) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto& [key, names] : groups) {
        if (!set_item(dict, key, texts_to_list(names))) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// Both lookups match the key against atoms and channels alike, and share
// their error message.
PyObject* source_gradients_by_key(PyObject* self, Args& a) {
    // Both arguments are read into plain C++ values before the model is locked, so the locked
    // lambda touches no Python objects.
    const LeafGradients gradients = a.floats(0);
    const std::string key = a.text(1);
    // The name passed is "source_gradients" for both registered methods, so a wrong-semiring error
    // names that method even when the caller used `source_gradients_for`.
    auto selected = on_prob_gradient_model(self, "source_gradients", [&](Nelvar<ProbGradient>& nelvar) {
        return source_gradients(nelvar.model, gradients, key);
    });
    // An empty result means the locked call already failed with an error, so null is returned
    // without building a dict.
    return selected ? float_dict_to_py(*selected) : nullptr;
}

// Works in every semiring: `std::visit` reaches whichever model the variant holds.
PyObject* get_parameter_groups(PyObject* self, Args&) {
    NelvarHandle model = handle_of<NelvarHandle>(self);
    auto groups = locked_call(std::move(model), [](NelvarVariant& variant) {
        // The groups are copied out under the lock, so the Python dict is built after the model is
        // released.
        return std::visit([](auto& nelvar) { return ParameterGroups(nelvar.parameter_groups); }, variant);
    });
    return groups ? groups_to_py(*groups) : nullptr;
}

// Argument positions follow `kFitParametersParams`: 0 gradients, 1 lr, 2 loss, 3 parameters (None
// or a list), 4 timestamp; for example `fit_parameters(g, 0.1, 0.5, None, 12.0)` gives lr 0.1,
// loss 0.5, no parameter list and timestamp 12.0.
PyObject* fit_parameters(PyObject* self, Args& a) {
    const LeafGradients gradients = a.floats(0);
    const auto parameters = a.optional<std::vector<std::string>>(3);
    auto done = on_prob_gradient_model(self, "fit_parameters", [&](Nelvar<ProbGradient>& nelvar) {
        // The three floats are read inside the lambda, that is while the model lock is held; only
        // the dict and the optional list are read beforehand.
        nelvar::fit_parameters(nelvar, gradients, a.real(1), a.real(2), parameters, a.real(4));
    });
    // Success returns the unit result; an empty `done` means an error was already raised.
    return done ? to_python(Unit{}) : nullptr;
}

constexpr const char* kCls = "Nelvar";
// Shared docstring for the two lookups; only the bolded lookup key differs, spliced in by
// string-literal concatenation.
#define NELVAR_SOURCE_GRADIENTS_DOC(by)                                                  \
    "Returns the gradients for a single source looked up by **" by "**.\n\n"             \
    "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"          \
    "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"                        \
    "Raises `RuntimeError` if the semiring is not `ProbGradient`.\n\n"                    \
    "Returns:\n"                                                                           \
    "    The entries of `gradients` that belong to the source's leaves, by leaf name."

// The two signatures differ only in the second argument's name; the handler reads it by position
// 1, so the single `source_gradients_by_key` serves both.
constexpr Param kSourceGradientsForParams[] = {arg("gradients", Kind::FloatDict), arg("atom_name", Kind::Text)};
constexpr Param kSourceGradientsParams[] = {arg("gradients", Kind::FloatDict), arg("channel", Kind::Text)};
constexpr Param kFitParametersParams[] = {arg("gradients", Kind::FloatDict), arg("lr", Kind::Float),
                                          arg("loss", Kind::Float), arg_or_none("parameters", Kind::TextList),
                                          arg("timestamp", Kind::Float)};
// Empty parameter span for methods that take no arguments.
constexpr std::span<const Param> kNoParams{};

constexpr Method kSourceGradientsFor{
    kCls, "source_gradients_for",
    NELVAR_SOURCE_GRADIENTS_DOC("atom name"),
    kSourceGradientsForParams, source_gradients_by_key};
constexpr Method kSourceGradients{
    kCls, "source_gradients",
    NELVAR_SOURCE_GRADIENTS_DOC("channel name"),
    kSourceGradientsParams, source_gradients_by_key};
// Reports the groups as compiled, available in every semiring, unlike the two gradient methods.
constexpr Method kGetParameterGroups{
    kCls, "get_parameter_groups",
    "Returns the parameter groups discovered during compilation.\n\n"
    "Each key is `\"{predicate}/{clause_index}\"` and maps to the names of the\n"
    "positive-polarity cause leaves sharing that `P(...)` value.\n\n"
    "Returns:\n"
    "    A dict from group key (written `predicate#k` in practice, k the clause's\n"
    "    cause index for its head) to a list of cause-leaf names.",
    kNoParams, get_parameter_groups};
constexpr Method kFitParameters{
    kCls, "fit_parameters",
    "Applies one gradient-descent step to `P(...)` clause parameters.\n\n"
    "Aggregates gradients across all groundings of each parameter group,\n"
    "then applies a single shared update so all groundings stay in sync.\n"
    "Source atoms and comparison atoms are never modified.\n\n"
    "Raises `RuntimeError` if the semiring is not `ProbGradient`.\n\n"
    "Args:\n"
    "    gradients: leaf name -> gradient (the inner \"gradients\" dict).\n"
    "    lr: the learning rate.\n"
    "    loss: the loss the step scales with.\n"
    "    parameters: the group keys to move (None: every group).\n"
    "    timestamp: the time of the changes in seconds.",
    kFitParametersParams, fit_parameters};

#undef NELVAR_SOURCE_GRADIENTS_DOC

}  // namespace

// Each entry is produced from its constexpr `Method` descriptor, which carries name, docstring,
// parameters and handler.
PyMethodDef source_gradients_for_def() { return method_def<kSourceGradientsFor>(); }
PyMethodDef source_gradients_def() { return method_def<kSourceGradients>(); }
PyMethodDef get_parameter_groups_def() { return method_def<kGetParameterGroups>(); }
PyMethodDef fit_parameters_def() { return method_def<kFitParameters>(); }

}  // namespace nelvar::py
