// Tests of the channel reader threads: drain to the newest message, inverted
// and dual leaves, categorical blocks, and threads that end with their queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/ipc_reader.h"
#include "channels/manager.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"

#include "thread_support.h"

using namespace nelvar;
using namespace nelvar::test_support;

namespace {

// Polls until `done` holds; false after a generous bound (a stuck thread
// fails the test instead of hanging it).

// Fuzzy stores leaf values as written, so the tests compare exact numbers.
using S = Fuzzy;

SharedCircuit<S> circuit_with_leaves(std::size_t value_size, std::size_t leaves) {
    auto circuit = std::make_shared<Guarded<ReactiveCircuit<S>>>(value_size);
    auto rc = circuit->lock();
    for (std::size_t i = 0; i < leaves; ++i) rc->add_leaf(Vector(value_size, 0.0), "l" + std::to_string(i), 0.0);
    return circuit;
}

std::vector<double> leaf_value(const SharedCircuit<S>& circuit, std::uint32_t leaf) {
    return circuit->lock()->leafs.at(leaf).value.to_std();
}

bool leaf_is(const SharedCircuit<S>& circuit, std::uint32_t leaf, const std::vector<double>& want) {
    return leaf_value(circuit, leaf) == want;
}

}  // namespace

TEST(Readers, OnlyTheNewestOfQueuedMessagesIsApplied) {
    auto circuit = circuit_with_leaves(1, 2);
    auto [sender, receiver] = make_channel<ChannelMessage>();
    // Queued before the reader exists: its first take sees all three.
    sender.send({Vector{0.2}, 1.0});
    sender.send({Vector{0.5}, 2.0});
    sender.send({Vector{0.9}, 3.0});
    ReaderHandle reader = spawn_dual_reader<S>(std::move(receiver), circuit, 0, 1);

    ASSERT_TRUE(eventually([&] { return leaf_is(circuit, 0, {0.9}) && leaf_is(circuit, 1, {1.0 - 0.9}); }));
    auto rc = circuit->lock();
    for (std::uint32_t leaf : {0u, 1u}) {
        // One accepted change: the estimator saw only the newest timestamp,
        // and a first change reports frequency 0.
        EXPECT_EQ(rc->leafs[leaf].estimator.last_timestamp, 3.0);
        EXPECT_EQ(rc->leafs[leaf].frequency, 0.0);
    }
}

TEST(Readers, ChannelHoldsBoundedMessagesWhileTheCircuitIsBusyAndKeepsTheNewest) {
    auto circuit = circuit_with_leaves(1, 1);
    Manager<S> manager(circuit);
    manager.read(0, "/x", false);
    const MessageSender sender = manager.get_or_create_sender("/x");
    constexpr int kWrites = 1'000'000;
    {
        // The reader waits for the circuit meanwhile, holding at most the
        // one message it took before.
        auto busy = circuit->lock();
        for (int i = 1; i <= kWrites; ++i) {
            sender.send({Vector{i == kWrites ? 0.9 : 0.25}, static_cast<double>(i)});
            ASSERT_LE(sender.pending(), kChannelCapacity) << "after write " << i;
        }
    }
    ASSERT_TRUE(eventually([&] { return leaf_is(circuit, 0, {0.9}); }));
    EXPECT_EQ(circuit->lock()->leafs[0].estimator.last_timestamp, static_cast<double>(kWrites));
}

TEST(Readers, InvertedSingleLeafReaderThroughTheManager) {
    auto circuit = circuit_with_leaves(2, 1);
    Manager<S> manager(circuit);
    manager.read(0, "/x", true);
    manager.get_or_create_sender("/x").send({Vector{0.25, 1.0}, 1.0});
    EXPECT_TRUE(eventually([&] { return leaf_is(circuit, 0, {0.75, 0.0}); }));

    // Not inverted: the value as written.
    manager.read(0, "/y", false);
    manager.get_or_create_sender("/y").send({Vector{0.5, 0.125}, 2.0});
    EXPECT_TRUE(eventually([&] { return leaf_is(circuit, 0, {0.5, 0.125}); }));
}

TEST(Readers, CategoricalMessageIsSplitIntoEqualBlocks) {
    auto circuit = circuit_with_leaves(2, 4);
    Manager<S> manager(circuit);
    // Leaves in reader order 3, 1, 2: block i goes to the i-th listed leaf.
    manager.read_categorical({3, 1, 2}, "/c");
    manager.get_or_create_sender("/c").send({Vector{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, 1.0});
    ASSERT_TRUE(eventually([&] { return leaf_is(circuit, 2, {0.5, 0.6}); }));
    EXPECT_EQ(leaf_value(circuit, 3), (std::vector<double>{0.1, 0.2}));
    EXPECT_EQ(leaf_value(circuit, 1), (std::vector<double>{0.3, 0.4}));
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.0, 0.0}));  // not listed; entry 6 ignored
}

