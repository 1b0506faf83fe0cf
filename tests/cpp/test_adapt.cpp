// Tests of adaptation by change frequency: binning, levels, the leaf moves of
// adapt, and restructuring while another thread keeps updating leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/guarded.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "circuit_shape.h"
#include "tracking/clustering.h"

namespace nelvar {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test_support::shape;

TEST(Binning, FirstBoundaryAtOrAboveTheValue) {
    struct Case {
        std::vector<double> values, boundaries;
        std::vector<std::size_t> bins;
    };
    const Case cases[] = {
        {{0.5, 1.0, 1.5, 9.0}, {1, 2, 3}, {0, 0, 1, 3}},
        {{0.5, 1e300}, {}, {0, 0}},                                   // only the appended largest float
        {{kNaN, kInf, 0.5, -kInf}, {1, 2}, {2, 2, 0, 0}},             // NaN and +inf: the last bin
        {{0.5, -0.7, -2.0, kNaN}, {-0.5, -1.0, -1.5}, {3, 0, 0, 3}},  // descending bounds, in list order
        {{}, {1}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(binning(c.values, c.boundaries), c.bins);
}

TEST(Partitioning, HighestOccupiedBinIsLevelZero) {
    struct Case {
        std::vector<double> values, boundaries;
        std::vector<std::uint32_t> levels;
    };
    const Case cases[] = {
        {{0.5, 1.0, 1.5, 9.0}, {1, 2, 3}, {2, 2, 1, 0}},
        {{0.1, 0.2, 0.9}, {1, 2, 3}, {0, 0, 0}},       // one bin
        {{0.1, 5.0, 50.0}, {}, {0, 0, 0}},             // no bounds
        {{0.5, 9.0}, {1, 2, 3, 4, 5}, {1, 0}},          // empty bins take no rank
        {{kNaN, 0.5, 1.5}, {1, 2, 3}, {0, 2, 1}},       // NaN ranks with the fastest
        {{}, {1, 2}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(partitioning(c.values, c.boundaries), c.levels);
}

// Leaves with the given frequencies; t1 and t2 read them all in overlapping rows.
ReactiveCircuit<LogProb> circuit_with_frequencies(const std::vector<double>& frequencies) {
    ReactiveCircuit<LogProb> rc(1);
    for (std::size_t i = 0; i < frequencies.size(); ++i)
        rc.add_leaf(Vector{0.15 + 0.1 * static_cast<double>(i)}, "l" + std::to_string(i), frequencies[i]);
    rc.add_sum_product({{0, 1, 2}, {0, 2}, {1, 2}, {0, 1}}, "t1");
    rc.add_sum_product({{2, 0}, {1}, {2, 1, 0}}, "t2");
    rc.full_update();
    return rc;
}

void expect_same_values(const ResultMap& a, const ResultMap& b) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [token, value] : a) {
        ASSERT_EQ(value.size(), b.at(token).size());
        for (std::size_t i = 0; i < value.size(); ++i) EXPECT_NEAR(value[i], b.at(token)[i], 1e-12) << token;
    }
}

TEST(Adapt, FirstCallMovesEachLeafByItsDistanceFromTheMedianLevel) {
    // Bounds 1, 2, 3: bins [3, 0, 1], levels [0, 2, 1], median 1.
    for (const bool dag : {true, false}) {
        auto rc = circuit_with_frequencies({9.0, 0.5, 1.5});
        auto expected = rc;
        const ResultMap before = rc.full_update();
        rc.adapt(1.0, 3, dag);
        expected.lift_leaf(0, dag);
        expected.drop_leaf(1, dag);
        EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{0, 2, 1}));
        EXPECT_EQ(shape(rc), shape(expected)) << "dag=" << dag;
        expect_same_values(before, rc.full_update());

        // Same frequencies again: nothing moves.
        const std::string adapted = shape(rc);
        rc.adapt(1.0, 3, dag);
        EXPECT_EQ(shape(rc), adapted);
    }
}

TEST(Adapt, LaterCallsMoveByTheChangeOfLevel) {
    // First: bounds 1..4, bins [1, 1, 3, 0], levels [1, 1, 0, 2], median 1.
    auto rc = circuit_with_frequencies({1.5, 1.5, 3.5, 0.5});
    rc.adapt(1.0, 4);
    ASSERT_EQ(rc.partition, (std::vector<std::uint32_t>{1, 1, 0, 2}));
    auto expected = rc;
    const ResultMap before = rc.full_update();

    // Then bins [4, 0, 2, 1], levels [0, 3, 1, 2]: leaf 0 up once, leaf 1
    // down twice, leaf 2 down once, leaf 3 stays.
    const double next[] = {4.5, 0.5, 2.5, 1.5};
    for (std::size_t i = 0; i < 4; ++i) rc.leafs[i].frequency = next[i];
    rc.adapt(1.0, 4);
    expected.lift_leaf(0);
    expected.drop_leaf(1);
    expected.drop_leaf(1);
    expected.drop_leaf(2);
    EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{0, 3, 1, 2}));
    EXPECT_EQ(shape(rc), shape(expected));
    expect_same_values(before, rc.full_update());
}

