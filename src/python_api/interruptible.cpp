// Nelvar interruptible calls: the helper thread, the watching loop of the
// calling thread and the hand-over of the cancellation.
#include "python_api/interruptible.h"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/number_text.h"

namespace nelvar::py {

namespace {

using Clock = std::chrono::steady_clock;

// How often the calling thread looks for signals and the deadline: well
// inside the fifth of a second within which Ctrl-C must take effect.
constexpr std::chrono::milliseconds kWatchInterval{20};

// The deadline `seconds` from now, or none for no limit (or one beyond the
// clock's range).
std::optional<Clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    const std::chrono::duration<double> span(*seconds);
    if (span >= std::chrono::duration<double>(Clock::time_point::max() - Clock::now())) return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

struct Completion {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;

    void finish() {
        {
            std::lock_guard<std::mutex> l(mutex);
            done = true;
        }
        ended.notify_all();
    }
    // True once the job has ended; waits at most `interval`.
    bool wait_for(Clock::duration interval) {
        std::unique_lock<std::mutex> l(mutex);
        return ended.wait_for(l, interval, [&] { return done; });
    }
};

}  // namespace

void check_timeout(const char* method, std::optional<double> timeout_seconds) {
    if (!timeout_seconds || *timeout_seconds >= 0.0) return;  // NaN fails the comparison
    throw ValueError(std::string(method) + ": timeout must be None or a non-negative number of seconds, got " +
                     shortest_text(*timeout_seconds));
}

void raise_timeout(const char* method, double timeout_seconds) {
    const std::string message = std::string(method) + " did not finish within its timeout of " +
                                shortest_text(timeout_seconds) + " s and was stopped";
    PyErr_SetString(PyExc_TimeoutError, message.c_str());
}

Stop run_interruptible(const std::function<void()>& job, CancelToken& token, std::optional<double> timeout_seconds) {
    const std::optional<Clock::time_point> deadline = deadline_after(timeout_seconds);
    Completion completion;
    std::thread worker;
    try {
        worker = std::thread([&] {
            CancelScope scope(token);
            job();
            completion.finish();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the work runs here, without interruption.
        PyThreadState* state = PyEval_SaveThread();
        CancelScope scope(token);
        job();
        PyEval_RestoreThread(state);
        return Stop::Finished;
    }

    Stop stop = Stop::Finished;
    PyThreadState* state = PyEval_SaveThread();
    try {
        while (!completion.wait_for(kWatchInterval)) {
            if (stop != Stop::Finished) continue;  // cancelled: only the end is awaited
            if (deadline && Clock::now() >= *deadline) {
                stop = Stop::Timeout;
                token.cancel();
                continue;
            }
            // Signal handlers run only with the interpreter lock (and only on
            // the main thread; elsewhere this finds nothing to do).
            PyEval_RestoreThread(state);
            const bool raised = PyErr_CheckSignals() != 0;
            state = PyEval_SaveThread();
            if (raised) {
                stop = Stop::Signal;
                token.cancel();
            }
        }
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this (daemon) thread while it re-took the
        // lock: stop the work, wait for it (its frame refers to this one) and
        // let the thread end.
        token.cancel();
        worker.join();
        throw;
    }
    worker.join();
    PyEval_RestoreThread(state);
    return stop;
}

}  // namespace nelvar::py
