// Nelvar channel readers: one detached thread per channel queue that applies
// the newest message on the queue to its circuit leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/message.h"
#include "circuit/reactive.h"

namespace nelvar {

inline constexpr const char* kSpawnFailedMessage = "failed to spawn thread";
// The name reader threads carry in the process's thread list (at most 15 bytes).
inline constexpr const char* kReaderThreadName = "nelvar-reader";

// A reader thread, detached as soon as it starts and never joined: it ends by
// itself once every sending end of its queue is gone.  The handle only
// records that it was started.
using ReaderHandle = std::shared_ptr<std::thread>;

// Reader records kept by the channel manager.
struct IpcReader {
    std::string channel;
    ReaderHandle handle;
};
struct IpcDualReader {
    std::string channel;
    ReaderHandle handle;
};
struct IpcCategoricalReader {
    std::string channel;
    ReaderHandle handle;
};

// The leaves a channel's messages go to.  Single: the value, or ones minus
// the value with `invert`; Dual: the value to leaves[0], ones minus it to
// leaves[1]; Blocks: leaf i of m receives the i-th of m equal blocks of the
// value, entries past m blocks are ignored.
struct ChannelLeaves {
    enum class Kind { Single, Dual, Blocks };
    Kind kind = Kind::Single;
    std::vector<std::uint32_t> leaves;
    bool invert = false;
};

// Thread bodies, all of one shape: wait for a message, then under one circuit
// lock drain the queue to its newest message and apply every leaf update of
// that message.  A fatal error (a poisoned lock, a leaf index outside the
// circuit) ends the thread only.
//
// Each spawn function starts the thread or throws InternalError
// (kSpawnFailedMessage) without having started anything.  With a `progress`
// record the reader acknowledges the number of every message it consumed
// (applied, skipped as unusable, or superseded by a newer one) and closes the
// record when it ends.

// The reader of `target`'s leaves; with no leaves, messages are drained and
// dropped without touching the circuit.
template <class S>
ReaderHandle spawn_channel_reader(MessageReceiver receiver, SharedCircuit<S> circuit, ChannelLeaves target,
                                  std::shared_ptr<ChannelProgress> progress = nullptr);

// The delivery that lets a channel's senders apply a message to `target`'s
// leaves themselves when the circuit is free and nothing waits in the queue
// (see MessageSender); none for a target without leaves.  The reader of the
// channel must be one started by the functions here: it takes messages only
// under the circuit lock, which keeps the two in order.
template <class S>
std::shared_ptr<ChannelDelivery> make_circuit_delivery(SharedCircuit<S> circuit, ChannelLeaves target);

// One leaf receives the value, or ones minus the value when `invert` is set.
template <class S>
ReaderHandle spawn_reader(MessageReceiver receiver, SharedCircuit<S> circuit, std::uint32_t leaf, bool invert,
                          std::shared_ptr<ChannelProgress> progress = nullptr);

// `positive_leaf` receives the value, `negated_leaf` ones minus the value.
template <class S>
ReaderHandle spawn_dual_reader(MessageReceiver receiver, SharedCircuit<S> circuit, std::uint32_t positive_leaf,
                               std::uint32_t negated_leaf, std::shared_ptr<ChannelProgress> progress = nullptr);

// Leaf i of m receives the i-th of m equal blocks of the value; entries past
// m blocks are ignored.  With no leaves, messages are drained and dropped.
template <class S>
ReaderHandle spawn_categorical_reader(MessageReceiver receiver, std::vector<std::uint32_t> leaf_indices,
                                      SharedCircuit<S> circuit, std::shared_ptr<ChannelProgress> progress = nullptr);

}  // namespace nelvar
