// Nelvar Nelvar class: the Python wrapper of a compiled model.
// The class exists with its docstring; its methods are added with the model.
#pragma once

#include <Python.h>

#include <memory>

namespace nelvar::py {

// The handle a `Nelvar` object owns. Opaque until the compiled-model type
// exists: it is to become `std::shared_ptr<Guarded<NelvarVariant>>`, with
// `using NelvarVariant = PerSemiring<Nelvar>` (semiring_select.h) over the
// `Nelvar<S>` model of src/language/nelvar.h. Only this alias, `make_nelvar`
// callers and the method bodies change then; the class and the binder do not.
using NelvarHandle = std::shared_ptr<void>;

PyTypeObject* nelvar_type();

// A new `Nelvar` object owning `model` (what `Nelvar.compile` returns).
PyObject* make_nelvar(NelvarHandle model);

}  // namespace nelvar::py
