// Nelvar channel messages: the one payload every channel carries, a value
// vector and the timestamp (seconds) of the observation, and the sending end
// that numbers the messages of a channel whose reader reports its progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/queue.h"
#include "base/vector.h"
#include "channels/progress.h"

namespace nelvar {

struct ChannelMessage {
    Vector value;
    double timestamp = 0.0;
    // Set by the sending end of a channel with progress (1, 2, ...); 0 otherwise.
    std::uint64_t sequence = 0;
};

// A sending end of a channel queue.  With a progress record (channels that
// have a reader), each message is numbered as it is queued; without one it
// behaves exactly as the plain queue sender.  Copies share the record.  The
// channel name is kept for descriptions only.
class MessageSender : public Sender<ChannelMessage> {
public:
    using Base = Sender<ChannelMessage>;
    MessageSender() = default;
    MessageSender(Sender<ChannelMessage> sender, std::shared_ptr<ChannelProgress> progress = nullptr,
                  std::string channel = {})
        : Sender<ChannelMessage>(std::move(sender)), progress_(std::move(progress)), channel_(std::move(channel)) {}

    // Queues the message; false (and dropped) when no receiver exists.
    bool send(ChannelMessage message) const {
        if (!progress_) return Sender<ChannelMessage>::send(std::move(message));
        return progress_->send_numbered([&](std::uint64_t number) {
            message.sequence = number;
            return Sender<ChannelMessage>::send(std::move(message));
        });
    }

    const std::shared_ptr<ChannelProgress>& progress() const noexcept { return progress_; }
    const std::string& channel() const noexcept { return channel_; }

private:
    std::shared_ptr<ChannelProgress> progress_;
    std::string channel_;
};

using MessageReceiver = Receiver<ChannelMessage>;

}  // namespace nelvar
