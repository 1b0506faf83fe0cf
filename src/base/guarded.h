// Nelvar guarded objects: a value behind a mutex that can be poisoned.
// Circuits and compiled models are shared between threads through these.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"

namespace nelvar {

inline constexpr const char* kPoisonedLockMessage =
    "the lock is poisoned: an internal error happened while it was held; rebuild this object";

// A mutex that spins briefly before it sleeps (glibc's adaptive kind).  The
// holders of a circuit lock keep it for microseconds; a reader thread that
// had to sleep on it instead would pay a full wake-up, which costs tens of
// microseconds on virtual machines.
class AdaptiveMutex {
public:
    AdaptiveMutex() noexcept {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    // Waits at most about `wait` (on the system clock, which the sanitizers
    // know how to watch); true when the mutex was taken.
    bool try_lock_for(std::chrono::nanoseconds wait) noexcept {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        const long long ns = deadline.tv_nsec + wait.count();
        deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        return pthread_mutex_timedlock(&mutex_, &deadline) == 0;
    }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// Thrown by a lock of a thread in a `PatientLocking` scope whose mutex stayed
// held past the patience: another thread is in long work.
struct LockBusy {};

namespace guarded_detail {
inline thread_local bool patient = false;
}  // namespace guarded_detail

// While alive, a contended lock taken on this thread waits at most
// `kLockPatience` and then throws LockBusy (the caller starts its work again
// where a wait can be cancelled).  Holders of these mutexes keep them for
// microseconds, except long work (adaptation, a render's text, a full update
// of a large circuit).
inline constexpr std::chrono::milliseconds kLockPatience{20};
class PatientLocking {
public:
    PatientLocking() noexcept : previous_(guarded_detail::patient) { guarded_detail::patient = true; }
    ~PatientLocking() { guarded_detail::patient = previous_; }
    PatientLocking(const PatientLocking&) = delete;
    PatientLocking& operator=(const PatientLocking&) = delete;

private:
    bool previous_;
};

// Takes `mutex`.  A thread running cancellable work (it has a current cancel
// token) wakes every few milliseconds while it waits, so a cancellation
// (Ctrl-C, a timeout) ends the wait with Cancelled; a thread in a
// PatientLocking scope gives up with LockBusy; any other thread just waits,
// and so does every thread while an exception unwinds it (a throw from a
// destructor would end the process).
inline void take_mutex(AdaptiveMutex& mutex) {
    if (mutex.try_lock()) return;
    if (std::uncaught_exceptions() > 0) {
        mutex.lock();
        return;
    }
    if (guarded_detail::patient) {
        if (mutex.try_lock_for(kLockPatience)) return;
        throw LockBusy{};
    }
    if (current_cancel_token() != nullptr) {
        while (!mutex.try_lock_for(std::chrono::milliseconds(10))) check_cancelled();
        return;
    }
    mutex.lock();
}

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
        Lock(Guarded& g) : g_(&g) {
            take_mutex(g.mutex_);
            lock_ = std::unique_lock<AdaptiveMutex>(g.mutex_, std::adopt_lock);
            if (g_->poisoned_) throw InternalError(kPoisonedLockMessage, false);
        }
        // Only when the mutex is free and not poisoned; `owns()` tells.
        Lock(Guarded& g, std::try_to_lock_t) : g_(&g), lock_(g.mutex_, std::try_to_lock) {
            if (lock_.owns_lock() && g_->poisoned_) lock_.unlock();
        }
        bool owns() const noexcept { return lock_.owns_lock(); }
        T& operator*() const noexcept { return g_->value_; }
        T* operator->() const noexcept { return &g_->value_; }
        void poison() noexcept { g_->poisoned_ = true; }

    private:
        Guarded* g_;
        std::unique_lock<AdaptiveMutex> lock_;
    };

    // Locks; throws InternalError when poisoned.
    Lock lock() { return Lock(*this); }
    // Locks only when that needs no waiting and the value is not poisoned;
    // check `owns()` before using the value.
    Lock try_lock() { return Lock(*this, std::try_to_lock); }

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
        std::lock_guard<AdaptiveMutex> l(mutex_);
        return poisoned_;
    }

private:
    AdaptiveMutex mutex_;
    bool poisoned_ = false;
    T value_;
};

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

}  // namespace nelvar
