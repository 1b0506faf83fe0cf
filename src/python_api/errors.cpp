// Nelvar Python errors: translation of C++ failures into Python exceptions.
// The only place that knows which core error becomes which Python class.
#include "python_api/errors.h"

#include <new>
#include <string>

#include "base/error.h"

namespace nelvar::py {

PyObject* internal_error_type() noexcept {
    // Lives for the whole process, like the module that raises it; only ever
    // touched with the interpreter lock held.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "nelvar.InternalError",
            "A violated internal invariant, a failed external program or a poisoned lock. Fatal to the call; "
            "the object whose lock is poisoned must be rebuilt.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {

void raise_internal(const char* message) noexcept {
    PyObject* type = internal_error_type();
    if (type != nullptr) PyErr_SetString(type, message);
}

}  // namespace

void raise_python_error(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) raise_internal("a Python error was reported but none is set");
    } catch (const InternalError& e) {
        raise_internal(e.what());
    } catch (const Error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const OsError& e) {
        PyErr_Format(PyExc_OSError, "%s (os error %d)", e.what(), e.code());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal(e.what());
    } catch (...) {
        raise_internal("unknown C++ exception");
    }
}

PyObject* raise_current_exception() noexcept {
    raise_python_error(std::current_exception());
    return nullptr;
}

}  // namespace nelvar::py
