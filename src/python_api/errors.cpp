// Nelvar Python errors: translation of C++ failures into Python exceptions.
// The only place that knows which core error becomes which Python class.
#include "python_api/errors.h"

#include <new>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "language/diagnostics.h"

namespace nelvar::py {

namespace {

// An exception class created once and kept for the whole process, like the
// module that raises it; only ever touched with the interpreter lock held.
PyObject* process_class(PyObject*& slot, const char* name, const char* doc, PyObject* base,
                        PyObject* attributes = nullptr) {
    if (slot == nullptr) slot = PyErr_NewExceptionWithDoc(name, doc, base, attributes);
    return slot;
}

}  // namespace

constexpr const char* kInternalErrorDoc =
    "A violated internal invariant, a failed external program or a poisoned lock. Fatal to the call; the object "
    "whose lock is poisoned must be rebuilt.";
constexpr const char* kModelWarningDoc =
    "A statement of a model text that was skipped or has no effect. Compile with strict=True to make these errors.";

PyObject* internal_error_type() noexcept {
    static PyObject* type = nullptr;
    return process_class(type, "nelvar.InternalError", kInternalErrorDoc, PyExc_BaseException);
}

PyObject* model_error_type() noexcept {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    // Class-level defaults, so the attributes exist on the class too.
    PyObject* attributes = Py_BuildValue("{s:i,s:i,s:s}", "line", 0, "column", 0, "statement", "");
    if (attributes == nullptr) return nullptr;
    process_class(type, "nelvar.ModelError",
                  "A model text that cannot be compiled as written. The message lists every problem found; "
                  "`line`, `column` (1-based, in characters) and `statement` describe the first.",
                  PyExc_ValueError, attributes);
    Py_DECREF(attributes);
    return type;
}

PyObject* model_warning_type() noexcept {
    static PyObject* type = nullptr;
    return process_class(type, "nelvar.ModelWarning", kModelWarningDoc, PyExc_UserWarning);
}

namespace {

// A message as a Python str, NUL characters and all; bytes that are not
// UTF-8 become U+FFFD rather than losing the message.
PyObject* message_text(const std::string& message) noexcept {
    return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

void raise_with_text(PyObject* type, const std::string& message) noexcept {
    if (type == nullptr) return;
    PyObject* text = message_text(message);
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void raise_internal(const std::string& message) noexcept { raise_with_text(internal_error_type(), message); }

// The ModelError instance with the first problem's position and statement.
void raise_model_error(const ModelError& error) noexcept {
    PyObject* type = model_error_type();
    if (type == nullptr) return;
    PyObject* text = message_text(error.message());
    PyObject* instance = text != nullptr ? PyObject_CallOneArg(type, text) : nullptr;
    Py_XDECREF(text);
    if (instance == nullptr) return;
    const Diagnostic* first = error.problems().empty() ? nullptr : &error.problems().front();
    PyObject* line = PyLong_FromSize_t(first ? first->where.line : 0);
    PyObject* column = PyLong_FromSize_t(first ? first->where.column : 0);
    PyObject* statement = message_text(first ? first->statement : std::string());
    const bool ok = line != nullptr && column != nullptr && statement != nullptr &&
                    PyObject_SetAttrString(instance, "line", line) == 0 &&
                    PyObject_SetAttrString(instance, "column", column) == 0 &&
                    PyObject_SetAttrString(instance, "statement", statement) == 0;
    Py_XDECREF(line);
    Py_XDECREF(column);
    Py_XDECREF(statement);
    if (ok) PyErr_SetObject(type, instance);
    Py_DECREF(instance);
}

}  // namespace

void raise_python_error(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) raise_internal("a Python error was reported but none is set");
    } catch (const InternalError& e) {
        raise_internal(e.message());
    } catch (const ModelError& e) {
        raise_model_error(e);
    } catch (const Error& e) {
        raise_with_text(PyExc_RuntimeError, e.message());
    } catch (const ValueError& e) {
        raise_with_text(PyExc_ValueError, e.message());
    } catch (const OsError& e) {
        std::string text = e.message();
        text.append(" (os error ").append(std::to_string(e.code())).append(")");
        raise_with_text(PyExc_OSError, text);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A size past what any allocation can hold (a value_size of 2**61):
        // the same failure as running out of memory, said in the user's terms.
        raise_with_text(PyExc_MemoryError,
                        "a size was asked for that no allocation can hold (a value_size or a count far too large)");
    } catch (const std::exception& e) {
        raise_internal(e.what());
    } catch (...) {
        raise_internal("unknown C++ exception");
    }
}

void retake_interpreter_lock(PyThreadState* state) noexcept(false) { PyEval_RestoreThread(state); }

PyGILState_STATE ensure_interpreter_lock() noexcept(false) { return PyGILState_Ensure(); }

PyObject* raise_current_exception() noexcept {
    raise_python_error(std::current_exception());
    return nullptr;
}

}  // namespace nelvar::py
