// Nelvar channel manager: leaf creation, channel queues and the start of
// reader threads, written once for every semiring.
#include "channels/manager.h"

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
MessageSender Manager<S>::get_or_create_sender(const std::string& channel) {
    auto found = senders.find(channel);
    if (found != senders.end()) return found->second;
    // The receiving end goes at once: this channel has no reader.
    auto [sender, receiver] = make_channel<ChannelMessage>();
    MessageSender named(std::move(sender), nullptr, channel);
    MessageSender handed_out = named;
    senders.emplace(channel, std::move(named));
    return handed_out;
}

template <class S>
void Manager<S>::wire(const std::string& channel, MessageSender::Base sender,
                      std::shared_ptr<ChannelProgress> progress) {
    std::erase_if(watches, [](const ChannelWatch& watch) { return watch.progress->closed(); });
    senders.insert_or_assign(channel, MessageSender(std::move(sender), progress, channel));
    watches.push_back({channel, std::move(progress)});
}

// The thread starts before the sending end is stored, so a failed start
// leaves the manager as it was.
template <class S>
void Manager<S>::read(std::uint32_t leaf_index, const std::string& channel, bool invert) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    auto progress = std::make_shared<ChannelProgress>();
    ReaderHandle handle = spawn_reader<S>(std::move(receiver), circuit, leaf_index, invert, progress);
    wire(channel, std::move(sender), std::move(progress));
    readers.push_back({channel, std::move(handle)});
}

template <class S>
void Manager<S>::read_dual(std::uint32_t positive_leaf, std::uint32_t negated_leaf, const std::string& channel) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    auto progress = std::make_shared<ChannelProgress>();
    ReaderHandle handle = spawn_dual_reader<S>(std::move(receiver), circuit, positive_leaf, negated_leaf, progress);
    wire(channel, std::move(sender), std::move(progress));
    dual_readers.push_back({channel, std::move(handle)});
}

template <class S>
void Manager<S>::read_categorical(std::vector<std::uint32_t> leaf_indices, const std::string& channel) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    auto progress = std::make_shared<ChannelProgress>();
    ReaderHandle handle =
        spawn_categorical_reader<S>(std::move(receiver), std::move(leaf_indices), circuit, progress);
    wire(channel, std::move(sender), std::move(progress));
    categorical_readers.push_back({channel, std::move(handle)});
}

#define NELVAR_INSTANTIATE_MANAGER(S) template class Manager<S>;
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_MANAGER)
#undef NELVAR_INSTANTIATE_MANAGER

}  // namespace nelvar
