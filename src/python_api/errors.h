// Nelvar Python errors: the one translator from C++ failures to Python exceptions.
// Every entry point from CPython ends in a noexcept boundary that calls it.
#pragma once

#include <Python.h>

#include <exception>

namespace nelvar::py {

// Thrown by binding code after it has set a Python exception itself, so the
// exception travels through C++ frames and the translator leaves it in place.
struct PythonErrorSet {};

// The internal-error class (`nelvar.InternalError`, derived directly from
// BaseException so `except Exception` lets it through). Created once per
// process; the module exposes it as `nelvar.InternalError`. Returns nullptr with an error
// set if it cannot be created.
PyObject* internal_error_type() noexcept;

// `nelvar.ModelError` (a ValueError carrying `line`, `column` and `statement`
// of its first problem) and `nelvar.ModelWarning` (a UserWarning): module
// attributes, created once per process.  nullptr with an error set if they
// cannot be created.
PyObject* model_error_type() noexcept;
PyObject* model_warning_type() noexcept;

// Sets the Python exception matching `error`:
//   InternalError -> internal-error class, ModelError -> nelvar.ModelError,
//   Error -> RuntimeError,
//   ValueError -> ValueError, OsError -> OSError("{} (os error {})"),
//   std::bad_alloc, std::length_error -> MemoryError, PythonErrorSet -> the error already set,
//   any other exception -> internal-error class.
// Needs the interpreter lock.
void raise_python_error(std::exception_ptr error) noexcept;

// For `catch (...)` blocks: translates the exception in flight and returns
// nullptr, the CPython failure result.
PyObject* raise_current_exception() noexcept;

// PyEval_RestoreThread for every place that gave the interpreter lock up.
// When the interpreter is shutting down, CPython ends a daemon thread inside
// that call (pthread_exit: a forced unwind through the C++ frames above,
// which catch-all handlers must rethrow: `catch (abi::__forced_unwind&)`).
void retake_interpreter_lock(PyThreadState* state) noexcept(false);

// PyGILState_Ensure, the same way, for threads that did not come from
// Python (a helper thread printing verbose progress).
PyGILState_STATE ensure_interpreter_lock() noexcept(false);

}  // namespace nelvar::py
