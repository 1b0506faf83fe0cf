// Tests of the timed writer: periodic sending of the shared vector, stop and
// join (also on destruction), refused frequencies and thread failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "base/error.h"
#include "channels/ipc_timed.h"
#include "channels/ipc_writer.h"

#include "thread_support.h"

using namespace nelvar;
using Clock = std::chrono::steady_clock;

namespace {

// Timed writer threads, told apart by their name: the process may run other
// threads too (a sanitizer's runtime starts one of its own).
std::size_t thread_count() { return nelvar::test_support::threads_named(kTimedThreadName); }

SharedVector shared_of(Vector v) { return std::make_shared<Guarded<Vector>>(std::move(v)); }

// Waits (bounded) for the next message; a writer that stopped sending fails the test.
ChannelMessage next(MessageReceiver& r) {
    ChannelMessage m;
    EXPECT_EQ(r.recv_until(Clock::now() + std::chrono::seconds(10), m), RecvStatus::Item);
    return m;
}

}  // namespace

TEST(TimedIpcWriter, FrequenciesWithoutPeriodAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double f : {0.0, -0.0, -1.0, -inf, inf, std::nan(""), 1e-320})
        EXPECT_FALSE(TimedIpcWriter::valid_frequency(f)) << f;
    for (double f : {100.0, 0.5, 1e-300, 1e9}) EXPECT_TRUE(TimedIpcWriter::valid_frequency(f)) << f;

    auto [sender, receiver] = make_channel<ChannelMessage>();
    TimedIpcWriter w(sender, shared_of(Vector{1.0}), 0.0);
    EXPECT_THROW(w.start(), InternalError);
}

TEST(TimedIpcWriter, SendsAboutOneHundredPerSecondAndFollowsSet) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    SharedVector shared = shared_of(Vector{0.25});
    TimedIpcWriter w(sender, shared, 100.0);
    const double before = unix_timestamp();
    w.start();

    ChannelMessage first = next(receiver);
    EXPECT_EQ(first.value, Vector{0.25});
    EXPECT_GE(first.timestamp, before);

    const Clock::time_point begin = Clock::now();
    std::size_t count = 0;
    ChannelMessage m;
    while (receiver.recv_until(begin + std::chrono::seconds(1), m) == RecvStatus::Item) ++count;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    // The deadline follows each send, so the rate never exceeds 100/s; a loaded
    // machine may only make it slower.  The lower bound is deliberately loose.
    EXPECT_LE(count, static_cast<std::size_t>(elapsed * 100.0) + 2);
    EXPECT_GE(count, static_cast<std::size_t>(elapsed * 100.0 / 5.0));

    *shared->lock() = Vector{0.75, 0.5};
    while (next(receiver).value == Vector{0.25}) {
    }
    // Once the new content went out, the old one never comes back.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(next(receiver).value, (Vector{0.75, 0.5}));
    w.stop();
}

TEST(TimedIpcWriter, StopJoinsEvenDuringALongWait) {
    const std::size_t baseline = thread_count();
    auto [sender, receiver] = make_channel<ChannelMessage>();
    // A period of about 31 years: the first message goes out at once, then the
    // thread waits on its stop queue.
    TimedIpcWriter w(sender, shared_of(Vector{1.0}), 1e-9);
    w.start();
    w.start();  // a second start while running does nothing
    EXPECT_EQ(next(receiver).value, Vector{1.0});
    EXPECT_EQ(thread_count(), baseline + 1);
    w.stop();
    EXPECT_EQ(thread_count(), baseline);
    w.stop();  // stopping twice is harmless
    ChannelMessage m;
    EXPECT_EQ(receiver.try_recv(m), RecvStatus::Empty);  // `sender` is still held here

    // A period too long for the clock waits for the stop signal only.
    TimedIpcWriter forever(sender, shared_of(Vector{2.0}), 1e-300);
    forever.start();
    EXPECT_EQ(next(receiver).value, Vector{2.0});
    forever.stop();
    EXPECT_EQ(thread_count(), baseline);
}

TEST(TimedIpcWriter, DestructionStopsAndJoins) {
    const std::size_t baseline = thread_count();
    auto [sender, receiver] = make_channel<ChannelMessage>();
    {
        std::vector<TimedIpcWriter> writers;
        for (int i = 0; i < 3; ++i) {
            writers.emplace_back(sender, shared_of(Vector{double(i)}), 200.0);
            writers.back().start();
        }
        // Growing the vector moves running writers; they keep running.
        for (int i = 0; i < 5; ++i) writers.emplace_back(sender, shared_of(Vector{9.0}), 1.0);
        EXPECT_EQ(thread_count(), baseline + 3);
        next(receiver);
    }
    EXPECT_EQ(thread_count(), baseline);
    sender.reset();
    // Every sending end is gone, the writers' copies included.
    ChannelMessage m;
    while (receiver.try_recv(m) == RecvStatus::Item) {
    }
    EXPECT_EQ(receiver.try_recv(m), RecvStatus::Disconnected);
}

// A period too long for the clock: one message at once, then the thread
// waits for its stop signal instead of ending on its own.
TEST(TimedIpcWriter, PeriodBeyondTheClockSendsOnceAndWaitsForStop) {
    const std::size_t baseline = thread_count();
    auto [sender, receiver] = make_channel<ChannelMessage>();
    TimedIpcWriter w(sender, shared_of(Vector{0.5}), 1e-300);
    w.start();
    EXPECT_EQ(next(receiver).value, Vector{0.5});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(thread_count(), baseline + 1);
    ChannelMessage m;
    EXPECT_EQ(receiver.try_recv(m), RecvStatus::Empty);
    EXPECT_NO_THROW(w.stop());
    EXPECT_EQ(thread_count(), baseline);
}

TEST(TimedIpcWriter, SendingWithoutReceiverKeepsRunning) {
    const std::size_t baseline = thread_count();
    auto [sender, receiver] = make_channel<ChannelMessage>();
    { MessageReceiver gone = std::move(receiver); }
    SharedVector shared = shared_of(Vector{0.5});
    TimedIpcWriter w(sender, shared, 1000.0);
    w.start();
    // The thread is alive and keeps taking the vector's lock.
    for (int i = 0; i < 20; ++i) *shared->lock() = Vector{double(i)};
    EXPECT_EQ(thread_count(), baseline + 1);
    EXPECT_NO_THROW(w.stop());
    EXPECT_EQ(thread_count(), baseline);
}

TEST(TimedIpcWriter, PoisonedVectorEndsTheThreadAndStopReportsIt) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    SharedVector shared = shared_of(Vector{0.5});
    TimedIpcWriter w(sender, shared, 1000.0);
    w.start();
    next(receiver);
    EXPECT_THROW(shared->with_lock([](Vector&) { fail("boom"); }), InternalError);
    // The thread ends on its own and lets go of its handle on the vector
    // (held here, by the writer and by the thread while it runs).
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (shared.use_count() > 2 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(shared.use_count(), 2);
    try {
        w.stop();
        ADD_FAILURE() << "stop did not report the failed thread";
    } catch (const InternalError& e) {
        EXPECT_EQ(std::string(e.what()), kJoinWriterMessage);
    }
}
