// Tests of the reactive circuit: building targets, leaf updates and
// invalidation, and the level-by-level re-evaluation of what changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "circuit/category.h"
#include "circuit/reactive.h"
#include "circuit_shape.h"

namespace nelvar {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_values(const Vector& got, const std::vector<double>& want, double tol = 1e-12) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

std::vector<std::string> keys(const ResultMap& m) {
    std::vector<std::string> k;
    for (const auto& [token, value] : m) k.push_back(token);
    return k;
}

TEST(ReactiveCircuit, RefusesZeroValueSize) {
    try {
        ReactiveCircuit<LogProb> rc(0);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "value_size needs to be positive integer greater than 0!");
    }
    ReactiveCircuit<LogProb> rc(3);
    EXPECT_EQ(rc.update_threshold, 0.001);
    EXPECT_TRUE(rc.update().empty());
}

TEST(ReactiveCircuit, ValuesReportEveryTargetAndKeepThemThroughRestructuring) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.2}, "a", 0.0);
    rc.add_leaf(Vector{0.5}, "b", 0.0);
    rc.add_leaf(Vector{0.4}, "c", 0.0);
    rc.add_sum_product({{0, 1}, {2}}, "t");
    rc.add_sum_product({{1}}, "u");
    EXPECT_EQ(keys(rc.values()), (std::vector<std::string>{"t", "u"}));
    rc.update_leaf(0, Vector{0.6}, 1.0);
    const ResultMap values = rc.values();
    expect_values(values.at("t"), {0.6 * 0.5 + 0.4});
    expect_values(values.at("u"), {0.5});
    EXPECT_TRUE(rc.update().empty());  // values() evaluated what was invalid
    // Lifting a leaf moves target nodes; the values stay and are still reported.
    rc.lift_leaf(1, true);
    const ResultMap lifted = rc.values();
    expect_values(lifted.at("t"), {0.6 * 0.5 + 0.4});
    expect_values(lifted.at("u"), {0.5});
    rc.update_leaf(1, Vector{0.1}, 2.0);
    expect_values(rc.values().at("t"), {0.6 * 0.1 + 0.4});
}

TEST(ReactiveCircuit, ReportsOnlyReevaluatedTargets) {
    ReactiveCircuit<LogProb> rc(2);
    EXPECT_EQ(rc.add_leaf(Vector{0.2, 0.7}, "a", 0.0), 0u);
    EXPECT_EQ(rc.add_leaf(Vector{0.5, 0.5}, "b", 0.0), 1u);
    rc.add_sum_product({{0}}, "t");
    rc.add_sum_product({{1}}, "u");
    auto first = rc.update();
    EXPECT_EQ(keys(first), (std::vector<std::string>{"t", "u"}));
    expect_values(first["t"], {0.2, 0.7});
    EXPECT_TRUE(rc.update().empty());

    // Insignificant, then significant changes of leaf b.
    rc.update_leaf(1, Vector{0.5004, 0.5}, 1.0);
    EXPECT_TRUE(rc.update().empty());
    rc.update_leaf(1, Vector{0.6, 0.5}, 2.0);
    EXPECT_EQ(keys(rc.update()), (std::vector<std::string>{"u"}));

    // Adding rows to an existing target re-evaluates it: a OR b.
    rc.add_sum_product({{1}}, "t");
    auto more = rc.update();
    EXPECT_EQ(keys(more), (std::vector<std::string>{"t"}));
    expect_values(more["t"], {0.8, 1.2});  // a sum of rows, not a probability union

    auto all = rc.full_update();
    EXPECT_EQ(keys(all), (std::vector<std::string>{"t", "u"}));
}

