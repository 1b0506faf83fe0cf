// Nelvar argument binder: binds fast-call arguments of every method against a
// table of parameter descriptions and converts them, in CPython's wording.
// The same table makes the text signature that opens each docstring, so a
// parameter's name and default are written once.
#pragma once

#include <cxxabi.h>

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/vector.h"
#include "circuit/algebraic.h"
#include "python_api/errors.h"

namespace nelvar::py {

// What a parameter converts to (see convert.h for the rules of each).
enum class Kind : std::uint8_t {
    Size,        // std::uint64_t
    Index,       // std::uint32_t
    Float,       // double
    Bool,        // bool
    Text,        // std::string
    SumProduct,  // SumProduct
    Vector,      // Vector
    ScalarOrVector,  // Vector; a lone number (not a bool) is a one-entry Vector
    VectorList,  // std::vector<Vector>
    FloatDict,   // std::map<std::string, double>
    TextList,    // std::vector<std::string>
    Object,      // PyObject*, borrowed from the caller for the duration of the call
};

struct Param {
    const char* name;
    Kind kind;
    bool nullable = false;  // None is accepted and read as "absent"
    bool required = true;
    double fallback = 0.0;  // default of a non-nullable optional parameter (Size, Index, Float, Bool)
    const char* spelling = nullptr;  // that default as the text signature shows it
    bool keyword_only = false;  // after `*` in the signature; keyword-only parameters come last
};

// The shapes a parameter takes in a signature.  A default value is given
// through NELVAR_ARG_DEFAULT (or NELVAR_KEYWORD_DEFAULT for a keyword-only
// parameter), which keeps its spelling for the text signature (`1e-3` stays
// `1e-3`).
constexpr Param arg(const char* name, Kind kind) { return {name, kind, false, true, 0.0, nullptr}; }
constexpr Param arg_or_none(const char* name, Kind kind) { return {name, kind, true, true, 0.0, nullptr}; }
constexpr Param arg_default(const char* name, Kind kind, double value, const char* spelling,
                            bool keyword_only = false) {
    return {name, kind, false, false, value, spelling, keyword_only};
}
constexpr Param arg_default_none(const char* name, Kind kind) { return {name, kind, true, false, 0.0, nullptr}; }
#define NELVAR_ARG_DEFAULT(name, kind, value) ::nelvar::py::arg_default(name, kind, value, #value)
// Keyword-only parameters come after all the others.
constexpr Param keyword_default(const char* name, Kind kind, double value, const char* spelling) {
    return {name, kind, false, false, value, spelling, true};
}
#define NELVAR_KEYWORD_DEFAULT(name, kind, value) ::nelvar::py::keyword_default(name, kind, value, #value)
// Any parameter, passed by keyword only (`timeout=None`, say).
constexpr Param keyword_only(Param p) {
    p.keyword_only = true;
    return p;
}

// Methods have few parameters; a fixed bound keeps binding free of allocation.
inline constexpr std::size_t kMaxParams = 12;

// The converted arguments of one call, by parameter position. Accessors must
// match the parameter's kind; an absent nullable argument reads as nullopt.
class Args {
public:
    using Value = std::variant<std::monostate, std::uint64_t, std::uint32_t, double, bool, std::string, SumProduct,
                               Vector, std::vector<Vector>, std::map<std::string, double>, std::vector<std::string>,
                               PyObject*>;

