// Nelvar writer factories: writers for a model's sources, timed writers on
// shared vectors, and their stop; each a locked call on the compiled model.
#include "python_api/py_nelvar_writers.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "base/number_text.h"
#include "channels/ipc_timed.h"
#include "channels/ipc_writer.h"
#include "model/nelvar.h"
#include "python_api/binder.h"
#include "python_api/describe.h"
#include "python_api/locked_call.h"
#include "python_api/py_class.h"
#include "python_api/py_nelvar.h"
#include "python_api/py_shared_vector.h"
#include "python_api/py_writers.h"

namespace nelvar::py {

namespace {

// Message templates: each `{}` is filled by `format_text` with the arguments in order.
constexpr const char* kNoSourceWithChannelMessage = "No source with channel '{}' found";
constexpr const char* kNoCategoricalSourceMessage = "No categorical source with channel '{}' found";
constexpr const char* kChannelListMessage = "; the model's channels, closest first: {}";
constexpr const char* kNoChannelsMessage = "; the model has no source channels";
// Takes the channel twice: once in the text and once inside the suggested call.
constexpr const char* kUseCategoricalMessage =
    "Channel '{}' belongs to a categorical source: use make_categorical_writer('{}')";
// Five slots, in order: channel, the source's data type name, the wanted data type name, the
// accessor that fits the source, and the channel again.
constexpr const char* kWrongKindMessage = "Channel '{}' carries a {} source, not a {} source: use {}('{}')";
constexpr const char* kBadFrequencyMessage =
    "frequency must be a positive, finite number of sends per second whose period 1 / frequency is finite, got {}";

// Locked call of `op(model)` with the model's semiring; `op` is generic and
// returns the same plain type for every semiring.
template <class Op>
auto on_model(PyObject* self, Op&& op) {
    // Copies the receiver's handle so the model outlives the call even if the Python object is
    // dropped; `op` is visited on the semiring alternative the variant holds.
    NelvarHandle model = handle_of<NelvarHandle>(self);
    return locked_call(std::move(model), [&](NelvarVariant& variant) { return std::visit(op, variant); });
}

// An empty optional means the locked call already raised, so null goes back to Python; otherwise
// the writer is wrapped into its Python class.
PyObject* writer_result(std::optional<TypedWriter> writer) {
    return writer ? typed_writer_to_py(std::move(*writer)) : nullptr;
}

// Edit distance (insertions, deletions, substitutions of bytes).
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` keeps the previous row's value at `j - 1` before it is overwritten, which the
        // substitution case needs.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // Minimum of deletion (from above), insertion (from the left) and substitution or
            // match (from the diagonal).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "No source with channel '{}' found" followed by every channel of the model
// (sources, then categorical sources, each once), closest to `channel` first.
std::string unknown_channel_message(const Model& model, const std::string& channel) {
    // Duplicates are skipped with a linear search, so a channel shared by several sources appears
    // once, at its first position.
    std::vector<std::string> channels;
    auto add = [&](const std::string& c) {
        if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
    };
    for (const Source& source : model.sources) add(source.channel);
    for (const CategoricalSource& source : model.categorical_sources) add(source.channel);
    // A stable sort keeps model order among channels of equal distance; distances are recomputed
    // per comparison. Example: for "/rian" with channels "/rain" (distance 2) and "/wind"
    // (distance 3), "/rain" is listed first.
    std::stable_sort(channels.begin(), channels.end(), [&](const std::string& a, const std::string& b) {
        return edit_distance(a, channel) < edit_distance(b, channel);
    });
    std::string message = format_text(kNoSourceWithChannelMessage, channel);
    // A model without any source channels gets the fixed suffix instead of an empty list.
    return message + (channels.empty() ? std::string(kNoChannelsMessage)
                                       : format_text(kChannelListMessage, quoted_list(channels, channels.size())));
}

// The first source on `channel`.  None: Error naming the categorical writer
// when a categorical source has the channel, else the unknown-channel message.
template <class Model>
const Source& source_on(const Model& model, const std::string& channel) {
    // Plain sources are searched first, so a channel that both a plain and a categorical source
    // use yields the plain source.
    for (const Source& source : model.sources)
        if (source.channel == channel) return source;
    // Categorical sources are only consulted to steer the error towards `make_categorical_writer`;
    // they never return from here.
    for (const CategoricalSource& source : model.categorical_sources)
        if (source.channel == channel) throw Error(format_text(kUseCategoricalMessage, channel, channel));
    throw Error(unknown_channel_message(model, channel));
}

// The accessor that hands out the writer of a data type.
const char* accessor_for(DataType dtype) {
    switch (dtype) {
        case DataType::Probability: return "make_probability_writer";
        case DataType::Boolean: return "make_boolean_writer";
        case DataType::Number: return "make_number_writer";
        case DataType::Density: return "make_density_writer";
        // Categorical breaks out of the switch so it, and any value outside the listed cases,
        // falls to the categorical accessor below.
        case DataType::Categorical: break;
    }
    return "make_categorical_writer";
}

// Resolves the channel to the first matching source's atom and hands that atom to the model's own
// writer factory, which picks the writer class.
PyObject* make_writer(PyObject* self, Args& a) {
    const std::string channel = a.text(0);
    return writer_result(
        on_model(self, [&](auto& model) { return model.make_writer_for(source_on(model.model, channel).atom); }));
}

// The writer of the source on `channel` when its data type is `wanted`; a
// source of another type is refused with the accessor that fits it.
template <DataType Wanted>
PyObject* make_typed_writer(PyObject* self, Args& a) {
    // The channel is copied before the lock; the type check runs inside it on the resolved source.
    const std::string channel = a.text(0);
    return writer_result(on_model(self, [&](auto& model) {
        const Source& source = source_on(model.model, channel);
        // A type mismatch throws naming the accessor that does fit, for example asking
        // `make_boolean_writer` for a probability channel suggests `make_probability_writer` with
        // the same channel.
        if (source.dtype != Wanted)
            throw Error(format_text(kWrongKindMessage, channel, std::string(data_type_name(source.dtype)),
                                    std::string(data_type_name(Wanted)), std::string(accessor_for(source.dtype)),
                                    channel));
        return model.make_writer_for(source.atom);
    }));
}

// Looks the source up by atom name rather than channel; the model's factory decides what happens
// when no source has that atom.
PyObject* make_writer_for(PyObject* self, Args& a) {
    const std::string source_name = a.text(0);
    return writer_result(on_model(self, [&](auto& model) { return model.make_writer_for(source_name); }));
}

// The model's batch slots (see slot_count).
template <class S>
std::size_t slots_of(const Nelvar<S>& model) {
    return slot_count<S>(model.value_size);
}

PyObject* make_categorical_writer(PyObject* self, Args& a) {
    const std::string channel = a.text(0);
    return writer_result(on_model(self, [&](auto& model) {
        // The first categorical source on the channel wins; plain sources are never considered
        // here.
        for (const CategoricalSource& source : model.model.categorical_sources) {
            if (source.channel != channel) continue;
            // The width of one category column is the number of slots: the
            // model's value size (a ProbGradient circuit widens its own values
            // to carry gradients, but a written probability still has one
            // entry per slot), a quarter of it in CriticalExplanation, whose
            // slots (cells) are four entries each.
            return TypedWriter{TypedWriter::Kind::Categorical,
                               CategoricalWriterData{IpcWriter(model.manager.get_or_create_sender(channel)),
                                                     source.categories.size(), slots_of(model)}};
        }
        // Reached when no categorical source matches, including when a plain source has the
        // channel.
        throw Error(format_text(kNoCategoricalSourceMessage, channel));
    }));
}

// The initial content of a timed writer's vector: the value of the leaf named
// like the channel without its leading "/", as `get_values` reports it
// (decoded from the semiring), else `value_size` zeros.
template <class S>
Vector initial_content(ReactiveCircuit<S>& circuit, const std::string& channel) {
    // Strips one leading "/" only: "/rain" becomes "rain", "rain" stays "rain" and an empty
    // channel stays empty.
    const std::string name = !channel.empty() && channel.front() == '/' ? channel.substr(1) : channel;
    // The first leaf with that name supplies the value; with none, a zero vector of the circuit's
    // value size is used.
    for (const Leaf<S>& leaf : circuit.leafs)
        if (leaf.name == name) return leaf.get_value();
    return Vector(circuit.value_size, 0.0);
}

PyObject* make_timed_writer(PyObject* self, Args& a) {
    const std::string channel = a.text(0);
    // The frequency is read before the check; the channel is read first so both are plain values
    // before any locking.
    const double frequency = a.real(1);
    // Refused before anything is created or locked, so the model stays usable.
    if (!TimedIpcWriter::valid_frequency(frequency))
        throw ValueError(format_text(kBadFrequencyMessage, python_float_text(frequency)));
    auto shared = on_model(self, [&](auto& model) {
        // The sender is got or created on the model's manager, so repeated calls on one channel go
        // through the same manager entry.
        MessageSender sender = model.manager.get_or_create_sender(channel);
        // The circuit lock is taken while the model lock is held: model first, then circuit.
        Vector content = initial_content(*model.manager.circuit->lock(), channel);
        // The vector is shared: the writer thread reads it and the returned Python object writes
        // it.
        SharedVector vector = std::make_shared<Guarded<Vector>>(std::move(content));
        TimedIpcWriter writer(std::move(sender), vector, frequency);
        // The thread starts before the writer is stored; the manager then keeps it so
        // `stop_timed_writers` can find it.
        writer.start();
        model.manager.timed_writers.push_back(std::move(writer));
        return vector;
    });
    // The shared vector is wrapped for Python only after the model lock is released.
    return shared ? make_shared_vector(std::move(*shared)) : nullptr;
}

PyObject* stop_timed_writers(PyObject* self, Args&) {
    auto done = on_model(self, [](auto& model) {
        // The writers are moved out and the member cleared, leaving the manager with an empty list
        // (a moved-from vector is only valid, not guaranteed empty) while the stops run on the
        // local copy.
        std::vector<TimedIpcWriter> writers = std::move(model.manager.timed_writers);
        model.manager.timed_writers.clear();
        // Every writer is stopped and joined even when an earlier one reports
        // a failed thread; the model itself is intact, so the failure is
        // raised without poisoning its lock.
        bool failed = false;
        for (TimedIpcWriter& writer : writers) {
            // Each writer's stop is tried in turn; a failure only sets the flag, so later writers
            // are still stopped.
            try {
                writer.stop();
            } catch (const InternalError&) {
                failed = true;
            }
        }
        // Destroying the stopped writers here, still under the model lock, ends their lifetime
        // before any error is raised.
        writers.clear();
        // One error is raised after all writers are handled, however many of them failed.
        if (failed) throw InternalError(kJoinWriterMessage, false);
    });
    return done ? to_python(Unit{}) : nullptr;
}

constexpr const char* kCls = "Nelvar";
// Shared signature of every channel-based accessor.
constexpr Param kChannelParams[] = {arg("channel", Kind::Text)};
constexpr Param kSourceNameParams[] = {arg("source_name", Kind::Text)};
constexpr Param kTimedParams[] = {arg("channel", Kind::Text), arg("frequency", Kind::Float)};
constexpr std::span<const Param> kNoParams{};

// Docstring template for the four typed accessors; `KIND` and `CLASS` are spliced in as string
// literals.
#define NELVAR_TYPED_DOC(KIND, CLASS)                                                                   \
    "Returns a new `" CLASS "` for the " KIND " source on `channel`.\n\n"                              \
    "Args:\n"                                                                                         \
    "    channel: the source's channel name.\n"                                                       \
    "Returns:\n"                                                                                      \
    "    A `" CLASS "` with its own sending end of the channel.\n"                                   \
    "Raises:\n"                                                                                       \
    "    RuntimeError: no source has this channel (the message lists the model's\n"                  \
    "        channels, closest first), or its source is of another kind (the\n"                      \
    "        message names the accessor to use)."

// The general accessor: one channel argument, writer class chosen by the source's data type.
constexpr Method kMakeWriter{kCls, "make_writer",
                             "Returns a new writer for the first source on `channel`, of the class\n"
                             "that fits its data type: `ProbabilityWriter`, `BooleanWriter`,\n"
                             "`NumberWriter` or `DensityWriter`.  The typed accessors\n"
                             "(`make_probability_writer`, ...) return one class each, which type\n"
                             "checkers can follow.\n\n"
                             "Args:\n"
                             "    channel: the source's channel name.\n"
                             "Raises:\n"
                             "    RuntimeError: no source has this channel (the message lists the\n"
                             "        model's channels, closest first), or the channel belongs to a\n"
                             "        categorical source (use `make_categorical_writer`).",
                             kChannelParams, make_writer};
constexpr Method kMakeWriterFor{kCls, "make_writer_for",
                                "Returns a new writer for the source whose atom is `source_name`, of the\n"
                                "class that fits its data type (as `make_writer`).\n\n"
                                "Args:\n"
                                "    source_name: the source's atom, for example \"rain\".\n"
                                "Raises:\n"
                                "    RuntimeError: no source has this atom.",
                                kSourceNameParams, make_writer_for};
constexpr Method kMakeCategoricalWriter{kCls, "make_categorical_writer",
                                        "Returns a new `CategoricalWriter` for the categorical source on\n"
                                        "`channel`.\n\n"
                                        "Args:\n"
                                        "    channel: the categorical source's channel name.\n"
                                        "Raises:\n"
                                        "    RuntimeError: no categorical source has this channel.",
                                        kChannelParams, make_categorical_writer};
// Each typed accessor is an instantiation of `make_typed_writer` on its data type, with the
// matching docstring.
constexpr Method kMakeProbabilityWriter{kCls, "make_probability_writer",
                                        NELVAR_TYPED_DOC("Probability", "ProbabilityWriter"),
                                        kChannelParams, make_typed_writer<DataType::Probability>};
constexpr Method kMakeBooleanWriter{kCls, "make_boolean_writer",
                                    NELVAR_TYPED_DOC("Boolean", "BooleanWriter"),
                                    kChannelParams, make_typed_writer<DataType::Boolean>};
constexpr Method kMakeNumberWriter{kCls, "make_number_writer",
                                   NELVAR_TYPED_DOC("Number", "NumberWriter"),
                                   kChannelParams, make_typed_writer<DataType::Number>};
constexpr Method kMakeDensityWriter{kCls, "make_density_writer",
                                    NELVAR_TYPED_DOC("Density", "DensityWriter"),
                                    kChannelParams, make_typed_writer<DataType::Density>};
// Two arguments: the channel and the frequency checked before any lock.
constexpr Method kMakeTimedWriter{kCls, "make_timed_writer",
                                  "Starts a thread that sends the content of a new `SharedVector` on\n"
                                  "`channel`, `frequency` times per second, until `stop_timed_writers()`\n"
                                  "(or the end of a `with` block on the model).\n\n"
                                  "Args:\n"
                                  "    channel: the channel name.\n"
                                  "    frequency: sends per second, positive and finite.\n"
                                  "Returns:\n"
                                  "    The `SharedVector` whose content is sent; it starts with the value\n"
                                  "    of the leaf named like the channel without its \"/\", else zeros.\n"
                                  "Raises:\n"
                                  "    ValueError: `frequency` gives no positive finite period.",
                                  kTimedParams, make_timed_writer};
// Takes no arguments and acts on every timed writer the model holds.
constexpr Method kStopTimedWriters{kCls, "stop_timed_writers",
                                   "Stops and joins every timed writer of the model.\n\n"
                                   "Raises:\n"
                                   "    InternalError: a timed writer's thread had failed (all are stopped\n"
                                   "        anyway).",
                                   kNoParams, stop_timed_writers};

}  // namespace

// Method-table entries, each built from its constexpr descriptor.
PyMethodDef make_writer_def() { return method_def<kMakeWriter>(); }
PyMethodDef make_writer_for_def() { return method_def<kMakeWriterFor>(); }
PyMethodDef make_categorical_writer_def() { return method_def<kMakeCategoricalWriter>(); }
PyMethodDef make_probability_writer_def() { return method_def<kMakeProbabilityWriter>(); }
PyMethodDef make_boolean_writer_def() { return method_def<kMakeBooleanWriter>(); }
PyMethodDef make_number_writer_def() { return method_def<kMakeNumberWriter>(); }
PyMethodDef make_density_writer_def() { return method_def<kMakeDensityWriter>(); }
PyMethodDef make_timed_writer_def() { return method_def<kMakeTimedWriter>(); }
PyMethodDef stop_timed_writers_def() { return method_def<kStopTimedWriters>(); }

}  // namespace nelvar::py
