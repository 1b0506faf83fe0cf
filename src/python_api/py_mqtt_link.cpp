// Nelvar MQTT link class: construction from the bridge's options, sources
// taken from writer objects, targets from the model's circuit, and the calls
// that wait (connection, reports, closing) made with the interpreter lock
// released.
#include "python_api/py_mqtt_link.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "mqtt/link.h"
#include "mqtt/payload.h"
#include "python_api/binder.h"
#include "python_api/locked_call.h"
#include "python_api/py_class.h"
#include "python_api/py_reactive_circuit.h"
#include "python_api/py_writers.h"

namespace nelvar::py {

namespace {

using LinkHandle = std::shared_ptr<MqttLink>;

// The class name handed to every Method below and to signature_doc for the constructor's text
// signature.
constexpr const char* kCls = "MqttLink";

// Reads the twelve arguments by their position in kNewParams (host is 0, max_delay is 11), so the
// two lists must keep the same order. Every check runs before the link is made, so a refused
// argument leaves nothing behind.
PyObject* construct_link(PyObject* type, Args& a) {
    MqttOptions options;
    options.host = a.text(0);
    // Port and keepalive are checked as the 64-bit values given, before the
    // narrowing to int that libmosquitto takes: 2**32 + 1 is not port 1.
    const std::uint64_t port = a.size(1);
    options.client_id = a.text(2);
    const std::uint64_t keepalive = a.size(3);
    options.username = a.optional<std::string>(4);
    options.password = a.optional<std::string>(5);
    options.cafile = a.optional<std::string>(6);
    options.certfile = a.optional<std::string>(7);
    options.keyfile = a.optional<std::string>(8);
    options.tls = a.flag(9);
    options.min_delay = a.real(10);
    options.max_delay = a.real(11);
    // Examples: port 0 and port 65536 are refused, while port 1 and port 65535 pass.
    if (port == 0 || port > 65535) throw ValueError("port must be a number from 1 to 65535");
    // libmosquitto refuses a keepalive from 1 to 4 s at every connection
    // attempt, and MQTT carries it in 16 bits: refused here, not retried forever.
    if (keepalive > 65535 || (keepalive != 0 && keepalive < 5))
        throw ValueError("keepalive must be 0 (none) or a number of seconds from 5 to 65535");
    // The checks above bound both values to 65535, so these casts keep them unchanged.
    options.port = static_cast<int>(port);
    options.keepalive = static_cast<int>(keepalive);
    // The conditions are written as negations so that NaN fails them: min_delay NaN makes `!(NaN >
    // 0)` true and is refused. Example: 0.1 and 10.0 pass, 5.0 and 1.0 are refused, and 2.0 and
    // 2.0 pass.
    if (!(options.min_delay > 0) || !(options.max_delay >= options.min_delay))
        throw ValueError("reconnect delays must be positive, the first no larger than the second");
    // new_instance records the current fork generation, so this link refuses every call in a child
    // forked later.
    return new_instance(reinterpret_cast<PyTypeObject*>(type), std::make_shared<MqttLink>(std::move(options)));
}

// The C++ writer inside a writer object, or nullopt for anything else.
std::optional<TypedWriter> writer_inside(PyObject* object) {
    // Only the exact writer types match; a subclass or any other object yields nullopt.
    // Probability and Boolean writers hold the same handle type, so the Kind tag is what tells
    // them apart. handle_of throws RuntimeError for a writer inherited across a fork.
    PyTypeObject* type = Py_TYPE(object);
    if (type == probability_writer_type())
        return TypedWriter{TypedWriter::Kind::Probability, handle_of<IpcWriter>(object)};
    if (type == boolean_writer_type()) return TypedWriter{TypedWriter::Kind::Boolean, handle_of<IpcWriter>(object)};
    if (type == number_writer_type())
        return TypedWriter{TypedWriter::Kind::Number, handle_of<IpcNumberIntervalWriter>(object)};
    if (type == density_writer_type())
        return TypedWriter{TypedWriter::Kind::Density, handle_of<IpcDensityIntervalWriter>(object)};
    if (type == categorical_writer_type())
        return TypedWriter{TypedWriter::Kind::Categorical, handle_of<CategoricalWriterData>(object)};
    return std::nullopt;
}

// Takes the semiring S from the circuit's type, so the slot count follows the semiring of
// whichever alternative the variant holds.
template <class S>
std::size_t slots_of(const SharedCircuit<S>&, std::size_t value_size) {
    return slot_count<S>(value_size);
}

// Arguments by position: topic 0, writer 1, circuit 2, value_size 3. A wrong writer type is
// reported directly as TypeError, and bad values are thrown as ValueError.
PyObject* add_source(PyObject* self, Args& a) {
    const std::string topic = a.text(0);
    std::optional<TypedWriter> writer = writer_inside(a.object(1));
    if (!writer) {
        PyErr_Format(PyExc_TypeError, "writer must be a writer made by the model (ProbabilityWriter, BooleanWriter, "
                     "NumberWriter, DensityWriter or CategoricalWriter), got %s", Py_TYPE(a.object(1))->tp_name);
        return nullptr;
    }
    const std::uint64_t value_size = a.size(3);
    // Refused before any slot count is computed from it.
    if (value_size == 0) throw ValueError("value_size must be at least 1");
    // A payload holds one entry per slot of the circuit the writer feeds.
    const std::size_t slots = std::visit([&](const auto& shared) { return slots_of(shared, value_size); },
                                         handle_of<RCVariant>(a.object(2)));
    // A circuit whose slot count comes out as 0 still gets a one-entry payload shape because of
    // the max with 1.
    PayloadShape shape = payload_shape(*writer, std::max<std::size_t>(slots, 1));
    handle_of<LinkHandle>(self)->add_source(topic, std::move(*writer), std::move(shape));
    // The returned text names the kind recorded in the shape, for example the kind tag chosen by
    // writer_inside.
    return PyUnicode_FromString(writer_kind_name(shape.kind));
}

// Runs with the interpreter lock held, unlike close and the waits below, so start must not block
// for long.
PyObject* start(PyObject* self, Args&) {
    handle_of<LinkHandle>(self)->start();
    Py_RETURN_NONE;
}

PyObject* close(PyObject* self, Args&) {
    // The handle is copied into a local, so the link stays alive while the lock is released even
    // if the Python object goes away. The lambda borrows only this local.
    LinkHandle link = handle_of<LinkHandle>(self);
    // A C++ error thrown by close becomes the Python exception once the lock is back; the result
    // is then nullopt and the method returns nullptr.
    auto done = without_interpreter_lock([&] { link->close(); });
    return done ? to_python(Unit{}) : nullptr;
}

PyObject* wait_connected(PyObject* self, Args& a) {
    LinkHandle link = handle_of<LinkHandle>(self);
    // The timeout is converted while the interpreter lock is still held, because the work must not
    // touch Python objects.
    const double timeout = a.real(0);
    auto connected = without_interpreter_lock([&] { return link->wait_connected(timeout); });
    return connected ? to_python(*connected) : nullptr;
}

PyObject* wait_reports(PyObject* self, Args& a) {
    LinkHandle link = handle_of<LinkHandle>(self);
    const double timeout = a.real(0);
    // The result is the waited-for flag: True once a report is ready, False when the timeout
    // passed.
    auto ready = without_interpreter_lock([&] { return link->wait_reports(timeout); });
    return ready ? to_python(*ready) : nullptr;
}

// The update of the circuit behind a ReactiveCircuit object, for the
// publisher thread: it holds its own handle of the circuit and takes the
// circuit's lock as any other caller does.  It reads every target's current
// value (`values()`), not only what its own update() re-evaluated: a user's
// values() or update() on the same circuit evaluates what is invalid too,
// and those changes must still go out.  The link publishes only values that
// differ from the last ones it published.
TargetUpdate update_of(PyObject* circuit) {
    // Each variant alternative yields the same callable type: it copies the shared circuit handle
    // into its closure, so the publisher keeps the circuit alive. With `full` true it runs
    // full_update, otherwise values, both under the circuit's lock.
    return std::visit(
        [](const auto& shared) -> TargetUpdate {
            return [shared](bool full) {
                return shared->with_lock([&](auto& rc) { return full ? rc.full_update() : rc.values(); });
            };
        },
        handle_of<RCVariant>(circuit));
}

PyObject* set_targets(PyObject* self, Args& a) {
    PyObject* circuit = a.object(0);
    // This is an exact type check, because update_of reads the object's handle as an RCVariant.
    if (Py_TYPE(circuit) != reactive_circuit_type()) {
        PyErr_Format(PyExc_TypeError, "circuit must be the model's ReactiveCircuit, got %s", Py_TYPE(circuit)->tp_name);
        return nullptr;
    }
    std::vector<std::string> channels = a.texts(1);
    std::vector<std::string> topics = a.texts(2);
    // The check happens before the map is built, so unequal lists change nothing.
    if (channels.size() != topics.size()) throw ValueError("channels and topics must have the same length");
    std::map<std::string, std::string> by_channel;
    // Channels and topics are paired by index. For a repeated channel the later topic wins:
    // channels ["a", "a"] with topics ["t1", "t2"] give a→t2.
    for (std::size_t i = 0; i < channels.size(); ++i) by_channel[channels[i]] = std::move(topics[i]);
    // The rate is the fourth argument and is passed through unchecked here.
    handle_of<LinkHandle>(self)->set_targets(update_of(circuit), std::move(by_channel), a.real(3));
    Py_RETURN_NONE;
}

PyObject* published(PyObject* self, Args&) { return to_python(handle_of<LinkHandle>(self)->published()); }

// Text that came off the network (a payload's name, a topic) may hold bytes
// that are no UTF-8 (a JSON "\ud800" escape); they are shown escaped, so no
// report or count fails to reach Python.
PyObject* network_text(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
}

PyObject* failure(PyObject* self, Args&) {
    const std::optional<PublisherFailure> failed = handle_of<LinkHandle>(self)->failure();
    if (!failed) Py_RETURN_NONE;
    // The "N" codes hand the two new strings to the tuple without an extra reference.
    return Py_BuildValue("(NN)", network_text(failed->kind), network_text(failed->message));
}

PyObject* connects(PyObject* self, Args&) { return to_python(handle_of<LinkHandle>(self)->connects()); }

// Each report becomes a (level, text) tuple. The list is sized up front and filled slot by slot.
PyObject* take_reports(PyObject* self, Args&) {
    const std::vector<LinkReport> reports = handle_of<LinkHandle>(self)->take_reports();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(reports.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        PyObject* item = Py_BuildValue("(iN)", reports[i].level, network_text(reports[i].text));
        // The slots not yet filled are still empty, so dropping the list frees only the items
        // already set.
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the item's reference, so no decrement follows.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* counters(PyObject* self, Args&) {
    const std::vector<SourceCounters> all = handle_of<LinkHandle>(self)->counters();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(all.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const SourceCounters& c = all[i];
        // The four counts are passed as unsigned long long ("K"), so any 64-bit counter value
        // reaches Python whole.
        PyObject* item = Py_BuildValue("(NNKKKK)", network_text(c.topic), network_text(c.kind),
                                       static_cast<unsigned long long>(c.received),
                                       static_cast<unsigned long long>(c.applied),
                                       static_cast<unsigned long long>(c.bad), static_cast<unsigned long long>(c.stale));
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Positions here are the indices construct_link reads. keepalive defaults to 30, which is inside
// the accepted range of 5 to 65535. The five optional texts default to None and reach MqttOptions
// as empty optionals.
constexpr Param kNewParams[] = {
    arg("host", Kind::Text),
    arg("port", Kind::Size),
    arg("client_id", Kind::Text),
    NELVAR_ARG_DEFAULT("keepalive", Kind::Size, 30),
    arg_default_none("username", Kind::Text),
    arg_default_none("password", Kind::Text),
    arg_default_none("cafile", Kind::Text),
    arg_default_none("certfile", Kind::Text),
    arg_default_none("keyfile", Kind::Text),
    NELVAR_ARG_DEFAULT("tls", Kind::Bool, false),
    NELVAR_ARG_DEFAULT("min_delay", Kind::Float, 0.1),
    NELVAR_ARG_DEFAULT("max_delay", Kind::Float, 10.0),
};
// The order here is the one add_source indexes: topic, writer, circuit, value_size.
constexpr Param kAddSourceParams[] = {arg("topic", Kind::Text), arg("writer", Kind::Object),
                                      arg("circuit", Kind::Object), arg("value_size", Kind::Size)};
constexpr Param kTimeoutParams[] = {arg("timeout", Kind::Float)};
constexpr Param kSetTargetsParams[] = {arg("circuit", Kind::Object), arg("channels", Kind::TextList),
                                       arg("topics", Kind::TextList), arg("rate", Kind::Float)};
// The empty parameter list for the methods that take no arguments.
constexpr std::span<const Param> kNoParams{};

// Has no docstring of its own; the class docstring built in mqtt_link_type carries the
// constructor's signature.
constexpr Method kNew{kCls, "__new__", nullptr, kNewParams, construct_link};
constexpr Method kAddSource{kCls, "add_source",
                            "Subscribes `topic` for `writer`, which feeds `circuit` (before `start`); returns\n"
                            "the source kind.",
                            kAddSourceParams, add_source};
constexpr Method kStart{kCls, "start",
                        "Starts the network thread, which connects and reconnects until `close`, and\n"
                        "the publisher thread.",
                        kNoParams, start};
constexpr Method kClose{kCls, "close", "Stops and joins both threads and drops the writers and the circuit.",
                        kNoParams, close};
constexpr Method kWaitConnected{kCls, "wait_connected",
                                "True once connected with the subscriptions confirmed; False on timeout.",
                                kTimeoutParams, wait_connected};
constexpr Method kWaitReports{kCls, "wait_reports", "True once a report is ready; False on timeout.",
                              kTimeoutParams, wait_reports};
constexpr Method kSetTargets{kCls, "set_targets",
                             "Publishes the targets of `circuit` (channel i on topic i) at most `rate`\n"
                             "times a second each, from a thread of the link (before `start`).",
                             kSetTargetsParams, set_targets};
constexpr Method kPublished{kCls, "published", "The number of target publications so far.", kNoParams, published};
constexpr Method kFailure{kCls, "failure",
                          "None, or (error class name, message) once the update failed and publishing stopped.",
                          kNoParams, failure};
constexpr Method kConnects{kCls, "connects", "The number of successful connections so far.", kNoParams, connects};
constexpr Method kTakeReports{kCls, "take_reports", "The (logging level, text) reports gathered since the last call.",
                              kNoParams, take_reports};
constexpr Method kCounters{kCls, "counters",
                           "(topic, kind, received, applied, bad, stale) for every source topic.", kNoParams,
                           counters};

}  // namespace

// Builds the type on first call and returns the cached pointer after that. If create_class fails,
// `type` stays nullptr with the error set, and the next call tries again.
PyTypeObject* mqtt_link_type() {
    // The method table is static because the type keeps pointing into it. Its order is the order
    // the methods are registered in.
    static PyMethodDef methods[] = {
        method_def<kAddSource>(),
        method_def<kSetTargets>(),
        method_def<kStart>(),
        method_def<kClose>(),
        method_def<kWaitConnected>(),
        method_def<kWaitReports>(),
        method_def<kTakeReports>(),
        method_def<kCounters>(),
        method_def<kPublished>(),
        method_def<kConnects>(),
        method_def<kFailure>(),
        kEndOfMethods,
    };
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        // The string is static, so the pointer from c_str stays valid for as long as the type uses
        // it as its docstring.
        static const std::string doc = signature_doc(
            kCls, kNew.params, Receiver::Static,
            "A connection to an MQTT broker whose network thread writes the payloads of\n"
            "source topics through their writers, decoded in C++ without the interpreter.\n"
            "Internal: nelvar.mqtt.Bridge drives it.");
        type = create_class(class_spec<LinkHandle>("nelvar._mqtt.MqttLink", doc.c_str(), methods, &construct<kNew>));
    }
    return type;
}

}  // namespace nelvar::py
