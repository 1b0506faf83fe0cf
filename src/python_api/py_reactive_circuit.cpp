// Nelvar ReactiveCircuit class: construction, leaves, sums of products,
// updates, restructuring, gradients and rendering of a shared circuit.
#include "python_api/py_reactive_circuit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/file_write.h"
#include "circuit/render.h"
#include "python_api/binder.h"
#include "python_api/convert.h"
#include "python_api/describe.h"
#include "python_api/locked_call.h"
#include "python_api/messages.h"
#include "python_api/py_class.h"

namespace nelvar::py {

namespace {

using LogProbCircuit = Guarded<ReactiveCircuit<LogProb>>;

// A copy of the receiver's handle: the locked call keeps the circuit alive
// even if another thread drops the Python object meanwhile.
RCVariant circuit_of(PyObject* self) { return handle_of<RCVariant>(self); }

// Locked call of `op(circuit)` in the receiver's semiring; `op` is generic
// and returns the same plain type in every semiring.
template <class Op>
PyObject* on_circuit(PyObject* self, Op&& op) {
    // Visits whichever semiring alternative the handle holds; `call_locked` both locks the circuit
    // and converts `op`'s result into the returned Python object.
    return std::visit([&](auto&& shared) { return call_locked(std::move(shared), op); }, circuit_of(self));
}

// The gradient methods exist for ProbGradient only. The semiring is checked
// with the interpreter lock released and before the circuit is locked, so a
// wrong semiring never waits for a busy circuit.
template <class Op>
auto on_prob_gradient_circuit(PyObject* self, const char* method, Op&& op) {
    // The handle is copied before `locked_work`, so the circuit stays alive during the call.
    RCVariant handle = circuit_of(self);
    return locked_work([&] {
        auto* shared = std::get_if<SharedCircuit<ProbGradient>>(&handle);
        // The throw happens before `with_lock`, so no circuit lock is requested for a wrong
        // semiring.
        if (shared == nullptr) throw requires_prob_gradient(method);
        // `op` then runs under the circuit lock and its plain result is returned to the caller for
        // conversion.
        return (*shared)->with_lock(op);
    });
}

// ---- construction ----

PyObject* construct_circuit(PyObject*, Args& a) {
    // Constructor circuits are always LogProb.
    auto circuit = std::make_shared<LogProbCircuit>(a.size(0));
    // The threshold is set after construction, under the circuit's own lock, before the circuit is
    // shared with anything.
    circuit->lock()->update_threshold = a.real(1);
    return make_reactive_circuit(RCVariant(std::move(circuit)));
}

// The circuit gets one leaf for every index up to the largest one the
// products read (raw value `value_size` zeros, empty name, initial frequency
// 0), so that every product has its leaves and `update_leaf` can set them;
// without leaves the circuit could not be evaluated or driven at all.
PyObject* from_sum_product(PyObject*, Args& a) {
    const std::uint64_t value_size = a.size(0);
    const SumProduct sum_product = a.sum_product(1);
    const std::string target_token = a.text(2);
    // Both emptiness checks run before any allocation.
    if (sum_product.empty()) fail(msg::kEmptySumProduct);
    if (target_token.empty()) fail(msg::kEmptyTargetToken);
    auto circuit = std::make_shared<LogProbCircuit>(value_size);
    {
        auto rc = circuit->lock();  // not shared yet: never contended
        std::uint64_t leaf_count = 0;
        // `leaf_count` is the largest leaf index plus one; for products `[[0, 2], [1]]` it is 3,
        // creating leaves 0, 1 and 2. The `1ull` makes the addition 64-bit, so index 2^32 - 1
        // gives 2^32 rather than wrapping to 0.
        for (const auto& product : sum_product)
            for (std::uint32_t leaf : product) leaf_count = std::max<std::uint64_t>(leaf_count, leaf + 1ull);
        // Reserving first turns an absurd index (say 2^32 - 1) into a prompt
        // MemoryError instead of growing the process until the system kills it.
        rc->leafs.reserve(leaf_count);
        const Vector zeros(value_size, 0.0);
        // One shared zero vector is copied into each new leaf.
        for (std::uint64_t i = 0; i < leaf_count; ++i) rc->add_leaf(zeros, std::string(), 0.0);
        AlgebraicCircuit node(value_size);
        node.add_sum_product(sum_product);
        // The node's index becomes the target's node.
        const std::uint32_t index = rc->structure.add_node(std::move(node));
        rc->set_target(target_token, index);
        // Dependencies are rebuilt after the node and target exist, so leaf updates reach the new
        // node.
        rc->update_dependencies();
        // Marking the node invalid makes the first `update()` or `values()` evaluate it.
        rc->invalid.insert(index);
    }
    return make_reactive_circuit(RCVariant(std::move(circuit)));
}

// ---- leaves, sums of products, updates ----

PyObject* add_leaf(PyObject* self, Args& a) {
    const Vector initial_value = a.vector(0);
    const double initial_timestamp = a.real(1);
    std::string token = a.text(2);
    // The token is moved into the leaf; the returned index is converted by `on_circuit`.
    return on_circuit(self, [&](auto& rc) { return rc.add_leaf(initial_value, std::move(token), initial_timestamp); });
}

PyObject* update_leaf(PyObject* self, Args& a) {
    const Vector new_value = a.vector(1);
    // The leaf index and timestamp are read inside the lambda, under the circuit lock; the vector
    // is read before it.
    return on_circuit(self, [&](auto& rc) { rc.update_leaf(a.index(0), new_value, a.real(2)); });
}

PyObject* add_sum_product(PyObject* self, Args& a) {
    const SumProduct sum_product = a.sum_product(0);
    const std::string target_token = a.text(1);
    // The sum of products and the token are read before locking, then handed to the circuit.
    return on_circuit(self, [&](auto& rc) { rc.add_sum_product(sum_product, target_token); });
}

// Returns whatever the circuit's `update()` returns, converted for Python by `call_locked`.
PyObject* update(PyObject* self, Args&) {
    return on_circuit(self, [](auto& rc) { return rc.update(); });
}

PyObject* full_update(PyObject* self, Args&) {
    return on_circuit(self, [](auto& rc) { return rc.full_update(); });
}

PyObject* values(PyObject* self, Args&) {
    return on_circuit(self, [](auto& rc) { return rc.values(); });
}

// ---- restructuring ----

// Interruptible: a cancelled adaptation stops between two value-preserving
// rewrites of one node each, so the circuit stays correct (see
// ReactiveCircuit::adapt and rewrite_nodes).
PyObject* adapt(PyObject* self, Args& a) {
    // Visits the semiring alternative and runs the adaptation through the interruptible locked
    // call, which names the method in its messages.
    auto done = std::visit(
        [&](auto&& shared) {
            return interruptible_locked_call("ReactiveCircuit.adapt()", std::move(shared), [&](auto& rc) {
                // Arguments by position: bin size, number of bins, and the `dag` flag (default
                // true).
                rc.adapt(a.real(0), a.size(1), a.flag(2));
            });
        },
        circuit_of(self));
    // An empty `done` means the call raised or was cancelled, so null is returned.
    return done ? to_python(Unit{}) : nullptr;
}

PyObject* lift_leaf(PyObject* self, Args& a) {
    // Index and `dag` flag are read under the lock and passed straight to the circuit.
    return on_circuit(self, [&](auto& rc) { rc.lift_leaf(a.index(0), a.flag(1)); });
}

PyObject* drop_leaf(PyObject* self, Args& a) {
    return on_circuit(self, [&](auto& rc) { rc.drop_leaf(a.index(0), a.flag(1)); });
}

// ---- gradients ----

PyObject* gradient_update(PyObject* self, Args&) {
    auto result = on_prob_gradient_circuit(self, "gradient_update", [](ReactiveCircuit<ProbGradient>& rc) {
        // Gradients are unpacked by leaf name under the lock; the Python dicts are built
        // afterwards.
        return unpack_gradients(rc.update(), rc.leafs);
    });
    return result ? gradients_to_py(*result) : nullptr;
}

PyObject* full_gradient_update(PyObject* self, Args&) {
    // Same as `gradient_update`, but with a full re-evaluation of every node.
    auto result = on_prob_gradient_circuit(self, "full_gradient_update", [](ReactiveCircuit<ProbGradient>& rc) {
        return unpack_gradients(rc.full_update(), rc.leafs);
    });
    return result ? gradients_to_py(*result) : nullptr;
}

PyObject* fit(PyObject* self, Args& a) {
    const LeafGradients gradients = a.floats(0);
    const auto atoms = a.optional<std::vector<std::string>>(3);
    // The three floats are read inside the lambda under the lock; `atoms` may be empty, meaning
    // every leaf with a gradient.
    auto result = on_prob_gradient_circuit(self, "fit", [&](ReactiveCircuit<ProbGradient>& rc) {
        nelvar::fit(rc, gradients, a.real(1), a.real(2), atoms, a.real(4));
    });
    return result ? to_python(Unit{}) : nullptr;
}

// ---- rendering ----

// Renders of one circuit take turns at their files and Graphviz: two at once
// to one path would read each other's half-written files.  The turns are kept
// here, per circuit, for as long as a render holds or waits for one.
std::shared_ptr<std::timed_mutex> render_turn_of(const void* circuit) {
    // Function-local statics: one registry for all circuits, guarded by its own mutex.
    static std::mutex registry_mutex;
    static std::unordered_map<const void*, std::weak_ptr<std::timed_mutex>> registry;
    const std::lock_guard<std::mutex> hold(registry_mutex);
    // Expired entries are purged on every call, so the map holds only circuits that have a render
    // in progress or waiting.
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    // `operator[]` creates an empty entry for a new circuit, which `lock()` then reports as empty.
    std::weak_ptr<std::timed_mutex>& entry = registry[circuit];
    std::shared_ptr<std::timed_mutex> turn = entry.lock();
    // A new turn is created only when no live render holds one; otherwise every concurrent render
    // of the circuit gets the same mutex.
    if (!turn) {
        turn = std::make_shared<std::timed_mutex>();
        entry = turn;
    }
    return turn;
}

// A render first waits for the circuit's render turn, so that the picture
// left in a file is that of the last render to start.  The DOT text is built
// under the circuit lock; the files are written and Graphviz is run after it
// is released, so a slow file (a FIFO, a network share) or a slow Graphviz
// never holds up the circuit.  The whole call is interruptible: Ctrl-C ends
// the wait, or kills Graphviz and waits for it.
template <class Text, class Write>
PyObject* render(PyObject* self, const char* method, Text text, Write write) {
    // A copy of the handle keeps the circuit alive through the render.
    const RCVariant circuit = circuit_of(self);
    // The circuit's address keys its render turn.
    const std::shared_ptr<std::timed_mutex> turn =
        render_turn_of(std::visit([](const auto& shared) -> const void* { return shared.get(); }, circuit));
    auto done = interruptible(method, [&] {
        while (!turn->try_lock_for(std::chrono::milliseconds(20))) check_cancelled();
        // `adopt_lock` takes over the lock just acquired, releasing it on every exit, including an
        // exception from `write`.
        const std::lock_guard<std::timed_mutex> held(*turn, std::adopt_lock);
        // The text is produced under the circuit lock, which is released before `write` runs.
        const std::string content = std::visit([&](const auto& shared) { return shared->with_lock(text); }, circuit);
        write(content);
    });
    return done ? to_python(Unit{}) : nullptr;
}

PyObject* to_dot(PyObject* self, Args& a) {
    const std::string path = a.text(0);
    // The DOT text is written to the path without syncing to disk.
    return render(
        self, "ReactiveCircuit.to_dot()", [](auto& rc) { return rc.to_dot_text(); },
        [&](const std::string& text) { write_file(path, text, FileSync::Skip); });
}

PyObject* to_svg(PyObject* self, Args& a) {
    const std::string path = a.text(0);
    // `keep_dot` defaults to false, per `kToSvgParams`.
    const bool keep_dot = a.flag(1);
    return render(
        self, "ReactiveCircuit.to_svg()", [](auto& rc) { return rc.to_dot_text(); },
        [&](const std::string& text) { render_svg(text, path, keep_dot); });
}

PyObject* to_combined_svg(PyObject* self, Args& a) {
    const std::string path = a.text(0);
    // Uses the combined DOT text, which includes every node's table, and renders it with its own
    // function.
    return render(
        self, "ReactiveCircuit.to_combined_svg()", [](auto& rc) { return combined_dot_text(rc); },
        [&](const std::string& text) { render_combined_svg(text, path); });
}

// ---- signatures ----

constexpr const char* kCls = "ReactiveCircuit";
// Docstring fragment shared by `adapt`, `lift_leaf` and `drop_leaf`.
#define NELVAR_DAG_DOC "`dag=True` merges equivalent sub-circuits; `dag=False` keeps a tree."
#define NELVAR_GRADIENT_DOC "Raises `RuntimeError` if the semiring is not `ProbGradient`."

// `update_threshold` defaults to 1e-3 when omitted.
constexpr Param kNewParams[] = {arg("value_size", Kind::Size),
                                NELVAR_ARG_DEFAULT("update_threshold", Kind::Float, 1e-3)};
constexpr Param kFromSumProductParams[] = {arg("value_size", Kind::Size), arg("sum_product", Kind::SumProduct),
                                           arg("target_token", Kind::Text)};
constexpr Param kAddLeafParams[] = {arg("initial_value", Kind::Vector), arg("initial_timestamp", Kind::Float),
                                    arg("token", Kind::Text)};
constexpr Param kUpdateLeafParams[] = {arg("leaf_index", Kind::Index), arg("new_value", Kind::Vector),
                                       arg("timestamp", Kind::Float)};
constexpr Param kAddSumProductParams[] = {arg("sum_product", Kind::SumProduct), arg("target_token", Kind::Text)};
constexpr Param kAdaptParams[] = {arg("bin_size", Kind::Float), arg("number_bins", Kind::Size),
                                  NELVAR_ARG_DEFAULT("dag", Kind::Bool, true)};
constexpr Param kLeafMoveParams[] = {arg("index", Kind::Index), NELVAR_ARG_DEFAULT("dag", Kind::Bool, true)};
constexpr Param kFitParams[] = {arg("gradients", Kind::FloatDict), arg("lr", Kind::Float), arg("loss", Kind::Float),
                                arg_or_none("atoms", Kind::TextList), arg("timestamp", Kind::Float)};
constexpr Param kPathParams[] = {arg("path", Kind::Text)};
constexpr Param kToSvgParams[] = {arg("path", Kind::Text), NELVAR_ARG_DEFAULT("keep_dot", Kind::Bool, false)};
constexpr std::span<const Param> kNoParams{};

#define NELVAR_LOCK_RAISES                                                                             \
    "Raises:\n"                                                                                        \
    "    InternalError: the circuit is poisoned or an invariant is violated."

// No docstring of its own: the constructor's text goes into the class docstring instead.
constexpr Method kNew{kCls, "__new__", nullptr, kNewParams, construct_circuit};
// A static method: called on the class, it returns a new circuit.
constexpr Method kFromSumProduct{kCls, "from_sum_product",
                                 "Returns a new LogProb circuit with one target: `target_token` is the sum\n"
                                 "of the products of `sum_product` (lists of leaf indices).  Leaves up to\n"
                                 "the largest index are created with value 0 and no name.\n\n"
                                 "Raises:\n"
                                 "    InternalError: `value_size` is 0, or `sum_product` or `target_token`\n"
                                 "        is empty.",
                                 kFromSumProductParams, from_sum_product, Receiver::Static};
constexpr Method kAddLeaf{kCls, "add_leaf",
                          "Appends a leaf and returns its index (0, 1, 2, ... in creation order).\n\n"
                          "Args:\n"
                          "    initial_value: the leaf's value, one entry per batch slot.\n"
                          "    initial_timestamp: the initial change frequency of the leaf.\n"
                          "    token: the leaf's name.\n" NELVAR_LOCK_RAISES,
                          kAddLeafParams, add_leaf};
constexpr Method kUpdateLeaf{kCls, "update_leaf",
                             "Sets a leaf's value and marks what depends on it for re-evaluation; a\n"
                             "change not above `update_threshold` in any entry is ignored.  Nothing\n"
                             "is evaluated until `update()` or `values()`.\n\n"
                             "Args:\n"
                             "    leaf_index: the leaf to change.\n"
                             "    new_value: the new value, one entry per batch slot.\n"
                             "    timestamp: the change's time in seconds (for the change frequency).\n"
                             "Raises:\n"
                             "    InternalError: `leaf_index` names no leaf.",
                             kUpdateLeafParams, update_leaf};
constexpr Method kAddSumProduct{kCls, "add_sum_product",
                                "Adds a target: `target_token` is the sum of the products of\n"
                                "`sum_product` (lists of leaf indices); evaluated at the next update.\n\n" NELVAR_LOCK_RAISES,
                                kAddSumProductParams, add_sum_product};
constexpr Method kAdapt{kCls, "adapt",
                        NELVAR_DAG_DOC
                        "\n\nRestructures the circuit by how often each leaf changes: leaves are\n"
                        "binned by change frequency (bounds bin_size * 1 .. bin_size * number_bins)\n"
                        "and often-changing leaves are moved towards the roots.  Values are kept.\n\n" NELVAR_LOCK_RAISES,
                        kAdaptParams, adapt};
constexpr Method kUpdate{kCls, "update",
                         "Evaluates what leaf changes made invalid and returns the targets that\n"
                         "were re-evaluated: a dict from target token to a float64 array of\n"
                         "`value_size` entries.  Targets that did not change are left out;\n"
                         "`values()` returns every target.\n\n" NELVAR_LOCK_RAISES,
                         kNoParams, update};
constexpr Method kFullUpdate{kCls, "full_update",
                             "Re-evaluates every node and returns every target (as `update()`).\n\n" NELVAR_LOCK_RAISES,
                             kNoParams, full_update};
constexpr Method kValues{kCls, "values",
                         "Returns the current value of every target: a dict from target token to a\n"
                         "float64 array of `value_size` entries.  Evaluates only what is invalid\n"
                         "(as `update()`), but reports every target, changed or not.\n\n" NELVAR_LOCK_RAISES,
                         kNoParams, values};
constexpr Method kGradientUpdate{
    kCls, "gradient_update",
    "Reactive update with gradients unpacked by leaf name.\n" NELVAR_GRADIENT_DOC
    "\n\nReturns:\n"
    "    {target token: {\"probability\": float, \"gradients\": {leaf name: float}}} for\n"
    "    the re-evaluated targets.",
    kNoParams, gradient_update};
constexpr Method kFullGradientUpdate{kCls, "full_gradient_update",
                                     "Full (invalidating) update with gradients "
                                     "unpacked by leaf name.\n" NELVAR_GRADIENT_DOC
                                     "\n\nReturns:\n"
                                     "    {target token: {\"probability\": float, \"gradients\": {leaf name: float}}}\n"
                                     "    for every target.",
                                     kNoParams, full_gradient_update};
constexpr Method kFit{kCls, "fit",
                      "One gradient-descent step over leaf "
                      "probabilities.\n" NELVAR_GRADIENT_DOC
                      "\n\nArgs:\n"
                      "    gradients: leaf name -> gradient (the inner \"gradients\" dict).\n"
                      "    lr: the learning rate.\n"
                      "    loss: the loss the step scales with.\n"
                      "    atoms: the leaves that may change (None: every leaf with a gradient).\n"
                      "    timestamp: the time of the changes in seconds.",
                      kFitParams, fit};
constexpr Method kLiftLeaf{kCls, "lift_leaf",
                           NELVAR_DAG_DOC
                           "\n\nMoves leaf `index` towards the roots, so its changes re-evaluate less.\n"
                           "Values are kept.\n\n" NELVAR_LOCK_RAISES,
                           kLeafMoveParams, lift_leaf};
constexpr Method kDropLeaf{kCls, "drop_leaf",
                           NELVAR_DAG_DOC
                           "\n\nMoves leaf `index` into the depth of the circuit.  Values are kept.\n\n" NELVAR_LOCK_RAISES,
                           kLeafMoveParams, drop_leaf};
constexpr Method kToDot{kCls, "to_dot",
                        "Writes the circuit as Graphviz DOT text to `path`.\n\n"
                        "Raises:\n"
                        "    OSError: the file cannot be written.",
                        kPathParams, to_dot};
constexpr Method kToSvg{kCls, "to_svg",
                        "Renders the circuit to an SVG file with Graphviz `dot`.\n\n"
                        "Args:\n"
                        "    path: the SVG file.\n"
                        "    keep_dot: also keep the DOT text, in `path` + \".dot\".\n"
                        "Raises:\n"
                        "    OSError: a file cannot be written.\n"
                        "    InternalError: Graphviz cannot be run.",
                        kToSvgParams, to_svg};
constexpr Method kToCombinedSvg{kCls, "to_combined_svg",
                                "Renders the circuit with every node's own table beside it to an SVG\n"
                                "file, with Graphviz `gvpack` and `dot`.\n\n"
                                "Raises:\n"
                                "    OSError: the file cannot be written.\n"
                                "    InternalError: Graphviz cannot be run.",
                                kPathParams, to_combined_svg};

// Describes whichever semiring alternative the variant holds, through `describe_guarded` on the
// guarded circuit.
std::string describe(const RCVariant& circuit) {
    return std::visit(
        [](const auto& shared) {
            return describe_guarded("ReactiveCircuit", *shared,
                                    [](const auto& rc) { return describe_circuit("ReactiveCircuit", rc); });
        },
        circuit);
}

// Described with the interpreter lock released: the circuit may be busy.
// Not noexcept: the forced unwind that ends a daemon thread at exit passes
// through (see binder.h).
PyObject* repr(PyObject* self) {
    // Every C++ exception is caught here, since `repr` returns into the interpreter directly.
    try {
        // When `describe_inherited` yields a text, that text is returned without touching the
        // circuit.
        if (auto inherited = describe_inherited<RCVariant>(self)) return to_python(*inherited);
        RCVariant circuit = circuit_of(self);
        auto text = without_interpreter_lock([&] { return describe(circuit); });
        return text ? to_python(*text) : nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Any other exception becomes a Python error and a null return.
        return raise_current_exception();
    }
}

}  // namespace

PyTypeObject* reactive_circuit_type() {
    // The table is static because the type keeps pointing at it; `kEndOfMethods` terminates it.
    static PyMethodDef methods[] = {
        method_def<kFromSumProduct>(),
        method_def<kAddLeaf>(),
        method_def<kUpdateLeaf>(),
        method_def<kAddSumProduct>(),
        method_def<kAdapt>(),
        method_def<kUpdate>(),
        method_def<kFullUpdate>(),
        method_def<kValues>(),
        method_def<kGradientUpdate>(),
        method_def<kFullGradientUpdate>(),
        method_def<kFit>(),
        method_def<kLiftLeaf>(),
        method_def<kDropLeaf>(),
        method_def<kToDot>(),
        method_def<kToSvg>(),
        method_def<kToCombinedSvg>(),
        kEndOfMethods,
    };
    // The type object is created on the first call and reused by every later one.
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        // The class docstring opens with the constructor's text signature.
        static const std::string doc = signature_doc(
            "ReactiveCircuit", kNew.params, Receiver::Static,
            "A reactive circuit: targets that are sums of products of leaves, which\n"
            "re-evaluates only what depends on the leaves that changed.  Built leaf by\n"
            "leaf here (always LogProb), or shared with a compiled model through\n"
            "`Nelvar.get_reactive_circuit()`.\n\n"
            "Args:\n"
            "    value_size: the batch width, a positive number of slots per value.\n"
            "    update_threshold: leaf changes up to this size are ignored (compared on the\n"
            "        values as the semiring keeps them: logarithms in LogProb).\n"
            "Raises:\n"
            "    InternalError: `value_size` is 0.");
        type = create_class(
            class_spec<RCVariant>("nelvar.ReactiveCircuit", doc.c_str(), methods, &construct<kNew>, &repr));
    }
    return type;
}

