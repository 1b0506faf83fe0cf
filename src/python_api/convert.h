// Nelvar Python conversions: Python values to core values and core results
// back to Python objects (NumPy float64 arrays for every Vector).
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/vector.h"
#include "circuit/algebraic.h"

namespace nelvar::py {

// Input converters, CPython style: false means a Python exception is set.
// The binder prefixes TypeErrors with the argument name; these do not.
bool to_size(PyObject* obj, std::uint64_t& out);   // OverflowError below 0 or above 2^64 - 1
bool to_index(PyObject* obj, std::uint32_t& out);  // OverflowError outside 0 .. 2^32 - 1
bool to_float(PyObject* obj, double& out);
bool to_bool(PyObject* obj, bool& out);  // bool and numpy.bool_ only
bool to_text(PyObject* obj, std::string& out);
bool to_sum_product(PyObject* obj, SumProduct& out);
// Always copies: the Vector never aliases the caller's memory.
bool array_like_to_vector(PyObject* obj, Vector& out);
// A lone number (Python float or int, NumPy number scalar; not a bool) is the
// one-entry vector; anything else as array_like_to_vector.
bool scalar_or_vector(PyObject* obj, Vector& out);
bool to_vector_list(PyObject* obj, std::vector<Vector>& out);            // sequence (not str) of vectors
bool to_float_dict(PyObject* obj, std::map<std::string, double>& out);   // dict str -> float
bool to_text_list(PyObject* obj, std::vector<std::string>& out);         // list of str

// Output builders: new references, nullptr with an exception set on failure.
// Arrays are fresh, writeable, one-dimensional float64 copies.
PyObject* vector_to_pyarray(const Vector& value);
PyObject* vector_map_to_dict(const std::map<std::string, Vector>& values);
PyObject* vectors_to_list(const std::vector<Vector>& values);
PyObject* texts_to_list(const std::vector<std::string>& texts);
// dict[key] = value, taking over the reference to `value` (which may be
// nullptr after a failed build: then false, with the exception kept).
bool set_item(PyObject* dict, const std::string& key, PyObject* value);

// The result of work that returns nothing; becomes None.
struct Unit {};

// Python form of the plain results of locked calls (new references).
inline PyObject* to_python(Unit) { Py_RETURN_NONE; }
inline PyObject* to_python(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }
inline PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
inline PyObject* to_python(bool value) { return PyBool_FromLong(value); }
inline PyObject* to_python(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
inline PyObject* to_python(const Vector& value) { return vector_to_pyarray(value); }
inline PyObject* to_python(const std::map<std::string, Vector>& values) { return vector_map_to_dict(values); }
inline PyObject* to_python(const std::vector<Vector>& values) { return vectors_to_list(values); }
inline PyObject* to_python(const std::vector<std::string>& texts) { return texts_to_list(texts); }

// Loads NumPy's C API; called once from module initialisation.
bool init_numpy();

}  // namespace nelvar::py
