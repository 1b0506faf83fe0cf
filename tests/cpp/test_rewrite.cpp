// Tests of the structural rewrites of a reactive circuit: the exact nodes,
// columns, rows and edges each rewrite leaves, and that target values survive.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "circuit_shape.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"

namespace nelvar {
namespace {

using test_support::shape;

// Leaves 0, 1, ... with the given probabilities, encoded for S with a value
// width that fits S (gradient slots, four blocks of one cell).
template <class S>
ReactiveCircuit<S> with_leaves(const std::vector<double>& probabilities) {
    // Every semiring gets one value cell per leaf except two: ProbGradient adds one slot per leaf
    // after the probability, so three leaves give width 4, and CriticalExplanation uses four
    // cells.
    std::size_t width = 1;
    if constexpr (S::kind == SemiringKind::ProbGradient) width = 1 + probabilities.size();
    if constexpr (S::kind == SemiringKind::CriticalExplanation) width = 4;
    ReactiveCircuit<S> rc(width);
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        // Only slot 0 carries the probability; the gradient slots and the other blocks start at
        // zero.
        std::vector<double> raw(width, 0.0);
        raw[0] = probabilities[i];
        // Leaves are added in order, so the i-th probability becomes leaf i; the x, y, z comments
        // in the tests rely on that numbering.
        rc.add_leaf(Vector(raw), "l" + std::to_string(i), 0.0);
    }
    return rc;
}

// NaN matches only NaN, and exact equality catches equal infinities before their difference turns
// into NaN. Otherwise the tolerance is relative, with a floor of an absolute 1e-9. For example,
// 1e6 and 1e6 + 1e-4 differ by 1e-4, which is under 1e-9 * 1e6 = 1e-3, so they match.
bool close(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// Both maps must hold the same tokens with vectors of the same length, and a mismatch there stops
// this helper. Each differing cell is reported on its own, with its token and slot.
void expect_same_values(const ResultMap& before, const ResultMap& after) {
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [token, value] : before) {
        auto it = after.find(token);
        ASSERT_NE(it, after.end()) << token;
        ASSERT_EQ(value.size(), it->second.size()) << token;
        for (std::size_t i = 0; i < value.size(); ++i)
            EXPECT_TRUE(close(value[i], it->second[i])) << token << "[" << i << "]: " << value[i] << " vs " << it->second[i];
    }
}

// ---- exact structures (LogProb; the structure does not depend on S) ----

TEST(LiftLeaf, FactorsTheLeafOutOfASingleTarget) {
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});  // x, y, z
    // In x·y + x·z, x is common to both rows, so lifting it gives a root x·M(child) and a child y
    // + z.
    rc.add_sum_product({{0, 1}, {0, 2}}, "t");
    const ResultMap before = rc.full_update();
    rc.lift_leaf(0);
    EXPECT_EQ(shape(rc),
              "n1: L0 M0 | (0 1)\n"
              "n2: L1 L2 | (0) (1)\n"
              "e0: 1->2\n");
    // The target follows the new root rather than staying on the node it named before.
    EXPECT_EQ(rc.targets().at("t"), 1u);
    // The rewrite clears the cached levels.
    EXPECT_FALSE(rc.levels.has_value());
    expect_same_values(before, rc.full_update());
    // x is read by the root, y and z by the child.
    EXPECT_EQ(rc.leafs[0].dependencies, (SortedNodeSet{1}));
    EXPECT_EQ(rc.leafs[1].dependencies, (SortedNodeSet{2}));
}

TEST(LiftLeaf, LeafAloneInARowBecomesARowOfItsOwn) {
    auto rc = with_leaves<LogProb>({0.2, 0.3});  // x, y
    // The row {x} has nothing left once x is factored out, so it stays in the root unchanged, and
    // only {x, y} reads the child.
    rc.add_sum_product({{0}, {0, 1}}, "t");
    const ResultMap before = rc.full_update();
    rc.lift_leaf(0);
    EXPECT_EQ(shape(rc),
              "n1: L0 M0 | (0) (0 1)\n"
              "n2: L1 | (0)\n"
              "e0: 1->2\n");
    expect_same_values(before, rc.full_update());
}

