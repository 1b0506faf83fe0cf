// Nelvar writer classes: the Python wrappers of the channel writers, one
// class per kind of source, each owning its own sending end.
#pragma once

#include <Python.h>

#include "channels/ipc_writer.h"

namespace nelvar::py {

PyTypeObject* probability_writer_type();
PyTypeObject* density_writer_type();
PyTypeObject* number_writer_type();
PyTypeObject* boolean_writer_type();
PyTypeObject* categorical_writer_type();

// New writer objects (what the `Nelvar.make_*writer*` factories return). Each
// owns its own sending end of the channel.
PyObject* make_probability_writer(IpcWriter writer);
PyObject* make_density_writer(IpcDensityIntervalWriter writer);
PyObject* make_number_writer(IpcNumberIntervalWriter writer);
PyObject* make_boolean_writer(IpcWriter writer);
PyObject* make_categorical_writer(CategoricalWriterData writer);

// The Python class of each writer kind: Probability -> ProbabilityWriter,
// Density -> DensityWriter, Number -> NumberWriter, Boolean -> BooleanWriter,
// Categorical -> CategoricalWriter. Needs the interpreter lock.
PyObject* typed_writer_to_py(TypedWriter writer);

}  // namespace nelvar::py
