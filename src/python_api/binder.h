// Nelvar argument binder: binds fast-call arguments of every method against a
// table of parameter descriptions and converts them, in CPython's wording.
#pragma once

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

#include "circuit/algebraic.h"
#include "circuit/vector.h"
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
    bool keyword_only = false;  // after the `*` of the signature; always optional
};

// The five shapes a parameter takes in a signature.
constexpr Param arg(const char* name, Kind kind) { return {name, kind, false, true, 0.0}; }
constexpr Param arg_or_none(const char* name, Kind kind) { return {name, kind, true, true, 0.0}; }
constexpr Param arg_default(const char* name, Kind kind, double value) { return {name, kind, false, false, value}; }
constexpr Param arg_default_none(const char* name, Kind kind) { return {name, kind, true, false, 0.0}; }
// Keyword-only parameters come after all the others.
constexpr Param keyword_default(const char* name, Kind kind, double value) {
    return {name, kind, false, false, value, true};
}

// Methods have few parameters; a fixed bound keeps binding free of allocation.
inline constexpr std::size_t kMaxParams = 8;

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

// One Python-visible method: the class and method name make the qualified
// name of error messages ("ReactiveCircuit.add_leaf()"); `doc` opens with the
// text signature in CPython's "name(sig)\n--\n\n" convention.
struct Method {
    const char* cls;
    const char* name;
    const char* doc;
    std::span<const Param> params;
    MethodBody body;
};

// Binds positional and keyword arguments to `method.params` and converts them
// left to right. False means a TypeError/OverflowError (or a converter's
// error) is set.
bool bind(const Method& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);
// The same for the tuple/dict calling convention of `tp_new`.
bool bind_tuple(const Method& method, PyObject* args, PyObject* kwargs, Args& out);

// The CPython entry points: the noexcept boundary of every method. Nothing
// thrown below them reaches CPython.
template <const Method& M>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        Args bound;
        if (!bind(M, args, PyVectorcall_NARGS(nargs), kwnames, bound)) return nullptr;
        return M.body(self, bound);
    } catch (...) {
        return raise_current_exception();
    }
}

template <const Method& M>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    try {
        Args bound;
        if (!bind_tuple(M, args, kwargs, bound)) return nullptr;
        return M.body(reinterpret_cast<PyObject*>(type), bound);
    } catch (...) {
        return raise_current_exception();
    }
}

// A method-table entry; `extra_flags` is METH_STATIC for static methods.
template <const Method& M>
PyMethodDef method_def(int extra_flags = 0) {
    return {M.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<M>)),
            METH_FASTCALL | METH_KEYWORDS | extra_flags, M.doc};
}

}  // namespace nelvar::py
