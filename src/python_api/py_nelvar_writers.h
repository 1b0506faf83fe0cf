// Nelvar writer factories: the `Nelvar` methods that hand out writers, timed
// writers and their shared vectors, and stop the timed writers.
#pragma once

#include <Python.h>

namespace nelvar::py {

// The method-table entries, in the class's documented order (after `read`,
// before `get_names`).
PyMethodDef make_writer_def();
PyMethodDef make_writer_for_def();
PyMethodDef make_categorical_writer_def();
// The typed accessors: each returns one writer class only.
PyMethodDef make_probability_writer_def();
PyMethodDef make_boolean_writer_def();
PyMethodDef make_number_writer_def();
PyMethodDef make_density_writer_def();
PyMethodDef make_timed_writer_def();
PyMethodDef stop_timed_writers_def();

}  // namespace nelvar::py
