// Tests of the platform layers under the circuits: the stable-index graph,
// the poisonable mutex, the channel queue and the evaluation thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/graph.h"
#include "base/guarded.h"
#include "base/queue.h"
#include "base/thread_pool.h"

namespace nelvar {
namespace {

using Graph = StableGraph<std::string, int>;
using Indices = std::vector<std::uint32_t>;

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