// Wraps a handle of any semiring in a new `ReactiveCircuit` object.
PyObject* make_reactive_circuit(RCVariant circuit) { return new_instance(reactive_circuit_type(), std::move(circuit)); }

namespace {

// {"probability": float, "gradients": {leaf name: float}}, keys in that order.
PyObject* target_gradients_to_py(const TargetGradients& target) {
    // The inner gradients dict is built first; a failure releases only it.
    PyObject* gradients = PyDict_New();
    if (gradients == nullptr) return nullptr;
    for (const auto& [leaf, gradient] : target.gradients) {
        if (!set_item(gradients, leaf, PyFloat_FromDouble(gradient))) {
            Py_DECREF(gradients);
            return nullptr;
        }
    }
    // A failure to create `inner` or insert the probability releases whichever of the two dicts
    // exist.
    PyObject* inner = PyDict_New();
    if (inner == nullptr || !set_item(inner, "probability", PyFloat_FromDouble(target.probability))) {
        Py_XDECREF(inner);
        Py_DECREF(gradients);
        return nullptr;
    }
    // Once handed to `set_item`, `gradients` is not released here again, on success or failure;
    // only `inner` is released.
    if (!set_item(inner, "gradients", gradients)) {
        Py_DECREF(inner);
        return nullptr;
    }
    return inner;
}

}  // namespace

// Maps each target token to its `{probability, gradients}` dict; any failure releases the whole
// result and returns null.
PyObject* gradients_to_py(const UnpackedGradients& unpacked) {
    PyObject* result = PyDict_New();
    if (result == nullptr) return nullptr;
    for (const auto& [token, target] : unpacked) {
        // A null from `target_gradients_to_py` is passed to `set_item` as is and handled by its
        // failure path.
        if (!set_item(result, token, target_gradients_to_py(target))) {
            Py_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

}  // namespace nelvar::py