TEST(Adapt, CancelledAdaptationKeepsTheCircuitAndTheNextOneCarriesOn) {
    auto rc = circuit_with_frequencies({9.0, 0.5, 1.5});
    auto uninterrupted = rc;
    uninterrupted.adapt(1.0, 3);
    const std::string original = shape(rc);
    const ResultMap before = rc.full_update();

    CancelToken token;
    token.cancel();
    {
        CancelScope scope(token);
        EXPECT_THROW(rc.adapt(1.0, 3), Cancelled);
    }
    // Nothing moved; every leaf is recorded where it stands (the median).
    EXPECT_EQ(shape(rc), original);
    EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{1, 1, 1}));
    expect_same_values(before, rc.full_update());

    rc.adapt(1.0, 3);
    EXPECT_EQ(shape(rc), shape(uninterrupted));
    EXPECT_EQ(rc.partition, uninterrupted.partition);
}

TEST(Adapt, ALiftCancelledPartWayLeavesACorrectCircuit) {
    // Rows {x_i, l}: dropping l without sharing gives each row a child {l}
    // of its own, and lifting l back rewrites those children one by one,
    // long enough for a cancellation to land part-way.
    constexpr std::uint32_t kRows = 5000;
    ReactiveCircuit<LogProb> rc(1);
    SumProduct rows;
    for (std::uint32_t i = 0; i < kRows; ++i) rc.add_leaf(Vector{0.5}, "x", 0.0);
    const std::uint32_t l = rc.add_leaf(Vector{0.25}, "l", 0.0);
    for (std::uint32_t i = 0; i < kRows; ++i) rows.push_back({i, l});
    rc.add_sum_product(rows, "t");
    rc.drop_leaf(l, false);
    const ResultMap before = rc.full_update();

    CancelToken token;
    bool cancelled = false;
    std::thread lifter([&] {
        CancelScope scope(token);
        try {
            rc.lift_leaf(l, false);
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token.cancel();
    lifter.join();
    EXPECT_TRUE(cancelled) << "the lift took a cancellation at none of its nodes";
    // Wherever it stopped, the values stand, and a change of l reaches the
    // target through the nodes moved and those not moved yet.
    expect_same_values(before, rc.full_update());
    constexpr double kAfter = kRows * 0.5 * 0.75;
    rc.update_leaf(l, Vector{0.75}, 1.0);
    EXPECT_NEAR(rc.update().at("t")[0], kAfter, kAfter * 1e-12);
    rc.lift_leaf(l, false);  // the rest of the move
    EXPECT_NEAR(rc.full_update().at("t")[0], kAfter, kAfter * 1e-12);
}

TEST(Adapt, LeavesAddedAfterTheLastCallWaitForTheNextOne) {
    auto rc = circuit_with_frequencies({9.0, 0.5, 1.5});
    rc.adapt(1.0, 3);
    rc.add_leaf(Vector{0.5}, "late", 0.1);
    rc.add_sum_product({{3, 0}}, "t3");
    rc.full_update();
    const std::string adapted = shape(rc);
    rc.adapt(1.0, 3);  // the new leaf is among the slowest (level 2) but is not moved
    EXPECT_EQ(shape(rc), adapted);
    EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{0, 2, 1, 2}));
}

TEST(Adapt, OneBinOrNoBoundsMovesNothing) {
    for (const std::uint64_t bins : {std::uint64_t{0}, std::uint64_t{3}}) {
        auto rc = circuit_with_frequencies({0.1, 0.2, 0.3});  // all below the first bound
        const std::string before = shape(rc);
        rc.adapt(1.0, bins);
        EXPECT_EQ(shape(rc), before);
        EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{0, 0, 0}));
    }
}

