// Nelvar argument binder: the single binding loop behind every method, with
// CPython's own messages for missing, surplus and duplicate arguments.
#include "python_api/binder.h"

#include <algorithm>
#include <string>

#include "python_api/convert.h"
#include "python_api/messages.h"

namespace nelvar::py {

namespace {

// Builds the qualified name that opens every binding error, e.g. cls "ReactiveCircuit" and name
// "add_leaf" give "ReactiveCircuit.add_leaf()".
std::string qualified_name(const Method& m) { return std::string(m.cls) + "." + m.name + "()"; }

// Parameters that may be given by position: all but the keyword-only ones,
// which come last.
std::size_t positional_count(const Method& m) {
    // Counting stops at the first keyword-only parameter, so this is the length of the leading run
    // of positional parameters.
    std::size_t n = 0;
    while (n < m.params.size() && !m.params[n].keyword_only) ++n;
    return n;
}

// Picks CPython's wording: if every positional slot is required, the "exactly" form is used,
// otherwise "from required to total"; e.g. 3 positional parameters with 1 required and 5 given
// report from 1 to 3 and "5 were". Returning false lets callers return the result directly.
bool too_many_positional(const Method& m, Py_ssize_t given) {
    std::size_t required = 0;
    for (const Param& p : m.params) required += p.required ? 1 : 0;
    const std::size_t total = positional_count(m);
    const char* verb = given == 1 ? "was" : "were";
    if (required == total) {
        PyErr_Format(PyExc_TypeError, msg::kTakesExactly,
                     qualified_name(m).c_str(), total, total == 1 ? "" : "s", given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, msg::kTakesFromTo,
                     qualified_name(m).c_str(), required, total, given, verb);
    }
    return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's list of missing names.
bool missing_arguments(const Method& m, const std::vector<const char*>& names) {
    // Two names take " and " with no comma; three or more take ", " between them and ", and "
    // before the last, e.g. a, b, c gives "'a', 'b', and 'c'".
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list.append(1, '\'').append(names[i]).append(1, '\'');
    }
    PyErr_Format(PyExc_TypeError, msg::kMissing, qualified_name(m).c_str(),
                 names.size(), names.size() == 1 ? "" : "s", list.c_str());
    return false;
}

// Conversion TypeErrors name the argument; other errors keep their text.
void prefix_type_error(const char* name) {
    // Other exception types pass through untouched. A TypeError is fetched and normalized so that
    // `value` is an exception instance whose str() can be read. It is then replaced by a new
    // TypeError whose text is prefixed with the parameter name. If str() fails, that failure stays
    // set instead.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* message = value != nullptr ? PyObject_Str(value) : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (message == nullptr) return;
    PyErr_Format(PyExc_TypeError, msg::kArgumentPrefix, name, message);
    Py_DECREF(message);
}

template <class T, class Convert>
bool convert_into(PyObject* obj, Args::Value& slot, Convert convert) {
    // The converter fills a local, and the slot is assigned only on success, so a failed
    // conversion leaves the slot as it was.
    T value{};
    if (!convert(obj, value)) return false;
    slot = std::move(value);
    return true;
}

bool convert(const Param& p, PyObject* obj, Args::Value& slot) {
    // A None for a nullable parameter leaves the slot as monostate, which is_none() and optional()
    // read as absent.
    if (p.nullable && obj == Py_None) return true;  // stays monostate: absent
    switch (p.kind) {
        case Kind::Size: return convert_into<std::uint64_t>(obj, slot, to_size);
        case Kind::Index: return convert_into<std::uint32_t>(obj, slot, to_index);
        case Kind::Float: return convert_into<double>(obj, slot, to_float);
        case Kind::Bool: return convert_into<bool>(obj, slot, to_bool);
        case Kind::Text: return convert_into<std::string>(obj, slot, to_text);
        case Kind::SumProduct: return convert_into<SumProduct>(obj, slot, to_sum_product);
        case Kind::Vector: return convert_into<Vector>(obj, slot, array_like_to_vector);
        case Kind::VectorList: return convert_into<std::vector<Vector>>(obj, slot, to_vector_list);
        case Kind::FloatDict: return convert_into<std::map<std::string, double>>(obj, slot, to_float_dict);
        case Kind::TextList: return convert_into<std::vector<std::string>>(obj, slot, to_text_list);
        // The caller's pointer is stored without a new reference, so it is valid only for the
        // call.
        case Kind::Object: slot = obj; return true;
    }
    return false;
}

void fill_default(const Param& p, Args::Value& slot) {
    // A nullable optional parameter keeps monostate, meaning None. For the others the double
    // fallback is cast, e.g. a Bool fallback of 1.0 becomes true.
    if (p.nullable) return;  // default None
    switch (p.kind) {
        case Kind::Size: slot = static_cast<std::uint64_t>(p.fallback); break;
        case Kind::Index: slot = static_cast<std::uint32_t>(p.fallback); break;
        case Kind::Float: slot = p.fallback; break;
        case Kind::Bool: slot = p.fallback != 0.0; break;
        default: break;  // other kinds have no default value
    }
}

// The common tail: `given` holds one borrowed object (or nullptr) per parameter.
bool finish(const Method& m, PyObject* const* given, Args& out) {
    // Every missing name is gathered before any conversion, so one error lists them all.
    // Conversion then runs left to right and stops at the first failure.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < m.params.size(); ++i)
        if (given[i] == nullptr && m.params[i].required) missing.push_back(m.params[i].name);
    if (!missing.empty()) return missing_arguments(m, missing);
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        if (given[i] == nullptr) {
            fill_default(p, out[i]);
        } else if (!convert(p, given[i], out[i])) {
            prefix_type_error(p.name);
            return false;
        }
    }
    return true;
}

// Linear search by ASCII name; -1 when no parameter matches.
Py_ssize_t find_param(const Method& m, PyObject* name) {
    for (std::size_t i = 0; i < m.params.size(); ++i)
        if (PyUnicode_CompareWithASCIIString(name, m.params[i].name) == 0) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Keywords first, then surplus positionals, then missing ones: the order in
// which CPython reports a Python function's binding errors.
bool place_keyword(const Method& m, PyObject* name, PyObject* value, Py_ssize_t nargs, PyObject** given) {
    const Py_ssize_t i = find_param(m, name);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, msg::kUnexpectedKeyword, qualified_name(m).c_str(), name);
        return false;
    }
    // A keyword clashes if its parameter was already filled by position (i < nargs, not
    // keyword-only) or by an earlier keyword. For example, with two positionals given, a keyword
    // naming parameter 1 is a second value.
    if ((i < nargs && !m.params[i].keyword_only) || given[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, msg::kMultipleValues, qualified_name(m).c_str(),
                     m.params[i].name);
        return false;
    }
    given[i] = value;
    return true;
}

