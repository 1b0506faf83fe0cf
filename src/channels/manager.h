// Nelvar channel manager: owns a compiled model's circuit handle, its channel
// queues' sending ends, its reader threads and its timed writers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels/ipc_reader.h"
#include "channels/ipc_timed.h"
#include "channels/message.h"
#include "circuit/reactive.h"

namespace nelvar {

inline constexpr const char* kLeafSpaceMessage = "the circuit has no leaf index left (32-bit leaf index space exhausted)";

// Leaf indices are 32-bit; the last two values stay unused so that a count of
// leaves always fits as well.
inline constexpr std::uint32_t kMaxLeafCount = 4294967294u;

// A leaf to be created: its name and its value as probabilities.
struct PlannedLeaf {
    std::string name;
    Vector value;
};

// A channel that has a reader, and how far that reader has come.
struct ChannelWatch {
    std::string channel;
    std::shared_ptr<ChannelProgress> progress;
};

// Invariants:
// - `watches` holds the progress record of every reader started here whose
//   thread may still run, including readers of queues replaced later (writers
//   made before the replacement still feed them); records of ended readers
//   are pruned when a reader starts and the list has doubled since the last
//   pruning.
// - `senders` holds at most one sending end per channel name; replacing it
//   drops the old one, so a reader whose queue has no other sending end
//   (no writer) ends at once.
// - Every reader thread holds a clone of `circuit` and takes only its lock.
// - Members are declared in reverse drop order: the timed writers are stopped
//   and joined first, then the circuit handle, the reader records (threads
//   detached, never joined) and the sending ends are released.
template <class S>
class Manager {
public:
    std::map<std::string, MessageSender> senders;
    std::vector<IpcCategoricalReader> categorical_readers;
    std::vector<IpcDualReader> dual_readers;
    std::vector<IpcReader> readers;
    SharedCircuit<S> circuit;
    std::vector<TimedIpcWriter> timed_writers;
    std::vector<ChannelWatch> watches;

    explicit Manager(SharedCircuit<S> circuit) : circuit(std::move(circuit)) {}
    Manager(Manager&&) noexcept = default;
    Manager& operator=(Manager&&) noexcept = default;

    // Appends a leaf holding `value` (probabilities, encoded by the leaf) under
    // one short circuit lock; returns its index.
    std::uint32_t create_leaf(const std::string& name, const Vector& value);

    // Appends every leaf of `planned` in order under one circuit lock, each
    // encoded once; returns the index of the first.  With
    // `width_follows_leaves`, in a semiring with one derivative per leaf, the
    // circuit's value size first becomes 1 + the number of leaves, and each
    // leaf is encoded at that width from its probability (entry 0 of its
    // value).
    std::uint32_t create_leaves(const std::vector<PlannedLeaf>& planned, bool width_follows_leaves);

    // A new sending end of the channel's queue; an unknown channel gets a
    // queue without reader, whose messages nobody reads.
    MessageSender get_or_create_sender(const std::string& channel);

    // Each opens a fresh queue under `channel` (dropping the sending end stored
    // there before) and starts its reader on it.  The leaf indices are not
    // checked here.
    void read(std::uint32_t leaf_index, const std::string& channel, bool invert);
    void read_dual(std::uint32_t positive_leaf, std::uint32_t negated_leaf, const std::string& channel);
    void read_categorical(std::vector<std::uint32_t> leaf_indices, const std::string& channel);

private:
    // Stores the sending end of a fresh queue (numbered through `progress`,
    // applying through `delivery`) under `channel` and records the channel's
    // reader in `watches`.
    void wire(const std::string& channel, MessageSender::Base sender, std::shared_ptr<ChannelProgress> progress,
              std::shared_ptr<ChannelDelivery> delivery);
    // Opens a fresh queue under `channel` with a reader of `target`.
    ReaderHandle start(ChannelLeaves target, const std::string& channel);

    // The size of `watches` after it was last pruned.
    std::size_t watches_after_prune_ = 8;
};

}  // namespace nelvar
