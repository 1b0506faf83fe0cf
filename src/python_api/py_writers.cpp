// Nelvar writer classes: types and method tables of the five writer classes.
// None is constructible from Python; the model's factories create them.
#include "python_api/py_writers.h"

#include <utility>

#include "python_api/binder.h"
#include "python_api/py_class.h"

namespace nelvar::py {

namespace {

template <class Handle>
PyTypeObject* writer_type(PyTypeObject*& type, const char* name, const char* doc, PyMethodDef* methods) {
    if (type == nullptr) type = create_class(class_spec<Handle>(name, doc, methods));
    return type;
}

}  // namespace

// Methods are added as in py_nelvar.cpp: a body, a parameter table, a Method
// constant and one `method_def<...>()` line in the class's table.

PyTypeObject* probability_writer_type() {
    static PyMethodDef methods[] = {kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<IpcWriter>(type, "nelvar.ProbabilityWriter",
                                  "Passes a probability vector straight through to the circuit.", methods);
}

PyTypeObject* density_writer_type() {
    static PyMethodDef methods[] = {kEndOfMethods};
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
    static PyMethodDef methods[] = {kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<IpcNumberIntervalWriter>(
        type, "nelvar.NumberWriter",
        "Fan-out number writer.  Compares a value vector against every registered\n"
        "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
        methods);
}

PyTypeObject* boolean_writer_type() {
    static PyMethodDef methods[] = {kEndOfMethods};
    static PyTypeObject* type = nullptr;
    return writer_type<IpcWriter>(type, "nelvar.BooleanWriter",
                                  "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.",
                                  methods);
}

PyTypeObject* categorical_writer_type() {
    static PyMethodDef methods[] = {kEndOfMethods};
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

}  // namespace nelvar::py
