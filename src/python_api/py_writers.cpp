// Nelvar writer classes: the `write` methods of the five writer classes.
// None is constructible from Python; the model's factories create them.
#include "python_api/py_writers.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "python_api/binder.h"
#include "python_api/describe.h"
#include "python_api/py_class.h"

namespace nelvar::py {

namespace {

// Writes run on the calling thread with the interpreter lock held: a send
// either applies the message to the circuit's leaves at once (only when the
// circuit lock is free, so it never waits) or appends it to the channel's
// queue under its short internal lock; both are cheaper than releasing and
// re-taking the interpreter lock.  A queued message is applied by the reader.

PyObject* write_probability(PyObject* self, Args& a) {
    // Takes the values as a vector (the ScalarOrVector kind lets a single float through as a
    // one-entry vector) and an optional timestamp, where None gives an empty optional;
    // write_probabilities receives both unchanged, and a successful send returns None to Python.
    handle_of<IpcWriter>(self).write_probabilities(a.vector(0), a.optional<double>(1));
    Py_RETURN_NONE;
}

// The flag becomes a one-entry Vector, 1.0 for true and 0.0 for false, sent with the plain write
// rather than write_probabilities, so a boolean source gets a single entry even when the circuit
// has several batch slots.
PyObject* write_boolean(PyObject* self, Args& a) {
    // One entry whatever the circuit's value size.
    handle_of<IpcWriter>(self).write(Vector{a.flag(0) ? 1.0 : 0.0}, a.optional<double>(1));
    Py_RETURN_NONE;
}

// The raw numbers go to the interval writer unchanged; turning each number into per-threshold
// values happens inside IpcNumberIntervalWriter, not here.
PyObject* write_number(PyObject* self, Args& a) {
    handle_of<IpcNumberIntervalWriter>(self).write(a.vector(0), a.optional<double>(1));
    Py_RETURN_NONE;
}

// Argument 0 is the distribution name, argument 1 the list of parameter vectors and argument 2 the
// optional timestamp, matching kDensityParams.
PyObject* write_density(PyObject* self, Args& a) {
    // An unknown name or too few parameter vectors throws ValueError before
    // anything is sent.
    const VectorDistribution distribution = VectorDistribution::parse(a.text(0), a.vectors(1));
    // Only reached once parse has succeeded, so a malformed distribution never gets as far as the
    // writer.
    handle_of<IpcDensityIntervalWriter>(self).write(distribution, a.optional<double>(2));
    Py_RETURN_NONE;
}

// The flat vector is passed whole, with category 0's column first; for example 3 categories over 2
// slots take 6 entries laid out as [c0s0, c0s1, c1s0, c1s1, c2s0, c2s1].
PyObject* write_categorical(PyObject* self, Args& a) {
    handle_of<CategoricalWriterData>(self).write(a.vector(0), a.optional<double>(1));
    Py_RETURN_NONE;
}

// Reads the stored field straight from the handle and converts it to a Python int;
// PyLong_FromSize_t yields nullptr with an exception set if the allocation fails.
PyObject* categorical_value_size(PyObject* self, Args&) {
    return PyLong_FromSize_t(handle_of<CategoricalWriterData>(self).value_size);
}

// Same pattern as value_size, reading the n_categories field instead.
PyObject* categorical_n_categories(PyObject* self, Args&) {
    return PyLong_FromSize_t(handle_of<CategoricalWriterData>(self).n_categories);
}

// Each table lists the positional order that the matching write function reads through Args;
// timestamp is always last and defaults to None.
constexpr Param kBoolParams[] = {arg("value", Kind::Bool), arg_default_none("timestamp", Kind::Float)};
// ScalarOrVector is used only for the probability writer, which is why its docstring mentions the
// single-float form.
constexpr Param kProbabilityParams[] = {arg("value", Kind::ScalarOrVector), arg_default_none("timestamp", Kind::Float)};
// The number writer uses this table; unlike the probability table, a bare float is not accepted
// for its value.
constexpr Param kVectorParams[] = {arg("value", Kind::Vector), arg_default_none("timestamp", Kind::Float)};
// The params entry is a list of vectors, read with a.vectors(1) in write_density.
constexpr Param kDensityParams[] = {arg("distribution", Kind::Text), arg("params", Kind::VectorList),
                                    arg_default_none("timestamp", Kind::Float)};
// The categorical writer names its first argument "probabilities" instead of "value".
constexpr Param kProbabilitiesParams[] = {arg("probabilities", Kind::Vector),
                                          arg_default_none("timestamp", Kind::Float)};
// An empty span for the two argument-less categorical accessors.
constexpr std::span<const Param> kNoParams{};

// Appended right after each docstring's value argument, so it ends the Args section and opens
// Raises; the docstrings that follow it with "\n    ValueError" keep that extra line indented
// under the same Raises heading.
#define NELVAR_WRITE_TAIL                                                                               \
    "    timestamp: the observation's time in seconds; None stamps it with the\n"                      \
    "        current wall-clock time.\n\n"                                                           \
    "Never waits: applies the value before returning when nothing else holds\n"                       \
    "the circuit, otherwise a reader thread applies it a moment later\n"                              \
    "(`Nelvar.sync()` waits for it).  A channel without a reader drops it.\n\n"                        \
    "Raises:\n"                                                                                        \
    "    TypeError: an argument of the wrong type."

// With the tail included, this docstring lists value, timestamp, the waiting note, then both
// TypeError and ValueError under Raises.
constexpr Method kProbabilityWrite{"ProbabilityWriter", "write",
                                   "Sends a probability per batch slot to the source's leaves.\n\n"
                                   "Args:\n"
                                   "    value: the probabilities, one per slot (or one for every slot);\n"
                                   "        a single float means a one-entry vector.\n" NELVAR_WRITE_TAIL
                                   "\n    ValueError: a value that is no probability (outside [0, 1], or NaN).",
                                   kProbabilityParams, write_probability};
// Adds no ValueError line, since a bool always maps to 0.0 or 1.0.
constexpr Method kBooleanWrite{"BooleanWriter", "write",
                               "Sends an observed truth value: True as probability 1.0, False as 0.0.\n\n"
                               "Args:\n"
                               "    value: a bool (or numpy.bool_).\n" NELVAR_WRITE_TAIL,
                               kBoolParams, write_boolean};
constexpr Method kNumberWrite{"NumberWriter", "write",
                              "Sends a number per batch slot, encoded as the interval between the\n"
                              "source's thresholds that it falls in.\n\n"
                              "Args:\n"
                              "    value: the numbers, one per slot.\n" NELVAR_WRITE_TAIL,
                              kVectorParams, write_number};
// The list of distribution names here must stay in step with what VectorDistribution::parse
// accepts, because this text is what Python users see.
constexpr Method kDensityWrite{"DensityWriter", "write",
                               "Sends a distribution per batch slot, encoded as the probability of\n"
                               "each interval between the source's thresholds.\n\n"
                               "Args:\n"
                               "    distribution: \"normal\", \"lognormal\", \"exponential\" or \"uniform\"\n"
                               "        (any case).\n"
                               "    params: the parameter vectors (see the class docstring).\n" NELVAR_WRITE_TAIL
                               "\n    ValueError: an unknown distribution, too few parameter vectors, or\n"
                               "        parameters no distribution has (a negative or NaN spread, a rate\n"
                               "        <= 0, a uniform low above its high).",
                               kDensityParams, write_density};
// The ValueError line covers both range checks and the per-slot sum check that write is documented
// to perform.
constexpr Method kCategoricalWrite{"CategoricalWriter", "write",
                                   "Sends the probability of every category, column after column.\n\n"
                                   "Args:\n"
                                   "    probabilities: `n_categories() * value_size()` entries, category 0's\n"
                                   "        column first.\n" NELVAR_WRITE_TAIL
                                   "\n    ValueError: an entry that is no probability, or a slot whose\n"
                                   "        categories do not sum to 1.",
                                   kProbabilitiesParams, write_categorical};
constexpr Method kCategoricalValueSize{"CategoricalWriter", "value_size",
                                       "Returns the number of batch slots: the entries per category column\n"
                                       "(the circuit's value size; a quarter of it in CriticalExplanation,\n"
                                       "whose cells are four entries each).",
                                       kNoParams, categorical_value_size};
constexpr Method kCategoricalNCategories{"CategoricalWriter", "n_categories",
                                         "Returns the number of categories of the source.",
                                         kNoParams, categorical_n_categories};

// ---- descriptions ----

std::string channel_part(const MessageSender& sender) { return " channel=" + quoted(sender.channel()); }

// The probability and boolean writers share the IpcWriter handle, so only the choice of describe
// function tells their reprs apart.
std::string describe_probability(const IpcWriter& w) { return "<nelvar.ProbabilityWriter" + channel_part(w.sender()) + ">"; }
std::string describe_boolean(const IpcWriter& w) { return "<nelvar.BooleanWriter" + channel_part(w.sender()) + ">"; }
// Produces text like "<nelvar.NumberWriter channel=... thresholds=[0.5, 1]>", with the thresholds
// as formatted by number_list.
std::string describe_number(const IpcNumberIntervalWriter& w) {
    return "<nelvar.NumberWriter" + channel_part(w.sender()) + " thresholds=" + number_list(w.thresholds()) + ">";
}
std::string describe_density(const IpcDensityIntervalWriter& w) {
    return "<nelvar.DensityWriter" + channel_part(w.sender()) + " thresholds=" + number_list(w.thresholds()) + ">";
}
// Reaches the sender through the writer member, because CategoricalWriterData wraps a writer
// alongside its two counts.
std::string describe_categorical(const CategoricalWriterData& w) {
    return "<nelvar.CategoricalWriter" + channel_part(w.writer.sender()) +
           " n_categories=" + std::to_string(w.n_categories) + " value_size=" + std::to_string(w.value_size) + ">";
}

// Each caller passes a reference to its own static pointer, so every class is built at most once;
// if create_class returns nullptr, the pointer stays null and the next call tries again.
template <class Handle>
PyTypeObject* writer_type(PyTypeObject*& type, const char* name, const char* doc, PyMethodDef* methods,
                          reprfunc repr) {
    if (type == nullptr) type = create_class(class_spec<Handle>(name, doc, methods, nullptr, repr));
    return type;
}

}  // namespace

// The PyMethodDef array is static because the created class keeps pointing into it for as long as
// the class lives.
PyTypeObject* probability_writer_type() {
    static PyMethodDef methods[] = {method_def<kProbabilityWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    // Shares the IpcWriter handle type with the boolean writer, but it is a separate Python class
    // with its own static pointer.
    return writer_type<IpcWriter>(type, "nelvar.ProbabilityWriter",
                                  "Passes a probability vector straight through to the circuit.", methods,
                                  &repr_of<IpcWriter, describe_probability>);
}

PyTypeObject* density_writer_type() {
    static PyMethodDef methods[] = {method_def<kDensityWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    // The params layout given in this docstring is the one kDensityWrite points users to.
    return writer_type<IpcDensityIntervalWriter>(
        type, "nelvar.DensityWriter",
        "Fan-out density writer.  A single call dispatches to every comparison\n"
        "threshold registered for the source, computing CDF or SF element-wise\n"
        "across all value-space slots (e.g. particle-filter particles).\n"
        "\n"
        "Supported distributions and their `params` layout (each inner list is a\n"
        "Vector with one value per particle / value-space slot):\n"
        "- `\"normal\"`      \u2192 `[means, stds]`\n"
        "- `\"lognormal\"`   \u2192 `[log_means, log_stds]`  (natural-log space)\n"
        "- `\"exponential\"` \u2192 `[rates]`\n"
        "- `\"uniform\"`     \u2192 `[lows, highs]`",
        methods, &repr_of<IpcDensityIntervalWriter, describe_density>);
}

PyTypeObject* number_writer_type() {
    static PyMethodDef methods[] = {method_def<kNumberWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    // The class docstring describes 1.0 or 0.0 per threshold comparison, while the write docstring
    // speaks of intervals; both rest on IpcNumberIntervalWriter's own encoding.
    return writer_type<IpcNumberIntervalWriter>(
        type, "nelvar.NumberWriter",
        "Fan-out number writer.  Compares a value vector against every registered\n"
        "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
        methods, &repr_of<IpcNumberIntervalWriter, describe_number>);
}

// Uses its own methods array and static pointer, separate from the probability writer's, so the
// two classes never share a type object.
PyTypeObject* boolean_writer_type() {
    static PyMethodDef methods[] = {method_def<kBooleanWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<IpcWriter>(type, "nelvar.BooleanWriter",
                                  "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.",
                                  methods, &repr_of<IpcWriter, describe_boolean>);
}

// The only writer with extra methods: write plus the two size accessors, all ending with the
// kEndOfMethods sentinel.
PyTypeObject* categorical_writer_type() {
    static PyMethodDef methods[] = {method_def<kCategoricalWrite>(), method_def<kCategoricalValueSize>(),
                                    method_def<kCategoricalNCategories>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<CategoricalWriterData>(
        type, "nelvar.CategoricalWriter",
        "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
        "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
        "`n_categories * value_size`.",
        methods, &repr_of<CategoricalWriterData, describe_categorical>);
}

// Each make_ function creates the class on demand through its _type function, then moves the
// handle into the new instance.
PyObject* make_probability_writer(IpcWriter writer) {
    return new_instance(probability_writer_type(), std::move(writer));
}
PyObject* make_density_writer(IpcDensityIntervalWriter writer) {
    return new_instance(density_writer_type(), std::move(writer));
}
PyObject* make_number_writer(IpcNumberIntervalWriter writer) {
    return new_instance(number_writer_type(), std::move(writer));
}
PyObject* make_boolean_writer(IpcWriter writer) { return new_instance(boolean_writer_type(), std::move(writer)); }
PyObject* make_categorical_writer(CategoricalWriterData writer) {
    return new_instance(categorical_writer_type(), std::move(writer));
}

// The kind selects which variant alternative std::get takes out; a kind that does not match the
// held alternative makes std::get throw std::bad_variant_access.
PyObject* typed_writer_to_py(TypedWriter writer) {
    switch (writer.kind) {
        case TypedWriter::Kind::Probability:
            return make_probability_writer(std::get<IpcWriter>(std::move(writer.writer)));
        case TypedWriter::Kind::Density:
            return make_density_writer(std::get<IpcDensityIntervalWriter>(std::move(writer.writer)));
        case TypedWriter::Kind::Number:
            return make_number_writer(std::get<IpcNumberIntervalWriter>(std::move(writer.writer)));
        case TypedWriter::Kind::Boolean:
            return make_boolean_writer(std::get<IpcWriter>(std::move(writer.writer)));
        case TypedWriter::Kind::Categorical:
            // Categorical breaks out instead of returning, so it and any kind not listed in the
            // switch both reach the categorical return below.
            break;
    }
    // Also acts as the fallback after the switch, so the function returns on every path.
    return make_categorical_writer(std::get<CategoricalWriterData>(std::move(writer.writer)));
}

}  // namespace nelvar::py
