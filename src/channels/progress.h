// Nelvar channel progress: how far the reader of one channel has come.  The
// sending side numbers every message it queues; the reader acknowledges the
// highest number it has consumed, so a caller can wait until everything sent
// before a given moment is in the circuit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace nelvar {

// Invariants: `sent` counts the messages that reached the queue, numbered 1,
// 2, ... in queue order (numbering and queueing happen under `mutex_`, so
// concurrent senders cannot swap them); `consumed` only grows and never
// exceeds `sent`.  A message counts as consumed once the reader has applied
// it, skipped it as unusable, or dropped it because a newer one superseded
// it: acknowledging the newest number covers every older one.  `closed`
// means the reader is gone and nothing more will be consumed, so nobody may
// wait for it.
class ChannelProgress {
public:
    // Runs `push(number)` with the next number; the number is taken only when
    // `push` reports that the message was queued.
    template <class Push>
    bool send_numbered(Push&& push) {
        std::lock_guard<std::mutex> l(mutex_);
        if (!std::forward<Push>(push)(sent_ + 1)) return false;
        ++sent_;
        return true;
    }

    // The reader has consumed every message up to `number`.
    void acknowledge(std::uint64_t number) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (number <= consumed_) return;
            consumed_ = number;
        }
        changed_.notify_all();
    }

    // The reader ended: whatever is still queued will never be applied.
    void close() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    std::uint64_t sent() const {
        std::lock_guard<std::mutex> l(mutex_);
        return sent_;
    }
    bool closed() const {
        std::lock_guard<std::mutex> l(mutex_);
        return closed_;
    }

    // Waits until every message up to `number` is consumed or the reader is
    // gone (true), or until `deadline` passes (false).
    bool wait_until(std::uint64_t number, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> l(mutex_);
        return changed_.wait_until(l, deadline, [&] { return consumed_ >= number || closed_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t sent_ = 0;
    std::uint64_t consumed_ = 0;
    bool closed_ = false;
};

}  // namespace nelvar
