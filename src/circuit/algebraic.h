// Nelvar algebraic circuit: one node's sum of products as a 0/1 matrix over
// leaf columns and memory columns (values of child nodes read through edges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

}  // namespace nelvar
