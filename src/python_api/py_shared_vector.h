// Nelvar SharedVector class: the Python wrapper of the vector that a timed
// writer re-sends. Its `get`/`set` methods are added with the timed writers.
#pragma once

#include <Python.h>

#include "channels/ipc_timed.h"

namespace nelvar::py {

PyTypeObject* shared_vector_type();

// A new `SharedVector` object on `shared` (what `Nelvar.make_timed_writer` returns).
PyObject* make_shared_vector(SharedVector shared);

}  // namespace nelvar::py
