// Nelvar guarded objects: a value behind a mutex that can be poisoned.
// Circuits and compiled models are shared between threads through these.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "circuit/error.h"

namespace nelvar {

inline constexpr const char* kPoisonedLockMessage =
    "the lock is poisoned: an internal error happened while it was held; rebuild this object";

// Invariants: the value is only reached through `lock()` or `with_lock()`.
// Once poisoned (an InternalError that poisons escaped `with_lock` while the
// mutex was held), every later `lock()`/`with_lock()` throws InternalError
// without giving access, because the value may be half-changed.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Lock {
    public:
        Lock(Guarded& g) : g_(&g), lock_(g.mutex_) {
            if (g_->poisoned_) throw InternalError(kPoisonedLockMessage, false);
        }
        T& operator*() const noexcept { return g_->value_; }
        T* operator->() const noexcept { return &g_->value_; }
        void poison() noexcept { g_->poisoned_ = true; }

    private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
    };

    // Locks; throws InternalError when poisoned.
    Lock lock() { return Lock(*this); }

    // Runs fn(value) under the lock; an escaping InternalError that poisons
    // marks the mutex poisoned before it is released.
    template <class F>
    decltype(auto) with_lock(F&& fn) {
        Lock l(*this);
        try {
            return std::forward<F>(fn)(*l);
        } catch (const InternalError& e) {
            if (e.poisons()) l.poison();
            throw;
        }
    }

    bool poisoned() {
        std::lock_guard<std::mutex> l(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

}  // namespace nelvar
