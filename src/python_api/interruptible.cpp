// Nelvar interruptible calls: the helper thread, the watching loop of the
// calling thread and the hand-over of the cancellation.
#include "python_api/interruptible.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/fork_generation.h"
#include "base/number_text.h"
#include "base/stack.h"
#include "python_api/errors.h"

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

// The works running on helper threads.  When the interpreter finishes, a
// helper thread may still be at work for a daemon thread that the
// interpreter no longer waits for; left alone, it would run on while the
// process destroys its static objects (the solver's among them).  The exit
// handler cancels every such work and waits, for a bounded time, for it to
// end.  One registry per fork generation: a child has none of its parent's
// helper threads.
class RunningWork {
public:
    static RunningWork& instance() {
        static std::mutex guard;
        static RunningWork* current = nullptr;
        std::lock_guard<std::mutex> l(guard);
        // Leaked: used until the process ends.
        if (current == nullptr || current->generation_ != fork_generation()) current = new RunningWork();
        return *current;
    }

    // Once the process is ending, new work is cancelled at once.
    void add(CancelToken& token) {
        std::lock_guard<std::mutex> l(mutex_);
        tokens_.insert(&token);
        if (ending_) token.cancel();
    }
    void remove(CancelToken& token) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            tokens_.erase(&token);
        }
        idle_.notify_all();
    }
    void cancel_all_and_wait(Clock::duration bound) {
        std::unique_lock<std::mutex> l(mutex_);
        ending_ = true;
        for (CancelToken* token : tokens_) token->cancel();
        idle_.wait_for(l, bound, [&] { return tokens_.empty(); });
    }

private:
    std::uint64_t generation_ = fork_generation();
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<CancelToken*> tokens_;
    bool ending_ = false;
};

// The worker's stack: a compilation recurses as deep as the model's formulas
// nest (a chain of clauses each reading the one before), about 2 KiB a
// level, so it gets room for some 100,000 levels, where the system default
// holds 4,000; deeper models are refused by its stack check.
constexpr std::size_t kWorkStackBytes = std::size_t{256} << 20;

// How long the end of the process waits for cancelled work to stop.
constexpr std::chrono::seconds kExitWait{5};

void stop_running_work() { RunningWork::instance().cancel_all_and_wait(kExitWait); }

}  // namespace

void register_exit_handler() { Py_AtExit(&stop_running_work); }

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
    const std::uint64_t generation = fork_generation();
    Completion completion;
    RunningWork& running = RunningWork::instance();
    running.add(token);
    std::optional<StackThread> worker;
    try {
        const auto work = [&] {
            // Also when the interpreter ends this thread inside `job` (it
            // prints verbose progress through Python).
            struct Ended {
                RunningWork& running;
                CancelToken& token;
                Completion& completion;
                ~Ended() {
                    running.remove(token);
                    completion.finish();
                }
            } ended{running, token, completion};
            CancelScope scope(token);
            job();
        };
        // Where the address space has no room for the larger stack, the
        // system default is tried before the work runs on this thread.
        try {
            worker.emplace(kWorkStackBytes, work);
        } catch (const std::system_error&) {
            worker.emplace(0, work);
        }
    } catch (const std::system_error&) {
        // No thread to spare: the work runs here, without interruption.
        PyThreadState* state = PyEval_SaveThread();
        {
            CancelScope scope(token);
            job();
        }
        running.remove(token);
        retake_interpreter_lock(state);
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
            retake_interpreter_lock(state);
            const bool raised = PyErr_CheckSignals() != 0;
            if (fork_generation() != generation) {
                // A handler forked: this is the child, where the worker does
                // not exist and never finishes.  Its thread object is left
                // alone (joining or dropping it here would be fatal), and the
                // call ends with an error instead of waiting for ever.
                running.remove(token);
                worker->abandon();  // nothing to join
                if (raised) PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, kForkedInHandlerMessage);
                return Stop::Signal;
            }
            state = PyEval_SaveThread();
            if (raised) {
                stop = Stop::Signal;
                token.cancel();
            }
        }
    } catch (...) {
        // Only the forced unwind by which the interpreter ends this (daemon)
        // thread when it re-takes the lock during shutdown gets here: stop
        // the work, wait for it (its frame refers to this one) and let the
        // thread end.
        token.cancel();
        worker->join();
        throw;
    }
    worker->join();
    retake_interpreter_lock(state);
    return stop;
}

}  // namespace nelvar::py
