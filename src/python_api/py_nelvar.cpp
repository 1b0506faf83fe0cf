// Nelvar Nelvar class: type and method table of the compiled-model wrapper.
// Not constructible from Python: instances come from `Nelvar.compile`.
#include "python_api/py_nelvar.h"

#include <utility>

#include "python_api/binder.h"
#include "python_api/py_class.h"

namespace nelvar::py {

// Adding a method: a body `PyObject* name(PyObject* self, Args& a)` and a
// parameter table in an anonymous namespace here, a
// `constexpr Method kName{"Nelvar", "name", "name($self, ...)\n--\n\n", kNameParams, name};`
// and one `method_def<kName>()` line in the table below, in the documented
// order (`method_def<kCompile>(METH_STATIC)` for the static `compile`).
PyTypeObject* nelvar_type() {
    static PyMethodDef methods[] = {
        kEndOfMethods,
    };
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = create_class(class_spec<NelvarHandle>(
            "nelvar.Nelvar", "A Python wrapper for the high-level `Nelvar` language compiler and runtime.", methods));
    }
    return type;
}

PyObject* make_nelvar(NelvarHandle model) { return new_instance(nelvar_type(), std::move(model)); }

}  // namespace nelvar::py
