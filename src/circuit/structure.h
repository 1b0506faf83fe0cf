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
#include "base/node_set.h"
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
    NodeSet invalid;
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
    // Builds `levels` (and each node's level) when absent or when the graph
    // changed since they were built.
    void ensure_levels();
    // Writes a node value of `n` entries into every incoming edge of `node`:
    // in place when the edge's vector is its own, after a copy when shared; a
    // value of one entry fills the edge, a longer one fills what fits.
    void write_edges(std::uint32_t node, const double* value, std::size_t n);
    // Writes a node value into every incoming edge by sharing it (for wide
    // values, where a copy per edge would cost more than the evaluation).
    void share_edges(std::uint32_t node, const Vector& value);
    // Adds `readers` and all their ancestors to `invalid`.
    template <class Readers>
    void invalidate_ancestors(const Readers& readers);

    std::map<std::string, std::uint32_t> targets_;
    std::unordered_map<std::uint32_t, std::vector<std::string>> node_tokens_;  // reverse of targets_, sorted
    // node index -> position of its level in `levels`, built with `levels`
    // for the graph of version `levels_version_`.
    std::vector<std::uint32_t> level_index_;
    std::uint64_t levels_version_ = 0;
    // Reused by every update and invalidation (their contents mean nothing
    // between calls): the set taken out of `invalid`, the work in level
    // order, per-level counts, node values and where each starts, and the
    // ancestor walk.
    NodeSet taken_;
    std::vector<std::uint32_t> work_;
    std::vector<std::uint32_t> level_counts_;
    std::vector<double> values_;
    std::vector<std::size_t> offsets_;
    std::vector<std::uint32_t> walk_;
};

}  // namespace nelvar
