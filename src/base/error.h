// Nelvar error kinds shared by every subsystem.
// Python-facing translation lives in src/python_api; the core only throws.
#pragma once

#include <stdexcept>
#include <string>

namespace nelvar {

// The base of the error kinds below: keeps the message with its length, since
// a name the user gave may hold a NUL character that what() would stop at.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message), message_(message) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A violated invariant or a solver failure: fatal to the current call.  Python
// sees it as the internal-error exception (derived from BaseException).  When
// it escapes while a Guarded mutex is held, the mutex is poisoned unless the
// error says it leaves the guarded object intact (`poisons() == false`), as
// for errors that ordinary input can cause and that are raised before anything
// changes.
class InternalError : public Failure {
public:
    explicit InternalError(const std::string& message, bool poisons = true)
        : Failure(message), poisons_(poisons) {}
    bool poisons() const noexcept { return poisons_; }

private:
    bool poisons_;
};

// An error value returned to the caller (model errors, lookups, wrong
// semiring for gradient methods).  Python sees RuntimeError with the message.
class Error : public Failure {
public:
    using Failure::Failure;
};

// Invalid argument values (distribution names and parameters).  Python sees
// ValueError.
class ValueError : public Failure {
public:
    using Failure::Failure;
};

// A failed file operation.  Python sees OSError("{description} (os error {code})").
class OsError : public Failure {
public:
    OsError(const std::string& description, int code)
        : Failure(description), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Raises the internal error; the one place invariant failures go through.
[[noreturn]] inline void fail(const std::string& message) { throw InternalError(message); }

}  // namespace nelvar
