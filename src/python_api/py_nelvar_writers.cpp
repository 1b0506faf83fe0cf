// Nelvar writer factories: writers for a model's sources, timed writers on
// shared vectors, and their stop; each a locked call on the compiled model.
#include "python_api/py_nelvar_writers.h"

#include <charconv>
#include <string>
#include <utility>
#include <variant>

#include "channels/ipc_timed.h"
#include "channels/ipc_writer.h"
#include "model/nelvar.h"
#include "python_api/binder.h"
#include "python_api/locked_call.h"
#include "python_api/py_class.h"
#include "python_api/py_nelvar.h"
#include "python_api/py_shared_vector.h"
#include "python_api/py_writers.h"

namespace nelvar::py {

namespace {

constexpr const char* kNoSourceWithChannelMessage = "No source with channel '{}' found";
constexpr const char* kNoCategoricalSourceMessage = "No categorical source with channel '{}' found";
constexpr const char* kBadFrequencyMessage =
    "frequency must be a positive, finite number of sends per second whose period 1 / frequency is finite, got {}";

std::string format_one(const char* pattern, const std::string& value) {
    std::string text(pattern);
    text.replace(text.find("{}"), 2, value);
    return text;
}

std::string shortest_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Locked call of `op(model)` with the model's semiring; `op` is generic and
// returns the same plain type for every semiring.
template <class Op>
auto on_model(PyObject* self, Op&& op) {
    NelvarHandle model = handle_of<NelvarHandle>(self);
    return locked_call(std::move(model), [&](NelvarVariant& variant) { return std::visit(op, variant); });
}

PyObject* writer_result(std::optional<TypedWriter> writer) {
    return writer ? typed_writer_to_py(std::move(*writer)) : nullptr;
}

PyObject* make_writer(PyObject* self, Args& a) {
    const std::string channel = a.text(0);
    return writer_result(on_model(self, [&](auto& model) {
        for (const Source& source : model.model.sources)
            if (source.channel == channel) return model.make_writer_for(source.atom);
        throw Error(format_one(kNoSourceWithChannelMessage, channel));
    }));
}

PyObject* make_writer_for(PyObject* self, Args& a) {
    const std::string source_name = a.text(0);
    return writer_result(on_model(self, [&](auto& model) { return model.make_writer_for(source_name); }));
}

PyObject* make_categorical_writer(PyObject* self, Args& a) {
    const std::string channel = a.text(0);
    return writer_result(on_model(self, [&](auto& model) {
        for (const CategoricalSource& source : model.model.categorical_sources) {
            if (source.channel != channel) continue;
            const std::size_t value_size = model.manager.circuit->lock()->value_size;
            return TypedWriter{TypedWriter::Kind::Categorical,
                               CategoricalWriterData{IpcWriter(model.manager.get_or_create_sender(channel)),
                                                     source.categories.size(), value_size}};
        }
        throw Error(format_one(kNoCategoricalSourceMessage, channel));
    }));
}

// The initial content of a timed writer's vector: the value of the leaf named
// like the channel without its leading "/", as `get_values` reports it
// (decoded from the semiring), else `value_size` zeros.
template <class S>
Vector initial_content(ReactiveCircuit<S>& circuit, const std::string& channel) {
    const std::string name = !channel.empty() && channel.front() == '/' ? channel.substr(1) : channel;
    for (const Leaf<S>& leaf : circuit.leafs)
        if (leaf.name == name) return leaf.get_value();
    return Vector(circuit.value_size, 0.0);
}

PyObject* make_timed_writer(PyObject* self, Args& a) {
    const std::string channel = a.text(0);
    const double frequency = a.real(1);
    // Refused before anything is created or locked, so the model stays usable.
    if (!TimedIpcWriter::valid_frequency(frequency))
        throw ValueError(format_one(kBadFrequencyMessage, shortest_text(frequency)));
    auto shared = on_model(self, [&](auto& model) {
        MessageSender sender = model.manager.get_or_create_sender(channel);
        Vector content = initial_content(*model.manager.circuit->lock(), channel);
        SharedVector vector = std::make_shared<Guarded<Vector>>(std::move(content));
        TimedIpcWriter writer(std::move(sender), vector, frequency);
        writer.start();
        model.manager.timed_writers.push_back(std::move(writer));
        return vector;
    });
    return shared ? make_shared_vector(std::move(*shared)) : nullptr;
}

PyObject* stop_timed_writers(PyObject* self, Args&) {
    auto done = on_model(self, [](auto& model) {
        std::vector<TimedIpcWriter> writers = std::move(model.manager.timed_writers);
        model.manager.timed_writers.clear();
        // Every writer is stopped and joined even when an earlier one reports
        // a failed thread; the model itself is intact, so the failure is
        // raised without poisoning its lock.
        bool failed = false;
        for (TimedIpcWriter& writer : writers) {
            try {
                writer.stop();
            } catch (const InternalError&) {
                failed = true;
            }
        }
        writers.clear();
        if (failed) throw InternalError(kJoinWriterMessage, false);
    });
    return done ? to_python(Unit{}) : nullptr;
}

constexpr const char* kCls = "Nelvar";
constexpr Param kChannelParams[] = {arg("channel", Kind::Text)};
constexpr Param kSourceNameParams[] = {arg("source_name", Kind::Text)};
constexpr Param kTimedParams[] = {arg("channel", Kind::Text), arg("frequency", Kind::Float)};
constexpr std::span<const Param> kNoParams{};

constexpr Method kMakeWriter{kCls, "make_writer", "", kChannelParams, make_writer};
constexpr Method kMakeWriterFor{kCls, "make_writer_for", "", kSourceNameParams, make_writer_for};
constexpr Method kMakeCategoricalWriter{kCls, "make_categorical_writer", "", kChannelParams, make_categorical_writer};
constexpr Method kMakeTimedWriter{kCls, "make_timed_writer", "", kTimedParams, make_timed_writer};
constexpr Method kStopTimedWriters{kCls, "stop_timed_writers", "", kNoParams, stop_timed_writers};

}  // namespace

PyMethodDef make_writer_def() { return method_def<kMakeWriter>(); }
PyMethodDef make_writer_for_def() { return method_def<kMakeWriterFor>(); }
PyMethodDef make_categorical_writer_def() { return method_def<kMakeCategoricalWriter>(); }
PyMethodDef make_timed_writer_def() { return method_def<kMakeTimedWriter>(); }
PyMethodDef stop_timed_writers_def() { return method_def<kStopTimedWriters>(); }

}  // namespace nelvar::py
