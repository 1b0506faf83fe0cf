// Tests of the platform layers under the circuits: the stable-index graph,
// the poisonable mutex, the channel queue, the evaluation thread pool, and
// threads with a stack of their own size that recursion checks for room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/graph.h"
#include "base/guarded.h"
#include "base/node_set.h"
#include "base/queue.h"
#include "base/sorted_node_set.h"
#include "base/stack.h"
#include "base/thread_pool.h"

namespace nelvar {
namespace {

using Graph = StableGraph<std::string, int>;
using Indices = std::vector<std::uint32_t>;

// Recurses `depth` levels, each with a frame of about 1 KiB, checking for
// room at every level; returns the depth reached.
std::size_t recurse(std::size_t depth) {
    check_stack_room("too deep");
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    return 1 + recurse(depth - 1) + static_cast<std::size_t>(frame[0] != static_cast<char>(depth));
}

// On a stack of 1 MiB, a recursion of 100,000 KiB frames ends with the
// check's error instead of overflowing the stack; one of 64 MiB holds it.
TEST(StackThread, RecursionFindsOutOfRoomBeforeTheStackOverflows) {
    std::string small_stack;
    StackThread small(std::size_t{1} << 20, [&] {
        try {
            recurse(100000);
            small_stack = "finished";
        } catch (const Error& e) {
            small_stack = e.message();
        }
    });
    small.join();
    EXPECT_EQ(small_stack, "too deep");

    std::size_t reached = 0;
    StackThread large(std::size_t{128} << 20, [&] { reached = recurse(50000); });
    large.join();
    EXPECT_EQ(reached, 50000u);
}

TEST(StableGraph, IndicesSurviveRemovalAndAreReusedMostRecentFirst) {
    Graph g;
    const auto a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c"), d = g.add_node("d");
    const auto ab = g.add_edge(a, b, 1), ac = g.add_edge(a, c, 2), cb = g.add_edge(c, b, 3);
    EXPECT_EQ(g.outgoing(a), (Indices{ac, ab}));  // newest first
    EXPECT_EQ(g.incoming(b), (Indices{cb, ab}));

    g.remove_node(c);  // takes ac and cb with it
    EXPECT_EQ(g.node(d), "d");
    EXPECT_EQ(g.edge(ab), 1);
    EXPECT_EQ(g.node_indices(), (Indices{a, b, d}));
    EXPECT_EQ(g.edge_indices(), (Indices{ab}));
    EXPECT_EQ(g.incoming(b), (Indices{ab}));
    EXPECT_FALSE(g.contains_edge(ac));
    EXPECT_THROW(g.node(c), InternalError);

    g.remove_node(a);  // edge ab freed last
    EXPECT_EQ(g.add_node("e"), a);  // most recently freed node first
    EXPECT_EQ(g.add_node("f"), c);
    EXPECT_EQ(g.add_node("g"), 4u);
    EXPECT_EQ(g.add_edge(d, b, 9), ab);  // most recently freed edge first
    EXPECT_EQ(g.node_count(), 5u);
    EXPECT_EQ(g.edge_count(), 1u);
    EXPECT_THROW(g.add_edge(d, 17, 0), InternalError);
}

TEST(StableGraph, VersionChangesWithTheShapeOnly) {
    Graph g;
    const auto a = g.add_node("a"), b = g.add_node("b");
    std::uint64_t seen = g.version();
    const auto changed = [&]() {
        const bool moved = g.version() != seen;
        seen = g.version();
        return moved;
    };
    const auto e = g.add_edge(a, b, 1);
    EXPECT_TRUE(changed());
    g.edge(e) = 5;
    g.node(a) = "A";
    EXPECT_FALSE(changed());  // weights written in place
    EXPECT_EQ(g.incoming_edges(b), (Indices{e}));
    g.remove_edge(e);
    EXPECT_TRUE(changed());
    g.remove_node(b);
    EXPECT_TRUE(changed());
}

TEST(NodeSet, BehavesAsAnOrderedSetOfIndices) {
    NodeSet s;
    EXPECT_TRUE(s.empty());
    for (std::uint32_t x : {700u, 3u, 64u, 63u, 3u, 129u}) s.insert(x);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s, (std::set<std::uint32_t>{3, 63, 64, 129, 700}));
    EXPECT_EQ(std::vector<std::uint32_t>(s.begin(), s.end()), (Indices{3, 63, 64, 129, 700}));
    EXPECT_EQ(s.erase(64), 1u);
    EXPECT_EQ(s.erase(64), 0u);
    EXPECT_EQ(s.count(63), 1u);
    EXPECT_FALSE(s.contains(100000));

    NodeSet other{1, 2};
    s.swap(other);
    EXPECT_EQ(s, (NodeSet{1, 2}));
    EXPECT_EQ(other, (std::set<std::uint32_t>{3, 63, 129, 700}));
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.begin(), s.end());
}

// The readers of a leaf: members in ascending order whatever the order of
// insertion, each once.
TEST(SortedNodeSet, KeepsDistinctMembersInAscendingOrder) {
    SortedNodeSet s;
    for (std::uint32_t x : {5u, 9u, 2u, 9u, 7u, 0u}) s.insert(x);
    EXPECT_EQ(std::vector<std::uint32_t>(s.begin(), s.end()), (Indices{0, 2, 5, 7, 9}));
    EXPECT_FALSE(s.insert(7));
    EXPECT_EQ(s.erase(5), 1u);
    EXPECT_EQ(s.erase(5), 0u);
    EXPECT_EQ(s.count(2), 1u);
    EXPECT_FALSE(s.contains(5));
    EXPECT_EQ(s, (SortedNodeSet{9, 7, 2, 0}));
    s.clear();
    EXPECT_TRUE(s.empty());
}

