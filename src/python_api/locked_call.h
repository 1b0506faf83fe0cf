// Nelvar locked call: runs core work with the interpreter lock released and
// the shared object's mutex held, then hands plain C++ results back.
#pragma once

#include <Python.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/guarded.h"
#include "python_api/convert.h"
#include "python_api/errors.h"

namespace nelvar::py {

template <class F>
using WorkResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit, std::invoke_result_t<F>>;

// Releases the interpreter lock, runs `work`, re-takes the lock. `work` must
// not touch any Python object and must own (or borrow from the caller's frame)
// everything it reads. A C++ error becomes the Python exception after the
// interpreter lock is back; the result is then nullopt.
template <class F>
std::optional<WorkResult<F>> without_interpreter_lock(F&& work) {
    std::optional<WorkResult<F>> result;
    std::exception_ptr error;
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(work)();
            result.emplace();
        } else {
            result.emplace(std::forward<F>(work)());
        }
    } catch (...) {
        error = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (error) raise_python_error(error);
    return result;
}

// The locked call on one shared object: the caller has converted the
// arguments and passes a copy of the handle (so the Python object may go
// away meanwhile); `op(T&)` runs under the mutex and returns owned values. A
// poisoning InternalError escaping `op` poisons the mutex (Guarded::with_lock).
template <class T, class Op>
auto locked_call(std::shared_ptr<Guarded<T>> handle, Op&& op) {
    return without_interpreter_lock([&] { return handle->with_lock(std::forward<Op>(op)); });
}

// The whole path of a method body after binding: locked call, then the Python
// form of the result built with the interpreter lock held.
template <class T, class Op>
PyObject* call_locked(std::shared_ptr<Guarded<T>> handle, Op&& op) {
    auto result = locked_call(std::move(handle), std::forward<Op>(op));
    return result ? to_python(std::move(*result)) : nullptr;
}

}  // namespace nelvar::py
