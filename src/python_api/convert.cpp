// Nelvar Python conversions: the conversion table of the binding layer.
// The only translation unit that includes NumPy's C API.
#include "python_api/convert.h"

#define PY_ARRAY_UNIQUE_SYMBOL nelvar_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "python_api/messages.h"

namespace nelvar::py {

namespace {

// numpy.asarray, the last step of the vector conversion; kept for the
// lifetime of the process like the module itself.
PyObject* g_asarray = nullptr;

bool type_error(const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, msg::kExpected, expected, Py_TYPE(got)->tp_name);
    return false;
}

// A str is a sequence to CPython but never a sequence of values to us.
bool is_value_sequence(PyObject* obj) { return !PyUnicode_Check(obj) && PySequence_Check(obj); }

// Steps 1 and 3 share this: gathers element by element, so strided and
// unaligned arrays are copied correctly.
Vector copy_float64_array(PyArrayObject* array) {
    const npy_intp n = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    std::vector<double> values(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) std::memcpy(&values[i], base + i * stride, sizeof(double));
    return Vector(std::move(values));
}

bool is_native_float64_vector(PyObject* obj) {
    if (!PyArray_Check(obj)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_NDIM(array) == 1 && PyArray_ISNOTSWAPPED(array);
}

// What a failed conversion step means: the value is not of this form (the
// next step gets its turn), or the call itself failed.  An interrupt, a
// system exit or exhausted memory says nothing about the value and stays
// raised.
enum class Step { kDone, kNotThisForm, kFailed };

Step refused_or_failed() {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return Step::kNotThisForm;
    }
    return Step::kFailed;
}

// The items of a sequence as they were when its conversion started.
struct Items {
    PyObject* tuple;
    std::size_t size() const noexcept { return static_cast<std::size_t>(PyTuple_GET_SIZE(tuple)); }
    PyObject* operator[](std::size_t i) const noexcept { return PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i)); }
};

// Calls `read(items)` with a tuple snapshot of the sequence's items, so that
// an item's __float__ or __index__ that changes the sequence changes neither
// what is read nor its length; false (with the Python error set) when the
// items cannot be taken, else what `read` returns.  The snapshot is released
// by hand, not by a destructor: a daemon thread that runs Python code inside
// `read` while the interpreter exits is ended by unwinding its stack, and a
// release from there would run without the interpreter lock.
template <class Read>
bool read_items(PyObject* sequence, Read&& read) {
    PyObject* tuple = PySequence_Tuple(sequence);
    if (tuple == nullptr) return false;
    const bool ok = std::forward<Read>(read)(Items{tuple});
    Py_DECREF(tuple);
    return ok;
}

// Step 2: every item must convert as a float; an item that does not
// abandons the step without an error so that numpy.asarray gets its turn.
// `refused` receives the position and type of the item that is no number.
// A number too large for a double (an int of 2**1100, say) is no other form
// either: its OverflowError names the item and stays raised.
Step sequence_to_vector(PyObject* obj, Vector& out, std::string& refused) {
    std::vector<double> values;
    bool too_large = false;
    const bool ok = read_items(obj, [&](Items items) {
        values.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!to_float(items[i], values[i])) {
                if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                    too_large = true;
                    PyErr_Format(PyExc_OverflowError, msg::kItemTooLarge, i, Py_TYPE(items[i])->tp_name);
                    return false;
                }
                refused = "item " + std::to_string(i) + " is " + Py_TYPE(items[i])->tp_name;
                return false;
            }
        return true;
    });
    if (!ok) return too_large ? Step::kFailed : refused_or_failed();
    out = Vector(std::move(values));
    return Step::kDone;
}

}  // namespace

bool to_size(PyObject* obj, std::uint64_t& out) {
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool to_index(PyObject* obj, std::uint32_t& out) {
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) return false;
    // Beyond the signed 64-bit range CPython's own OverflowError stands.
    const long long value = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, msg::kIndexRange);
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool to_float(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool to_bool(PyObject* obj, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    if (PyArray_IsScalar(obj, Bool)) {
        out = PyArrayScalar_VAL(obj, Bool) != 0;
        return true;
    }
    return type_error("bool", obj);
}

bool to_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return type_error("str", obj);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_sum_product(PyObject* obj, SumProduct& out) {
    if (!is_value_sequence(obj)) return type_error("a sequence of sequences of leaf indices", obj);
    SumProduct products;
    const bool ok = read_items(obj, [&](Items rows) {
        products.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!is_value_sequence(rows[i])) return type_error("a sequence of leaf indices", rows[i]);
            const bool row_ok = read_items(rows[i], [&](Items items) {
                products[i].resize(items.size());
                for (std::size_t j = 0; j < items.size(); ++j)
                    if (!to_index(items[j], products[i][j])) return false;
                return true;
            });
            if (!row_ok) return false;
        }
        return true;
    });
    if (!ok) return false;
    out = std::move(products);
    return true;
}