TEST(NodeSet, ClosedMarksLastUntilTheVersionChangesOrAMemberLeaves) {
    NodeSet s{4, 9};
    s.close(4, 7);
    EXPECT_TRUE(s.closed(4, 7));
    EXPECT_FALSE(s.closed(9, 7));
    EXPECT_FALSE(s.closed(4, 8));  // another version of the graph
    s.insert(11);
    EXPECT_TRUE(s.closed(4, 7));   // insertion keeps the promise
    s.erase(11);
    EXPECT_FALSE(s.closed(4, 7));  // an erase may break it
    s.close(9, 7);
    s.close(4, 8);                 // a mark of a new version drops the old ones
    EXPECT_FALSE(s.closed(9, 8));
    EXPECT_TRUE(s.closed(4, 8));
    s.clear();
    EXPECT_FALSE(s.closed(4, 8));
}

TEST(StableGraph, ToposortOrdersParentsFirstAndReportsCycles) {
    Graph g;
    const auto a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c");
    g.add_edge(c, a, 0);
    g.add_edge(a, b, 0);
    const auto order = g.toposort();
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (Indices{c, a, b}));

    const auto back = g.add_edge(b, c, 0);
    EXPECT_FALSE(g.toposort());
    g.remove_edge(back);
    EXPECT_TRUE(g.toposort());
    g.add_edge(b, b, 0);  // a self-loop is a cycle too
    EXPECT_FALSE(g.toposort());
}

TEST(Guarded, PoisonedByInternalErrorsOnly) {
    Guarded<int> value(1);
    EXPECT_THROW(value.with_lock([](int&) { throw std::runtime_error("ordinary"); }), std::runtime_error);
    EXPECT_THROW(value.with_lock([](int&) { throw InternalError("harmless", /*poisons=*/false); }), InternalError);
    EXPECT_FALSE(value.poisoned());
    EXPECT_EQ(value.with_lock([](int& v) { return ++v; }), 2);

    EXPECT_THROW(value.with_lock([](int& v) {
        v = 99;
        fail("half-changed");
    }),
                 InternalError);
    EXPECT_TRUE(value.poisoned());
    try {
        value.lock();
        FAIL() << "a poisoned value must not be reachable";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), kPoisonedLockMessage);
    }
}

TEST(Queue, BlockingReceiveAndDisconnection) {
    auto [tx, rx] = make_channel<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });  // the last sending end goes with the thread
    std::vector<int> got;
    while (auto item = rx.recv()) got.push_back(*item);
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);  // FIFO
    int out = 0;
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Disconnected);
}

TEST(Queue, NonBlockingAndDeadlineReceive) {
    auto [tx, rx] = make_channel<std::string>();
    std::string out;
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Empty);
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5), out),
              RecvStatus::Timeout);

    Sender<std::string> copy = tx;  // a second sending end
    tx.send("one");
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Item);
    EXPECT_EQ(out, "one");
    tx.reset();
    copy.send("two");
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), out), RecvStatus::Item);
    EXPECT_EQ(out, "two");
    copy.reset();  // no sending end left: queued items drain, then disconnected
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(60), out),
              RecvStatus::Disconnected);
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Queue, SendAfterReceiverIsGoneIsDropped) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    rx.close();
    EXPECT_FALSE(tx.send(2));
}

TEST(ThreadPool, MapPreservesOrderWhateverTheFinishingOrder) {
    std::vector<int> items(64);
    for (int i = 0; i < 64; ++i) items[i] = i;
    auto& pool = ThreadPool::instance();
    const auto out = pool.parallel_map(items, [](int i) {
        // Early items finish last.
        if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return i * i;
    });
    ASSERT_EQ(out.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], i * i);
    EXPECT_TRUE(pool.parallel_map(std::vector<int>{}, [](int i) { return i; }).empty());
}

TEST(ThreadPool, SmallBatchesStayOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    auto& pool = ThreadPool::instance();
    const auto one = pool.parallel_map(std::vector<int>{1}, [](int) { return std::this_thread::get_id(); });
    EXPECT_EQ(one[0], caller);
    const auto cheap = pool.parallel_map(std::vector<int>(16, 0), [](int) { return std::this_thread::get_id(); }, 10);
    for (const auto& id : cheap) EXPECT_EQ(id, caller);
}

TEST(ThreadPool, NestedAndConcurrentCallsFinish) {
    auto& pool = ThreadPool::instance();
    std::atomic<int> total{0};
    auto nested = [&] {
        pool.parallel_for(8, [&](std::size_t) {
            // A level evaluated from inside a worker.
            pool.parallel_for(8, [&](std::size_t) { total.fetch_add(1); });
        });
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back(nested);
    nested();
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 5 * 64);
}

TEST(ThreadPool, FirstErrorReachesTheCaller) {
    auto& pool = ThreadPool::instance();
    EXPECT_THROW(pool.parallel_for(32, [](std::size_t i) {
        if (i == 5) fail("boom");
    }),
                 InternalError);
    // The pool is still usable afterwards.
    const auto out = pool.parallel_map(std::vector<int>{1, 2, 3}, [](int i) { return i + 1; });
    EXPECT_EQ(out, (std::vector<int>{2, 3, 4}));
}

}  // namespace
}  // namespace nelvar
