// Tests of the algebraic circuit: building rows, removing columns, splitting
// and cutting out rows, and the allocation-free node evaluation.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

#include "circuit/algebraic.h"
#include "circuit/semiring.h"

// Counts every allocation of this test program, to show that node evaluation
// does not allocate per row or column.
static std::atomic<std::size_t> g_allocations{0};
// GCC pairs its built-in idea of `new` with the `free` below; the pair is
// consistent because both replacements go through malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Every call through the global `new`, including failed ones, bumps the counter before asking
    // malloc, so a test reads allocations as the difference of two loads.
    ++g_allocations;
    // A zero-byte request is raised to one byte, because malloc(0) may return null, and that would
    // be taken here as running out of memory.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to free as well. Storage from the replaced `new` came from malloc whatever
// size the caller passes back.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nelvar {
namespace {

using Map = std::unordered_map<std::uint32_t, std::uint32_t>;

TEST(AlgebraicCircuit, BuildingColumnsAndRows) {
    AlgebraicCircuit c(2);
    // Leaves get columns in order of first appearance, so leaf 3 is at position 0 and leaf 1 at
    // position 1. Each row is then stored as sorted positions: {3, 1} becomes {0, 1}.
    c.add_sum_product({{3, 1}, {1}});
    ASSERT_EQ(c.columns.size(), 2u);
    EXPECT_EQ(c.columns[0], Column::leaf(3));
    EXPECT_EQ(c.columns[1], Column::leaf(1));
    EXPECT_EQ(c.minterms, (std::vector<Row>{{0, 1}, {1}}));
    EXPECT_EQ(c.leaf_columns, (Map{{3, 0}, {1, 1}}));

    EXPECT_EQ(c.ensure_leaf(1), 1u);  // existing: no new column
    EXPECT_EQ(c.columns.size(), 2u);
    // A memory id gets one column. The repeated call for id 7 finds position 2 again instead of
    // appending a third column.
    EXPECT_EQ(c.create_memory(7), 2u);
    EXPECT_EQ(c.create_memory(7), 2u);
    EXPECT_EQ(c.memory_columns, (Map{{7, 2}}));

    // The row comes back sorted with its duplicate position dropped, {2, 0, 2} to {0, 2}, and the
    // call returns its row index, 2.
    EXPECT_EQ(c.push_minterm({2, 0, 2}), 2u);
    EXPECT_EQ(c.minterms[2], (Row{0, 2}));
    // Long rows take the general sort; equal rows are never merged.
    Row long_row;
    // Counting down from 29 gives 2, 1, 0, 2, 1, 0 and so on: 30 entries that collapse to {0, 1,
    // 2} once sorted and deduplicated.
    for (std::uint32_t i = 30; i-- > 0;) long_row.push_back(i % 3);
    c.push_minterm(long_row);
    c.push_minterm({0, 1, 2});
    // Rows 3 and 4 come from different inputs but hold the same positions, and both stay as
    // separate rows.
    EXPECT_EQ(c.minterms[3], (Row{0, 1, 2}));
    EXPECT_EQ(c.minterms[4], (Row{0, 1, 2}));

    c.remap_memory(2, 7, 9);
    EXPECT_EQ(c.columns[2], Column::memory(9));
    EXPECT_EQ(c.memory_columns, (Map{{9, 2}}));
    // The circuit has only columns 0 to 2, so position 3 cannot hold memory 9 and the call throws.
    EXPECT_THROW(c.remap_memory(3, 9, 10), InternalError);
}

TEST(AlgebraicCircuit, RemoveColumnShiftsRowsAndMaps) {
    AlgebraicCircuit c(1);
    c.add_sum_product({{5, 6}, {5}});
    const std::uint32_t m = c.create_memory(4);
    // The memory column is position 2, so the rows become {0, 1} and {0, 2} before any removal.
    c.minterms[1].push_back(m);  // rows [0, 1] and [0, 2]
    // Removing position 0 drops it from each row and moves each higher position down by one, so
    // {0, 1} becomes {0} and {0, 2} becomes {1}. Leaf 5 leaves the map, and leaf 6 and memory 4
    // move to positions 0 and 1.
    c.remove_col_inner(0);
    EXPECT_EQ(c.minterms, (std::vector<Row>{{0}, {1}}));
    EXPECT_EQ(c.leaf_columns, (Map{{6, 0}}));
    EXPECT_EQ(c.memory_columns, (Map{{4, 1}}));
    // This removes leaf 6, which is row 0's only position, so row 0 is left empty.
    c.remove_col_inner(0);
    EXPECT_EQ(c.minterms, (std::vector<Row>{{}, {0}}));  // an emptied row stays
    // Only position 0 is left, so position 1 is out of range.
    EXPECT_THROW(c.remove_col_inner(1), InternalError);
}

TEST(AlgebraicCircuit, RemovingSeveralColumnsAtOnceEqualsRemovingThemOneByOne) {
    AlgebraicCircuit c(1);
    c.add_sum_product({{0, 1, 2}, {1, 3}, {2, 3}, {0}});
    // Memory 8 becomes position 4 in row 1, and memory 9 becomes position 5 in row 3.
    c.minterms[1].push_back(c.create_memory(8));
    c.minterms[3].push_back(c.create_memory(9));
    AlgebraicCircuit one_by_one = c;
    // Positions 4 (edge 8) and 1 (leaf 1), in either order.
    c.remove_cols_inner({4, 1});
    // Taking the higher position first keeps position 1 pointing at leaf 1 for the second call.
    one_by_one.remove_col_inner(4);
    one_by_one.remove_col_inner(1);
    // The trace from {0,1,2}, {1,3,4}, {2,3}, {0,5}: drop positions 1 and 4, then shift each
    // survivor down by the number of removed positions below it.
    EXPECT_EQ(c.minterms, (std::vector<Row>{{0, 1}, {2}, {1, 2}, {0, 3}}));
    EXPECT_EQ(c.minterms, one_by_one.minterms);
    EXPECT_EQ(c.columns, one_by_one.columns);
    EXPECT_EQ(c.leaf_columns, (Map{{0, 0}, {2, 1}, {3, 2}}));
    EXPECT_EQ(c.memory_columns, (Map{{9, 3}}));
    c.remove_cols_inner({});
    EXPECT_EQ(c.minterms, one_by_one.minterms);
    // After the removal four columns remain, 0 to 3, so position 4 makes the call throw.
    EXPECT_THROW(c.remove_cols_inner({0, 4}), InternalError);
}

TEST(AlgebraicCircuit, RowsContainingAColumnAndSplit) {
    AlgebraicCircuit c(1);
    c.add_sum_product({{0, 1}, {1}, {0, 2}});
    // The result is row indices, not positions. Rows 0 and 2 hold position 0.
    EXPECT_EQ(c.minterms_containing_col(0), (std::vector<std::size_t>{0, 2}));

    // split takes a leaf index. The `with` half keeps the matching rows. The `without` half keeps
    // the other rows and only the columns they use, renumbered from 0.
    auto [with, without] = c.split(0);
    ASSERT_TRUE(with && without);
    EXPECT_EQ(with->minterms, (std::vector<Row>{{0, 1}, {0, 2}}));
    EXPECT_EQ(with->columns, (std::vector<Column>{Column::leaf(0), Column::leaf(1), Column::leaf(2)}));
    EXPECT_EQ(without->minterms, (std::vector<Row>{{0}}));
    EXPECT_EQ(without->leaf_columns, (Map{{1, 0}}));

    // Leaf 42 has no column, so neither half is built.
    auto none = c.split(42);
    EXPECT_FALSE(none.first || none.second);
    AlgebraicCircuit all(1);
    all.add_sum_product({{3}, {3, 4}});
    // Every row holds leaf 3, so no `without` half exists.
    auto [every, rest] = all.split(3);
    EXPECT_TRUE(every);
    EXPECT_FALSE(rest);
}

TEST(AlgebraicCircuit, SubCircuitKeepsUsedColumnsInOrder) {
    AlgebraicCircuit c(3);
    c.add_sum_product({{10, 11, 12, 13}});
    // The rows are overwritten directly, so position 1 (leaf 11) and position 3 (leaf 13) are used
    // by rows 0 and 1 only.
    c.minterms = {{1, 3}, {3}, {0, 2}};
    // The argument is a list of row indices. Only the columns those rows use survive, in their old
    // order: 1 becomes 0 and 3 becomes 1.
    const auto sub = c.sub_circuit({0, 1});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->columns, (std::vector<Column>{Column::leaf(11), Column::leaf(13)}));
    EXPECT_EQ(sub->minterms, (std::vector<Row>{{0, 1}, {1}}));
    EXPECT_EQ(sub->leaf_columns, (Map{{11, 0}, {13, 1}}));
    EXPECT_EQ(sub->value_size, 3u);
    EXPECT_FALSE(c.sub_circuit({}));
    // There are only three rows, so row 7 does not exist.
    EXPECT_THROW(c.sub_circuit({7}), InternalError);
    // Copies are independent.
    AlgebraicCircuit copy = c;
    copy.remove_col_inner(0);
    EXPECT_EQ(c.columns.size(), 4u);
}