TEST(Readers, CategoricalReaderWithoutLeavesDrainsWithoutTheCircuit) {
    auto circuit = circuit_with_leaves(1, 1);
    const std::size_t before = settled_reader_count();
    {
        auto [sender, receiver] = make_channel<ChannelMessage>();
        ReaderHandle reader = spawn_categorical_reader<S>(std::move(receiver), {}, circuit);
        EXPECT_EQ(reader_count(), before + 1);
        // The circuit stays locked throughout: a reader that needed it
        // could neither drain nor end.
        auto held = circuit->lock();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.send({Vector{1.0, 2.0}, double(i)}));
        sender.reset();
        EXPECT_TRUE(eventually([&] { return reader_count() == before; }));
    }
    EXPECT_FALSE(circuit->poisoned());
}

TEST(Readers, ThreadEndsWhenTheLastSendingEndIsGone) {
    auto circuit = circuit_with_leaves(1, 2);
    const std::size_t before = settled_reader_count();
    auto [sender, receiver] = make_channel<ChannelMessage>();
    ReaderHandle reader = spawn_dual_reader<S>(std::move(receiver), circuit, 0, 1);
    MessageSender writer = sender;  // a writer's own sending end
    sender.reset();
    EXPECT_TRUE(writer.send({Vector{0.3}, 1.0}));
    EXPECT_TRUE(eventually([&] { return leaf_is(circuit, 0, {0.3}); }));
    EXPECT_EQ(reader_count(), before + 1);  // the writer keeps it alive
    writer.reset();
    EXPECT_TRUE(eventually([&] { return reader_count() == before; }));
    // The reader's circuit handle went with it.
    EXPECT_TRUE(eventually([&] { return circuit.use_count() == 1; }));
}

TEST(Readers, FatalErrorEndsOnlyTheReader) {
    auto circuit = circuit_with_leaves(1, 1);
    const std::size_t before = settled_reader_count();
    auto [sender, receiver] = make_channel<ChannelMessage>();
    ReaderHandle reader = spawn_reader<S>(std::move(receiver), circuit, 7, false);  // no leaf 7
    sender.send({Vector{0.4}, 1.0});
    EXPECT_TRUE(eventually([&] { return reader_count() == before; }));
    // Its receiving end is gone: later messages are refused, not queued.
    EXPECT_FALSE(sender.send({Vector{0.4}, 2.0}));
    EXPECT_FALSE(circuit->poisoned());
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.0}));
}

TEST(Readers, PoisonedCircuitEndsTheReader) {
    auto circuit = circuit_with_leaves(1, 2);
    const std::size_t before = settled_reader_count();
    auto [sender, receiver] = make_channel<ChannelMessage>();
    ReaderHandle reader = spawn_dual_reader<S>(std::move(receiver), circuit, 0, 1);
    EXPECT_THROW(circuit->with_lock([](ReactiveCircuit<S>&) { fail("broken invariant"); }), InternalError);
    sender.send({Vector{0.4}, 1.0});
    EXPECT_TRUE(eventually([&] { return reader_count() == before; }));
}

// ---- progress: numbered messages and the reader's acknowledgements ----

namespace {

using Clock = std::chrono::steady_clock;

// A queue whose sending end numbers messages through `progress`.
struct NumberedChannel {
    std::shared_ptr<ChannelProgress> progress = std::make_shared<ChannelProgress>();
    MessageSender sender;
    MessageReceiver receiver;
    NumberedChannel() {
        auto [s, r] = make_channel<ChannelMessage>();
        sender = MessageSender(std::move(s), progress, "/x");
        receiver = std::move(r);
    }
};

bool caught_up(ChannelProgress& progress, std::uint64_t number) {
    return progress.wait_until(number, Clock::now() + std::chrono::seconds(10));
}

}  // namespace