TEST(LiftLeaf, RowsWithoutTheLeafMoveToTheirOwnChild) {
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});  // x, y, z
    rc.add_sum_product({{0, 1}, {2}}, "t");
    const ResultMap before = rc.full_update();
    // z's row lacks x, so afterwards the root reaches z only through a child holding it, just as
    // it reaches y's remainder.
    rc.lift_leaf(0);
    // The root's first row now reads W = {z}; the leaf row reads I = {y}.
    EXPECT_EQ(shape(rc),
              "n1: L0 M0 M1 | (2) (0 1)\n"
              "n2: L2 | (0)\n"
              "n3: L1 | (0)\n"
              "e0: 1->3\n"
              "e1: 1->2\n");
    expect_same_values(before, rc.full_update());
}

TEST(LiftLeaf, TargetThatIsAlsoAChildGetsItsOwnRoot) {
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});  // x, y, z
    rc.add_sum_product({{0, 1}, {0, 2}}, "t");
    rc.lift_leaf(0);
    rc.set_target("inner", 2);  // the child {y} + {z}
    const ResultMap before = rc.full_update();
    // Node 2 is the only reader of y, and it is both the child of node 1 and a target. The token
    // must therefore move to a fresh node with no parents, without changing any value.
    rc.lift_leaf(1);
    const std::uint32_t inner = rc.targets().at("inner");
    EXPECT_NE(inner, 2u);
    EXPECT_EQ(rc.structure.in_degree(inner), 0u);
    expect_same_values(before, rc.full_update());
}

TEST(LiftLeaf, UnreadOrUnknownLeafOnlyRunsTheCleanUps) {
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});
    rc.add_sum_product({{0, 1}}, "t");
    const std::string before = shape(rc);
    // Leaf 2 appears in no row and 99 is not a leaf at all, so none of the three calls may alter
    // the structure.
    rc.lift_leaf(2);
    rc.lift_leaf(99);
    rc.drop_leaf(99, false);
    EXPECT_EQ(shape(rc), before);
}

TEST(LiftLeaf, LeafColumnThatNoRowUsesIsRefused) {
    auto rc = with_leaves<LogProb>({0.2, 0.3});
    rc.add_sum_product({{0}}, "t");
    rc.structure.node(0).ensure_leaf(1);  // a column without a row
    // lift_leaf must reject the inconsistency with an InternalError rather than build a row from
    // it.
    try {
        rc.lift_leaf(1);
        FAIL() << "lift_leaf accepted a node whose leaf column no row uses";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "in_scope must exist");
    }
}

TEST(DropLeaf, PushesTheLeafIntoTheOnlyChild) {
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});
    rc.add_sum_product({{0, 1}, {0, 2}}, "t");
    rc.lift_leaf(0);  // n1 = {x, M(n2)}, n2 = {y} + {z}
    const ResultMap before = rc.full_update();
    // Dropping x pushes it back into every row of the single child, so the root keeps only M0 and
    // the child gains the column L0.
    rc.drop_leaf(0);
    EXPECT_EQ(shape(rc),
              "n1: M0 | (0)\n"
              "n2: L1 L2 L0 | (0 2) (1 2)\n"
              "e0: 1->2\n");
    // Only the child, whose rows changed, is marked for re-evaluation.
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{2}));
    expect_same_values(before, rc.full_update());
}

TEST(DropLeaf, SharedChildIsCopiedAndTheOtherParentKeepsIt) {
    // t1 = x·(y + z), t2 = w·(y + z) with the child y + z shared.
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4, 0.6});  // x, y, z, w
    rc.add_sum_product({{0, 1}, {0, 2}}, "t1");
    rc.add_sum_product({{3, 1}, {3, 2}}, "t2");
    rc.lift_leaf(0);
    rc.lift_leaf(3);
    ASSERT_EQ(shape(rc),
              "n0: L3 M1 | (0 1)\n"
              "n2: L0 M2 | (0 1)\n"
              "n4: L1 L2 | (0) (1)\n"
              "e1: 0->4\n"
              "e2: 2->4\n");
    const ResultMap before = rc.full_update();
    // Node 4 is read by both node 0 and node 2. Dropping x from node 2 therefore works on a copy,
    // node 3, and leaves node 4 to node 0.
    rc.drop_leaf(0);
    EXPECT_EQ(shape(rc),
              "n0: L3 M1 | (0 1)\n"
              "n2: M0 | (0)\n"
              "n3: L1 L2 L0 | (0 2) (1 2)\n"
              "n4: L1 L2 | (0) (1)\n"
              "e0: 2->3\n"
              "e1: 0->4\n");
    expect_same_values(before, rc.full_update());
}

