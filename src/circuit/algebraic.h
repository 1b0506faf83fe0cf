// Nelvar algebraic circuit: one node's sum of products as a 0/1 matrix over
// leaf columns and memory columns (values of child nodes read through edges).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/vector.h"
#include "circuit/semiring.h"

namespace nelvar {

// A column of a node: the value of a leaf, or the value carried by an edge.
struct Column {
    enum class Kind : std::uint8_t { Leaf, Memory };
    Kind kind = Kind::Leaf;
    std::uint32_t index = 0;  // leaf index or edge index

    static Column leaf(std::uint32_t i) { return {Kind::Leaf, i}; }
    static Column memory(std::uint32_t e) { return {Kind::Memory, e}; }
    bool is_leaf() const noexcept { return kind == Kind::Leaf; }
    friend bool operator==(const Column&, const Column&) = default;
};

using Row = std::vector<std::uint32_t>;  // column positions, ascending, no duplicates
using SumProduct = std::vector<std::vector<std::uint32_t>>;  // products of leaf indices

// Invariants: every column is recorded in exactly one of `leaf_columns` and
// `memory_columns`, under its own index, with its current position; no two
// columns are equal; every position in a row is below `columns.size()`.  A
// column may be used by no row.  A circuit without rows evaluates to the
// semiring's zero.  Copies are deep and independent.
class AlgebraicCircuit {
public:
    std::vector<Row> minterms;
    std::vector<Column> columns;
    std::unordered_map<std::uint32_t, std::uint32_t> leaf_columns;    // leaf index -> position
    std::unordered_map<std::uint32_t, std::uint32_t> memory_columns;  // edge index -> position
    std::size_t value_size = 1;

    explicit AlgebraicCircuit(std::size_t value_size) : value_size(value_size) {}

    std::uint32_t ensure_leaf(std::uint32_t leaf_index);
    std::uint32_t create_memory(std::uint32_t edge_index);
    void remap_memory(std::uint32_t position, std::uint32_t old_edge_index, std::uint32_t new_edge_index);
    std::size_t push_minterm(Row row);
    void add_sum_product(const SumProduct& products);
    // Removes the column at `position` from the columns, the rows and the
    // maps; later positions move down by one.
    void remove_col_inner(std::uint32_t position);
    // The same for several columns at once, in one pass over the rows.
    void remove_cols_inner(const std::vector<std::uint32_t>& positions);
    // Indices, ascending, of the rows that contain `position`.
    std::vector<std::size_t> minterms_containing_col(std::uint32_t position) const;
    // (rows with the leaf, rows without it); (none, none) when the leaf has no column.
    std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>> split(std::uint32_t leaf_index) const;
    std::optional<AlgebraicCircuit> sub_circuit(const std::vector<std::size_t>& rows) const;

