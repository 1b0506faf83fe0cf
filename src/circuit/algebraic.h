// Nelvar algebraic circuit: one node's sum of products as a 0/1 matrix over
// leaf columns and memory columns (values of child nodes read through edges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/error.h"
#include "circuit/vector.h"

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
    void remove_col_inner(std::uint32_t position);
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

// The value of one node in semiring S: the sum over the rows of the product
// over each row's columns.  `leaf_value(leaf index)` and `edge_value(edge
// index)` return `const Vector&` and throw InternalError for an index that
// names nothing.  Every column is resolved once; the evaluation allocates one
// term and one accumulator, nothing per row or column (up to 32 columns the
// resolved table lives on the stack).
template <class S, class LeafFn, class EdgeFn>
Vector evaluate_node(const AlgebraicCircuit& circuit, LeafFn&& leaf_value, EdgeFn&& edge_value) {
    if (circuit.minterms.empty()) return S::zero_fill(circuit.value_size);

    constexpr std::size_t kInlineColumns = 32;
    const std::size_t ncols = circuit.columns.size();
    const Vector* inline_table[kInlineColumns];
    std::unique_ptr<const Vector*[]> heap_table;
    const Vector** table = inline_table;
    if (ncols > kInlineColumns) {
        heap_table.reset(new const Vector*[ncols]);
        table = heap_table.get();
    }
    for (std::size_t i = 0; i < ncols; ++i) {
        const Column& c = circuit.columns[i];
        table[i] = c.is_leaf() ? &leaf_value(c.index) : &edge_value(c.index);
    }

    typename S::Acc acc;
    S::zero_vec(acc, circuit.value_size);
    std::vector<double> term(circuit.value_size);
    for (const Row& row : circuit.minterms) {
        S::reset_term(term);
        for (std::uint32_t pos : row) {
            if (pos >= ncols) {
                std::string msg = kColumnPositionMessage;
                fail(msg.replace(msg.find("{}"), 2, std::to_string(pos)));
            }
            S::mul_term(term, *table[pos]);
        }
        S::add_term(acc, term);
    }
    return S::finish_sum(acc);
}

}  // namespace nelvar