bool array_like_to_vector(PyObject* obj, Vector& out) {
    if (is_native_float64_vector(obj)) {
        out = copy_float64_array(reinterpret_cast<PyArrayObject*>(obj));
        return true;
    }
    std::string refused;
    if (is_value_sequence(obj)) {
        const Step step = sequence_to_vector(obj, out, refused);
        if (step != Step::kNotThisForm) return step == Step::kDone;
    }
    PyObject* array = PyObject_CallOneArg(g_asarray, obj);
    if (array == nullptr) {
        // Whatever numpy objected to, the caller gave no float array-like.
        if (refused_or_failed() == Step::kFailed) return false;
        return type_error("a one-dimensional float array-like", obj);
    }
    const bool ok = is_native_float64_vector(array);
    if (ok) {
        out = copy_float64_array(reinterpret_cast<PyArrayObject*>(array));
    } else if (!refused.empty() && PyArray_Check(array) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array)) == 1) {
        // A list NumPy read as text or objects: the item that is no number says more.
        PyErr_Format(PyExc_TypeError, msg::kNotNumberItem, refused.c_str());
    } else {
        auto* refused_array = reinterpret_cast<PyArrayObject*>(array);
        PyErr_Format(PyExc_TypeError, msg::kNotVector,
                     PyArray_Check(array) ? PyArray_NDIM(refused_array) : 0,
                     PyArray_Check(array) ? PyArray_DESCR(refused_array)->typeobj->tp_name : Py_TYPE(array)->tp_name);
    }
    Py_DECREF(array);
    return ok;
}

bool scalar_or_vector(PyObject* obj, Vector& out) {
    const bool number = PyFloat_Check(obj) || (PyLong_Check(obj) && !PyBool_Check(obj)) ||
                        PyArray_IsScalar(obj, Number);  // NumPy's bool_ is no Number
    if (!number) return array_like_to_vector(obj, out);
    double value = 0.0;
    if (!to_float(obj, value)) return false;
    out = Vector{value};
    return true;
}

bool to_vector_list(PyObject* obj, std::vector<Vector>& out) {
    if (!is_value_sequence(obj)) return type_error("a sequence of float array-likes", obj);
    std::vector<Vector> vectors;
    const bool ok = read_items(obj, [&](Items items) {
        vectors.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!array_like_to_vector(items[i], vectors[i])) return false;
        return true;
    });
    if (!ok) return false;
    out = std::move(vectors);
    return true;
}

bool to_float_dict(PyObject* obj, std::map<std::string, double>& out) {
    if (!PyDict_Check(obj)) return type_error("dict", obj);
    // The pairs are read from a snapshot, as sequences are: a value's
    // __float__ may change the dict while it is walked.
    PyObject* pairs = PyDict_Items(obj);
    if (pairs == nullptr) return false;
    std::map<std::string, double> values;
    const bool ok = read_items(pairs, [&](Items items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::string name;
            double number = 0.0;
            PyObject* pair = items[i];
            if (!to_text(PyTuple_GET_ITEM(pair, 0), name) || !to_float(PyTuple_GET_ITEM(pair, 1), number)) return false;
            values[std::move(name)] = number;
        }
        return true;
    });
    Py_DECREF(pairs);
    if (!ok) return false;
    out = std::move(values);
    return true;
}

bool to_text_list(PyObject* obj, std::vector<std::string>& out) {
    if (!PyList_Check(obj)) return type_error("list of str", obj);
    std::vector<std::string> texts(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
        if (!to_text(PyList_GET_ITEM(obj, i), texts[i])) return false;
    out = std::move(texts);
    return true;
}

PyObject* vector_to_pyarray(const Vector& value) {
    npy_intp n = static_cast<npy_intp>(value.size());
    PyObject* array = PyArray_SimpleNew(1, &n, NPY_DOUBLE);
    if (array == nullptr) return nullptr;
    if (n > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), value.data(), n * sizeof(double));
    return array;
}

bool set_item(PyObject* dict, const std::string& key, PyObject* value) {
    if (value == nullptr) return false;
    PyObject* name = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    const bool ok = name != nullptr && PyDict_SetItem(dict, name, value) == 0;
    Py_XDECREF(name);
    Py_DECREF(value);
    return ok;
}

PyObject* vector_map_to_dict(const std::map<std::string, Vector>& values) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto& [token, value] : values) {
        if (!set_item(dict, token, vector_to_pyarray(value))) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

PyObject* vectors_to_list(const std::vector<Vector>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* array = vector_to_pyarray(values[i]);
        if (array == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), array);
    }
    return list;
}

PyObject* texts_to_list(const std::vector<std::string>& texts) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* text = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
        if (text == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
    }
    return list;
}

bool init_numpy() {
    if (PyArray_API == nullptr && _import_array() < 0) return false;
    if (g_asarray == nullptr) {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr) return false;
        g_asarray = PyObject_GetAttrString(numpy, "asarray");
        Py_DECREF(numpy);
    }
    return g_asarray != nullptr;
}

}  // namespace nelvar::py
