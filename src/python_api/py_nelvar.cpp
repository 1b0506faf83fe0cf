// Nelvar Nelvar class: type and method table of the compiled-model wrapper.
// Not constructible from Python: instances come from `Nelvar.compile`.
#include "python_api/py_nelvar.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cxxabi.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fork_generation.h"
#include "channels/ipc_timed.h"
#include "language/diagnostics.h"
#include "language/verbose.h"
#include "python_api/binder.h"
#include "python_api/describe.h"
#include "python_api/errors.h"
#include "python_api/interruptible.h"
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

// Writes one verbose message through Python's `sys.stdout` and flushes it, so
// redirection and capture see it.  Called on the compiling thread while the
// interpreter lock is released: it takes the lock for the one message (the
// compilation holds no lock of ours, so nothing waits on it meanwhile).  When
// `sys.stdout` is missing or fails, the message goes to the process's
// standard output instead.
void write_to_sys_stdout(const std::string& text) {
    const PyGILState_STATE gil = ensure_interpreter_lock();
    // Held for both calls: write() may replace sys.stdout and drop the old one.
    PyObject* out = PySys_GetObject("stdout");
    Py_XINCREF(out);
    bool written = false;
    if (out != nullptr && out != Py_None) {
        PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        PyObject* result = str != nullptr ? PyObject_CallMethod(out, "write", "O", str) : nullptr;
        if (result != nullptr) {
            Py_DECREF(result);
            PyObject* flushed = PyObject_CallMethod(out, "flush", nullptr);
            Py_XDECREF(flushed);
            written = true;
        }
        Py_XDECREF(str);
        PyErr_Clear();
    }
    Py_XDECREF(out);
    PyGILState_Release(gil);
    if (!written) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

// Issues each model warning as a `nelvar.ModelWarning` attributed to the
// caller's line.  False when a warning filter turned one into an exception,
// which is then set.
bool issue_model_warnings(const std::vector<Diagnostic>& warnings) {
    if (warnings.empty()) return true;
    // warnings.warn takes the text as a str, so a NUL the model holds does
    // not cut it short; called from here, stacklevel 1 is the caller's line.
    PyObject* module = PyImport_ImportModule("warnings");
    PyObject* warn = module != nullptr ? PyObject_GetAttrString(module, "warn") : nullptr;
    Py_XDECREF(module);
    bool ok = warn != nullptr;
    for (const Diagnostic& warning : warnings) {
        if (!ok) break;
        const std::string text = warning.text();
        PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        PyObject* issued = message != nullptr ? PyObject_CallFunction(warn, "OOi", message, model_warning_type(), 1)
                                              : nullptr;
        ok = issued != nullptr;
        Py_XDECREF(issued);
        Py_XDECREF(message);
    }
    Py_XDECREF(warn);
    return ok;
}

// The whole compilation runs without the interpreter lock and can be
// interrupted (Ctrl-C, `timeout`); the new model is not shared yet, so no
// lock of ours is held either.  Warnings are issued once the lock is back.
PyObject* compile(PyObject*, Args& a) {
    const std::string model = a.text(0);
    const std::uint64_t value_size = a.size(1);
    const bool verbose = a.flag(2);
    const std::optional<std::string> semiring = a.optional<std::string>(3);
    const double update_threshold = a.real(4);
    const std::optional<std::uint64_t> max_models = a.optional<std::uint64_t>(5);
    const bool strict = a.flag(6);
    const bool factored = a.flag(7);
    const std::optional<double> timeout = a.optional<double>(8);
    check_timeout("Nelvar.compile()", timeout);
    std::vector<Diagnostic> warnings;
    auto compiled = interruptible("Nelvar.compile()", [&] {
        const ScopedVerboseSink sink(verbose ? VerboseSink(write_to_sys_stdout) : VerboseSink());
        return with_semiring(semiring_from_name(semiring), [&](auto semiring_type) {
            using S = typename decltype(semiring_type)::type;
            return std::make_shared<Guarded<NelvarVariant>>(
                std::in_place_type<Nelvar<S>>,
                Nelvar<S>::compile(model, value_size, verbose, max_models, update_threshold, strict, &warnings,
                                   factored));
        });
    }, timeout);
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

PyObject* values(PyObject* self, Args&) {
    return on_model_circuit(self, [](auto& rc) { return rc.values(); });
}

// ---- waiting for written values ----

constexpr const char* kBadTimeoutMessage = "timeout must be None or a number of seconds >= 0, got {}";
constexpr const char* kSyncTimeoutMessage =
    "sync() gave up after {} s: the reader of channel '{}' has not applied every value written before the call "
    "(a long call may hold the circuit, for example a restructuring); call sync() again or give a longer timeout";
constexpr const char* kSyncTimedTimeoutMessage =
    "sync() gave up after {} s: the timed writer of channel '{}' has not yet made a whole send since the call "
    "(sync() waits for one, so that the vector's content at the call is applied; a slow timed writer sends once "
    "per period); call sync() again or give a longer timeout";

constexpr const char* kSyncReaderFailedMessage =
    "sync(): the reader of channel '{}' ended on an internal error (the circuit's lock is poisoned, say), so values "
    "written to that channel are not applied; rebuild this model";

// How often a waiting sync() takes the interpreter lock back to look for
// Ctrl-C (signal handlers run only on the main thread, with the lock held).
constexpr std::chrono::milliseconds kSignalPoll{20};

// A channel to wait for: its reader must consume every message up to
// `number`.  For a timed writer's channel, first one send of the writer must
// have read the shared vector after the call began: until `timed` is reset,
// `timed_sends` is its send count at the call.
struct PendingChannel {
    std::string channel;
    std::shared_ptr<ChannelProgress> progress;
    std::uint64_t number;
    std::shared_ptr<const TimedSends> timed;
    std::uint64_t timed_sends = 0;
};

// Whether the channel has caught up, waiting at most until `deadline`.
bool caught_up(PendingChannel& pending, std::chrono::steady_clock::time_point deadline) {
    ChannelProgress& progress = *pending.progress;
    if (pending.timed) {
        const TimedSends& sends = *pending.timed;
        while (sends.running.load(std::memory_order_acquire) &&
               sends.count.load(std::memory_order_acquire) < pending.timed_sends + 2) {
            // Woken by the next message consumed (the writer's next send, at
            // the latest), or by the end of the reader.
            if (!progress.wait_until(progress.sent() + 1, deadline)) return false;
            if (progress.closed()) return true;
        }
        pending.timed.reset();
        pending.number = std::max(pending.number, progress.sent());
    }
    return progress.wait_until(pending.number, deadline);
}

// Waits, channel after channel, until each reader has consumed the messages
// that were sent before the snapshot (and, behind a running timed writer,
// one send of its content as it was at the call); the interpreter lock is
// released while waiting and re-taken every kSignalPoll to run signal
// handlers.
PyObject* sync_model(PyObject* self, Args& a) {
    const std::optional<double> timeout = a.optional<double>(0);
    if (timeout && !(*timeout >= 0.0))
        throw ValueError(format_text(kBadTimeoutMessage, python_float_text(*timeout)));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Beyond a century the deadline is as good as none (and stays representable).
    const Clock::time_point deadline =
        timeout && *timeout < 3.2e9 ? start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(*timeout))
                                    : Clock::time_point::max();
    auto pending = locked_call(model_of(self), [](NelvarVariant& model) {
        return std::visit(
            [](auto& nelvar) {
                std::vector<PendingChannel> snapshot;
                for (const ChannelWatch& watch : nelvar.manager.watches)
                    snapshot.push_back({watch.channel, watch.progress, watch.progress->sent(), nullptr, 0});
                for (const TimedIpcWriter& writer : nelvar.manager.timed_writers) {
                    const std::shared_ptr<ChannelProgress>& progress = writer.sender().progress();
                    if (!progress) continue;  // nobody reads this channel
                    std::shared_ptr<const TimedSends> sends = writer.sends();
                    const std::uint64_t count = sends->count.load(std::memory_order_acquire);
                    snapshot.push_back({writer.sender().channel(), progress, progress->sent(), std::move(sends), count});
                }
                return snapshot;
            },
            model);
    });
    if (!pending) return nullptr;
    const std::uint64_t generation = fork_generation();
    for (PendingChannel& channel : *pending) {
        // Mostly already done: checked without giving up the interpreter lock.
        bool caught = !channel.timed && caught_up(channel, Clock::time_point::min());
        while (!caught) {
            const Clock::time_point slice = std::min(deadline, Clock::now() + kSignalPoll);
            auto done = without_interpreter_lock([&] { return caught_up(channel, slice); });
            if (!done) return nullptr;
            caught = *done;
            if (caught) break;
            const bool raised = PyErr_CheckSignals() != 0;
            if (fork_generation() != generation) {
                // A handler forked: in the child no reader applies anything.
                if (raised) PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, kForkedInHandlerMessage);
                return nullptr;
            }
            if (raised) return nullptr;
            if (Clock::now() >= deadline) {
                const std::string message =
                    format_text(channel.timed ? kSyncTimedTimeoutMessage : kSyncTimeoutMessage,
                                python_float_text(timeout.value_or(0.0)), channel.channel);
                PyErr_SetString(PyExc_TimeoutError, message.c_str());
                return nullptr;
            }
        }
        // Its reader is gone for good: what was written is lost, not applied.
        if (channel.progress->failed()) throw InternalError(format_text(kSyncReaderFailedMessage, channel.channel), false);
    }
    Py_RETURN_NONE;
}

