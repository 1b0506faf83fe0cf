// Seeded property test of restructuring: random circuits, random lifts, drops
// and adaptations between leaf updates, checked against a direct evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "circuit_shape.h"

namespace nelvar {
namespace {

// Marks the tag and weight of a row without leaves, and also serves as one of the non-finite
// starting values for leaf 1.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Raw leaf probabilities: p[leaf][slot].
using Probabilities = std::vector<std::vector<double>>;

// The reference: each target's decoded value computed straight from the
// definitions of the semirings over the original flat sum of products, in
// linear space, without any circuit code.
double product(const std::vector<std::uint32_t>& row, const Probabilities& p, std::size_t slot) {
    // A row without leaves gives the empty product, 1.
    double r = 1.0;
    for (std::uint32_t leaf : row) r *= p[leaf][slot];
    return r;
}

// Distinct leaves in first-use order; a product reads each leaf once.
std::vector<std::uint32_t> as_set(const std::vector<std::uint32_t>& row) {
    // Sorting and then removing adjacent repeats leaves the distinct leaves in ascending order.
    // For example, {2, 0, 2} becomes {0, 2}, so a repeated leaf counts once in the product.
    std::vector<std::uint32_t> s = row;
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

// How the test feeds and checks each semiring.
template <class S>
struct Harness;

template <>
struct Harness<LogProb> {
    // Each leaf has two independent probability slots. The width does not depend on the number of
    // leaves, and a leaf's raw value is just its slots.
    static constexpr std::size_t kSlots = 2;
    static std::size_t width(std::size_t) { return kSlots; }
    static Vector leaf_raw(const std::vector<double>& slots, std::size_t) { return Vector(slots); }
    static Vector update_raw(const std::vector<double>& slots) { return Vector(slots); }
    // For each slot, the result is the sum over all rows of their products, so a duplicated row
    // counts twice. For example, rows {0,1} and {0,1} with p0 = 0.2 and p1 = 0.3 give 0.06 + 0.06
    // = 0.12.
    static std::vector<double> reference(const SumProduct& f, const Probabilities& p, std::size_t) {
        std::vector<double> out(kSlots, 0.0);
        for (std::size_t s = 0; s < kSlots; ++s)
            for (const auto& row : f) out[s] += product(as_set(row), p, s);
        return out;
    }
};

template <>
struct Harness<MaxProduct> : Harness<LogProb> {
    // Leaves are fed as in LogProb; only the reference changes, to the largest row product. It
    // starts at 0 because every product is non-negative.
    static std::vector<double> reference(const SumProduct& f, const Probabilities& p, std::size_t) {
        std::vector<double> out(kSlots, 0.0);
        for (std::size_t s = 0; s < kSlots; ++s)
            for (const auto& row : f) out[s] = std::max(out[s], product(as_set(row), p, s));
        return out;
    }
};

template <>
struct Harness<Fuzzy> : Harness<LogProb> {
    static std::vector<double> reference(const SumProduct& f, const Probabilities& p, std::size_t) {
        // A row's value is its smallest leaf probability; repeats do not change a minimum, and an
        // empty row gives 1. The target is the largest row value.
        std::vector<double> out(kSlots, 0.0);
        for (std::size_t s = 0; s < kSlots; ++s)
            for (const auto& row : f) {
                double m = 1.0;
                for (std::uint32_t leaf : row) m = std::min(m, p[leaf][s]);
                out[s] = std::max(out[s], m);
            }
        return out;
    }
};

template <>
struct Harness<Boolean> : Harness<LogProb> {
    static std::vector<double> reference(const SumProduct& f, const Probabilities& p, std::size_t) {
        // A row is true when all its leaves are positive, which also holds for an empty row; the
        // target is 1 if any row is true. Leaves here are only ever 0.8 or 0.0.
        std::vector<double> out(kSlots, 0.0);
        for (std::size_t s = 0; s < kSlots; ++s)
            for (const auto& row : f) {
                bool all = true;
                for (std::uint32_t leaf : row) all = all && p[leaf][s] > 0.0;
                if (all) out[s] = 1.0;
            }
        return out;
    }
};

// [P, dP/dp_0, ..., dP/dp_{n-1}] of P = sum over rows of the product.
template <>
struct Harness<ProbGradient> {
    // Slot 0 holds the probability and slots 1 to n hold the partial derivatives, so the width
    // grows with the leaf count.
    static constexpr std::size_t kSlots = 1;
    static std::size_t width(std::size_t leaves) { return 1 + leaves; }
    // A leaf is fed its probability with every gradient slot at zero.
    static Vector leaf_raw(const std::vector<double>& slots, std::size_t leaves) {
        std::vector<double> raw(1 + leaves, 0.0);
        raw[0] = slots[0];
        return Vector(raw);
    }
    // An update sends only the new probability, as a one-element vector.
    static Vector update_raw(const std::vector<double>& slots) { return Vector{slots[0]}; }
    // Each row adds its product to P and, for each distinct leaf in it, adds the product of the
    // other leaves to that leaf's derivative. For example, row {0, 1} adds p0·p1 to out[0], p1 to
    // out[1] and p0 to out[2]. An empty row adds 1 to P only.
    static std::vector<double> reference(const SumProduct& f, const Probabilities& p, std::size_t leaves) {
        std::vector<double> out(1 + leaves, 0.0);
        for (const auto& raw_row : f) {
            const auto row = as_set(raw_row);
            out[0] += product(row, p, 0);
            for (std::uint32_t leaf : row) {
                double others = 1.0;
                for (std::uint32_t o : row)
                    if (o != leaf) others *= p[o][0];
                out[1 + leaf] += others;
            }
        }
        return out;
    }
};

// Per cell: P (sum of products), v (best product), tag and w of the critical
// leaf of the best row: the smallest probability in it, ties to the smaller
// index; among equally good rows the smaller (w, tag) wins.  A row without
// leaves has v = 1 and no critical leaf (tag = w = +inf).
template <>
struct Harness<CriticalExplanation> {
    // The output is four blocks of n cells (P, v, tag, w), so cell k of each block sits at k, n +
    // k, 2n + k and 3n + k.
    static constexpr std::size_t kSlots = 2;  // cells
    static std::size_t width(std::size_t) { return 4 * kSlots; }
    // The two probability slots go into the first block, and the rest start at zero.
    static Vector leaf_raw(const std::vector<double>& slots, std::size_t) {
        std::vector<double> raw(4 * kSlots, 0.0);
        std::copy(slots.begin(), slots.end(), raw.begin());
        return Vector(raw);
    }
    static Vector update_raw(const std::vector<double>& slots) { return Vector(slots); }
    static std::vector<double> reference(const SumProduct& f, const Probabilities& p, std::size_t) {
        const std::size_t n = kSlots;
        std::vector<double> out(4 * n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            // v starts below any product, so the first row always wins at first. tag and w start
            // at +inf, the values for a row with no leaves.
            double P = 0.0, v = -1.0, tag = kInf, w = kInf;
            for (const auto& raw_row : f) {
                const auto row = as_set(raw_row);
                const double value = product(row, p, k);
                P += value;
                double row_tag = kInf, row_w = kInf;
                for (std::uint32_t leaf : row)
                    if (p[leaf][k] < row_w || (p[leaf][k] == row_w && leaf < row_tag)) {
                        row_w = p[leaf][k];
                        row_tag = leaf;
                    }
                // A larger product wins; among equal products, the smaller (w, tag) pair wins.
                if (value > v || (value == v && (row_w < w || (row_w == w && row_tag < tag)))) {
                    v = value;
                    tag = row_tag;
                    w = row_w;
                }
            }
            out[k] = P;
            out[n + k] = v;
            out[2 * n + k] = tag;
            out[3 * n + k] = w;
        }
        return out;
    }
};

bool close(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// The circuit's own invariants after a rewrite: acyclic; memory columns and
// outgoing edges match one to one, each memory column in exactly one row;
// every leaf column used; dependencies = the nodes that read the leaf;
// targets name live nodes.
template <class S>
::testing::AssertionResult well_formed(const ReactiveCircuit<S>& rc) {
    const auto& g = rc.structure;
    // toposort yields nothing when the graph has a cycle.
    if (!g.toposort()) return ::testing::AssertionFailure() << "cycle";
    std::vector<SortedNodeSet> deps(rc.leafs.size());
    for (std::uint32_t n : g.node_indices()) {
        const AlgebraicCircuit& c = g.node(n);
        if (c.memory_columns.size() != g.out_degree(n)) return ::testing::AssertionFailure() << "n" << n << ": edges != memory columns";
        // uses counts, for each column position, how many rows reference it.
        std::vector<int> uses(c.columns.size(), 0);
        for (const Row& row : c.minterms)
            for (std::uint32_t pos : row) ++uses[pos];
        for (std::uint32_t pos = 0; pos < c.columns.size(); ++pos) {
            const Column& col = c.columns[pos];
            const auto& map = col.is_leaf() ? c.leaf_columns : c.memory_columns;
            // Each column's index must map back to its own position, in the leaf map or the memory
            // map according to the column's kind.
            if (!map.count(col.index) || map.at(col.index) != pos) return ::testing::AssertionFailure() << "n" << n << ": column map";
            if (col.is_leaf() && uses[pos] == 0) return ::testing::AssertionFailure() << "n" << n << ": unused leaf column";
            if (!col.is_leaf()) {
                // A memory column's index is an edge id, and that edge must exist and start at
                // this node.
                if (!g.contains_edge(col.index) || g.edge_source(col.index) != n)
                    return ::testing::AssertionFailure() << "n" << n << ": memory column names a foreign edge";
                if (uses[pos] != 1) return ::testing::AssertionFailure() << "n" << n << ": memory column in " << uses[pos] << " rows";
            }
        }
        // The expected dependencies are rebuilt from scratch: a leaf depends on every node that
        // has a column for it.
        for (const auto& entry : c.leaf_columns) deps[entry.first].insert(n);
    }
    for (std::size_t i = 0; i < rc.leafs.size(); ++i)
        if (rc.leafs[i].dependencies != deps[i]) return ::testing::AssertionFailure() << "dependencies of leaf " << i;
    for (const auto& [token, node] : rc.targets())
        if (!g.contains_node(node)) return ::testing::AssertionFailure() << token << " names no node";
    return ::testing::AssertionSuccess();
}

template <class S>
class RewriteProperty : public ::testing::Test {};
using AllSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
TYPED_TEST_SUITE(RewriteProperty, AllSemirings);

TYPED_TEST(RewriteProperty, RandomRestructuringKeepsEveryTargetValue) {
    using S = TypeParam;
    using H = Harness<S>;
    // There are 24 seeds of up to 70 steps each, and every step re-checks every target.
    constexpr int kSeeds = 24;
    constexpr int kSteps = 70;
    // Rewrites can add nodes, so a run stops early once the graph grows past this many nodes.
    constexpr std::size_t kMaxNodes = 400;
    int steps_run = 0;

    for (int seed = 1; seed <= kSeeds; ++seed) {
        // A fixed seed per run makes each failure reproducible, since it is reported with its seed
        // and step.
        std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(seed));
        const auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        const auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };
        const auto probability = [&]() {
            // Boolean leaves are either 0.8 or 0.0; the other semirings get values in [0.05,
            // 0.95], away from 0 and 1.
            if constexpr (S::kind == SemiringKind::Boolean) return chance(0.5) ? 0.8 : 0.0;
            return std::uniform_real_distribution<double>(0.05, 0.95)(rng);
        };

        // Leaves; one may start with a non-finite frequency (adapt must still place it).
        const auto leaves = static_cast<std::size_t>(uniform(3, 7));
        Probabilities p(leaves, std::vector<double>(H::kSlots));
        for (auto& slots : p)
            for (double& x : slots) x = probability();
        ReactiveCircuit<S> rc(H::width(leaves));
        for (std::size_t i = 0; i < leaves; ++i) {
            double initial = 0.0;
            // Seeds 5 and 15 start leaf 1 at NaN and seeds 10 and 20 start it at +inf; every other
            // case starts at 0.
            if (seed % 5 == 0 && i == 1) initial = seed % 10 == 0 ? kInf : std::numeric_limits<double>::quiet_NaN();
            rc.add_leaf(H::leaf_raw(p[i], leaves), "l" + std::to_string(i), initial);
        }

        // Targets over shared leaves, with duplicate rows and now and then an
        // empty row; one token may alias another target's node.
        std::map<std::string, SumProduct> formulas;
        const int targets = uniform(2, 4);
        for (int t = 0; t < targets; ++t) {
            SumProduct f;
            const int rows = uniform(1, 5);
            for (int r = 0; r < rows; ++r) {
                // A quarter of the later rows repeat an earlier row, so duplicate rows get
                // exercised.
                if (!f.empty() && chance(0.25)) {
                    f.push_back(f[static_cast<std::size_t>(uniform(0, static_cast<int>(f.size()) - 1))]);
                    continue;
                }
                std::vector<std::uint32_t> row;
                // About 5% of rows are empty; the rest take 1 to 3 leaves, possibly the same leaf
                // twice.
                const int size = chance(0.05) ? 0 : uniform(1, 3);
                for (int k = 0; k < size; ++k) row.push_back(static_cast<std::uint32_t>(uniform(0, static_cast<int>(leaves) - 1)));
                f.push_back(row);
            }
            const std::string token = "t" + std::to_string(t);
            rc.add_sum_product(f, token);
            formulas[token] = f;
        }
        // On seeds 4, 8, ..., 24, the token alias names t0's node and uses t0's formula as its
        // reference.
        if (seed % 4 == 0) {
            rc.set_target("alias", rc.targets().at("t0"));
            formulas["alias"] = formulas["t0"];
        }

        std::map<std::string, Vector> known;  // the latest value update() gave per token
        // Compares every token against the reference computed from the current probabilities p. An
        // ASSERT in here only leaves the lambda, hence the HasFatalFailure checks after the calls.
        const auto check = [&](const ResultMap& got, const char* what, int step) {
            for (const auto& [token, f] : formulas) {
                const auto it = got.find(token);
                ASSERT_NE(it, got.end()) << what << " lacks " << token << " (seed " << seed << ", step " << step << ")";
                const std::vector<double> want = H::reference(f, p, leaves);
                ASSERT_EQ(it->second.size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_TRUE(close(it->second[i], want[i]))
                        << what << " " << token << "[" << i << "] = " << it->second[i] << ", expected " << want[i]
                        << " (seed " << seed << ", step " << step << ")";
            }
        };
        const auto merge = [&known](const ResultMap& r) {
            for (const auto& [token, v] : r) known[token] = v;
        };
        // Builds a ResultMap from the accumulated values, so check sees every token even when
        // update() returned only some of them.
        const auto as_result = [&known]() { return ResultMap(known.begin(), known.end()); };

        // known starts empty, so this first update must itself deliver every token.
        merge(rc.update());
        check(as_result(), "first update", 0);
        if (::testing::Test::HasFatalFailure()) return;
        double clock = 0.0;

        for (int step = 1; step <= kSteps && rc.structure.node_count() <= kMaxNodes; ++step) {
            // The mix of operations is 40% leaf updates, 25% lifts, 25% drops and 10% adapt.
            const int op = uniform(0, 99);
            // The upper bound equals the leaf count, one past the last leaf, so lifts and drops
            // sometimes get an unknown leaf.
            const auto leaf = static_cast<std::uint32_t>(uniform(0, static_cast<int>(leaves)));  // == leaves: unknown leaf
            const bool dag = chance(0.5);
            if (op < 40) {
                // Leaf 0 changes far more often than the rest, so adapt has
                // different frequencies to work with.
                const std::uint32_t changed = chance(0.5) ? 0 : static_cast<std::uint32_t>(uniform(0, static_cast<int>(leaves) - 1));
                // Leaf 0's updates are spaced 0.05 apart on the clock and the other leaves'
                // updates 1.0 apart, so adapt sees leaf 0 as far more frequent.
                clock += changed == 0 ? 0.05 : 1.0;
                std::vector<double> next = p[changed];
                for (double& x : next) {
                    if constexpr (S::kind == SemiringKind::Boolean) {
                        x = x > 0.0 ? 0.0 : 0.8;  // always a change
                    } else {
                        const double old = x;
                        // The value is redrawn until it moves by at least 0.05, so every update is
                        // a real change.
                        do x = probability(); while (std::fabs(x - old) < 0.05);
                    }
                }
                // The reference probabilities change together with the circuit, so later checks
                // compare against the new value.
                p[changed] = next;
                rc.update_leaf(changed, H::update_raw(next), clock);
            } else if (op < 65) {
                rc.lift_leaf(leaf, dag);
            } else if (op < 90) {
                rc.drop_leaf(leaf, dag);
            } else {
                const double bin_sizes[] = {0.05, 0.3, 1.0, 2.5};
                // Passes a random bin size, a small count from 0 to 5 and the dag flag.
                rc.adapt(bin_sizes[uniform(0, 3)], static_cast<std::uint64_t>(uniform(0, 5)), dag);
            }
            // The structure is checked before the values, so a broken rewrite is reported as a
            // structural failure.
            ASSERT_TRUE(well_formed(rc)) << "seed " << seed << ", step " << step;
            // Only what the step invalidated is re-evaluated; the values
            // update() has given so far must all be current.
            merge(rc.update());
            // Both the incremental results merged into known and a full re-evaluation must match
            // the reference.
            check(as_result(), "update", step);
            check(rc.full_update(), "full_update", step);
            // edges_carry_child_values is checked right after the full re-evaluation.
            ASSERT_TRUE(test_support::edges_carry_child_values(rc)) << "seed " << seed << ", step " << step;
            if (::testing::Test::HasFatalFailure()) return;
            ++steps_run;
        }
    }
    // More than half of the 24 × 70 = 1680 possible steps, that is over 840, must have run, so the
    // node cap cannot silently cut most runs short.
    EXPECT_GT(steps_run, kSeeds * kSteps / 2);
}

}  // namespace
}  // namespace nelvar
