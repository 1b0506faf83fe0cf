// Nelvar Python classes: heap types made from name, docstring, method table
// and size, and the instance layout that holds one C++ handle per object.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/fork_generation.h"

namespace nelvar::py {

// A Python object owning one C++ value (a shared handle). Instances have no
// attribute dict, no weak references and hold no Python references, so they
// need no garbage-collector support.
//
// An instance remembers the fork generation it was made in. In a child
// process made by fork() after that, what its handle leads to may depend on
// threads that the child does not have (a reader that applies writes, a
// timed writer) or on locks that another thread of the parent held at the
// fork: the instance refuses every call with RuntimeError, and when it goes
// away its handle is neither used nor destroyed (deliberately leaked), so
// nothing waits for, joins or detaches a thread that is not there.
template <class Handle>
struct Instance {
    PyObject_HEAD
    std::uint64_t generation;
    Handle handle;
};

// Throws Error (RuntimeError) for an instance inherited across a fork.
void check_not_inherited(PyObject* self, std::uint64_t generation);

template <class Handle>
Handle& handle_of(PyObject* self) {
    auto* instance = reinterpret_cast<Instance<Handle>*>(self);
    check_not_inherited(self, instance->generation);
    return instance->handle;
}

// The description of an instance inherited across a fork, made without
// touching its handle, so that showing it (a logger, a traceback) in the
// child never raises; nothing for an instance of this process.
template <class Handle>
std::optional<std::string> describe_inherited(PyObject* self) {
    if (reinterpret_cast<Instance<Handle>*>(self)->generation == fork_generation()) return std::nullopt;
    return std::string("<") + Py_TYPE(self)->tp_name + " created before os.fork(), unusable in this process>";
}

// A new instance of `type` owning `handle`; nullptr with an exception set.
template <class Handle>
PyObject* new_instance(PyTypeObject* type, Handle handle) {
    if (type == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* instance = reinterpret_cast<Instance<Handle>*>(self);
    instance->generation = fork_generation();
    new (&instance->handle) Handle(std::move(handle));
    return self;
}

template <class Handle>
void dealloc_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto* instance = reinterpret_cast<Instance<Handle>*>(self);
    if (instance->generation == fork_generation()) instance->handle.~Handle();
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

struct ClassSpec {
    const char* name;         // "nelvar.ReactiveCircuit"
    const char* doc;          // may open with a "Name(sig)\n--\n\n" text signature
    PyMethodDef* methods;     // static storage, terminated by a zero entry
    Py_ssize_t basicsize;
    destructor dealloc;
    newfunc constructor;      // nullptr: Python cannot instantiate the class
    reprfunc repr = nullptr;  // nullptr: object's default repr
};

// A heap type that cannot be subclassed. Nullptr with CPython's error set.
PyTypeObject* create_class(const ClassSpec& spec);

// The spec of a class whose instances hold a `Handle`.
template <class Handle>
ClassSpec class_spec(const char* name, const char* doc, PyMethodDef* methods, newfunc constructor = nullptr,
                     reprfunc repr = nullptr) {
    return {name, doc, methods, static_cast<Py_ssize_t>(sizeof(Instance<Handle>)), &dealloc_instance<Handle>,
            constructor, repr};
}

// A `__repr__` slot: `describe(handle)` builds the text (C++ only, no Python
// calls), and any failure becomes the Python exception.
template <class Handle, std::string (*Describe)(const Handle&)>
PyObject* repr_of(PyObject* self) noexcept {
    try {
        const auto inherited = describe_inherited<Handle>(self);
        const std::string text = inherited ? *inherited : Describe(handle_of<Handle>(self));
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "could not describe the object");
        return nullptr;
    }
}

// Terminates a method table.
inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

}  // namespace nelvar::py
