// Nelvar channel messages: the one payload every channel carries, a value
// vector and the timestamp (seconds) of the observation.
#pragma once

#include "base/queue.h"
#include "base/vector.h"

namespace nelvar {

struct ChannelMessage {
    Vector value;
    double timestamp = 0.0;
};

using MessageSender = Sender<ChannelMessage>;
using MessageReceiver = Receiver<ChannelMessage>;

}  // namespace nelvar
