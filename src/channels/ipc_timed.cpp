// Nelvar timed writers: the periodic sending thread, its stop queue and the
// stop-and-join that every owner of a TimedIpcWriter relies on.
#include "channels/ipc_timed.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include <pthread.h>

#include "base/error.h"
#include "channels/ipc_reader.h"
#include "channels/ipc_writer.h"

namespace nelvar {

namespace {

using Clock = std::chrono::steady_clock;

// The period of one send, or nothing when it is too long for the clock: such
// a writer sends once and then only waits for its stop signal.
std::optional<Clock::duration> period_of(double frequency) {
    const double nanoseconds = 1e9 / frequency;
    if (!(nanoseconds < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

// Now plus the period, or nothing when that point is beyond the clock's range.
std::optional<Clock::time_point> deadline_after(std::optional<Clock::duration> period) {
    if (!period) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (*period > Clock::time_point::max() - now) return std::nullopt;
    return now + *period;
}

void run_timed_writer(MessageSender sender, Receiver<char> stop, SharedVector shared,
                      std::optional<Clock::duration> period, TimedSends& sends) {
    for (;;) {
        Vector content = *shared->lock();
        const double stamp = unix_timestamp(kTimedTimestampMessage);
        (void)sender.send(ChannelMessage{std::move(content), stamp});
        sends.count.fetch_add(1, std::memory_order_release);

        char signal;
        const std::optional<Clock::time_point> deadline = deadline_after(period);
        if (!deadline) {
            // Too far for the clock: only a stop (or the loss of the stop
            // queue) can follow, so wait for it without a deadline.  No
            // send follows, so nobody may wait for one.
            sends.running.store(false, std::memory_order_release);
            (void)stop.recv();
            return;
        }
        if (stop.recv_until(*deadline, signal) != RecvStatus::Timeout) return;
    }
}

}  // namespace

struct TimedIpcWriter::ThreadState {
    std::thread thread;
    // Written by the thread, read after the join; shared so that a detached
    // thread never writes into freed memory.
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

TimedIpcWriter::TimedIpcWriter(MessageSender sender, SharedVector shared, double frequency)
    : sender_(std::move(sender)), shared_(std::move(shared)), frequency_(frequency) {}

TimedIpcWriter::TimedIpcWriter(TimedIpcWriter&&) noexcept = default;

TimedIpcWriter& TimedIpcWriter::operator=(TimedIpcWriter&& other) noexcept {
    if (this != &other) {
        try {
            stop();
        } catch (const InternalError&) {
            // The old thread failed on its own; it is joined and gone either way.
        }
        sender_ = std::move(other.sender_);
        sends_ = std::move(other.sends_);
        stop_ = std::move(other.stop_);
        shared_ = std::move(other.shared_);
        frequency_ = other.frequency_;
        thread_ = std::move(other.thread_);
    }
    return *this;
}

TimedIpcWriter::~TimedIpcWriter() {
    try {
        stop();
    } catch (const InternalError&) {
        // A destructor cannot report the thread's failure; owners that care
        // call stop() first.
    }
}

bool TimedIpcWriter::valid_frequency(double frequency) {
    // 0, negatives, NaN and infinity give no positive finite period.
    const double period = 1.0 / frequency;
    return std::isfinite(frequency) && frequency > 0 && std::isfinite(period);
}

void TimedIpcWriter::start() {
    if (stop_) return;
    if (!valid_frequency(frequency_)) fail("TimedIpcWriter needs a positive finite frequency");
    const std::optional<Clock::duration> period = period_of(frequency_);
    auto [stop_sender, stop_receiver] = make_channel<char>();
    auto state = std::make_unique<ThreadState>();
    std::shared_ptr<std::atomic<bool>> failed = state->failed;
    sends_->running.store(true, std::memory_order_release);
    try {
        state->thread = std::thread(
            [sender = sender_, stop = std::move(stop_receiver), shared = shared_, period, failed,
             sends = sends_]() mutable {
                try {
                    run_timed_writer(std::move(sender), std::move(stop), std::move(shared), period, *sends);
                } catch (...) {
                    failed->store(true);
                }
                sends->running.store(false, std::memory_order_release);
            });
    } catch (const std::system_error&) {
        sends_->running.store(false, std::memory_order_release);
        // Nothing was started or stored, so the owner's state is intact.
        throw InternalError(kSpawnFailedMessage, false);
    }
    // Named before `start` returns, so tools (and tests) can tell these threads
    // apart as soon as they exist.
    pthread_setname_np(state->thread.native_handle(), kTimedThreadName);
    if (thread_ && thread_->thread.joinable()) thread_->thread.detach();
    stop_ = std::move(stop_sender);
    thread_ = std::move(state);
}

void TimedIpcWriter::stop() {
    if (stop_) {
        (void)stop_->send('\0');
        stop_.reset();
    }
    if (thread_ && thread_->thread.joinable()) {
        thread_->thread.join();
        const bool failed = thread_->failed->load();
        thread_.reset();
        if (failed) fail(kJoinWriterMessage);
    }
}

}  // namespace nelvar