TEST(ReactiveCircuit, TokensSharingANodeGetEqualValues) {
    ReactiveCircuit<Fuzzy> rc(1);
    rc.add_leaf(Vector{0.4}, "a", 0.0);
    rc.add_sum_product({{0}}, "t");
    rc.set_target("alias", rc.targets().at("t"));
    EXPECT_EQ(rc.tokens_of(rc.targets().at("t")), (std::vector<std::string>{"alias", "t"}));
    auto r = rc.update();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r["t"], r["alias"]);
    // Re-pointing a token removes it from its old node.
    rc.add_sum_product({{0}}, "other");
    rc.set_target("alias", rc.targets().at("other"));
    EXPECT_EQ(rc.tokens_of(rc.targets().at("t")), (std::vector<std::string>{"t"}));
}

TEST(ReactiveCircuit, OneLeafChangeAmongManyTargetsReevaluatesOneTarget) {
    constexpr std::uint32_t kTargets = 2000;
    ReactiveCircuit<LogProb> rc(4);
    for (std::uint32_t i = 0; i < kTargets; ++i) {
        rc.add_leaf(Vector(4, 0.5), "x" + std::to_string(i), 0.0);
        rc.add_sum_product({{i}}, "t" + std::to_string(i));
    }
    EXPECT_EQ(rc.update().size(), kTargets);
    rc.update_leaf(1234, Vector(4, 0.25), 1.0);
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{rc.targets().at("t1234")}));
    auto r = rc.update();
    EXPECT_EQ(keys(r), (std::vector<std::string>{"t1234"}));
    expect_values(r["t1234"], {0.25, 0.25, 0.25, 0.25});
}

// Chain root -> child where the parent has the lower node index, so only a
// children-first order gives the fresh value.
TEST(ReactiveCircuit, ChildIsEvaluatedBeforeItsParent) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_leaf(Vector{0.4}, "b", 0.0);
    rc.add_sum_product({{0}}, "parent");  // node 0
    rc.add_sum_product({{1}}, "child");   // node 1
    const std::uint32_t parent = rc.targets().at("parent"), child = rc.targets().at("child");
    ASSERT_LT(parent, child);
    rc.connect(parent, child, 0);  // parent = a * child
    rc.update_dependencies();
    EXPECT_EQ(rc.leafs[1].dependencies, (SortedNodeSet{child}));
    expect_values(rc.update()["parent"], {0.2});

    rc.update_leaf(1, Vector{0.8}, 1.0);  // read only by the child
    auto r = rc.update();
    EXPECT_EQ(keys(r), (std::vector<std::string>{"child", "parent"}));
    expect_values(r["parent"], {0.4});
    EXPECT_EQ(rc.levels, (std::vector<std::vector<std::uint32_t>>{{child}, {parent}}));
}

TEST(ReactiveCircuit, AddRootTakesOverTargetsAndEqualsItsChild) {
    ReactiveCircuit<MaxProduct> rc(2);
    rc.add_leaf(Vector{0.3, 0.6}, "a", 0.0);
    rc.add_sum_product({{0}}, "t");
    const std::uint32_t old = rc.targets().at("t");
    rc.update();
    auto [root, edge] = rc.add_root(old);
    EXPECT_EQ(rc.targets().at("t"), root);
    EXPECT_FALSE(rc.is_target(old));
    EXPECT_EQ(rc.structure.edge_source(edge), root);
    EXPECT_EQ(rc.structure.edge_target(edge), old);
    EXPECT_EQ(rc.structure.edge(edge), Vector(2, -kInf));
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{root}));
    // The child is not invalid; the root reads the stale edge until the child runs.
    rc.full_update();
    rc.update_dependencies();
    rc.update_leaf(0, Vector{0.9, 0.1}, 1.0);
    expect_values(rc.update()["t"], {0.9, 0.1});
}

