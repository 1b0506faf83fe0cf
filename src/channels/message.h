// Nelvar channel messages: the one payload every channel carries, a value
// vector and the timestamp (seconds) of the observation.
#pragma once

#include <cstddef>
#include <utility>

#include "base/queue.h"
#include "base/vector.h"

namespace nelvar {

struct ChannelMessage {
    Vector value;
    double timestamp = 0.0;
};

using MessageSender = Sender<ChannelMessage>;
using MessageReceiver = Receiver<ChannelMessage>;

// The most messages a channel holds for its reader.  The reader applies only
// the newest of what it finds, so a sender that runs ahead of it (the reader
// waits for a busy circuit) replaces the oldest pending message instead of
// growing the queue: the newest value and its timestamp always arrive.
inline constexpr std::size_t kChannelCapacity = 16;

inline std::pair<MessageSender, MessageReceiver> make_message_channel() {
    return make_channel<ChannelMessage>(kChannelCapacity);
}

}  // namespace nelvar
