// Nelvar writer classes: the `write` methods of the five writer classes.
// None is constructible from Python; the model's factories create them.
#include "python_api/py_writers.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "python_api/binder.h"
#include "python_api/py_class.h"

namespace nelvar::py {

namespace {

// Writes run on the calling thread with the interpreter lock held: a send
// only appends to the channel's queue under its short internal lock, cheaper
// than releasing and re-taking the interpreter lock.  The reader applies the
// message later.

PyObject* write_probability(PyObject* self, Args& a) {
    handle_of<IpcWriter>(self).write(a.vector(0), a.optional<double>(1));
    Py_RETURN_NONE;
}

PyObject* write_boolean(PyObject* self, Args& a) {
    // One entry whatever the circuit's value size.
    handle_of<IpcWriter>(self).write(Vector{a.flag(0) ? 1.0 : 0.0}, a.optional<double>(1));
    Py_RETURN_NONE;
}

PyObject* write_number(PyObject* self, Args& a) {
    handle_of<IpcNumberIntervalWriter>(self).write(a.vector(0), a.optional<double>(1));
    Py_RETURN_NONE;
}

PyObject* write_density(PyObject* self, Args& a) {
    // An unknown name or too few parameter vectors throws ValueError before
    // anything is sent.
    const VectorDistribution distribution = VectorDistribution::parse(a.text(0), a.vectors(1));
    handle_of<IpcDensityIntervalWriter>(self).write(distribution, a.optional<double>(2));
    Py_RETURN_NONE;
}

PyObject* write_categorical(PyObject* self, Args& a) {
    handle_of<CategoricalWriterData>(self).writer.write(a.vector(0), a.optional<double>(1));
    Py_RETURN_NONE;
}

PyObject* categorical_value_size(PyObject* self, Args&) {
    return PyLong_FromSize_t(handle_of<CategoricalWriterData>(self).value_size);
}

PyObject* categorical_n_categories(PyObject* self, Args&) {
    return PyLong_FromSize_t(handle_of<CategoricalWriterData>(self).n_categories);
}

constexpr Param kBoolParams[] = {arg("value", Kind::Bool), arg_or_none("timestamp", Kind::Float)};
constexpr Param kVectorParams[] = {arg("value", Kind::Vector), arg_or_none("timestamp", Kind::Float)};
constexpr Param kDensityParams[] = {arg("distribution", Kind::Text), arg("params", Kind::VectorList),
                                    arg_or_none("timestamp", Kind::Float)};
constexpr Param kProbabilitiesParams[] = {arg("probabilities", Kind::Vector), arg_or_none("timestamp", Kind::Float)};
constexpr std::span<const Param> kNoParams{};

constexpr Method kProbabilityWrite{"ProbabilityWriter", "write", "", kVectorParams, write_probability};
constexpr Method kBooleanWrite{"BooleanWriter", "write", "", kBoolParams, write_boolean};
constexpr Method kNumberWrite{"NumberWriter", "write", "", kVectorParams, write_number};
constexpr Method kDensityWrite{"DensityWriter", "write", "", kDensityParams, write_density};
constexpr Method kCategoricalWrite{"CategoricalWriter", "write", "", kProbabilitiesParams, write_categorical};
constexpr Method kCategoricalValueSize{"CategoricalWriter", "value_size", "", kNoParams, categorical_value_size};
constexpr Method kCategoricalNCategories{"CategoricalWriter", "n_categories", "", kNoParams, categorical_n_categories};

template <class Handle>
PyTypeObject* writer_type(PyTypeObject*& type, const char* name, const char* doc, PyMethodDef* methods) {
    if (type == nullptr) type = create_class(class_spec<Handle>(name, doc, methods));
    return type;
}

}  // namespace

PyTypeObject* probability_writer_type() {
    static PyMethodDef methods[] = {method_def<kProbabilityWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<IpcWriter>(type, "nelvar.ProbabilityWriter",
                                  "Passes a probability vector straight through to the circuit.", methods);
}

PyTypeObject* density_writer_type() {
    static PyMethodDef methods[] = {method_def<kDensityWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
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
        methods);
}

PyTypeObject* number_writer_type() {
    static PyMethodDef methods[] = {method_def<kNumberWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<IpcNumberIntervalWriter>(
        type, "nelvar.NumberWriter",
        "Fan-out number writer.  Compares a value vector against every registered\n"
        "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
        methods);
}

PyTypeObject* boolean_writer_type() {
    static PyMethodDef methods[] = {method_def<kBooleanWrite>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<IpcWriter>(type, "nelvar.BooleanWriter",
                                  "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.",
                                  methods);
}

PyTypeObject* categorical_writer_type() {
    static PyMethodDef methods[] = {method_def<kCategoricalWrite>(), method_def<kCategoricalValueSize>(),
                                    method_def<kCategoricalNCategories>(), kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<CategoricalWriterData>(
        type, "nelvar.CategoricalWriter",
        "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
        "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
        "`n_categories * value_size`.",
        methods);
}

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
            break;
    }
    return make_categorical_writer(std::get<CategoricalWriterData>(std::move(writer.writer)));
}

}  // namespace nelvar::py