TEST(Adapt, CircuitWithoutLeavesStaysUsable) {
    ReactiveCircuit<LogProb> rc(2);
    rc.add_sum_product({}, "empty");
    rc.adapt(0.5, 3);
    EXPECT_TRUE(rc.partition.empty());
    EXPECT_EQ(rc.structure.node_count(), 1u);
    const ResultMap values = rc.full_update();
    ASSERT_EQ(values.count("empty"), 1u);
    EXPECT_EQ(values.at("empty"), (Vector{0.0, 0.0}));
}

TEST(Adapt, NonFiniteFrequencyRanksWithTheFastestLeaves) {
    for (const double odd : {kNaN, kInf}) {
        auto rc = circuit_with_frequencies({odd, 0.5, 1.5});
        auto finite = circuit_with_frequencies({9.0, 0.5, 1.5});
        rc.adapt(1.0, 3);
        finite.adapt(1.0, 3);
        EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{0, 2, 1}));
        EXPECT_EQ(shape(rc), shape(finite));
    }
}

TEST(Adapt, HugeNumberOfBinsGivesTheSameLevels) {
    auto rc = circuit_with_frequencies({9.0, 0.5, 1.5});
    rc.adapt(1.0, std::uint64_t{1} << 62);
    // Bounds 1, 2, ..., beyond 9: bins [8, 0, 1], ranks [2, 0, 1].
    EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{0, 2, 1}));
}

// The levels adapt gives equal those of the whole list of bounds k * bin_size,
// k = 1 .. number_bins, also where rounding puts a frequency right at a bound.
TEST(Adapt, LevelsMatchTheWholeListOfBounds) {
    struct Case {
        double bin_size;
        std::uint64_t number_bins;
        std::vector<double> frequencies;
    };
    const Case cases[] = {
        {1.0, 3, {9.0, 0.5, 1.5}},
        {0.1, 100, {0.3, 0.30000000000000004, 0.7, 0.1, 0.2}},  // 3 * 0.1 rounds above 0.3
        {0.1, 5, {0.3, 0.6, 2.0, -1.0, 0.0}},                   // past the last bound; at or below 0
        {0.25, 40, {kNaN, kInf, -kInf, 1.0, 1.25, 9.99}},
        {-1.0, 4, {0.5, -0.5, -3.0}},                           // bounds that do not ascend
        {kNaN, 4, {0.5, 2.0, 7.0}},
        // At the last bound, where the quotient rounds above the number of bins.
        {10000.0 / 59, 59, {10000.0, 20000.0, 1.0}},
        {0.1, 3, {0.30000000000000004, 0.5, 0.05}},
    };
    for (const Case& c : cases) {
        std::vector<double> bounds;
        for (std::uint64_t k = 1; k <= c.number_bins; ++k) bounds.push_back(static_cast<double>(k) * c.bin_size);
        auto rc = circuit_with_frequencies(c.frequencies);
        rc.adapt(c.bin_size, c.number_bins);
        EXPECT_EQ(rc.partition, partitioning(c.frequencies, bounds)) << "bin_size " << c.bin_size;
    }
}