    // Graphviz record table of the rows ("L{}"/"M{}" names).
    std::string to_dot_text() const;
};

inline constexpr const char* kColumnPositionMessage = "AlgebraicCircuit column position {} is out of range";
inline constexpr const char* kRowIndexMessage = "AlgebraicCircuit row {} is out of range";

// Entries of a node's value evaluated together by the elementwise semirings:
// the term and accumulator slices of one block stay in the first-level cache
// while every row of the node passes over them.
inline constexpr std::size_t kEvaluationBlock = 2048;

namespace evaluation_detail {

// A resolved factor: its entries and how many there are.
struct Factor {
    const double* data;
    std::size_t size;
};

// acc = sum over `rows` of the product of each row's columns, for a semiring
// whose operations act entry by entry, one block of entries at a time.
// `rows` is a range of ranges of column positions; every column length has
// been checked; `term` holds min(n, kEvaluationBlock).
template <class S, class Rows>
[[gnu::always_inline]] inline void sum_rows_in_blocks_body(const Rows& rows, const Factor* table, std::size_t n,
                                                           double* term, typename S::Acc& acc) {
    const std::size_t block = std::min(n, kEvaluationBlock);
    for (std::size_t begin = 0; begin < n; begin += block) {
        const std::size_t len = std::min(block, n - begin);
        for (const auto& row : rows) {
            S::reset_block(term, len);
            for (std::uint32_t pos : row) {
                const Factor& factor = table[pos];
                if constexpr (requires { S::mul_block_scalar(term, 0.0, len); }) {
                    if (factor.size != n) {
                        S::mul_block_scalar(term, factor.data[0], len);
                        continue;
                    }
                }
                S::mul_block(term, factor.data + begin, len);
            }
            S::add_block(acc, begin, term, len);
        }
    }
}

template <class S, class Rows>
void sum_rows_in_blocks_baseline(const Rows& rows, const Factor* table, std::size_t n, double* term,
                                 typename S::Acc& acc) {
    sum_rows_in_blocks_body<S>(rows, table, n, term, acc);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loops with 4-wide vectors where the processor has them (the build
// targets baseline x86-64, whose vectors hold 2 doubles).  Minimum, maximum,
// addition and multiplication are exact in any width and fused multiply-add
// stays off, so every entry comes out bit for bit as in the baseline.
template <class S, class Rows>
[[gnu::target("avx2")]] void sum_rows_in_blocks_avx2(const Rows& rows, const Factor* table, std::size_t n,
                                                     double* term, typename S::Acc& acc) {
    sum_rows_in_blocks_body<S>(rows, table, n, term, acc);
}

inline bool has_avx2() noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

template <class S, class Rows>
void sum_rows_in_blocks(const Rows& rows, const Factor* table, std::size_t n, double* term, typename S::Acc& acc) {
#if defined(__x86_64__) && defined(__GNUC__)
    // A value of one entry gains nothing from wide vectors.
    if (n > 1 && has_avx2()) return sum_rows_in_blocks_avx2<S>(rows, table, n, term, acc);
#endif
    sum_rows_in_blocks_baseline<S>(rows, table, n, term, acc);
}

}  // namespace evaluation_detail

// Buffers one thread reuses from node to node, so evaluating a node
// allocates nothing once they have grown to the widest node seen (up to 32
// columns the resolved table lives on the stack).
template <class S>
struct EvaluationScratch {
    typename S::Acc acc;
    std::vector<double> term;
    std::vector<const Vector*> table;
    std::vector<evaluation_detail::Factor> factors;
};

// Leaves in `scratch.acc` the sum over the rows of the product over each
// row's columns; the circuit has at least one row.  `leaf_value(leaf index)`
// and `edge_value(edge index)` return `const Vector&` and throw InternalError
// for an index that names nothing.  Every column is resolved once.
//
// Semirings whose operations act entry by entry go over the value in blocks
// of entries, all rows per block; each entry still sees the same operations
// in the same order, so the result is the same as one pass per row.
template <class S, class LeafFn, class EdgeFn>
void accumulate_node(const AlgebraicCircuit& circuit, LeafFn&& leaf_value, EdgeFn&& edge_value,
                     EvaluationScratch<S>& scratch) {
    constexpr std::size_t kInlineColumns = 32;
    const std::size_t ncols = circuit.columns.size();
    const Vector* inline_table[kInlineColumns];
    const Vector** table = inline_table;
    if (ncols > kInlineColumns) {
        scratch.table.resize(ncols);
        table = scratch.table.data();
    }
    for (std::size_t i = 0; i < ncols; ++i) {
        const Column& c = circuit.columns[i];
        table[i] = c.is_leaf() ? &leaf_value(c.index) : &edge_value(c.index);
    }
    const auto bad_position = [](std::uint32_t pos) {
        std::string msg = kColumnPositionMessage;
        fail(msg.replace(msg.find("{}"), 2, std::to_string(pos)));
    };

    const std::size_t n = circuit.value_size;
    typename S::Acc& acc = scratch.acc;
    S::zero_vec(acc, n);
    if constexpr (S::kElementwise) {
        // Faults are found in the order a row-by-row pass would meet them.
        for (const Row& row : circuit.minterms)
            for (std::uint32_t pos : row) {
                if (pos >= ncols) bad_position(pos);
                if (S::factor_fits(table[pos]->size(), n)) continue;
                if (circuit.columns[pos].is_leaf())
                    semiring_detail::leaf_length_mismatch(circuit.columns[pos].index, table[pos]->size(), n);
                semiring_detail::factor_mismatch(table[pos]->size(), n);
            }
        evaluation_detail::Factor inline_factors[kInlineColumns];
        evaluation_detail::Factor* factors = inline_factors;
        if (ncols > kInlineColumns) {
            scratch.factors.resize(ncols);
            factors = scratch.factors.data();
        }
        for (std::size_t i = 0; i < ncols; ++i) factors[i] = {table[i]->data(), table[i]->size()};
        scratch.term.resize(std::min(n, kEvaluationBlock));
        evaluation_detail::sum_rows_in_blocks<S>(circuit.minterms, factors, n, scratch.term.data(), acc);
    } else {
        std::vector<double>& term = scratch.term;
        term.resize(n);
        for (const Row& row : circuit.minterms) {
            S::reset_term(term);
            for (std::uint32_t pos : row) {
                if (pos >= ncols) bad_position(pos);
                if (circuit.columns[pos].is_leaf() && !S::factor_fits(table[pos]->size(), n))
                    semiring_detail::leaf_length_mismatch(circuit.columns[pos].index, table[pos]->size(), n);
                S::mul_term(term, *table[pos]);
            }
            S::add_term(acc, term);
        }
    }
}

// The value of one node in semiring S: the sum over the rows of the product
// over each row's columns (see `accumulate_node`).  A circuit without rows
// evaluates to the semiring's zero.
template <class S, class LeafFn, class EdgeFn>
Vector evaluate_node(const AlgebraicCircuit& circuit, LeafFn&& leaf_value, EdgeFn&& edge_value) {
    if (circuit.minterms.empty()) return S::zero_fill(circuit.value_size);
    EvaluationScratch<S> scratch;
    accumulate_node<S>(circuit, leaf_value, edge_value, scratch);
    return S::finish_sum(scratch.acc);
}

// The same value written into `out` (`circuit.value_size` entries), with the
// caller's buffers: nothing is allocated per node once they have grown.
template <class S, class LeafFn, class EdgeFn>
void evaluate_node_into(const AlgebraicCircuit& circuit, LeafFn&& leaf_value, EdgeFn&& edge_value,
                        EvaluationScratch<S>& scratch, double* out) {
    if (circuit.minterms.empty()) {
        const Vector zero = S::zero_fill(circuit.value_size);
        std::copy(zero.begin(), zero.end(), out);
        return;
    }
    accumulate_node<S>(circuit, leaf_value, edge_value, scratch);
    S::finish_into(scratch.acc, out);
}

}  // namespace nelvar
