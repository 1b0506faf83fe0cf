// Tests of cancellation: the token's flag and hooks, the current token of a
// thread, cancellation points, and a stable-model enumeration cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "language/asp.h"

namespace nelvar {
namespace {

TEST(Cancel, HooksRunOnceOnCancelAndNotAfterRemoval) {
    CancelToken token;
    std::vector<int> ran;
    {
        CancelToken::Hook removed(&token, [&] { ran.push_back(0); });
    }
    CancelToken::Hook kept(&token, [&] { ran.push_back(1); });
    EXPECT_FALSE(token.cancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.cancelled());
    EXPECT_EQ(ran, (std::vector<int>{1}));

    // Registered after the cancellation: runs at once.
    CancelToken::Hook late(&token, [&] { ran.push_back(2); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    // Without a token there is nothing to run.
    CancelToken::Hook none(nullptr, [&] { ran.push_back(3); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Cancel, CancellationPointsSeeOnlyTheirOwnThreadsToken) {
    EXPECT_EQ(current_cancel_token(), nullptr);
    EXPECT_NO_THROW(check_cancelled());
    CancelToken outer, inner;
    CancelScope outer_scope(outer);
    {
        CancelScope inner_scope(inner);
        EXPECT_EQ(current_cancel_token(), &inner);
        inner.cancel();
        EXPECT_THROW(check_cancelled(), Cancelled);
    }
    EXPECT_EQ(current_cancel_token(), &outer);
    EXPECT_NO_THROW(check_cancelled());

    // Another thread has no current token, whatever this one has.
    outer.cancel();
    EXPECT_THROW(check_cancelled(), Cancelled);
    bool other_thread_sees_none = false;
    std::thread([&] { other_thread_sees_none = current_cancel_token() == nullptr; }).join();
    EXPECT_TRUE(other_thread_sees_none);
}

// Every subset of 24 atoms: 2^24 stable models, far more than a test waits for.
std::string many_models() {
    std::string program = "{";
    for (int i = 0; i < 24; ++i) program += (i ? ";a" : "a") + std::to_string(i);
    return program + "}.";
}

TEST(Cancel, SolvingStopsWhenItsTokenIsCancelled) {
    {
        CancelToken cancelled;
        cancelled.cancel();
        CancelScope scope(cancelled);
        EXPECT_THROW(asp::solve_interned(many_models(), std::nullopt), Cancelled);
    }
    // Cancelled from another thread in the middle of the enumeration.
    CancelToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        token.cancel();
    });
    CancelScope scope(token);
    EXPECT_THROW(asp::solve_interned(many_models(), std::nullopt), Cancelled);
    canceller.join();
}

}  // namespace
}  // namespace nelvar
