// Tests of the algebraic circuit: building rows, removing columns, splitting
// and cutting out rows, and the allocation-free node evaluation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "circuit/algebraic.h"
#include "circuit/semiring.h"

// Counts every allocation of this test program, to show that node evaluation
// does not allocate per row or column.
static std::atomic<std::size_t> g_allocations{0};
// GCC pairs its built-in idea of `new` with the `free` below; the pair is
// consistent because both replacements go through malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nelvar {
namespace {

using Map = std::unordered_map<std::uint32_t, std::uint32_t>;

TEST(AlgebraicCircuit, BuildingColumnsAndRows) {
    AlgebraicCircuit c(2);
    c.add_sum_product({{3, 1}, {1}});
    ASSERT_EQ(c.columns.size(), 2u);
    EXPECT_EQ(c.columns[0], Column::leaf(3));
    EXPECT_EQ(c.columns[1], Column::leaf(1));
    EXPECT_EQ(c.minterms, (std::vector<Row>{{0, 1}, {1}}));
    EXPECT_EQ(c.leaf_columns, (Map{{3, 0}, {1, 1}}));

    EXPECT_EQ(c.ensure_leaf(1), 1u);  // existing: no new column
    EXPECT_EQ(c.columns.size(), 2u);
    EXPECT_EQ(c.create_memory(7), 2u);
    EXPECT_EQ(c.create_memory(7), 2u);
    EXPECT_EQ(c.memory_columns, (Map{{7, 2}}));

    EXPECT_EQ(c.push_minterm({2, 0, 2}), 2u);
    EXPECT_EQ(c.minterms[2], (Row{0, 2}));
    // Long rows take the general sort; equal rows are never merged.
    Row long_row;
    for (std::uint32_t i = 30; i-- > 0;) long_row.push_back(i % 3);
    c.push_minterm(long_row);
    c.push_minterm({0, 1, 2});
    EXPECT_EQ(c.minterms[3], (Row{0, 1, 2}));
    EXPECT_EQ(c.minterms[4], (Row{0, 1, 2}));

    c.remap_memory(2, 7, 9);
    EXPECT_EQ(c.columns[2], Column::memory(9));
    EXPECT_EQ(c.memory_columns, (Map{{9, 2}}));
    EXPECT_THROW(c.remap_memory(3, 9, 10), InternalError);
}

TEST(AlgebraicCircuit, RemoveColumnShiftsRowsAndMaps) {
    AlgebraicCircuit c(1);
    c.add_sum_product({{5, 6}, {5}});
    const std::uint32_t m = c.create_memory(4);
    c.minterms[1].push_back(m);  // rows [0, 1] and [0, 2]
    c.remove_col_inner(0);
    EXPECT_EQ(c.minterms, (std::vector<Row>{{0}, {1}}));
    EXPECT_EQ(c.leaf_columns, (Map{{6, 0}}));
    EXPECT_EQ(c.memory_columns, (Map{{4, 1}}));
    c.remove_col_inner(0);
    EXPECT_EQ(c.minterms, (std::vector<Row>{{}, {0}}));  // an emptied row stays
    EXPECT_THROW(c.remove_col_inner(1), InternalError);
}

TEST(AlgebraicCircuit, RowsContainingAColumnAndSplit) {
    AlgebraicCircuit c(1);
    c.add_sum_product({{0, 1}, {1}, {0, 2}});
    EXPECT_EQ(c.minterms_containing_col(0), (std::vector<std::size_t>{0, 2}));

    auto [with, without] = c.split(0);
    ASSERT_TRUE(with && without);
    EXPECT_EQ(with->minterms, (std::vector<Row>{{0, 1}, {0, 2}}));
    EXPECT_EQ(with->columns, (std::vector<Column>{Column::leaf(0), Column::leaf(1), Column::leaf(2)}));
    EXPECT_EQ(without->minterms, (std::vector<Row>{{0}}));
    EXPECT_EQ(without->leaf_columns, (Map{{1, 0}}));

    auto none = c.split(42);
    EXPECT_FALSE(none.first || none.second);
    AlgebraicCircuit all(1);
    all.add_sum_product({{3}, {3, 4}});
    auto [every, rest] = all.split(3);
    EXPECT_TRUE(every);
    EXPECT_FALSE(rest);
}

TEST(AlgebraicCircuit, SubCircuitKeepsUsedColumnsInOrder) {
    AlgebraicCircuit c(3);
    c.add_sum_product({{10, 11, 12, 13}});
    c.minterms = {{1, 3}, {3}, {0, 2}};
    const auto sub = c.sub_circuit({0, 1});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->columns, (std::vector<Column>{Column::leaf(11), Column::leaf(13)}));
    EXPECT_EQ(sub->minterms, (std::vector<Row>{{0, 1}, {1}}));
    EXPECT_EQ(sub->leaf_columns, (Map{{11, 0}, {13, 1}}));
    EXPECT_EQ(sub->value_size, 3u);
    EXPECT_FALSE(c.sub_circuit({}));
    EXPECT_THROW(c.sub_circuit({7}), InternalError);
    // Copies are independent.
    AlgebraicCircuit copy = c;
    copy.remove_col_inner(0);
    EXPECT_EQ(c.columns.size(), 4u);
}

TEST(AlgebraicCircuit, EvaluationReadsMemoryColumnsAndRefusesMissingEdges) {
    AlgebraicCircuit c(2);
    c.add_sum_product({{0}});
    c.minterms[0].push_back(c.create_memory(5));
    const Vector leaf{std::log(0.5), std::log(0.25)};
    const Vector edge{std::log(0.5), std::log(0.5)};
    auto leaf_value = [&](std::uint32_t) -> const Vector& { return leaf; };
    auto edge_value = [&](std::uint32_t e) -> const Vector& {
        if (e != 5) fail("no such edge");
        return edge;
    };
    const Vector v = LogProb::decode_vec(evaluate_node<LogProb>(c, leaf_value, edge_value));
    EXPECT_NEAR(v[0], 0.25, 1e-12);
    EXPECT_NEAR(v[1], 0.125, 1e-12);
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
        for (std::size_t k = 0; k < cols; ++k) product.push_back(static_cast<std::uint32_t>((r + k) % cols));
        sp.push_back(product);
    }
    c.add_sum_product(sp);
    std::vector<Vector> leaves;
    for (std::size_t k = 0; k < cols; ++k) leaves.push_back(S::encode_leaf_vec(Vector(value_size, 0.5), 0));
    auto leaf_value = [&](std::uint32_t i) -> const Vector& { return leaves[i]; };
    auto edge_value = [&](std::uint32_t) -> const Vector& { fail("no edges"); };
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
    EXPECT_LE(small, 4u);  // term, accumulator (two for LogProb), result
}

}  // namespace
}  // namespace nelvar