TEST(ReaderProgress, MessagesAreNumberedInQueueOrder) {
    NumberedChannel channel;
    MessageSender second_writer = channel.sender;  // copies share the numbering
    EXPECT_TRUE(channel.sender.send({Vector{0.1}, 1.0}));
    EXPECT_TRUE(second_writer.send({Vector{0.2}, 2.0}));
    EXPECT_EQ(channel.progress->sent(), 2u);
    ChannelMessage m;
    ASSERT_EQ(channel.receiver.try_recv(m), RecvStatus::Item);
    EXPECT_EQ(m.sequence, 1u);
    ASSERT_EQ(channel.receiver.try_recv(m), RecvStatus::Item);
    EXPECT_EQ(m.sequence, 2u);
    // A refused message takes no number.
    channel.receiver.close();
    EXPECT_FALSE(channel.sender.send({Vector{0.3}, 3.0}));
    EXPECT_EQ(channel.progress->sent(), 2u);
}

TEST(ReaderProgress, SupersededAndUnusableMessagesCountAsConsumed) {
    auto circuit = circuit_with_leaves(1, 2);
    NumberedChannel channel;
    // Three queued before the reader starts: it applies only the newest, and
    // its acknowledgement covers the two it dropped.
    for (double v : {0.2, 0.5, 0.9}) channel.sender.send({Vector{v}, v});
    ReaderHandle reader = spawn_dual_reader<S>(std::move(channel.receiver), circuit, 0, 1, channel.progress);
    ASSERT_TRUE(caught_up(*channel.progress, 3));
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.9}));
    // A value of the wrong length is skipped, and still acknowledged.
    channel.sender.send({Vector{0.1, 0.2, 0.3}, 4.0});
    ASSERT_TRUE(caught_up(*channel.progress, 4));
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.9}));
    EXPECT_FALSE(channel.progress->closed());
}

TEST(ReaderProgress, WaitingEndsWhenTheReaderIsGone) {
    auto circuit = circuit_with_leaves(1, 1);
    NumberedChannel channel;
    ReaderHandle reader = spawn_reader<S>(std::move(channel.receiver), circuit, 7, false, channel.progress);  // no leaf 7
    channel.sender.send({Vector{0.4}, 1.0});
    // The fatal error ended the reader; a waiter is released, not left hanging.
    EXPECT_TRUE(caught_up(*channel.progress, 1));
    EXPECT_TRUE(eventually([&] { return channel.progress->closed(); }));
}

TEST(ReaderProgress, WaitTimesOutWhileTheCircuitIsHeld) {
    auto circuit = circuit_with_leaves(1, 2);
    NumberedChannel channel;
    ReaderHandle reader = spawn_dual_reader<S>(std::move(channel.receiver), circuit, 0, 1, channel.progress);
    {
        auto held = circuit->lock();
        channel.sender.send({Vector{0.4}, 1.0});
        EXPECT_FALSE(channel.progress->wait_until(1, Clock::now() + std::chrono::milliseconds(50)));
    }
    EXPECT_TRUE(caught_up(*channel.progress, 1));
}

TEST(ReaderProgress, ManagerWatchesEveryReaderItStarted) {
    auto circuit = circuit_with_leaves(1, 3);
    Manager<S> manager(circuit);
    manager.read_dual(0, 1, "/a");
    manager.read(2, "/b", false);
    MessageSender old_writer = manager.get_or_create_sender("/b");
    manager.read(2, "/b", true);  // replaces the queue; the old writer still feeds the old reader
    ASSERT_EQ(manager.watches.size(), 3u);
    EXPECT_EQ(manager.watches[0].channel, "/a");
    EXPECT_TRUE(old_writer.send({Vector{0.25}, 1.0}));
    EXPECT_EQ(old_writer.channel(), "/b");
    EXPECT_TRUE(caught_up(*manager.watches[1].progress, manager.watches[1].progress->sent()));
    EXPECT_EQ(manager.watches[1].progress->sent(), 1u);
    // A channel without reader is not watched: nobody would acknowledge it.
    EXPECT_EQ(manager.get_or_create_sender("/nobody").progress(), nullptr);
}

// ---- senders that apply a message themselves ----

namespace {

// A numbered channel whose senders deliver to leaf 0 (dual: leaves 0 and 1)
// of `circuit`, with the receiving end kept by the test until it starts the
// reader.
struct DeliveringChannel {
    std::shared_ptr<ChannelProgress> progress = std::make_shared<ChannelProgress>();
    ChannelLeaves target{ChannelLeaves::Kind::Dual, {0, 1}, false};
    MessageSender sender;
    MessageReceiver receiver;
    explicit DeliveringChannel(const SharedCircuit<S>& circuit) {
        auto [s, r] = make_message_channel();
        sender = MessageSender(std::move(s), progress, "/x", make_circuit_delivery<S>(circuit, target));
        receiver = std::move(r);
    }
};

}  // namespace