TEST(AlgebraicCircuit, EvaluationReadsMemoryColumnsAndRefusesMissingEdges) {
    AlgebraicCircuit c(2);
    c.add_sum_product({{0}});
    // The memory column gets position 1, so the single row reads {0, 1}.
    c.minterms[0].push_back(c.create_memory(5));
    const Vector leaf{std::log(0.5), std::log(0.25)};
    const Vector edge{std::log(0.5), std::log(0.5)};
    auto leaf_value = [&](std::uint32_t) -> const Vector& { return leaf; };
    auto edge_value = [&](std::uint32_t e) -> const Vector& {
        if (e != 5) fail("no such edge");
        return edge;
    };
    // Factors multiply by adding logs, which gives 0.5·0.5 = 0.25 and 0.25·0.5 = 0.125 once
    // decoded.
    const Vector v = LogProb::decode_vec(evaluate_node<LogProb>(c, leaf_value, edge_value));
    EXPECT_NEAR(v[0], 0.25, 1e-12);
    EXPECT_NEAR(v[1], 0.125, 1e-12);
    // Column 1 now asks for edge 6. edge_value's `fail` throws, and the test expects that throw to
    // come out of evaluate_node unchanged.
    c.remap_memory(1, 5, 6);
    EXPECT_THROW(evaluate_node<LogProb>(c, leaf_value, edge_value), InternalError);
}

