// Nelvar Python classes: creation of the module's heap types.
// Types are made once per process, on first use, and kept for its lifetime.
#include "python_api/py_class.h"

#include <string>

#include "base/error.h"

namespace nelvar::py {

void check_not_inherited(PyObject* self, std::uint64_t generation) {
    if (generation == fork_generation()) return;
    throw Error(std::string("This ") + Py_TYPE(self)->tp_name +
                " object was created before os.fork() and cannot be used in the forked child process: its "
                "threads do not exist here. Create the model again in the child.");
}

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