TEST(SenderDelivery, AFreeCircuitTakesTheMessageBeforeSendReturns) {
    auto circuit = circuit_with_leaves(1, 2);
    Manager<S> manager(circuit);
    manager.read_dual(0, 1, "/a");
    const MessageSender sender = manager.get_or_create_sender("/a");
    ASSERT_TRUE(sender.send({Vector{0.25}, 7.0}));
    // No wait: applied on this thread, and counted as consumed for sync().
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.25}));
    EXPECT_EQ(leaf_value(circuit, 1), (std::vector<double>{0.75}));
    EXPECT_EQ(circuit->lock()->leafs[0].estimator.last_timestamp, 7.0);
    EXPECT_EQ(sender.pending(), 0u);
    EXPECT_TRUE(manager.watches[0].progress->wait_until(1, Clock::now()));
}

TEST(SenderDelivery, NeverOvertakesAMessageWaitingInTheQueue) {
    auto circuit = circuit_with_leaves(1, 2);
    DeliveringChannel channel(circuit);
    {
        auto busy = circuit->lock();
        ASSERT_TRUE(channel.sender.send({Vector{0.2}, 1.0}));  // busy circuit: queued
    }
    // The circuit is free now, but the older message still waits: this one
    // must queue behind it instead of being applied first.
    ASSERT_TRUE(channel.sender.send({Vector{0.6}, 2.0}));
    EXPECT_EQ(channel.sender.pending(), 2u);
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.0}));

    ReaderHandle reader = spawn_channel_reader<S>(std::move(channel.receiver), circuit, channel.target, channel.progress);
    ASSERT_TRUE(caught_up(*channel.progress, 2));
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.6}));
    EXPECT_EQ(circuit->lock()->leafs[0].estimator.last_timestamp, 2.0);
    // With the queue empty again the sender applies the next one itself.
    ASSERT_TRUE(channel.sender.send({Vector{0.9}, 3.0}));
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.9}));
}

TEST(SenderDelivery, ValuesArriveInOrderWhileTheCircuitIsOftenBusy) {
    // Two writers share a channel; a third thread holds the circuit now and
    // then, so messages go both ways (applied by their sender, or queued for
    // the reader).  Every applied message must be newer than the one before.
    auto circuit = circuit_with_leaves(1, 2);
    circuit->lock()->update_threshold = 0.0;  // every message changes the leaf
    Manager<S> manager(circuit);
    manager.read_dual(0, 1, "/a");
    std::atomic<bool> done{false};
    std::atomic<bool> out_of_order{false};
    std::thread watcher([&] {
        double last = 0.0;
        while (!done.load()) {
            {
                auto rc = circuit->lock();
                const double stamp = rc->leafs[0].estimator.last_timestamp.value_or(0.0);
                if (stamp < last) out_of_order = true;
                last = stamp;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // The channel numbers messages in send order; the timestamp carries the
    // number, so applied stamps must grow.
    std::atomic<int> next{1};
    std::mutex send_order;
    auto writer = [&] {
        const MessageSender sender = manager.get_or_create_sender("/a");
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard<std::mutex> l(send_order);
            const int n = next++;
            sender.send({Vector{n * 1e-5}, static_cast<double>(n)});
        }
    };
    std::thread first(writer), second(writer);
    first.join();
    second.join();
    const std::shared_ptr<ChannelProgress> progress = manager.watches[0].progress;
    ASSERT_TRUE(caught_up(*progress, progress->sent()));
    done = true;
    watcher.join();
    EXPECT_FALSE(out_of_order);
    const int last = next.load() - 1;
    EXPECT_EQ(circuit->lock()->leafs[0].estimator.last_timestamp, static_cast<double>(last));
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{last * 1e-5}));
}

TEST(SenderDelivery, AMessageTheLeavesRefuseStillEndsTheReader) {
    auto circuit = circuit_with_leaves(1, 1);
    const std::size_t before = settled_reader_count();
    Manager<S> manager(circuit);
    manager.read(7, "/x", false);  // no leaf 7: the sender cannot apply it either
    const MessageSender sender = manager.get_or_create_sender("/x");
    EXPECT_TRUE(sender.send({Vector{0.4}, 1.0}));
    EXPECT_TRUE(eventually([&] { return reader_count() == before; }));
    EXPECT_FALSE(sender.send({Vector{0.4}, 2.0}));
    EXPECT_FALSE(circuit->poisoned());
    EXPECT_EQ(leaf_value(circuit, 0), (std::vector<double>{0.0}));
}