TEST(ReactiveCircuit, ConnectInsertsOneSortedColumnAndChecksTheRow) {
    ReactiveCircuit<Boolean> rc(1);
    rc.add_leaf(Vector{1.0}, "a", 0.0);
    rc.add_leaf(Vector{1.0}, "b", 0.0);
    rc.add_sum_product({{1, 0}}, "p");
    rc.add_sum_product({{0}}, "c");
    const std::uint32_t p = rc.targets().at("p"), c = rc.targets().at("c");
    rc.update();
    EXPECT_THROW(rc.connect(p, c, 1), InternalError);
    rc.connect(p, c, 0);
    const AlgebraicCircuit& node = rc.structure.node(p);
    EXPECT_EQ(node.minterms[0], (Row{0, 1, 2}));
    EXPECT_EQ(node.columns[2].kind, Column::Kind::Memory);
    EXPECT_TRUE(rc.invalid.empty());  // connect leaves invalidation to the caller
    EXPECT_FALSE(rc.levels.has_value());
}

TEST(ReactiveCircuit, SingleEntryValueFillsTheWholeEdge) {
    ReactiveCircuit<Fuzzy> rc(1);
    rc.add_leaf(Vector{0.7}, "a", 0.0);
    rc.add_sum_product({{0}}, "t");
    const std::uint32_t child = rc.targets().at("t");
    rc.value_size = 3;
    auto [root, edge] = rc.add_root(child);
    rc.invalid.insert(child);
    auto r = rc.update();
    EXPECT_EQ(rc.structure.edge(edge), (Vector{0.7, 0.7, 0.7}));
    expect_values(r["t"], {0.7, 0.7, 0.7});
}

TEST(ReactiveCircuit, StructuralFaultsAreInternalErrors) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_sum_product({{0}}, "x");
    rc.add_sum_product({{0}}, "y");
    const std::uint32_t x = rc.targets().at("x"), y = rc.targets().at("y");
    rc.connect(x, y, 0);
    rc.connect(y, x, 0);
    try {
        rc.full_update();
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "ReactiveCircuit should be a DAG");
    }

    ReactiveCircuit<LogProb> missing(1);
    missing.add_leaf(Vector{0.5}, "a", 0.0);
    missing.add_sum_product({{0}}, "t");
    auto [root, edge] = missing.add_root(missing.targets().at("t"));
    missing.structure.edge(edge) = Vector{};
    try {
        missing.full_update();
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "ReactiveCircuit edge was missing!");
    }
}

// An update that fails part-way leaves what it did not reach invalid: the
// next update evaluates it, instead of leaving it stale for good.
TEST(ReactiveCircuit, AFailedUpdateLeavesWhatItDidNotReachInvalid) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_leaf(Vector{0.5}, "b", 0.0);
    rc.add_sum_product({{0}}, "ta");
    rc.add_sum_product({{1}}, "tb");
    rc.add_root(rc.targets().at("tb"));  // tb's value reaches its token one level up
    rc.full_update();
    rc.update_leaf(1, Vector{0.25}, 1.0);
    rc.leafs[0].value = Vector{-1.0, -1.0};  // a width the circuit refuses
    rc.invalidate_with_ancestors(rc.leafs[0].dependencies);
    EXPECT_THROW(rc.update(), InternalError);
    rc.update_leaf(0, Vector{0.75}, 2.0);
    const ResultMap results = rc.update();
    EXPECT_EQ(keys(results), (std::vector<std::string>{"ta", "tb"}));
    expect_values(results.at("ta"), {0.75});
    expect_values(results.at("tb"), {0.25});
}

TEST(ReactiveCircuit, BadLeafIndicesChangeNothing) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_leaf(Vector{0.5}, "b", 0.0);
    rc.add_leaf(Vector{0.5}, "c", 0.0);
    try {
        rc.update_leaf(10, Vector{0.1}, 1.0);
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_FALSE(e.poisons());
    }
    try {
        rc.add_sum_product({{0}, {3}}, "t");
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_FALSE(e.poisons());
    }
    EXPECT_EQ(rc.structure.node_count(), 0u);
    EXPECT_TRUE(rc.targets().empty());
    EXPECT_TRUE(rc.leafs[0].dependencies.empty());

    // Behind its lock the circuit stays usable after such an error.
    Guarded<ReactiveCircuit<LogProb>> guarded(1);
    guarded.with_lock([](auto& c) { c.add_leaf(Vector{0.5}, "a", 0.0); });
    EXPECT_THROW(guarded.with_lock([](auto& c) { c.update_leaf(5, Vector{0.1}, 0.0); }), InternalError);
    EXPECT_FALSE(guarded.poisoned());
    guarded.with_lock([](auto& c) { c.update_leaf(0, Vector{0.1}, 0.0); });
}

