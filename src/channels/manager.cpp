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
    auto [sender, receiver] = make_message_channel();
    MessageSender handed_out = sender;
    senders.emplace(channel, std::move(sender));
    return handed_out;
}

// The thread starts before the sending end is stored, so a failed start
// leaves the manager as it was.
template <class S>
void Manager<S>::read(std::uint32_t leaf_index, const std::string& channel, bool invert) {
    auto [sender, receiver] = make_message_channel();
    ReaderHandle handle = spawn_reader<S>(std::move(receiver), circuit, leaf_index, invert);
    senders.insert_or_assign(channel, std::move(sender));
    readers.push_back({channel, std::move(handle)});
}

template <class S>
void Manager<S>::read_dual(std::uint32_t positive_leaf, std::uint32_t negated_leaf, const std::string& channel) {
    auto [sender, receiver] = make_message_channel();
    ReaderHandle handle = spawn_dual_reader<S>(std::move(receiver), circuit, positive_leaf, negated_leaf);
    senders.insert_or_assign(channel, std::move(sender));
    dual_readers.push_back({channel, std::move(handle)});
}

template <class S>
void Manager<S>::read_categorical(std::vector<std::uint32_t> leaf_indices, const std::string& channel) {
    auto [sender, receiver] = make_message_channel();
    ReaderHandle handle = spawn_categorical_reader<S>(std::move(receiver), std::move(leaf_indices), circuit);
    senders.insert_or_assign(channel, std::move(sender));
    categorical_readers.push_back({channel, std::move(handle)});
}

#define NELVAR_INSTANTIATE_MANAGER(S) template class Manager<S>;
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_MANAGER)
#undef NELVAR_INSTANTIATE_MANAGER

}  // namespace nelvar