// ---- context manager ----

PyObject* enter_context(PyObject* self, Args&) { return Py_NewRef(self); }

// Stops and joins the model's timed writers.  A writer thread that had failed
// is reported only when no exception is leaving the block already, so the
// user's own error is not replaced.
PyObject* exit_context(PyObject* self, Args& a) {
    PyObject* stopped = PyObject_CallMethod(self, "stop_timed_writers", nullptr);
    if (stopped == nullptr) {
        if (a.object(0) == Py_None) return nullptr;
        PyErr_Clear();
    }
    Py_XDECREF(stopped);
    Py_RETURN_NONE;  // never swallows the block's exception
}

// ---- description ----

// Not noexcept: the forced unwind that ends a daemon thread at exit passes
// through (see binder.h).
PyObject* repr(PyObject* self) {
    try {
        if (auto inherited = describe_inherited<NelvarHandle>(self)) return to_python(*inherited);
        auto text = locked_call(model_of(self), [](NelvarVariant& model) {
            return std::visit(
                [](auto& nelvar) {
                    return describe_guarded("Nelvar", *nelvar.manager.circuit,
                                            [](auto& rc) { return describe_circuit("Nelvar", rc); });
                },
                model);
        });
        return text ? to_python(*text) : nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return raise_current_exception();
    }
}

