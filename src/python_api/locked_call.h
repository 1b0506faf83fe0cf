// Nelvar locked call: runs core work with the interpreter lock released and
// the shared object's mutex held, then hands plain C++ results back.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/cancel.h"
#include "base/guarded.h"
#include "python_api/convert.h"
#include "python_api/errors.h"
#include "python_api/interruptible.h"

namespace nelvar::py {

template <class F>
using WorkResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit, std::invoke_result_t<F>>;

// Runs `work` and stores its result (Unit for void work) in `result`.
template <class F>
void run_into(std::optional<WorkResult<F>>& result, F&& work) {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        std::forward<F>(work)();
        result.emplace();
    } else {
        result.emplace(std::forward<F>(work)());
    }
}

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
        run_into(result, std::forward<F>(work));
    } catch (...) {
        error = std::current_exception();
    }
    retake_interpreter_lock(state);
    if (error) raise_python_error(error);
    return result;
}

// The same for work that may take long (compilation, adaptation, rendering):
// it runs on a helper thread (see interruptible.h) that finds the call's
// cancel token as its current one. Ctrl-C cancels the work and the call
// raises KeyboardInterrupt (whatever the signal handler raised); a work
// cancelled at `timeout` seconds raises TimeoutError naming `method`. The
// call returns only after the work has ended.
template <class F>
std::optional<WorkResult<F>> interruptible(const char* method, F&& work,
                                           std::optional<double> timeout = std::nullopt) {
    std::optional<WorkResult<F>> result;
    std::exception_ptr error;
    bool cancelled = false;
    CancelToken token;
    const Stop stop = run_interruptible(
        [&] {
            try {
                run_into(result, std::forward<F>(work));
            } catch (const Cancelled&) {
                cancelled = true;
            } catch (abi::__forced_unwind&) {
                throw;  // the interpreter ends this thread: see binder.h
            } catch (...) {
                error = std::current_exception();
            }
        },
        token, timeout);
    if (stop == Stop::Signal) return std::nullopt;  // the handler's exception is set
    if (cancelled) {
        raise_timeout(method, timeout.value_or(0.0));
        return std::nullopt;
    }
    if (error) {
        raise_python_error(error);
        return std::nullopt;
    }
    return result;
}

// Runs `work`, which takes locks of ours, with the interpreter lock
// released.  It runs on this thread as long as every mutex it takes is free
// within a moment (the usual case: other holders keep them for
// microseconds).  When one stays held longer (another thread adapts or
// renders), the work, which gave up before it changed anything, runs again
// as an interruptible call, whose waits Ctrl-C can end.
template <class F>
std::optional<WorkResult<F>> locked_work(F&& work) {
    bool busy = false;
    auto tried = without_interpreter_lock([&]() -> std::optional<WorkResult<F>> {
        const PatientLocking patient;
        try {
            std::optional<WorkResult<F>> result;
            run_into(result, work);
            return result;
        } catch (const LockBusy&) {
            busy = true;
            return std::nullopt;
        }
    });
    if (!tried) return std::nullopt;  // the work's error is set
    if (!busy) return std::move(*tried);
    return interruptible("this call", work);
}

// The locked call on one shared object: the caller has converted the
// arguments and passes a copy of the handle (so the Python object may go
// away meanwhile); `op(T&)` runs under the mutex and returns owned values. A
// poisoning InternalError escaping `op` poisons the mutex (Guarded::with_lock).
template <class T, class Op>
auto locked_call(std::shared_ptr<Guarded<T>> handle, Op&& op) {
    return locked_work([&] { return handle->with_lock(op); });
}

// The locked call for long work on one shared object: interruptible as
// above; the object's mutex is taken on the helper thread.
template <class T, class Op>
auto interruptible_locked_call(const char* method, std::shared_ptr<Guarded<T>> handle, Op&& op) {
    return interruptible(method, [&] { return handle->with_lock(std::forward<Op>(op)); });
}

// The whole path of a method body after binding: locked call, then the Python
// form of the result built with the interpreter lock held.
template <class T, class Op>
PyObject* call_locked(std::shared_ptr<Guarded<T>> handle, Op&& op) {
    auto result = locked_call(std::move(handle), std::forward<Op>(op));
    return result ? to_python(std::move(*result)) : nullptr;
}

}  // namespace nelvar::py