// Allocations of one evaluation of `rows` rows over `cols` leaf columns.
template <class S>
std::size_t allocations_for(std::size_t rows, std::size_t cols, std::size_t value_size) {
    AlgebraicCircuit c(value_size);
    SumProduct sp;
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<std::uint32_t> product;
        // Each row holds every leaf in a rotated order, for example {1, 2, 0} for r = 1 and cols =
        // 3. After sorting, each row spans all `cols` columns.
        for (std::size_t k = 0; k < cols; ++k) product.push_back(static_cast<std::uint32_t>((r + k) % cols));
        sp.push_back(product);
    }
    c.add_sum_product(sp);
    std::vector<Vector> leaves;
    for (std::size_t k = 0; k < cols; ++k) leaves.push_back(S::encode_leaf_vec(Vector(value_size, 0.5), 0));
    auto leaf_value = [&](std::uint32_t i) -> const Vector& { return leaves[i]; };
    auto edge_value = [&](std::uint32_t) -> const Vector& { fail("no edges"); };
    // Only the evaluation itself lies between the two loads. Building the circuit and the leaves
    // is not counted.
    const std::size_t before = g_allocations.load();
    Vector v = evaluate_node<S>(c, leaf_value, edge_value);
    return g_allocations.load() - before;
}

template <class S>
class EvaluationAllocations : public ::testing::Test {};
using AllSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
TYPED_TEST_SUITE(EvaluationAllocations, AllSemirings);

TYPED_TEST(EvaluationAllocations, IndependentOfRowsAndColumns) {
    const std::size_t small = allocations_for<TypeParam>(1, 1, 8);
    EXPECT_EQ(allocations_for<TypeParam>(64, 8, 8), small);
    EXPECT_EQ(allocations_for<TypeParam>(200, 30, 8), small);
    // This width spans two full evaluation blocks and a partial one. The count must not grow with
    // the number of blocks either.
    EXPECT_EQ(allocations_for<TypeParam>(64, 8, 2 * kEvaluationBlock + 36), small);
    EXPECT_LE(small, 4u);  // term, accumulator (two for LogProb), result
}

// Same double, NaN included (any NaN matches any NaN).
bool same_entries(const Vector& a, const Vector& b) {
    if (a.size() != b.size()) return false;
    // Comparing bits tells 0.0 from -0.0, which == cannot. Two NaNs are taken as equal whatever
    // their bits.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) &&
            std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i]))
            return false;
    return true;
}

template <class S>
class BlockedEvaluation : public ::testing::Test {};
using ElementwiseSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean>;
TYPED_TEST_SUITE(BlockedEvaluation, ElementwiseSemirings);

