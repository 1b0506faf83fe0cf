// Nelvar interruptible calls: long work runs on a helper thread while the
// calling thread, which keeps receiving the user's signals, watches for
// Ctrl-C and a deadline and cancels the work when either comes.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>

#include "base/cancel.h"

namespace nelvar::py {

// Why an interruptible call stopped watching its work.
enum class Stop {
    Finished,  // the work ended on its own
    Signal,    // a signal handler raised a Python exception (set on return)
    Timeout,   // the deadline passed and the work was cancelled
};

// Runs `job` on a helper thread with `token` as its current cancel token,
// and waits for it with the interpreter lock released. Every few
// milliseconds the calling thread re-takes the interpreter lock for a moment
// to run the pending signal handlers (a Ctrl-C raises KeyboardInterrupt
// there), and checks `timeout_seconds`; either cancels `token`, and the call
// still waits for `job` to end, so nothing it started outlives the call.
// `job` must not throw (the caller captures its errors) and must not touch
// Python objects. Called with the interpreter lock held; returns with it.
Stop run_interruptible(const std::function<void()>& job, CancelToken& token, std::optional<double> timeout_seconds);

// The RuntimeError of a waiting call whose signal handler forked: in the
// child, what the call waits for stayed in the parent.
inline constexpr const char* kForkedInHandlerMessage =
    "a signal handler called os.fork() while this call ran; the call cannot finish in the forked child process "
    "(its work stayed in the parent); call it again in the child";

// Checks a `timeout` argument: absent, or a non-negative number of seconds
// (infinity: no deadline). Throws ValueError naming `method` otherwise.
void check_timeout(const char* method, std::optional<double> timeout_seconds);

// Makes the end of the interpreter cancel every work still running on a
// helper thread and wait for it (see RunningWork). Called once, when the
// module is created.
void register_exit_handler();

// Sets TimeoutError: `method` was stopped after `timeout_seconds`.
void raise_timeout(const char* method, double timeout_seconds);

}  // namespace nelvar::py
