// Nelvar SharedVector class: type and method table of the timed writers'
// shared vector. Not constructible from Python.
#include "python_api/py_shared_vector.h"

#include <utility>

#include "python_api/binder.h"
#include "python_api/py_class.h"

namespace nelvar::py {

// Methods are added as in py_nelvar.cpp: a body, a parameter table, a Method
// constant and one `method_def<...>()` line below.
PyTypeObject* shared_vector_type() {
    static PyMethodDef methods[] = {
        kEndOfMethods,
    };
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = create_class(class_spec<SharedVector>(
            "nelvar.SharedVector", "A wrapper around a shared, mutable `Vector` for timed writers.", methods));
    }
    return type;
}

PyObject* make_shared_vector(SharedVector shared) { return new_instance(shared_vector_type(), std::move(shared)); }

}  // namespace nelvar::py
