// Nelvar Python classes: creation of the module's heap types.
// Types are made once per process, on first use, and kept for its lifetime.
#include "python_api/py_class.h"

namespace nelvar::py {

PyTypeObject* create_class(const ClassSpec& spec) {
    // Optional slots follow the fixed ones; a zero slot ends the list.
    PyType_Slot slots[6] = {
        {Py_tp_doc, const_cast<char*>(spec.doc)},
        {Py_tp_methods, spec.methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
    };
    int next = 3;
    if (spec.constructor != nullptr) slots[next++] = {Py_tp_new, reinterpret_cast<void*>(spec.constructor)};
    if (spec.repr != nullptr) slots[next++] = {Py_tp_repr, reinterpret_cast<void*>(spec.repr)};
    slots[next] = {0, nullptr};
    // No Py_TPFLAGS_BASETYPE: the classes cannot be subclassed.
    const unsigned int flags =
        Py_TPFLAGS_DEFAULT | (spec.constructor == nullptr ? Py_TPFLAGS_DISALLOW_INSTANTIATION : 0u);
    PyType_Spec type_spec = {spec.name, static_cast<int>(spec.basicsize), 0, flags, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace nelvar::py