TEST(ReactiveCircuit, DependenciesAreTheReadersAndAChangeInvalidatesTheirAncestors) {
    ReactiveCircuit<LogProb> rc(1);
    for (int i = 0; i < 3; ++i) rc.add_leaf(Vector{0.5}, "l" + std::to_string(i), 0.0);
    rc.add_sum_product({{0}}, "low");
    rc.add_sum_product({{1}}, "mid");
    rc.add_sum_product({{2}}, "side");
    const std::uint32_t low = rc.targets().at("low"), mid = rc.targets().at("mid"), side = rc.targets().at("side");
    rc.connect(mid, low, 0);
    auto [top, edge] = rc.add_root(mid);
    rc.update_dependencies();
    EXPECT_EQ(rc.leafs[0].dependencies, (SortedNodeSet{low}));
    EXPECT_EQ(rc.leafs[1].dependencies, (SortedNodeSet{mid}));
    EXPECT_EQ(rc.leafs[2].dependencies, (SortedNodeSet{side}));
    rc.update();
    rc.update_leaf(0, Vector{0.25}, 1.0);
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{low, mid, top}));
    rc.update();
    rc.update_leaf(2, Vector{0.25}, 1.0);
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{side}));
    // A node reading a leaf the circuit does not have is refused, unchanged.
    rc.structure.node(side).ensure_leaf(9);
    EXPECT_THROW(rc.update_dependencies(), InternalError);
    EXPECT_EQ(rc.leafs[2].dependencies, (SortedNodeSet{side}));
}

// A walk stops at nodes an earlier walk closed; once the graph has changed
// those marks no longer hold, and the walk must reach a parent added since.
TEST(ReactiveCircuit, InvalidationReachesParentsAddedAfterAnEarlierWalk) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_leaf(Vector{0.5}, "b", 0.0);
    rc.add_sum_product({{0}}, "low");
    rc.add_sum_product({{1}}, "high");
    const std::uint32_t low = rc.targets().at("low"), high = rc.targets().at("high");
    rc.update_dependencies();
    rc.update();
    rc.update_leaf(0, Vector{0.25}, 1.0);
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{low}));
    rc.connect(high, low, 0);  // high = b * low from now on
    rc.update_leaf(0, Vector{0.125}, 2.0);
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{low, high}));
    const auto r = rc.update();
    expect_values(r.at("high"), {0.5 * 0.125});
    expect_values(r.at("low"), {0.125});
    // The second leaf of an observation walks nothing new.
    rc.update_leaf(0, Vector{0.75}, 3.0);
    rc.update_leaf(1, Vector{0.25}, 3.0);
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{low, high}));
    expect_values(rc.update().at("high"), {0.25 * 0.75});
}