    std::uint64_t size(std::size_t i) const { return std::get<std::uint64_t>(values_[i]); }
    std::uint32_t index(std::size_t i) const { return std::get<std::uint32_t>(values_[i]); }
    double real(std::size_t i) const { return std::get<double>(values_[i]); }
    bool flag(std::size_t i) const { return std::get<bool>(values_[i]); }
    PyObject* object(std::size_t i) const { return std::get<PyObject*>(values_[i]); }
    // Moving accessors for the kinds that own memory.
    std::string text(std::size_t i) { return std::move(std::get<std::string>(values_[i])); }
    SumProduct sum_product(std::size_t i) { return std::move(std::get<SumProduct>(values_[i])); }
    Vector vector(std::size_t i) { return std::move(std::get<Vector>(values_[i])); }
    std::vector<Vector> vectors(std::size_t i) { return std::move(std::get<std::vector<Vector>>(values_[i])); }
    std::map<std::string, double> floats(std::size_t i) {
        return std::move(std::get<std::map<std::string, double>>(values_[i]));
    }
    std::vector<std::string> texts(std::size_t i) { return std::move(std::get<std::vector<std::string>>(values_[i])); }

    bool is_none(std::size_t i) const { return std::holds_alternative<std::monostate>(values_[i]); }
    // A nullable parameter: nullopt for None.
    template <class T>
    std::optional<T> optional(std::size_t i) {
        if (is_none(i)) return std::nullopt;
        return std::move(std::get<T>(values_[i]));
    }

    Value& operator[](std::size_t i) { return values_[i]; }

private:
    std::array<Value, kMaxParams> values_;
};

// `self` is the receiver (nullptr for static methods, the type for `__new__`).
using MethodBody = PyObject* (*)(PyObject* self, Args& args);

enum class Receiver : std::uint8_t { Instance, Static };

// One Python-visible method: the class and method name make the qualified
// name of error messages ("ReactiveCircuit.add_leaf()"); `summary` is the
// docstring after the text signature, which `params` make.
struct Method {
    const char* cls;
    const char* name;
    const char* summary;
    std::span<const Param> params;
    MethodBody body;
    Receiver receiver = Receiver::Instance;
};

// A docstring in CPython's text-signature convention: "name(sig)\n--\n\n"
// and then `summary`.  The signature lists `params` in order, each default
// after '=' (None, True/False, or its spelling), with "$self" first for an
// instance method.
std::string signature_doc(const char* name, std::span<const Param> params, Receiver receiver, const char* summary);

// The docstring of M, made once and kept for the life of the process (CPython
// keeps pointing at it).
template <const Method& M>
const char* method_doc() {
    static const std::string doc = signature_doc(M.name, M.params, M.receiver, M.summary);
    return doc.c_str();
}

// Binds positional and keyword arguments to `method.params` and converts them
// left to right. False means a TypeError/OverflowError (or a converter's
// error) is set.
bool bind(const Method& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);
// The same for the tuple/dict calling convention of `tp_new`.
bool bind_tuple(const Method& method, PyObject* args, PyObject* kwargs, Args& out);

// The CPython entry points: the boundary of every method. No C++ error thrown
// below them reaches CPython; it becomes a Python exception here.
//
// The one thing that must pass is the forced unwind by which the C library
// ends a thread (pthread_exit): the interpreter ends a daemon thread that way
// when it re-takes the interpreter lock after the interpreter has begun to
// shut down, wherever that happens below (in our code, or in Python code a
// method calls, such as an item's __float__ or sys.stdout.write). That
// unwind must be rethrown from inside its handler (catching it for good, or
// copying it into an exception_ptr, aborts the process), and it must be free
// to leave these functions, so they are not noexcept.

template <const Method& M>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        Args bound;
        if (!bind(M, args, PyVectorcall_NARGS(nargs), kwnames, bound)) return nullptr;
        return M.body(self, bound);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return raise_current_exception();
    }
}

template <const Method& M>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        Args bound;
        if (!bind_tuple(M, args, kwargs, bound)) return nullptr;
        return M.body(reinterpret_cast<PyObject*>(type), bound);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return raise_current_exception();
    }
}

// A method-table entry, static when M says so.
template <const Method& M>
PyMethodDef method_def() {
    return {M.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<M>)),
            METH_FASTCALL | METH_KEYWORDS | (M.receiver == Receiver::Static ? METH_STATIC : 0), method_doc<M>()};
}

}  // namespace nelvar::py
