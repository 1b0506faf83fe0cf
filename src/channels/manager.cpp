// Nelvar channel manager: leaf creation, channel queues and the start of
// reader threads, written once for every semiring.
#include "channels/manager.h"

#include <algorithm>
#include <utility>

#include "circuit/semiring.h"

namespace nelvar {

template <class S>
std::uint32_t Manager<S>::create_leaf(const std::string& name, const Vector& value) {
    return circuit->with_lock([&](ReactiveCircuit<S>& rc) {
        if (rc.leafs.size() >= kMaxLeafCount) fail(kLeafSpaceMessage);
        return rc.add_leaf(value, name, 0.0);
    });
}

template <class S>
std::uint32_t Manager<S>::create_leaves(const std::vector<PlannedLeaf>& planned, bool width_follows_leaves) {
    return circuit->with_lock([&](ReactiveCircuit<S>& rc) {
        const std::size_t first = rc.leafs.size();
        if (planned.size() > kMaxLeafCount - first) fail(kLeafSpaceMessage);
        const std::size_t width = first + planned.size() + 1;
        if (width_follows_leaves) rc.value_size = width;
        rc.leafs.reserve(first + planned.size());
        for (const PlannedLeaf& leaf : planned) {
            if constexpr (S::kWidthFollowsLeaves) {
                if (width_follows_leaves) {
                    const auto index = static_cast<std::uint32_t>(rc.leafs.size());
                    const double p = leaf.value.empty() ? 0.0 : leaf.value[0];
                    rc.leafs.push_back(
                        Leaf<S>::from_encoded(S::encode_leaf_at_width(p, index, width), leaf.name, index, 0.0));
                    continue;
                }
            }
            rc.add_leaf(leaf.value, leaf.name, 0.0);
        }
        return static_cast<std::uint32_t>(first);
    });
}

template <class S>
MessageSender Manager<S>::get_or_create_sender(const std::string& channel) {
    auto found = senders.find(channel);
    if (found != senders.end()) return found->second;
    // The receiving end goes at once: this channel has no reader.
    auto [sender, receiver] = make_message_channel();
    MessageSender named(std::move(sender), nullptr, channel);
    MessageSender handed_out = named;
    senders.emplace(channel, std::move(named));
    return handed_out;
}

template <class S>
void Manager<S>::wire(const std::string& channel, MessageSender::Base sender, std::shared_ptr<ChannelProgress> progress,
                      std::shared_ptr<ChannelDelivery> delivery) {
    // Records of ended readers are pruned once the list has doubled since the
    // last pruning, so wiring n channels costs O(n) in all, not O(n^2).
    if (watches.size() >= 2 * watches_after_prune_) {
        std::erase_if(watches, [](const ChannelWatch& watch) { return watch.progress->closed(); });
        watches_after_prune_ = std::max<std::size_t>(watches.size(), 8);
    }
    senders.insert_or_assign(channel, MessageSender(std::move(sender), progress, channel, std::move(delivery)));
    watches.push_back({channel, std::move(progress)});
}

// The thread starts before the sending end is stored, so a failed start
// leaves the manager as it was.  The channel's senders apply a message
// themselves when the circuit is free (see MessageSender).
template <class S>
ReaderHandle Manager<S>::start(ChannelLeaves target, const std::string& channel) {
    auto [sender, receiver] = make_message_channel();
    auto progress = std::make_shared<ChannelProgress>();
    std::shared_ptr<ChannelDelivery> delivery = make_circuit_delivery<S>(circuit, target);
    ReaderHandle handle = spawn_channel_reader<S>(std::move(receiver), circuit, std::move(target), progress);
    wire(channel, std::move(sender), std::move(progress), std::move(delivery));
    return handle;
}

template <class S>
void Manager<S>::read(std::uint32_t leaf_index, const std::string& channel, bool invert) {
    ReaderHandle handle = start(ChannelLeaves{ChannelLeaves::Kind::Single, {leaf_index}, invert}, channel);
    readers.push_back({channel, std::move(handle)});
}

template <class S>
void Manager<S>::read_dual(std::uint32_t positive_leaf, std::uint32_t negated_leaf, const std::string& channel) {
    ReaderHandle handle = start(ChannelLeaves{ChannelLeaves::Kind::Dual, {positive_leaf, negated_leaf}, false}, channel);
    dual_readers.push_back({channel, std::move(handle)});
}

template <class S>
void Manager<S>::read_categorical(std::vector<std::uint32_t> leaf_indices, const std::string& channel) {
    ReaderHandle handle = start(ChannelLeaves{ChannelLeaves::Kind::Blocks, std::move(leaf_indices), false}, channel);
    categorical_readers.push_back({channel, std::move(handle)});
}

#define NELVAR_INSTANTIATE_MANAGER(S) template class Manager<S>;
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_MANAGER)
#undef NELVAR_INSTANTIATE_MANAGER

}  // namespace nelvar