TEST(DropLeaf, RowsWithoutChildrenShareOneLeafNodeOnlyWithDag) {
    struct Case {
        bool dag;
        const char* expected;
    };
    // The root's rows a·x and b·x have no memory column, so dropping x needs a new leaf node below
    // each row. With dag true this is one shared node reached by two edges; otherwise each row
    // gets its own copy.
    const Case cases[] = {
        {true,
         "n0: L1 L2 M0 M1 | (0 2) (1 3)\n"
         "n1: L0 | (0)\n"
         "e0: 0->1\n"
         "e1: 0->1\n"},
        {false,
         "n0: L1 L2 M0 M1 | (0 2) (1 3)\n"
         "n1: L0 | (0)\n"
         "n2: L0 | (0)\n"
         "e0: 0->1\n"
         "e1: 0->2\n"},
    };
    for (const Case& c : cases) {
        auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});  // x, a, b
        rc.add_sum_product({{0, 1}, {0, 2}}, "t");
        const ResultMap before = rc.full_update();
        // Each case starts from a fresh circuit, so both modes see the same input.
        rc.drop_leaf(0, c.dag);
        EXPECT_EQ(shape(rc), c.expected) << "dag=" << c.dag;
        expect_same_values(before, rc.full_update());
    }
}

// Root a with rows {a, M(C1)}, {a, M(C2)}, {b, M(C3)}; Ci = {ci}.
ReactiveCircuit<LogProb> three_children() {
    // Leaves 0 and 1 belong to the root itself; leaves 2, 3 and 4 each fill one child.
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4, 0.5, 0.6});  // a, b, c1, c2, c3
    rc.add_sum_product({{0}, {0}, {1}}, "t");
    for (std::uint32_t leaf : {2u, 3u, 4u}) {
        AlgebraicCircuit child(1);
        child.add_sum_product({{leaf}});
        // Nodes built by hand through structure take the next indices, 1, 2 and 3, which the
        // connect calls below and the expected shapes assume.
        rc.structure.add_node(std::move(child));
    }
    // connect(parent, child, row) places the edge's memory column into that row of the parent,
    // giving a·M(C1), a·M(C2) and b·M(C3).
    rc.connect(0, 1, 0);
    rc.connect(0, 2, 1);
    rc.connect(0, 3, 2);
    // The hand-built children read leaves 2 to 4, so the leaves' dependency sets are recomputed
    // before any rewrite or update uses them.
    rc.update_dependencies();
    return rc;
}

TEST(GroupRows, RowsSharingTheirLeavesReadOneGroupNode) {
    auto rc = three_children();
    const ResultMap before = rc.full_update();
    // The first two rows share the leaf set {a}, so they become one row a·M(G), with G = c1 + c2
    // as node 4. C1 and C2 go away, and b·M(C3) stays.
    rc.group_rows(0);
    EXPECT_EQ(shape(rc),
              "n0: L0 L1 M2 M3 | (0 3) (1 2)\n"
              "n3: L4 | (0)\n"
              "n4: L2 L3 | (0) (1)\n"
              "e2: 0->3\n"
              "e3: 0->4\n");
    // Both the root and the new group node need re-evaluation.
    EXPECT_EQ(rc.invalid, (std::set<std::uint32_t>{0, 4}));
    expect_same_values(before, rc.full_update());
}