TEST(Adapt, TinyBinsCostNoListOfEveryBound) {
    // 10^16 bounds below the fastest leaf's frequency: listing them all would
    // exhaust memory long before any leaf moved.
    auto rc = circuit_with_frequencies({10000.0, 0.5, 1.5});
    rc.adapt(1e-12, std::uint64_t{1} << 62);
    EXPECT_EQ(rc.partition, (std::vector<std::uint32_t>{0, 2, 1}));
}

// Restructuring under the circuit lock while another thread keeps writing
// leaves: no deadlock, and the writer's last values reach the next update.
TEST(Adapt, RestructuringWhileAnotherThreadUpdatesLeaves) {
    constexpr std::uint32_t kLeaves = 6;
    constexpr int kWrites = 3000;
    Guarded<ReactiveCircuit<LogProb>> guarded(1);
    const SumProduct t1 = {{0, 1, 2}, {0, 3}, {1, 4, 5}, {0, 1, 2}}, t2 = {{5, 0}, {2, 3, 4}, {1}};
    guarded.with_lock([&](ReactiveCircuit<LogProb>& rc) {
        for (std::uint32_t i = 0; i < kLeaves; ++i) rc.add_leaf(Vector{0.5}, "l" + std::to_string(i), 0.0);
        rc.add_sum_product(t1, "t1");
        rc.add_sum_product(t2, "t2");
    });
    const auto value_of = [](std::uint32_t leaf, int k) { return 0.1 + 0.08 * static_cast<double>((k * 7 + leaf) % 11); };

    std::vector<double> last(kLeaves, 0.5);
    std::thread writer([&] {
        double t = 0.0;
        for (int k = 0; k < kWrites; ++k) {
            // Leaf 0 changes every time, the others every 20th write.
            const std::uint32_t leaf = k % 20 == 0 ? static_cast<std::uint32_t>(1 + (k / 20) % (kLeaves - 1)) : 0;
            t += 0.01;
            guarded.with_lock([&](ReactiveCircuit<LogProb>& rc) { rc.update_leaf(leaf, Vector{value_of(leaf, k)}, t); });
            last[leaf] = value_of(leaf, k);
        }
    });

    std::map<std::string, double> known;
    const auto merge = [&known](const ResultMap& r) {
        for (const auto& [token, v] : r) known[token] = v[0];
    };
    int round = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
        guarded.with_lock([&](ReactiveCircuit<LogProb>& rc) {
            switch (round % 4) {
                case 0: rc.adapt(0.5, 4, round % 8 == 0); break;
                case 1: rc.lift_leaf(static_cast<std::uint32_t>(round % kLeaves)); break;
                case 2: rc.drop_leaf(static_cast<std::uint32_t>(round % kLeaves), false); break;
                default: break;
            }
            merge(rc.update());
        });
    }
    writer.join();
    guarded.with_lock([&](ReactiveCircuit<LogProb>& rc) { merge(rc.update()); });

    const auto expected = [&last](const SumProduct& formula) {
        double sum = 0.0;
        for (const auto& row : formula) {
            double product = 1.0;
            for (std::uint32_t leaf : row) product *= last[leaf];
            sum += product;
        }
        return sum;
    };
    EXPECT_NEAR(known.at("t1"), expected(t1), 1e-12);
    EXPECT_NEAR(known.at("t2"), expected(t2), 1e-12);
    guarded.with_lock([&](ReactiveCircuit<LogProb>& rc) {
        const ResultMap full = rc.full_update();
        EXPECT_NEAR(full.at("t1")[0], expected(t1), 1e-12);
        EXPECT_NEAR(full.at("t2")[0], expected(t2), 1e-12);
    });
    EXPECT_GT(round, 0);
}

}  // namespace
}  // namespace nelvar