void place_positionals(const Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject** given) {
    // Positionals beyond the positional parameters are not stored here; they are reported after
    // the keywords are checked.
    const Py_ssize_t n = std::min<Py_ssize_t>(nargs, static_cast<Py_ssize_t>(positional_count(m)));
    for (Py_ssize_t i = 0; i < n; ++i) given[i] = args[i];
}

}  // namespace

// Zero-initialized, so nullptr marks a parameter not yet given.
bool bind(const Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
    PyObject* given[kMaxParams] = {};
    place_positionals(m, args, nargs, given);
    // In the vectorcall convention the keyword values follow the positionals in `args`, hence
    // args[nargs + k]. kwnames is null when there are no keywords.
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (!place_keyword(m, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, given)) return false;
    // Checked after the keywords so that unknown or duplicate keywords are reported first, in
    // CPython's order.
    if (nargs > static_cast<Py_ssize_t>(positional_count(m))) return too_many_positional(m, nargs);
    return finish(m, given, out);
}

bool bind_tuple(const Method& m, PyObject* args, PyObject* kwargs, Args& out) {
    PyObject* given[kMaxParams] = {};
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(nargs, static_cast<Py_ssize_t>(positional_count(m))); ++i)
        given[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *name = nullptr, *value = nullptr;
        // PyDict_Next yields borrowed references, which is what `given` holds.
        while (PyDict_Next(kwargs, &pos, &name, &value))
            if (!place_keyword(m, name, value, nargs, given)) return false;
    }
    if (nargs > static_cast<Py_ssize_t>(positional_count(m))) return too_many_positional(m, nargs);
    return finish(m, given, out);
}

}  // namespace nelvar::py
