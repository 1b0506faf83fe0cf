// Nelvar Nelvar class: the Python wrapper of a compiled model.
// The class exists with its docstring; its methods are added with the model.
#pragma once

#include <Python.h>

#include <memory>

#include "base/guarded.h"
#include "model/nelvar.h"

namespace nelvar::py {

// The handle a `Nelvar` object owns: the compiled model, tagged with its
// semiring, behind the model mutex.
using NelvarHandle = std::shared_ptr<Guarded<NelvarVariant>>;

PyTypeObject* nelvar_type();

// A new `Nelvar` object owning `model` (what `Nelvar.compile` returns).
PyObject* make_nelvar(NelvarHandle model);

}  // namespace nelvar::py