// Evaluation goes over the entries in blocks, all rows per block.  Every
// entry must come out bit for bit as in one pass per row, across block
// boundaries, with NaN, infinities and signed zeros among the values and
// (in the log semirings) a one-entry edge value standing for every entry;
// the wide-vector loops must agree with the baseline ones.
TYPED_TEST(BlockedEvaluation, EntriesAreThoseOfOnePassPerRow) {
    using S = TypeParam;
    // Two full blocks and a partial last block, so block boundaries and the tail are both
    // exercised.
    const std::size_t n = 2 * kEvaluationBlock + 37;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uniform(-3.0, 1.0);

    std::vector<Vector> leaves;
    for (int k = 0; k < 6; ++k) {
        std::vector<double> v(n);
        // About one entry in 20 is swapped for a special value. The fixed seed 11 keeps the data
        // the same on each run.
        for (double& x : v) x = rng() % 20 == 0 ? specials[rng() % 6] : uniform(rng);
        leaves.emplace_back(std::move(v));
    }
    const bool log_space = S::kind == SemiringKind::LogProb || S::kind == SemiringKind::MaxProduct;
    // In the log semirings the edge value has a single entry that stands for each of the n
    // entries. Otherwise it is a full leaf vector.
    const Vector edge = log_space ? Vector{-0.5} : leaves[0];

    AlgebraicCircuit c(n);
    SumProduct rows;
    for (int r = 0; r < 24; ++r) {
        std::vector<std::uint32_t> row;
        for (std::uint32_t k = 0; k < 6; ++k)
            if (rng() % 3 == 0) row.push_back(k);
        rows.push_back(row);
    }
    c.add_sum_product(rows);
    const std::uint32_t memory = c.create_memory(9);
    // Rows 0, 3, …, 21 (eight of the 24) also multiply in the edge value.
    for (std::size_t r = 0; r < c.minterms.size(); r += 3) c.minterms[r].push_back(memory);

    auto leaf_value = [&](std::uint32_t i) -> const Vector& { return leaves.at(i); };
    auto edge_value = [&](std::uint32_t) -> const Vector& { return edge; };
    const Vector blocked = evaluate_node<S>(c, leaf_value, edge_value);

    std::vector<const Vector*> table;
    // Entry `pos` of the table is the factor for column position `pos`: leaves by their leaf
    // index, memory columns by the shared edge value.
    for (const Column& column : c.columns) table.push_back(column.is_leaf() ? &leaves.at(column.index) : &edge);
    typename S::Acc acc;
    S::zero_vec(acc, n);
    std::vector<double> term(n);
    // The reference makes one full-length pass per row: reset the term, multiply in each factor,
    // then add it to the accumulator.
    for (const Row& row : c.minterms) {
        S::reset_term(term);
        for (std::uint32_t pos : row) S::mul_term(term, *table[pos]);
        S::add_term(acc, term);
    }
    EXPECT_TRUE(same_entries(blocked, S::finish_sum(acc)));

#if defined(__x86_64__) && defined(__GNUC__)
    // The AVX2 loop is compared only on a CPU that reports AVX2. Both loops get the same rows,
    // factors and term buffer, each with its own accumulator.
    if (evaluation_detail::has_avx2()) {
        typename S::Acc narrow, wide;
        S::zero_vec(narrow, n);
        S::zero_vec(wide, n);
        std::vector<evaluation_detail::Factor> factors;
        // Factors go in column order, so each position in a row indexes `factors` directly.
        for (const Vector* v : table) factors.push_back({v->data(), v->size()});
        evaluation_detail::sum_rows_in_blocks_baseline<S>(c.minterms, factors.data(), n, term.data(), narrow);
        evaluation_detail::sum_rows_in_blocks_avx2<S>(c.minterms, factors.data(), n, term.data(), wide);
        EXPECT_TRUE(same_entries(S::finish_sum(narrow), S::finish_sum(wide)));
    }
#endif
}

// A fault is reported as a pass row by row would meet it: the first row's
// missing column before a later row's factor of the wrong length.
TEST(BlockedEvaluation, FaultsInRowOrder) {
    AlgebraicCircuit c(3);
    // Leaf 0 gives three entries and leaf 1 only two, so only row 1 has a factor of the wrong
    // length.
    c.add_sum_product({{0}, {1}});
    const Vector good(3, 0.5), bad(2, 0.5);
    auto leaf_value = [&](std::uint32_t i) -> const Vector& { return i == 0 ? good : bad; };
    auto edge_value = [&](std::uint32_t) -> const Vector& { fail("no edges"); };
    try {
        evaluate_node<Fuzzy>(c, leaf_value, edge_value);
        FAIL() << "a factor of the wrong length was accepted";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(),
                     "leaf 1 holds 2 entries, but this circuit's values have 3: the value last given to the leaf "
                     "(add_leaf or update_leaf) has the wrong length for this circuit");
    }
    // Writing straight into the row skips push_minterm, so position 7 stays. Row 0 is now {0, 7},
    // and its range error comes before row 1's length error.
    c.minterms[0].push_back(7);
    try {
        evaluate_node<Fuzzy>(c, leaf_value, edge_value);
        FAIL() << "a column position beyond the columns was accepted";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "AlgebraicCircuit column position 7 is out of range");
    }
}

}  // namespace
}  // namespace nelvar