// Every incoming edge of a node shares one array that updates write in place;
// an edge that a rewrite copied from one of them keeps its own value.
TEST(ReactiveCircuit, EdgesOfOneChildFollowItAndCopiesStayApart) {
    ReactiveCircuit<MaxProduct> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_leaf(Vector{0.25}, "b", 0.0);
    const std::uint32_t child = rc.add_node({NodeRow{{0}, {}}});  // not a target: written in place
    const std::uint32_t p1 = rc.add_node({NodeRow{{1}, {child}}});
    const std::uint32_t p2 = rc.add_node({NodeRow{{}, {child}}});
    rc.set_target("p1", p1);
    rc.set_target("p2", p2);
    rc.update_dependencies();
    rc.update();
    const std::uint32_t e1 = rc.structure.outgoing(p1).at(0), e2 = rc.structure.outgoing(p2).at(0);
    EXPECT_EQ(rc.structure.edge(e1).data(), rc.structure.edge(e2).data());
    rc.update_leaf(0, Vector{0.75}, 1.0);
    rc.update();
    EXPECT_EQ(rc.structure.edge(e1), (Vector{std::log(0.75)}));
    EXPECT_EQ(rc.structure.edge(e2), (Vector{std::log(0.75)}));

    // A second child takes over p2's edge with the value it carried.
    const std::uint32_t other = rc.add_node({NodeRow{{1}, {}}});
    rc.retarget_edge(e2, other);
    const std::uint32_t moved = rc.structure.outgoing(p2).at(0);
    rc.update_leaf(0, Vector{0.125}, 2.0);
    rc.update_dependencies();
    rc.invalid.clear();
    rc.invalid.insert(child);
    rc.update();
    EXPECT_EQ(rc.structure.edge(e1), (Vector{std::log(0.125)}));
    EXPECT_EQ(rc.structure.edge(moved), (Vector{std::log(0.75)}));  // `other` not evaluated yet
    rc.invalid.insert(other);
    rc.update();
    EXPECT_EQ(rc.structure.edge(moved), (Vector{std::log(0.25)}));
    EXPECT_EQ(rc.structure.edge(e1), (Vector{std::log(0.125)}));
}

TEST(ReactiveCircuit, RemovedNodesInTheInvalidSetAreIgnored) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_sum_product({{0}}, "t");
    rc.add_sum_product({{0}}, "gone");
    rc.structure.remove_node(rc.targets().at("gone"));
    rc.levels.reset();
    EXPECT_EQ(keys(rc.update()), (std::vector<std::string>{"t"}));
}

TEST(LeafUpdate, SignificanceOnEncodedValues) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_sum_product({{0}}, "t");
    rc.update();
    rc.update_leaf(0, Vector{0.5004}, 1.0);  // ln difference ~0.0008
    EXPECT_TRUE(rc.invalid.empty());
    EXPECT_EQ(rc.leafs[0].frequency, 0.0);
    EXPECT_FALSE(rc.leafs[0].estimator.last_timestamp.has_value());
    rc.update_leaf(0, Vector{0.501}, 1.0);
    EXPECT_EQ(rc.invalid.size(), 1u);
    EXPECT_EQ(rc.leafs[0].estimator.last_timestamp, 1.0);
    rc.update_leaf(0, Vector{0.6}, 2.0);  // nothing new to invalidate
    EXPECT_EQ(rc.invalid.size(), 1u);
    const double frequency = rc.leafs[0].frequency;
    EXPECT_NEAR(frequency, 1.000384, 1e-6);
    rc.update_leaf(0, Vector{0.6}, 3.0);  // exactly the stored value
    EXPECT_EQ(rc.leafs[0].frequency, frequency);

    // An impossible value written again is no change either.
    rc.update_leaf(0, Vector{0.0}, 4.0);
    rc.update();
    rc.update_leaf(0, Vector{0.0}, 5.0);
    EXPECT_TRUE(rc.invalid.empty());

    ReactiveCircuit<MaxProduct> mp(1);
    mp.add_leaf(Vector{0.5}, "a", 0.0);
    mp.update_leaf(0, Vector{0.5, 0.5}, 1.0);  // longer: always significant
    EXPECT_EQ(mp.leafs[0].value.size(), 2u);

    ReactiveCircuit<LogProb> loose(1);
    loose.update_threshold = 0.5;
    loose.add_leaf(Vector{0.5}, "a", 0.0);
    loose.update_leaf(0, Vector{0.4}, 1.0);
    EXPECT_NEAR(loose.leafs[0].get_value()[0], 0.5, 1e-12);
}

