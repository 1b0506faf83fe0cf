// Nelvar Python conversions: the conversion table of the binding layer.
// The only translation unit that includes NumPy's C API.
#include "python_api/convert.h"

#define PY_ARRAY_UNIQUE_SYMBOL nelvar_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstring>
#include <limits>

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

// Step 2: every item must convert as a float; an item that does not
// abandons the step without an error so that numpy.asarray gets its turn.
// The items are read from a tuple snapshot: an item's __float__ may change a
// list while it is walked.
Step sequence_to_vector(PyObject* obj, Vector& out) {
    PyObject* items = PySequence_Tuple(obj);
    if (items == nullptr) return refused_or_failed();
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    std::vector<double> values(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!to_float(PyTuple_GET_ITEM(items, i), values[i])) {
            Py_DECREF(items);
            return refused_or_failed();
        }
    }
    Py_DECREF(items);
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
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    SumProduct products;
    products.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* product = PySequence_GetItem(obj, i);
        if (product == nullptr) return false;
        bool ok = is_value_sequence(product) || type_error("a sequence of leaf indices", product);
        const Py_ssize_t m = ok ? PySequence_Size(product) : -1;
        std::vector<std::uint32_t> indices;
        for (Py_ssize_t j = 0; ok && j < m; ++j) {
            PyObject* item = PySequence_GetItem(product, j);
            std::uint32_t index = 0;
            ok = item != nullptr && to_index(item, index);
            Py_XDECREF(item);
            indices.push_back(index);
        }
        Py_DECREF(product);
        if (!ok || m < 0) return false;
        products.push_back(std::move(indices));
    }
    out = std::move(products);
    return true;
}

bool array_like_to_vector(PyObject* obj, Vector& out) {
    if (is_native_float64_vector(obj)) {
        out = copy_float64_array(reinterpret_cast<PyArrayObject*>(obj));
        return true;
    }
    if (is_value_sequence(obj)) {
        const Step step = sequence_to_vector(obj, out);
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
    } else {
        auto* refused = reinterpret_cast<PyArrayObject*>(array);
        PyErr_Format(PyExc_TypeError, msg::kNotVector,
                     PyArray_Check(array) ? PyArray_NDIM(refused) : 0,
                     PyArray_Check(array) ? PyArray_DESCR(refused)->typeobj->tp_name : Py_TYPE(array)->tp_name);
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
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    std::vector<Vector> vectors(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(obj, i);
        const bool ok = item != nullptr && array_like_to_vector(item, vectors[i]);
        Py_XDECREF(item);
        if (!ok) return false;
    }
    out = std::move(vectors);
    return true;
}

bool to_float_dict(PyObject* obj, std::map<std::string, double>& out) {
    if (!PyDict_Check(obj)) return type_error("dict", obj);
    std::map<std::string, double> values;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        std::string name;
        double number = 0.0;
        if (!to_text(key, name) || !to_float(value, number)) return false;
        values[std::move(name)] = number;
    }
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
