// Nelvar channel messages: the one payload every channel carries, a value
// vector and the timestamp (seconds) of the observation, and the sending end
// that numbers the messages of a channel whose reader reports its progress.
#pragma once

#include <cstddef>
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

// Applies a channel's message on the sending thread, as the channel's reader
// would, when that can happen at once: the circuit is free and nothing older
// waits in the queue.  The sender calls it with the channel's numbering held,
// so no other message of the channel can be queued or applied meanwhile.
class ChannelDelivery {
public:
    virtual ~ChannelDelivery() = default;
    // True when the message was applied (or skipped as the reader would skip
    // it); false when it has to go through the queue.  Never blocks.
    virtual bool try_deliver(const ChannelMessage& message, const Sender<ChannelMessage>& queue) = 0;
};

// A sending end of a channel queue.  With a progress record (channels that
// have a reader), each message is numbered as it is queued; without one it
// behaves exactly as the plain queue sender.  With a delivery as well, a
// message that can be applied at once is applied on the sending thread
// instead of waking the reader: the reader would apply it next anyway, and a
// hand-off to another thread costs far more than the update itself.  Copies
// share the record and the delivery.  The channel name is kept for
// descriptions only.
class MessageSender : public Sender<ChannelMessage> {
public:
    using Base = Sender<ChannelMessage>;
    MessageSender() = default;
    MessageSender(Sender<ChannelMessage> sender, std::shared_ptr<ChannelProgress> progress = nullptr,
                  std::string channel = {}, std::shared_ptr<ChannelDelivery> delivery = nullptr)
        : Sender<ChannelMessage>(std::move(sender)),
          progress_(std::move(progress)),
          delivery_(progress_ ? std::move(delivery) : nullptr),
          channel_(std::move(channel)) {}

    // Applies or queues the message; false (and dropped) when no receiver
    // exists.
    bool send(ChannelMessage message) const {
        if (!progress_) return Sender<ChannelMessage>::send(std::move(message));
        std::uint64_t delivered = 0;
        const bool sent = progress_->send_numbered([&](std::uint64_t number) {
            message.sequence = number;
            // A reader that ended refuses messages: they go to its closed queue.
            if (delivery_ && !progress_->closed() && delivery_->try_deliver(message, *this)) {
                delivered = number;
                return true;
            }
            return Sender<ChannelMessage>::send(std::move(message));
        });
        if (delivered != 0) progress_->acknowledge(delivered);
        return sent;
    }

    const std::shared_ptr<ChannelProgress>& progress() const noexcept { return progress_; }
    const std::string& channel() const noexcept { return channel_; }

private:
    std::shared_ptr<ChannelProgress> progress_;
    std::shared_ptr<ChannelDelivery> delivery_;
    std::string channel_;
};

using MessageReceiver = Receiver<ChannelMessage>;

// The most messages a channel holds for its reader.  The reader applies only
// the newest of what it finds, so a sender that runs ahead of it (the reader
// waits for a busy circuit) replaces the oldest pending message instead of
// growing the queue: the newest value and its timestamp always arrive.
inline constexpr std::size_t kChannelCapacity = 16;

inline std::pair<Sender<ChannelMessage>, MessageReceiver> make_message_channel() {
    return make_channel<ChannelMessage>(kChannelCapacity);
}

}  // namespace nelvar
