// Nelvar timed writers: a thread that re-sends the content of a shared
// vector on a channel at a fixed rate until it is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/guarded.h"
#include "base/vector.h"
#include "channels/message.h"

namespace nelvar {

inline constexpr const char* kTimedTimestampMessage = "Acquiring timestamp failed!";
inline constexpr const char* kJoinWriterMessage = "Could not join with writer thread!";
// The name of every timed writer thread (as /proc/<pid>/task/<tid>/comm shows it).
inline constexpr const char* kTimedThreadName = "nelvar-timed";

using SharedVector = std::shared_ptr<Guarded<Vector>>;

// What a timed writer's thread has done: `count` sends completed (each reads
// the shared vector first, so once `count` has grown by two since some moment,
// one send read the content as it was at that moment or later), and whether
// more sends will follow (false once the thread ended or has sent its only
// message).
struct TimedSends {
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> running{false};  // more sends follow
};

// Invariants: created stopped; `start` launches at most one thread (a second
// call does nothing while a stop queue exists); `stop` (and the destructor)
// signal the thread through the private stop queue and join it, so no thread
// outlives its writer.
class TimedIpcWriter {
public:
    // `frequency` must give a positive finite period (checked by the caller
    // with `valid_frequency`).
    TimedIpcWriter(MessageSender sender, SharedVector shared, double frequency);
    TimedIpcWriter(TimedIpcWriter&&) noexcept;
    TimedIpcWriter& operator=(TimedIpcWriter&&) noexcept;
    ~TimedIpcWriter();

    void start();
    // Stops and joins; throws InternalError(kJoinWriterMessage) when the
    // thread had ended with a fatal error.
    void stop();

    const SharedVector& shared() const noexcept { return shared_; }
    const MessageSender& sender() const noexcept { return sender_; }
    // The thread's record of its sends, shared with whoever watches it.
    std::shared_ptr<const TimedSends> sends() const noexcept { return sends_; }

    static bool valid_frequency(double frequency);

private:
    struct ThreadState;
    MessageSender sender_;
    std::shared_ptr<TimedSends> sends_ = std::make_shared<TimedSends>();
    std::optional<Sender<char>> stop_;
    SharedVector shared_;
    double frequency_;
    std::unique_ptr<ThreadState> thread_;
};

}  // namespace nelvar
