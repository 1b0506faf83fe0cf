// Nelvar SharedVector class: `get` and `set` on the vector that a timed
// writer re-sends. Not constructible from Python.
#include "python_api/py_shared_vector.h"

#include <cxxabi.h>
#include <utility>

#include "python_api/binder.h"
#include "python_api/describe.h"
#include "python_api/locked_call.h"
#include "python_api/py_class.h"

namespace nelvar::py {

namespace {

// Both run as locked calls: the writer thread takes the same lock once per
// send, and the interpreter is not held while waiting for it.
PyObject* get(PyObject* self, Args&) {
    // Only the reference is taken under the lock; the array copy is built
    // after, from a Vector nobody writes into.
    return call_locked(handle_of<SharedVector>(self), [](Vector& content) { return content; });
}

PyObject* set(PyObject* self, Args& a) {
    Vector value = a.vector(0);
    return call_locked(handle_of<SharedVector>(self), [&](Vector& content) { content = std::move(value); });
}

constexpr Param kSetParams[] = {arg("value", Kind::Vector)};
constexpr std::span<const Param> kNoParams{};

constexpr Method kGet{"SharedVector", "get",
                     "Returns a copy of the content that the timed writer sends, as a float64 array.",
                     kNoParams, get};
constexpr Method kSet{"SharedVector", "set",
                      "Replaces the content; the timed writer sends it from its next tick on.\n\n"
                      "Args:\n"
                      "    value: a one-dimensional float array-like.\n"
                      "Raises:\n"
                      "    TypeError: `value` is no one-dimensional float array-like.",
                      kSetParams, set};

// "<nelvar.SharedVector [0.5, 0.25]>", read with the interpreter lock
// released (the writer thread takes the same lock).
// Not noexcept: the forced unwind that ends a daemon thread at exit passes
// through (see binder.h).
PyObject* repr(PyObject* self) {
    try {
        if (auto inherited = describe_inherited<SharedVector>(self)) return to_python(*inherited);
        auto text = locked_call(handle_of<SharedVector>(self), [](Vector& content) {
            return "<nelvar.SharedVector " + number_list(std::vector<double>(content.begin(), content.end())) + ">";
        });
        return text ? to_python(*text) : nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return raise_current_exception();
    }
}

}  // namespace

PyTypeObject* shared_vector_type() {
    static PyMethodDef methods[] = {
        method_def<kGet>(),
        method_def<kSet>(),
        kEndOfMethods,
    };
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = create_class(class_spec<SharedVector>(
            "nelvar.SharedVector", "A wrapper around a shared, mutable `Vector` for timed writers.", methods, nullptr,
            &repr));
    }
    return type;
}

PyObject* make_shared_vector(SharedVector shared) { return new_instance(shared_vector_type(), std::move(shared)); }

}  // namespace nelvar::py