TEST(LeafUpdate, SemiringLayouts) {
    ReactiveCircuit<ProbGradient> pg(4);
    for (int i = 0; i < 3; ++i) pg.add_leaf(Vector{0.1, 0, 0, 0}, "p", 0.0);
    pg.update_leaf(2, Vector{0.7}, 1.0);
    EXPECT_EQ(pg.leafs[2].value, (Vector{0.7, 0, 0, 1}));
    EXPECT_THROW(pg.update_leaf(2, Vector{}, 2.0), InternalError);
    EXPECT_EQ(pg.leafs[2].value, (Vector{0.7, 0, 0, 1}));

    ReactiveCircuit<CriticalExplanation> ce(8);  // two cells
    ce.add_leaf(Vector(8, 1.0), "c", 0.0);
    ce.update_leaf(0, Vector{0.5}, 1.0);
    expect_values(ce.leafs[0].get_value(), {0.5, 0.5, 0.5, 0.5, 0, 0, 0.5, 0.5});
    ce.update_leaf(0, Vector{0.25, 1.0}, 2.0);
    expect_values(ce.leafs[0].get_value(), {0.25, 1.0, 0.25, 1.0, 0, 0, 0.25, 1.0});
    EXPECT_THROW(ce.update_leaf(0, Vector{0.1, 0.1, 0.1}, 3.0), InternalError);
    expect_values(ce.leafs[0].get_value(), {0.25, 1.0, 0.25, 1.0, 0, 0, 0.25, 1.0});
}

TEST(Category, AtomAndComplement) {
    const auto c = Category<LogProb>::create("rain", Vector{0.2});
    EXPECT_EQ(c.leafs[0].name, "rain");
    EXPECT_EQ(c.leafs[1].name, "-rain");
    EXPECT_EQ(c.leafs[1].index, 1u);
    EXPECT_NEAR(c.leafs[0].value[0], std::log(0.2), 1e-12);
    EXPECT_NEAR(c.leafs[1].value[0], std::log(0.8), 1e-12);
    EXPECT_NEAR(c.leafs[0].get_value()[0], 0.2, 1e-12);
    EXPECT_NEAR(c.leafs[1].get_value()[0], 0.8, 1e-12);
}

TEST(ReactiveCircuit, GradientsThroughAChain) {
    ReactiveCircuit<ProbGradient> rc(3);
    rc.add_leaf(Vector{0.2, 0, 0}, "a", 0.0);
    rc.add_leaf(Vector{0.3, 0, 0}, "b", 0.0);
    rc.add_sum_product({{0}}, "t");
    rc.add_sum_product({{1}}, "inner");
    rc.connect(rc.targets().at("t"), rc.targets().at("inner"), 0);
    expect_values(rc.update()["t"], {0.06, 0.3, 0.2});
}

// A gradient is wider than the values an update keeps in its own array: the
// intermediate nodes' values then travel only in their edges.
TEST(ReactiveCircuit, WideGradientsThroughIntermediateNodes) {
    constexpr std::uint32_t kLeaves = 100;
    ReactiveCircuit<ProbGradient> rc(1 + kLeaves);
    std::vector<double> p(kLeaves);
    for (std::uint32_t i = 0; i < kLeaves; ++i) {
        p[i] = 0.9 + 0.001 * i;
        rc.add_leaf(ProbGradient::encode_leaf_at_width(p[i], i, 1 + kLeaves), "l" + std::to_string(i), 0.0);
    }
    // node_i = l_i * node_{i+1}; the top one is the target.
    std::uint32_t below = rc.add_node({NodeRow{{kLeaves - 1}, {}}});
    for (std::uint32_t i = kLeaves - 1; i-- > 1;) below = rc.add_node({NodeRow{{i}, {below}}});
    rc.add_sum_product({{0}}, "t");
    rc.connect(rc.targets().at("t"), below, 0);
    rc.update_dependencies();
    const auto check = [&](const Vector& got) {
        double all = 1.0;
        for (double x : p) all *= x;
        ASSERT_EQ(got.size(), 1u + kLeaves);
        EXPECT_NEAR(got[0], all, 1e-12);
        for (std::uint32_t i = 0; i < kLeaves; ++i) EXPECT_NEAR(got[1 + i], all / p[i], 1e-12) << "leaf " << i;
    };
    check(rc.update().at("t"));
    p[kLeaves - 1] = 0.5;
    rc.update_leaf(kLeaves - 1, Vector(1 + kLeaves, 0.5), 1.0);
    check(rc.update().at("t"));
}