constexpr const char* kCls = "Nelvar";

constexpr Param kCompileParams[] = {arg("model", Kind::Text),
                                    NELVAR_ARG_DEFAULT("value_size", Kind::Size, 1),
                                    NELVAR_ARG_DEFAULT("verbose", Kind::Bool, false),
                                    arg_default_none("semiring", Kind::Text),
                                    NELVAR_ARG_DEFAULT("update_threshold", Kind::Float, 1e-3),
                                    arg_default_none("max_models", Kind::Size),
                                    NELVAR_KEYWORD_DEFAULT("strict", Kind::Bool, false),
                                    NELVAR_KEYWORD_DEFAULT("factored", Kind::Bool, false),
                                    keyword_only(arg_default_none("timeout", Kind::Float))};
constexpr Param kReadParams[] = {arg("receiver_idx", Kind::Index), arg("channel", Kind::Text),
                                 NELVAR_ARG_DEFAULT("invert", Kind::Bool, false)};
constexpr Param kSyncParams[] = {arg_default_none("timeout", Kind::Float)};
constexpr Param kExitParams[] = {arg("exc_type", Kind::Object), arg("exc_value", Kind::Object),
                                 arg("traceback", Kind::Object)};
constexpr std::span<const Param> kNoParams{};

constexpr Method kCompile{
    kCls, "compile",
    "Compiles a Nelvar model string into a runtime instance.\n\n"
    "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
    "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`,\n"
    "`\"CriticalExplanation\"`.\n\n"
    "Args:\n"
    "    model: the model text.\n"
    "    value_size: the batch width, one value per slot (ProbGradient: 1;\n"
    "        CriticalExplanation: 4 * cells).\n"
    "    verbose: print the progress of compilation to `sys.stdout`.\n"
    "    semiring: the semiring's name, None for LogProb.\n"
    "    update_threshold: leaf changes up to this size are ignored (compared on the\n"
    "        values as the semiring keeps them: logarithms in LogProb).\n"
    "    max_models: the most stable models one target may have (None: no limit);\n"
    "        with factored=True only cones with negation through a loop are enumerated.\n"
    "    strict: raise `ModelError` for every problem of the model, warnings too.\n"
    "    factored: compile each target from the ground program into shared decision\n"
    "        nodes over the choice groups its truth can depend on (see below).\n"
    "    timeout: seconds after which the compilation is stopped (None: no limit).\n"
    "Returns:\n"
    "    A new `Nelvar`; its channel readers run from now on.\n"
    "Warns:\n"
    "    ModelWarning: a statement that is skipped or has no effect (its line,\n"
    "        column and text, and what to write instead).\n"
    "Raises:\n"
    "    ModelError: a mistake in the model text (a `ValueError`; the message\n"
    "        lists every problem, `line`, `column` and `statement` the first).\n"
    "    RuntimeError: a target channel declared twice, the stable-model limit\n"
    "        or an unknown semiring.\n"
    "    ValueError: a negative or NaN timeout.\n"
    "    TimeoutError: the compilation was stopped at its timeout.\n"
    "    KeyboardInterrupt: Ctrl-C stopped the compilation.\n"
    "    InternalError: a value_size the semiring refuses.\n\n"
    "`factored=True` compiles each target from the ground program into shared decision\n"
    "nodes over the choice groups its truth can depend on (the sources, categories,\n"
    "intervals and causes reachable backwards from the target through rule bodies and\n"
    "choice guards), instead of one product per stable model.  Positive recursion is\n"
    "compiled as a least fixpoint; only a target whose cone holds negation through a loop\n"
    "has the stable models of that cone enumerated, and `max_models` bounds those.\n"
    "A factored target's value is its value over the worlds of the groups it depends on.\n"
    "In LogProb, ProbGradient and Boolean it equals the flat compilation whenever every\n"
    "group's leaves hold a distribution (what every writer sends); in ProbGradient the\n"
    "derivatives by the leaves of groups outside the target's cone are 0 (without\n"
    "`factored` they are the target's probability).  In MaxProduct and\n"
    "CriticalExplanation it differs by the best choice of the groups the target does not\n"
    "depend on (explanations rank the same).  In Fuzzy a target's truth is no longer capped\n"
    "by unrelated uncertain sources.  With `verbose=True` each target also reports the\n"
    "groups in its cone, the nodes and rows added and the time taken.",
    kCompileParams, compile, Receiver::Static};
