// Nelvar circuit structure: the graph of a reactive circuit with its targets
// and levels, the part that does not depend on the semiring and so is
// compiled once (members defined in reactive.cpp and rewrite.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/graph.h"
#include "base/vector.h"
#include "circuit/algebraic.h"

namespace nelvar {

// Invariants:
// - Every memory column of a node names an existing edge that starts at that
//   node; every edge starting at a node is read by exactly one memory column
//   of that node, in exactly one row.
// - An edge goes from the parent (the reader) to the child (the producer) and
//   carries the child's last value.
// - `levels`, when present, matches the current graph; every structural
//   change resets it.
class CircuitStructure {
public:
    using Graph = StableGraph<AlgebraicCircuit, Vector>;

    Graph structure;
    std::vector<std::uint32_t> partition;
    std::optional<std::vector<std::vector<std::uint32_t>>> levels;
    std::set<std::uint32_t> invalid;
    std::size_t value_size;
    double update_threshold = 1e-3;

    // Refuses 0 with kValueSizeMessage (InternalError).
    explicit CircuitStructure(std::size_t value_size);

    // ---- targets (token <-> node; several tokens may name one node) ----
    const std::map<std::string, std::uint32_t>& targets() const noexcept { return targets_; }
    // Tokens naming `node`, ascending.
    std::vector<std::string> tokens_of(std::uint32_t node) const;
    void set_target(const std::string& token, std::uint32_t node);
    // Every token that named `from` now names `to`.
    void move_targets(std::uint32_t from, std::uint32_t to);
    bool is_target(std::uint32_t node) const;

    // ---- graph surgery ----
    std::vector<std::uint32_t> nodes_with_leaf(std::uint32_t leaf, bool roots_first) const;
    std::uint32_t add_node_with_copied_edges(AlgebraicCircuit circuit);
    void retarget_edge(std::uint32_t edge, std::uint32_t new_target);

protected:
    // Level of a node in `levels` (rebuilding what is missing or stale).
    std::size_t level_of(std::uint32_t node);
    void ensure_levels();
    // Writes a node value into every incoming edge of `node`.
    void write_edges(std::uint32_t node, const Vector& value);

    std::map<std::string, std::uint32_t> targets_;
    std::unordered_map<std::uint32_t, std::vector<std::string>> node_tokens_;  // reverse of targets_, sorted
    // node index -> position of its level in `levels`; checked against
    // `levels` before use, so a reset or replaced `levels` is never trusted.
    std::vector<std::uint32_t> level_index_;
};

}  // namespace nelvar
