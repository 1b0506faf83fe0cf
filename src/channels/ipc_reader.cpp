// Nelvar channel reader threads: drain a queue to its newest message and
// apply it to circuit leaves, one circuit lock per applied message.
#include "channels/ipc_reader.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "circuit/semiring.h"

namespace nelvar {

namespace {

// Blocks for a message, then takes whatever else is already queued and keeps
// only the newest: a fast writer and a slow circuit lose intermediate values
// but never fall behind.  False once every sending end is gone.
bool next_newest(MessageReceiver& receiver, ChannelMessage& newest) {
    std::optional<ChannelMessage> first = receiver.recv();
    if (!first) return false;
    newest = std::move(*first);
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
// evaluation fail with the circuit locked and poison it, so the reader skips it.
template <class S>
bool conform(const ReactiveCircuit<S>& rc, Vector& value) {
    return S::conform_leaf_input(value, rc.value_size);
}
template <class S>
bool conform(const ReactiveCircuit<S>& rc, std::pair<Vector, Vector>& values) {
    return conform(rc, values.first) && conform(rc, values.second);
}
template <class S>
bool conform(const ReactiveCircuit<S>& rc, std::vector<Vector>& blocks) {
    for (Vector& block : blocks)
        if (!conform(rc, block)) return false;
    return true;
}

// Reports a reader's progress: the newest message it consumed, and its end
// (also after a fatal error), so that nobody waits for it in vain.
class ProgressReport {
public:
    explicit ProgressReport(std::shared_ptr<ChannelProgress> progress) : progress_(std::move(progress)) {}
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;
    ~ProgressReport() {
        if (progress_) progress_->close();
    }
    // The drain keeps the newest message, whose number covers those it dropped.
    void consumed(const ChannelMessage& message) const {
        if (progress_) progress_->acknowledge(message.sequence);
    }

private:
    std::shared_ptr<ChannelProgress> progress_;
};

// `prepare(message)` runs before the lock, `apply(circuit, prepared,
// timestamp)` under it.  The receiving end and the circuit handle are dropped
// when the loop ends, which frees the circuit once the model is gone too.
template <class S, class Prepare, class Apply>
void reader_loop(MessageReceiver receiver, SharedCircuit<S> circuit, std::shared_ptr<ChannelProgress> progress,
                 Prepare prepare, Apply apply) {
    const ProgressReport report(std::move(progress));
    try {
        ChannelMessage message;
        while (next_newest(receiver, message)) {
            auto prepared = prepare(message);
            circuit->with_lock([&](ReactiveCircuit<S>& rc) {
                if (conform(rc, prepared)) apply(rc, prepared, message.timestamp);
            });
            report.consumed(message);
        }
    } catch (const std::exception&) {
        // A fatal error ends this reader only; its leaves receive nothing more.
    }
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
    return ReaderHandle(thread, [](std::thread* t) {
        if (t->joinable()) t->detach();
        delete t;
    });
}

}  // namespace

template <class S>
ReaderHandle spawn_reader(MessageReceiver receiver, SharedCircuit<S> circuit, std::uint32_t leaf, bool invert,
                          std::shared_ptr<ChannelProgress> progress) {
    return spawn_detached([receiver = std::move(receiver), circuit = std::move(circuit), leaf, invert,
                           progress = std::move(progress)]() mutable {
        reader_loop<S>(
            std::move(receiver), std::move(circuit), std::move(progress),
            [invert](const ChannelMessage& m) { return invert ? ones_minus(m.value) : m.value; },
            [leaf](ReactiveCircuit<S>& rc, const Vector& value, double ts) { rc.update_leaf(leaf, value, ts); });
    });
}

template <class S>
ReaderHandle spawn_dual_reader(MessageReceiver receiver, SharedCircuit<S> circuit, std::uint32_t positive_leaf,
                               std::uint32_t negated_leaf, std::shared_ptr<ChannelProgress> progress) {
    return spawn_detached([receiver = std::move(receiver), circuit = std::move(circuit), positive_leaf, negated_leaf,
                           progress = std::move(progress)]() mutable {
        reader_loop<S>(
            std::move(receiver), std::move(circuit), std::move(progress),
            [](const ChannelMessage& m) { return std::make_pair(m.value, ones_minus(m.value)); },
            [=](ReactiveCircuit<S>& rc, const std::pair<Vector, Vector>& values, double ts) {
                rc.update_leaf(positive_leaf, values.first, ts);
                rc.update_leaf(negated_leaf, values.second, ts);
            });
    });
}

template <class S>
ReaderHandle spawn_categorical_reader(MessageReceiver receiver, std::vector<std::uint32_t> leaf_indices,
                                      SharedCircuit<S> circuit, std::shared_ptr<ChannelProgress> progress) {
    return spawn_detached([receiver = std::move(receiver), leaves = std::move(leaf_indices),
                           circuit = std::move(circuit), progress = std::move(progress)]() mutable {
        if (leaves.empty()) {
            // Nothing to update: keep the queue empty without touching the circuit.
            const ProgressReport report(std::move(progress));
            ChannelMessage message;
            while (next_newest(receiver, message)) report.consumed(message);
            return;
        }
        // The blocks are cut before the lock is taken; only the updates of
        // all m leaves happen under it, so nobody sees half a message.
        auto cut = [&leaves](const ChannelMessage& m) {
            std::vector<Vector> blocks;
            const std::size_t length = m.value.size() / leaves.size();
            blocks.reserve(leaves.size());
            for (std::size_t i = 0; i < leaves.size(); ++i) {
                const double* start = m.value.data() + i * length;
                blocks.emplace_back(std::vector<double>(start, start + length));
            }
            return blocks;
        };
        reader_loop<S>(std::move(receiver), std::move(circuit), std::move(progress), cut,
                       [&leaves](ReactiveCircuit<S>& rc, const std::vector<Vector>& blocks, double ts) {
                           for (std::size_t i = 0; i < blocks.size(); ++i) rc.update_leaf(leaves[i], blocks[i], ts);
                       });
    });
}

#define NELVAR_INSTANTIATE_READERS(S)                                                                         \
    template ReaderHandle spawn_reader<S>(MessageReceiver, SharedCircuit<S>, std::uint32_t, bool,                \
                                          std::shared_ptr<ChannelProgress>);                                    \
    template ReaderHandle spawn_dual_reader<S>(MessageReceiver, SharedCircuit<S>, std::uint32_t, std::uint32_t,  \
                                               std::shared_ptr<ChannelProgress>);                               \
    template ReaderHandle spawn_categorical_reader<S>(MessageReceiver, std::vector<std::uint32_t>, SharedCircuit<S>, \
                                                      std::shared_ptr<ChannelProgress>);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_READERS)
#undef NELVAR_INSTANTIATE_READERS

}  // namespace nelvar