TEST(GroupRows, ChildrenReadElsewhereStay) {
    auto rc = three_children();
    // Making C2 a target gives it a reader outside the root.
    rc.set_target("c2", 2);
    const ResultMap before = rc.full_update();
    rc.group_rows(0);
    EXPECT_FALSE(rc.structure.contains_node(1));
    EXPECT_TRUE(rc.structure.contains_node(2));
    // G copies C2's rows instead of reading C2; the target alone keeps it.
    EXPECT_EQ(rc.structure.in_degree(2), 0u);
    EXPECT_EQ(rc.targets().at("c2"), 2u);
    expect_same_values(before, rc.full_update());
}

TEST(GroupRows, NothingToGroupChangesNothing) {
    auto rc = three_children();
    rc.group_rows(0);
    // full_update empties invalid, so the check below sees only what the second call marks.
    rc.full_update();
    const std::string grouped = shape(rc);
    // The root's rows now have distinct leaf sets, so no rows qualify for grouping.
    rc.group_rows(0);
    EXPECT_EQ(shape(rc), grouped);
    EXPECT_TRUE(rc.invalid.empty());
}

TEST(MergeEquivalentNodes, EqualRowsInAnyOrderAreOneNode) {
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});
    // t2 lists t1's rows in reverse order, with x and y swapped inside one row.
    rc.add_sum_product({{0, 1}, {2}}, "t1");
    rc.add_sum_product({{2}, {1, 0}}, "t2");
    const ResultMap before = rc.full_update();
    rc.merge_equivalent_nodes();
    // Row and column order do not count for equivalence: one node, node 1, remains, and both
    // tokens point to it.
    EXPECT_EQ(shape(rc), "n1: L2 L1 L0 | (0) (1 2)\n");
    EXPECT_EQ(rc.targets().at("t1"), 1u);
    EXPECT_EQ(rc.targets().at("t2"), 1u);
    expect_same_values(before, rc.full_update());
}

TEST(MergeEquivalentNodes, MergedChildrenMakeTheirParentsEqualToo) {
    // r = A + B, A = x·C1, B = x·C2, C1 = C2 = {y}: everything below r collapses
    // into one chain, and r keeps two rows (a duplicate row stays a duplicate).
    auto rc = with_leaves<LogProb>({0.2, 0.3});  // x, y
    // The two empty rows give connect one row each to attach the memory columns of A and B.
    rc.add_sum_product({{}, {}}, "r");
    const auto node = [&rc](const SumProduct& rows) {
        AlgebraicCircuit c(1);
        c.add_sum_product(rows);
        return rc.structure.add_node(std::move(c));
    };
    const std::uint32_t a = node({{0}}), b = node({{0}}), c1 = node({{1}}), c2 = node({{1}});
    rc.connect(0, a, 0);
    rc.connect(0, b, 1);
    rc.connect(a, c1, 0);
    rc.connect(b, c2, 0);
    rc.update_dependencies();
    const ResultMap before = rc.full_update();
    // Merging C1 with C2 makes A and B read the same child, which makes them equal in turn. That
    // leaves r, one of A/B and one of C1/C2.
    rc.merge_equivalent_nodes();
    EXPECT_EQ(rc.structure.node_count(), 3u);
    EXPECT_EQ(rc.structure.node(0).minterms.size(), 2u);
    EXPECT_EQ(rc.structure.out_degree(0), 2u);
    std::vector<std::uint32_t> children;
    for (std::uint32_t e : rc.structure.outgoing(0)) children.push_back(rc.structure.edge_target(e));
    // Both edges of r now reach the same merged node.
    EXPECT_EQ(children[0], children[1]);
    expect_same_values(before, rc.full_update());
}

