// Nelvar channel progress: how far the reader of one channel has come.  The
// sending side numbers every message it queues; the reader acknowledges the
// highest number it has consumed, so a caller can wait until everything sent
// before a given moment is in the circuit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace nelvar {

// Invariants: `sent` counts the messages that reached the queue or were
// applied at once by their sender, numbered 1, 2, ... in queue order
// (numbering and queueing or applying happen under `send_mutex_`, so
// concurrent senders cannot swap them); `consumed` only grows and never
// exceeds `sent` (a sender acknowledges what it applied only after counting
// it).  The reader updates `consumed` without a lock (it must not contend
// with the senders on every message) and takes `wait_mutex_` only when
// somebody waits: a waiter registers in `waiters_` under that mutex before it
// looks at `consumed`, and an acknowledgement looks at `waiters_` after it
// stored `consumed` (both sequentially consistent), so a wake-up is never
// lost.  A message counts as consumed once it was applied, skipped as
// unusable, or dropped because a newer one superseded it: acknowledging the
// newest number covers every older one.  `closed` means the reader is gone
// and nothing more will be consumed, so nobody may wait for it; `failed`
// (set before `closed`) that it ended on an error rather than because every
// sending end was gone.
class ChannelProgress {
public:
    // Runs `push(number)` with the next number; the number is taken only when
    // `push` reports that the message was queued (or applied).
    template <class Push>
    bool send_numbered(Push&& push) {
        std::lock_guard<std::mutex> l(send_mutex_);
        const std::uint64_t number = sent_.load(std::memory_order_relaxed) + 1;
        if (!std::forward<Push>(push)(number)) return false;
        sent_.store(number, std::memory_order_release);
        return true;
    }

    // Every message up to `number` is consumed (by the reader, or applied by a
    // sender at once).  Acknowledgements may arrive out of order between
    // those two; the highest number counts.
    void acknowledge(std::uint64_t number) {
        std::uint64_t seen = consumed_.load(std::memory_order_relaxed);
        do {
            if (number <= seen) return;
        } while (!consumed_.compare_exchange_weak(seen, number, std::memory_order_seq_cst, std::memory_order_relaxed));
        wake_waiters();
    }

    // The reader ended: whatever is still queued will never be applied.
    // `failed`: it ended on an error (its circuit's lock poisoned, say), so
    // what is written to the channel from now on is lost as well.
    void close(bool failed = false) {
        if (failed) failed_.store(true, std::memory_order_seq_cst);
        closed_.store(true, std::memory_order_seq_cst);
        wake_waiters();
    }

    std::uint64_t sent() const { return sent_.load(std::memory_order_acquire); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // Waits until every message up to `number` is consumed or the reader is
    // gone (true), or until `deadline` passes (false).
    bool wait_until(std::uint64_t number, std::chrono::steady_clock::time_point deadline) {
        if (done(number)) return true;
        std::unique_lock<std::mutex> l(wait_mutex_);
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        const bool reached = changed_.wait_until(l, deadline, [&] { return done(number); });
        waiters_.fetch_sub(1, std::memory_order_relaxed);
        return reached;
    }

private:
    bool done(std::uint64_t number) const {
        return consumed_.load(std::memory_order_seq_cst) >= number || closed_.load(std::memory_order_seq_cst);
    }
    void wake_waiters() {
        if (waiters_.load(std::memory_order_seq_cst) == 0) return;
        // Taking the mutex orders this wake-up after a waiter's check.
        { std::lock_guard<std::mutex> l(wait_mutex_); }
        changed_.notify_all();
    }

    std::mutex send_mutex_;
    std::mutex wait_mutex_;
    std::condition_variable changed_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> consumed_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> waiters_{0};
};

}  // namespace nelvar