// A node of many rows (a flat sum) is evaluated from its own rows, beside
// small nodes evaluated from the plan; both read the same child.
TEST(ReactiveCircuit, ManyRowNodesAndPlannedNodesAgree) {
    constexpr int kRows = 100;
    ReactiveCircuit<LogProb> rc(1);
    const double p[] = {0.5, 0.2, 0.3, 0.4};
    for (int i = 0; i < 4; ++i) rc.add_leaf(Vector{p[i]}, "l" + std::to_string(i), 0.0);
    const std::uint32_t child = rc.add_node({NodeRow{{0}, {}}});
    std::vector<NodeRow> rows;
    for (int r = 0; r < kRows; ++r) rows.push_back(NodeRow{{static_cast<std::uint32_t>(1 + r % 3)}, {child}});
    rc.set_target("big", rc.add_node(rows));
    rc.set_target("small", rc.add_node({NodeRow{{1}, {child}}}));
    rc.update_dependencies();
    const auto check = [&](const ResultMap& r, double a) {
        double sum = 0.0;
        for (int k = 0; k < kRows; ++k) sum += p[1 + k % 3] * a;
        expect_values(r.at("big"), {sum}, 1e-12);
        expect_values(r.at("small"), {p[1] * a}, 1e-12);
    };
    check(rc.update(), 0.5);
    rc.update_leaf(0, Vector{0.9}, 1.0);
    check(rc.update(), 0.9);
}

