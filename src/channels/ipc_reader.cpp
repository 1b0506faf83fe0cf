// Nelvar channel reader threads: drain a queue to its newest message and
// apply it to circuit leaves, one circuit lock per applied message; and the
// delivery that applies a message on its sender's thread when it can.
#include "channels/ipc_reader.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "circuit/semiring.h"

namespace nelvar {

namespace {

// Takes whatever is queued and keeps only the newest: a fast writer and a
// slow circuit lose intermediate values but never fall behind.  False when
// nothing was queued.
bool take_newest(MessageReceiver& receiver, ChannelMessage& newest) {
    if (receiver.try_recv(newest) != RecvStatus::Item) return false;
    ChannelMessage later;
    while (receiver.try_recv(later) == RecvStatus::Item) newest = std::move(later);
    return true;
}

// Inversion works on the raw values as written, before any semiring encoding.
Vector ones_minus(const Vector& value) {
    std::vector<double> out(value.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = 1.0 - value[i];
    return Vector(std::move(out));
}

// Whether the leaf update can take a value of this length so that the circuit
// still evaluates; the semiring decides (and may widen a lone entry).  Writers
// send values unchecked; a value of any other length would make the next
// evaluation fail with the circuit locked and poison it, so it is skipped.
template <class S>
bool conform(const ReactiveCircuit<S>& rc, Vector& value) {
    return S::conform_leaf_input(value, rc.value_size);
}

// Reports a reader's progress: the newest message it consumed, and its end
// (also after a fatal error), so that nobody waits for it in vain.
class ProgressReport {
public:
    explicit ProgressReport(std::shared_ptr<ChannelProgress> progress) : progress_(std::move(progress)) {}
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;
    ~ProgressReport() {
        if (progress_) progress_->close(failed_);
    }
    // The reader ends on an error: its channel's later messages are lost.
    void fail() noexcept { failed_ = true; }
    // The drain keeps the newest message, whose number covers those it dropped.
    void consumed(const ChannelMessage& message) const {
        if (progress_) progress_->acknowledge(message.sequence);
    }

private:
    std::shared_ptr<ChannelProgress> progress_;
    bool failed_ = false;
};

// What one message does to the circuit, the same whether the reader or a
// sender applies it: every value is cut and checked first, then all leaf
// updates happen (under the caller's circuit lock), so nobody sees half a
// message.
template <class S>
void apply_message(ReactiveCircuit<S>& rc, const ChannelLeaves& target, const ChannelMessage& message) {
    const std::vector<std::uint32_t>& leaves = target.leaves;
    std::vector<Vector> values;
    values.reserve(leaves.size());
    switch (target.kind) {
        case ChannelLeaves::Kind::Single:
            values.push_back(target.invert ? ones_minus(message.value) : message.value);
            break;
        case ChannelLeaves::Kind::Dual:
            values.push_back(message.value);
            values.push_back(ones_minus(message.value));
            break;
        case ChannelLeaves::Kind::Blocks: {
            // Leaf i of m receives the i-th of m equal blocks.
            const std::size_t length = message.value.size() / leaves.size();
            for (std::size_t i = 0; i < leaves.size(); ++i) {
                const double* start = message.value.data() + i * length;
                values.emplace_back(std::vector<double>(start, start + length));
            }
            break;
        }
    }
    for (Vector& value : values)
        if (!conform(rc, value)) return;
    for (std::size_t i = 0; i < values.size(); ++i) rc.update_leaf(leaves[i], values[i], message.timestamp);
}

// The reader: waits for a message, then takes the newest queued one and
// applies it under one circuit lock.  Taking happens under the lock too, so
// a sender that applies a message itself (under the same lock, only when the
// queue is empty) can never overtake one the reader already holds.  The
// receiving end and the circuit handle are dropped when the loop ends, which
// frees the circuit once the model is gone too.
template <class S>
void reader_loop(MessageReceiver receiver, SharedCircuit<S> circuit, std::shared_ptr<ChannelProgress> progress,
                 const ChannelLeaves& target) {
    ProgressReport report(std::move(progress));
    try {
        ChannelMessage message;
        while (receiver.wait()) {
            const bool taken = circuit->with_lock([&](ReactiveCircuit<S>& rc) {
                if (!take_newest(receiver, message)) return false;
                apply_message(rc, target, message);
                return true;
            });
            if (taken) report.consumed(message);
        }
    } catch (const std::exception&) {
        // A fatal error ends this reader only; its leaves receive nothing more.
        report.fail();
    }
}

// A reader without leaves keeps its queue empty without touching the circuit.
void drain_loop(MessageReceiver receiver, std::shared_ptr<ChannelProgress> progress) {
    const ProgressReport report(std::move(progress));
    ChannelMessage message;
    while (receiver.wait())
        if (take_newest(receiver, message)) report.consumed(message);
}

template <class Body>
ReaderHandle spawn_detached(Body body) {
    std::thread* thread = nullptr;
    try {
        thread = new std::thread(std::move(body));
    } catch (const std::system_error&) {
        // Nothing was started or stored, so the caller's state is intact.
        throw InternalError(kSpawnFailedMessage, false);
    }
    // Named from here, not from the thread, so the name is in place when
    // the spawn returns.  A failure only costs the name.
    pthread_setname_np(thread->native_handle(), kReaderThreadName);
    // Detached at once: a joinable thread that has ended keeps its stack
    // mapped until it is joined or detached, so a handle kept for as long as
    // its model lives (a channel whose reader `read` replaced) would hold
    // 8 MiB of address space per replacement.
    thread->detach();
    return ReaderHandle(thread);
}

// Applies a message on the sending thread when the circuit is free and the
// channel's queue is empty (the sender holds the channel's numbering, so the
// queue stays empty meanwhile, and the reader takes messages only under the
// circuit lock, so it holds none either).  Anything else goes to the queue:
// a busy circuit, a poisoned one, and a message whose update fails, which the
// reader then meets and ends on, as it would have without this path.
template <class S>
class CircuitDelivery final : public ChannelDelivery {
public:
    CircuitDelivery(SharedCircuit<S> circuit, ChannelLeaves target)
        : circuit_(std::move(circuit)), target_(std::move(target)) {}

    bool try_deliver(const ChannelMessage& message, const Sender<ChannelMessage>& queue) override {
        auto lock = circuit_->try_lock();
        if (!lock.owns() || queue.pending() != 0) return false;
        try {
            apply_message(*lock, target_, message);
        } catch (const std::exception&) {
            // Leaf updates check before they change anything; the reader
            // meets the same message and ends as before.
            return false;
        }
        return true;
    }

private:
    SharedCircuit<S> circuit_;
    ChannelLeaves target_;
};

}  // namespace

template <class S>
ReaderHandle spawn_channel_reader(MessageReceiver receiver, SharedCircuit<S> circuit, ChannelLeaves target,
                                  std::shared_ptr<ChannelProgress> progress) {
    if (target.leaves.empty())
        return spawn_detached([receiver = std::move(receiver), progress = std::move(progress)]() mutable {
            drain_loop(std::move(receiver), std::move(progress));
        });
    return spawn_detached([receiver = std::move(receiver), circuit = std::move(circuit), target = std::move(target),
                           progress = std::move(progress)]() mutable {
        reader_loop<S>(std::move(receiver), std::move(circuit), std::move(progress), target);
    });
}

template <class S>
std::shared_ptr<ChannelDelivery> make_circuit_delivery(SharedCircuit<S> circuit, ChannelLeaves target) {
    if (target.leaves.empty()) return nullptr;
    return std::make_shared<CircuitDelivery<S>>(std::move(circuit), std::move(target));
}

template <class S>
ReaderHandle spawn_reader(MessageReceiver receiver, SharedCircuit<S> circuit, std::uint32_t leaf, bool invert,
                          std::shared_ptr<ChannelProgress> progress) {
    return spawn_channel_reader<S>(std::move(receiver), std::move(circuit),
                                   ChannelLeaves{ChannelLeaves::Kind::Single, {leaf}, invert}, std::move(progress));
}

template <class S>
ReaderHandle spawn_dual_reader(MessageReceiver receiver, SharedCircuit<S> circuit, std::uint32_t positive_leaf,
                               std::uint32_t negated_leaf, std::shared_ptr<ChannelProgress> progress) {
    return spawn_channel_reader<S>(std::move(receiver), std::move(circuit),
                                   ChannelLeaves{ChannelLeaves::Kind::Dual, {positive_leaf, negated_leaf}, false},
                                   std::move(progress));
}

template <class S>
ReaderHandle spawn_categorical_reader(MessageReceiver receiver, std::vector<std::uint32_t> leaf_indices,
                                      SharedCircuit<S> circuit, std::shared_ptr<ChannelProgress> progress) {
    return spawn_channel_reader<S>(std::move(receiver), std::move(circuit),
                                   ChannelLeaves{ChannelLeaves::Kind::Blocks, std::move(leaf_indices), false},
                                   std::move(progress));
}

#define NELVAR_INSTANTIATE_READERS(S)                                                                         \
    template ReaderHandle spawn_channel_reader<S>(MessageReceiver, SharedCircuit<S>, ChannelLeaves,               \
                                                  std::shared_ptr<ChannelProgress>);                            \
    template std::shared_ptr<ChannelDelivery> make_circuit_delivery<S>(SharedCircuit<S>, ChannelLeaves);         \
    template ReaderHandle spawn_reader<S>(MessageReceiver, SharedCircuit<S>, std::uint32_t, bool,                \
                                          std::shared_ptr<ChannelProgress>);                                    \
    template ReaderHandle spawn_dual_reader<S>(MessageReceiver, SharedCircuit<S>, std::uint32_t, std::uint32_t,  \
                                               std::shared_ptr<ChannelProgress>);                               \
    template ReaderHandle spawn_categorical_reader<S>(MessageReceiver, std::vector<std::uint32_t>, SharedCircuit<S>, \
                                                      std::shared_ptr<ChannelProgress>);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_READERS)
#undef NELVAR_INSTANTIATE_READERS

}  // namespace nelvar
