// Nelvar cancellation: a request, shared between threads, that a long
// operation (compilation, adaptation, rendering) stop early.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace nelvar {

// Thrown at a cancellation point once the operation's token is cancelled.
// It leaves guarded objects intact (every long operation stops only where
// its object is consistent), so it never poisons a lock.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the operation was cancelled") {}
};

// Invariants: once cancelled, a token stays cancelled; every hook registered
// while it is not cancelled runs exactly once, on the thread that cancels,
// unless it is removed first; a hook registered after the cancellation runs
// at once. Hooks run under the token's mutex, so removing a hook waits for
// its run to end and a hook never outlives its registration.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel();
    bool cancelled() const noexcept;

    // An action that makes the operation notice the cancellation sooner
    // than its next cancellation point (for example a solver's interrupt).
    class Hook {
    public:
        Hook(CancelToken* token, std::function<void()> action);
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        ~Hook();

    private:
        CancelToken* token_;
        std::list<std::function<void()>>::iterator entry_;
        bool registered_ = false;
    };

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::list<std::function<void()>> hooks_;
};

// The token of the operation running on this thread, or nullptr. Long
// operations find their token here, so the functions between the caller and
// the cancellation points need not pass it along.
CancelToken* current_cancel_token() noexcept;

// Makes `token` the current token of this thread for the scope's lifetime.
class CancelScope {
public:
    explicit CancelScope(CancelToken& token) noexcept;
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    ~CancelScope();

private:
    CancelToken* previous_;
};

// A cancellation point: throws Cancelled when this thread's operation is
// cancelled.
void check_cancelled();

}  // namespace nelvar