constexpr Method kGetReactiveCircuit{
    kCls, "get_reactive_circuit",
    "Returns a `ReactiveCircuit` that shares this model's circuit: changes made\n"
    "through either are seen by both.\n\n"
    "Raises:\n"
    "    InternalError: the model's lock is poisoned.",
    kNoParams, get_reactive_circuit};
constexpr Method kRead{kCls, "read",
                       "Starts a reader that applies the messages of `channel` to one leaf.\n\n"
                       "Opens a fresh queue under `channel`: writers made from now on reach this\n"
                       "reader, and the channel's earlier reader gets nothing from them.\n\n"
                       "Args:\n"
                       "    receiver_idx: the index of the leaf to update.\n"
                       "    channel: the channel name.\n"
                       "    invert: apply 1 - value instead of the value.\n"
                       "Raises:\n"
                       "    RuntimeError: `receiver_idx` names no leaf.",
                       kReadParams, read};
constexpr Method kGetNames{kCls, "get_names",
                           "Returns the name of every leaf of the circuit, in leaf-index order.",
                           kNoParams, get_names};
constexpr Method kGetFrequencies{kCls, "get_frequencies",
                                 "Returns every leaf's estimated change frequency (changes per second),\n"
                                 "in leaf-index order, as one float64 array.",
                                 kNoParams, get_frequencies};