TEST(NodesWithLeaf, ParentsFirstOrChildrenFirst) {
    auto rc = with_leaves<LogProb>({0.2, 0.3, 0.4});
    rc.add_sum_product({{0, 1}, {0, 2}}, "t");
    rc.lift_leaf(0);
    rc.drop_leaf(0);  // n1 = {M(n2)}, n2 = {y, x} + {z, x}
    rc.add_sum_product({{0}}, "t");  // n1 reads x again
    // With true, the reader nearer the root comes first; with false, the child node 2 comes before
    // its parent.
    EXPECT_EQ(rc.nodes_with_leaf(0, true), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(rc.nodes_with_leaf(0, false), (std::vector<std::uint32_t>{2, 1}));
}

TEST(RetargetEdge, NewEdgeKeepsTheValueAndTheColumnPosition) {
    auto rc = three_children();
    // The circuit is evaluated first so that edge 0 holds a child value worth carrying over.
    rc.full_update();
    const Vector carried = rc.structure.edge(0);
    // Edge 0 runs from the root to node 1; it is replaced by a new edge to node 3.
    rc.retarget_edge(0, 3);
    EXPECT_FALSE(rc.structure.contains_edge(0));
    const std::uint32_t e = rc.structure.outgoing(0).front();
    EXPECT_EQ(rc.structure.edge_target(e), 3u);
    EXPECT_EQ(rc.structure.edge(e), carried);
    // The root's columns are L0 L1 M0 M1 M2, so M0 sat at position 2, and the new edge takes that
    // slot.
    EXPECT_EQ(rc.structure.node(0).memory_columns.at(e), 2u);  // where M0 was
    EXPECT_EQ(rc.structure.node(0).memory_columns.count(0), 0u);
}

// ---- value preservation in every semiring ----

template <class S>
class RewriteValues : public ::testing::Test {};
using AllSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
// Each semiring runs the same list of cases.
TYPED_TEST_SUITE(RewriteValues, AllSemirings);

TYPED_TEST(RewriteValues, EveryWorkedRewriteKeepsEveryTarget) {
    using S = TypeParam;
    using Op = std::function<void(ReactiveCircuit<S>&)>;
    struct Case {
        const char* name;
        SumProduct t1, t2;
        std::vector<Op> ops;
    };
    // Wrapping each call in an Op fixes its leaf and dag flag, so one case can chain lifts and
    // drops.
    const auto lift = [](std::uint32_t leaf, bool dag) { return Op([=](ReactiveCircuit<S>& rc) { rc.lift_leaf(leaf, dag); }); };
    const auto drop = [](std::uint32_t leaf, bool dag) { return Op([=](ReactiveCircuit<S>& rc) { rc.drop_leaf(leaf, dag); }); };
    // "drop tree" drops x twice in tree mode, and "deep" mixes both modes over a target whose
    // fourth row is empty.
    const std::vector<Case> cases = {
        {"lift x", {{0, 1}, {0, 2}}, {}, {lift(0, true)}},
        {"lift lone x", {{0}, {0, 1}}, {}, {lift(0, true)}},
        {"lift then drop", {{0, 1}, {0, 2}}, {}, {lift(0, true), drop(0, true)}},
        {"shared child", {{0, 1}, {0, 2}}, {{3, 1}, {3, 2}}, {lift(0, true), lift(3, true), drop(0, true)}},
        {"drop dag", {{0, 1}, {0, 2}, {0, 1}}, {{0}}, {drop(0, true)}},
        {"drop tree", {{0, 1}, {0, 2}, {0, 1}}, {{0}}, {drop(0, false), drop(0, false)}},
        {"deep", {{0, 1, 2}, {0, 1, 3}, {1, 3}, {}}, {{2, 3}, {0, 2, 3}},
         {drop(1, true), drop(0, false), lift(1, true), lift(1, false), lift(0, true), drop(3, true)}},
    };
    for (const Case& c : cases) {
        // Four leaves cover every index the cases use.
        auto rc = with_leaves<S>({0.2, 0.3, 0.4, 0.7});
        rc.add_sum_product(c.t1, "t1");
        // An empty t2 means the case has only one target.
        if (!c.t2.empty()) rc.add_sum_product(c.t2, "t2");
        const ResultMap before = rc.full_update();
        // Values are compared after every operation rather than only at the end, so a failure
        // points to the first step that changed a target. SCOPED_TRACE tags the failure with the
        // case name.
        for (const Op& op : c.ops) {
            op(rc);
            SCOPED_TRACE(c.name);
            expect_same_values(before, rc.full_update());
        }
    }
}

}  // namespace
}  // namespace nelvar