// Wide levels of heavy nodes go through the thread pool; several circuits
// are updated from several threads at once.
TEST(ReactiveCircuit, ParallelLevelsMatchTheSequentialValues) {
    auto run = [](double p) {
        constexpr std::size_t kSize = 512;
        ReactiveCircuit<LogProb> rc(kSize);
        for (int i = 0; i < 8; ++i) rc.add_leaf(Vector(kSize, p), "l", 0.0);
        for (int t = 0; t < 16; ++t) {
            SumProduct sp;
            for (std::uint32_t r = 0; r < 32; ++r) sp.push_back({r % 8, (r + t) % 8});
            rc.add_sum_product(sp, "t" + std::to_string(t));
        }
        auto [root, edge] = rc.add_root(rc.targets().at("t0"));
        return rc.update();
    };
    std::vector<ResultMap> results(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([&, k] { results[k] = run(0.1 * (k + 1)); });
    for (auto& t : threads) t.join();
    for (int k = 0; k < 4; ++k) {
        const double p = 0.1 * (k + 1);
        ASSERT_EQ(results[k].size(), 16u);
        for (const auto& [token, value] : results[k]) {
            // Rows {r, r + t} modulo 8: one leaf when t is 0 or 8, else two.
            const int t = std::stoi(token.substr(1));
            const double want = t % 8 == 0 ? 32 * p : 32 * p * p;
            EXPECT_NEAR(value[0], want, 1e-9) << token;
            EXPECT_NEAR(value[511], want, 1e-9) << token;
        }
    }
}


// add_node: rows of leaves and children, each child read through an edge of
// its own per row; bad indices are refused before anything changes.
TEST(ReactiveCircuit, AddNodeBuildsRowsOverLeavesAndChildren) {
    ReactiveCircuit<LogProb> rc(1);
    rc.add_leaf(Vector{0.5}, "a", 0.0);
    rc.add_leaf(Vector{0.2}, "b", 0.0);
    const std::uint32_t smooth = rc.add_node({NodeRow{{0}, {}}, NodeRow{{1}, {}}});  // a + b
    const std::uint32_t top = rc.add_node({NodeRow{{0}, {smooth}}, NodeRow{{}, {smooth, smooth}}, NodeRow{}});
    rc.set_target("t", top);
    rc.update_dependencies();
    EXPECT_EQ(rc.structure.out_degree(top), 3u);
    expect_values(rc.full_update()["t"], {0.5 * 0.7 + 0.7 * 0.7 + 1.0});
    rc.update_leaf(1, Vector{0.3}, 1.0);
    expect_values(rc.update()["t"], {0.5 * 0.8 + 0.8 * 0.8 + 1.0});

    const std::size_t nodes = rc.structure.node_count();
    EXPECT_THROW(rc.add_node({NodeRow{{7}, {}}}), InternalError);
    EXPECT_THROW(rc.add_node({NodeRow{{}, {99}}}), InternalError);
    EXPECT_EQ(rc.structure.node_count(), nodes);
}


// Nodes of one entry take their own short path through the update; every
// value it writes must be bit for bit what the general evaluation of the
// node gives, in each semiring that evaluates entry by entry, including
// impossible leaves (log 0) and certain ones, through shared children and
// rows of several factors, and again after leaf changes.
template <class S>
class ScalarNodes : public ::testing::Test {};
using ElementwiseSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean>;
TYPED_TEST_SUITE(ScalarNodes, ElementwiseSemirings);

TYPED_TEST(ScalarNodes, UpdateWritesWhatTheGeneralEvaluationGives) {
    using S = TypeParam;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&rng](std::size_t n) { return static_cast<std::uint32_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };
        auto probability = [&rng] {
            const double choices[] = {0.0, 1.0, 0.3, 0.55, 0.9, 0.125};
            return choices[std::uniform_int_distribution<int>(0, 5)(rng)];
        };
        ReactiveCircuit<S> rc(1);
        constexpr std::uint32_t kLeaves = 6;
        for (std::uint32_t i = 0; i < kLeaves; ++i) rc.add_leaf(Vector{probability()}, "l" + std::to_string(i), 0.0);
        std::vector<std::uint32_t> nodes;
        for (int k = 0; k < 40; ++k) {
            std::vector<NodeRow> rows(1 + pick(3));
            for (NodeRow& row : rows) {
                const std::uint32_t factors = 1 + pick(3);
                for (std::uint32_t f = 0; f < factors; ++f) {
                    if (nodes.empty() || pick(2) == 0) row.leaves.push_back(pick(kLeaves));
                    else row.children.push_back(nodes[pick(nodes.size())]);
                }
                std::sort(row.leaves.begin(), row.leaves.end());
                row.leaves.erase(std::unique(row.leaves.begin(), row.leaves.end()), row.leaves.end());
            }
            nodes.push_back(rc.add_node(rows));
        }
        for (std::size_t k = nodes.size() - 5; k < nodes.size(); ++k) rc.set_target("t" + std::to_string(k), nodes[k]);
        rc.update_dependencies();

        const auto& g = rc.structure;
        auto leaf_value = [&rc](std::uint32_t i) -> const Vector& { return rc.leafs.at(i).value; };
        auto edge_value = [&g](std::uint32_t e) -> const Vector& { return g.edge(e); };
        auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        auto check = [&](const ResultMap& results) {
            for (std::uint32_t e : g.edge_indices()) ASSERT_EQ(g.edge(e).size(), 1u);
            ASSERT_TRUE(test_support::edges_carry_child_values(rc)) << "seed " << seed;
            for (const auto& [token, value] : results) {
                const Vector want = S::decode_vec(evaluate_node<S>(g.node(rc.targets().at(token)), leaf_value, edge_value));
                ASSERT_TRUE(same(value[0], want[0])) << "seed " << seed << " " << token;
            }
        };
        check(rc.full_update());
        for (int step = 0; step < 10; ++step) {
            rc.update_leaf(pick(kLeaves), Vector{probability()}, step + 1.0);
            check(rc.update());
        }
    }
}

}  // namespace
}  // namespace nelvar