constexpr Method kGetValues{kCls, "get_values",
                            "Returns every leaf's current value (decoded from the semiring), in\n"
                            "leaf-index order, one float64 array per leaf.",
                            kNoParams, get_values};
constexpr Method kValues{kCls, "values",
                         "Returns the current value of every target.\n\n"
                         "Evaluates only what written values made invalid (as `update()` of the\n"
                         "model's circuit) but, unlike `update()`, reports every target, changed\n"
                         "or not.  Call `sync()` first to be sure that every value written so far\n"
                         "is in.\n\n"
                         "Returns:\n"
                         "    A dict from target channel to a float64 array of `value_size` entries.\n"
                         "Raises:\n"
                         "    InternalError: the circuit is poisoned or an invariant is violated.",
                         kNoParams, values};
constexpr Method kSync{kCls, "sync",
                       "Waits until every value written before the call, through any writer or\n"
                       "timed writer of this model, has been applied to the circuit's leaves\n"
                       "(or skipped: a value of the wrong length, or one superseded by a newer\n"
                       "value on the same channel).  Each running timed writer is waited for\n"
                       "until it has sent, and its reader applied, the content its\n"
                       "`SharedVector` had at the call (at most about two periods).  Afterwards\n"
                       "`values()` and `update()` see those values.  Ctrl-C interrupts the wait.\n\n"
                       "Args:\n"
                       "    timeout: the most seconds to wait; None waits as long as it takes.\n"
                       "Raises:\n"
                       "    TimeoutError: some reader did not catch up within `timeout`.\n"
                       "    ValueError: `timeout` is negative or NaN.\n"
                       "    InternalError: a channel's reader ended on an internal error (the\n"
                       "        circuit's lock is poisoned, say), so what is written to that\n"
                       "        channel is not applied.",
                       kSyncParams, sync_model};
constexpr Method kEnter{kCls, "__enter__",
                        "Returns the model itself, for `with Nelvar.compile(...) as model:`.",
                        kNoParams, enter_context};
constexpr Method kExit{kCls, "__exit__",
                       "Stops and joins the model's timed writers (`stop_timed_writers()`).\n"
                       "Exceptions leaving the block propagate.\n\n"
                       "Raises:\n"
                       "    InternalError: a timed writer's thread had failed (only when no other\n"
                       "        exception is leaving the block).",
                       kExitParams, exit_context};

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
        make_probability_writer_def(),
        make_boolean_writer_def(),
        make_number_writer_def(),
        make_density_writer_def(),
        make_timed_writer_def(),
        stop_timed_writers_def(),
        method_def<kGetNames>(),
        method_def<kGetFrequencies>(),
        method_def<kGetValues>(),
        method_def<kValues>(),
        method_def<kSync>(),
        source_gradients_for_def(),
        source_gradients_def(),
        get_parameter_groups_def(),
        fit_parameters_def(),
        method_def<kEnter>(),
        method_def<kExit>(),
        kEndOfMethods,
    };
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = create_class(class_spec<NelvarHandle>(
            "nelvar.Nelvar", "A Python wrapper for the high-level `Nelvar` language compiler and runtime.",
            methods, nullptr, &repr));
    }
    return type;
}

PyObject* make_nelvar(NelvarHandle model) { return new_instance(nelvar_type(), std::move(model)); }

}  // namespace nelvar::py
