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
    // Builds `levels` (and each node's level and the evaluation plan) when
    // absent or when the graph changed since they were built.
    void ensure_levels();
    // True when `levels` and the plan describe the current graph.
    bool plan_current() const noexcept {
        return levels && levels_version_ == structure.version() && level_index_.size() == structure.node_bound();
    }
    // Whether `node` names a live node, read from the plan (one compact array
    // instead of the graph's node records); the plan must be current.
    bool planned_node(std::uint32_t node) const noexcept {
        return node < level_index_.size() && level_index_[node] != kNoLevel;
    }
    static constexpr std::uint32_t kNoLevel = 0xFFFFFFFFu;
    // Writes a node value of `n` entries into every incoming edge of `node`:
    // once, into the array its edges share (see plan_node_array_), or into
    // each edge when their widths differ (a value of one entry fills the
    // edge, a longer one fills what fits).
    void write_edges(std::uint32_t node, const double* value, std::size_t n);
    // Writes a node value into every incoming edge by sharing it (for wide
    // values, where a copy per edge would cost more than the evaluation).
    void share_edges(std::uint32_t node, const Vector& value);
    // Adds `readers` and all their ancestors to `invalid`.
    template <class Readers>
    void invalidate_ancestors(const Readers& readers);

    std::map<std::string, std::uint32_t> targets_;
    std::unordered_map<std::uint32_t, std::vector<std::string>> node_tokens_;  // reverse of targets_, sorted
    NodeSet target_nodes_;  // the keys of node_tokens_, for a lookup per evaluated node
    // node index -> position of its level in `levels`, built with `levels`
    // for the graph of version `levels_version_`.
    std::vector<std::uint32_t> level_index_;
    std::uint64_t levels_version_ = 0;
    // The evaluation plan: the graph flattened into arrays, built with
    // `levels`, so an update reads contiguous memory instead of following
    // each node's columns and edges.  Indexed by node index (vacant slots
    // have empty ranges) and by edge index.
    //   columns of node x:    plan_columns_[plan_column_begin_[x] ..]
    //                         (leaf: {leaf index, kPlanLeaf}; memory: {edge, child node})
    //   rows of node x:       plan_row_begin_[x] .. plan_row_begin_[x + 1], each row r
    //                         the column positions plan_positions_[plan_position_begin_[r] ..]
    //   parents of node x:    plan_parents_[plan_parent_begin_[x] ..] (one per incoming edge)
    //   value of node x:      node_values_[plan_value_begin_[x] ..], plan_width_[x] entries,
    //                         for nodes up to kPlannedWidth wide; a wider value (a
    //                         gradient over every leaf) lives only in its edges,
    //                         shared, as one copy per node is enough
    //   incoming edges of x:  plan_in_edges_[plan_parent_begin_[x] ..], beside the parents
    //   plan_node_array_[x]:  the one array that every incoming edge of x shares
    //                         (null until an update first writes x's edges, or
    //                         when their widths differ); updates write x's value
    //                         there in place, once for all its edges.  This is
    //                         the one place a shared array is written: all its
    //                         sharers are edges carrying x's value.  Edge
    //                         vectors are the circuit's own: nothing outside it
    //                         keeps a copy of one across an update, and anything
    //                         that copies one into another edge changes the
    //                         graph, which rebuilds the plan.
    //   plan_direct_[e]:      edge e holds exactly its child's entry of node_values_
    //                         (set when an update writes both), so it is read there
    //   plan_checked_[x]:     every row position names a column and the node has
    //                         at most kPlannedRows rows (a larger one keeps its
    //                         rows only in its circuit); other nodes are evaluated
    //                         the general way, which also reports any fault
    //   plan_cost_[x]:        the node's rows and entries times its width, to size
    //                         the thread pool's batches
    struct PlanColumn {
        std::uint32_t index;  // leaf index or edge index
        std::uint32_t child;  // child node, or kPlanLeaf
    };
    static constexpr std::uint32_t kPlanLeaf = 0xFFFFFFFFu;
    static constexpr std::size_t kPlannedWidth = 64;
    static constexpr std::size_t kPlannedRows = 64;
    void build_plan();
    // Records whether edge e now holds exactly its child's planned value.
    void mark_direct(std::uint32_t e, bool direct) noexcept {
        if (e < plan_direct_.size()) plan_direct_[e] = direct ? 1 : 0;
    }
    std::vector<std::uint32_t> plan_column_begin_, plan_row_begin_, plan_position_begin_, plan_positions_;
    std::vector<PlanColumn> plan_columns_;
    std::vector<std::uint32_t> plan_parent_begin_, plan_parents_, plan_in_edges_;
    std::vector<double*> plan_node_array_;
    std::vector<std::size_t> plan_value_begin_;
    std::vector<std::size_t> plan_width_;
    std::vector<std::size_t> plan_cost_;
    std::vector<std::uint8_t> plan_direct_, plan_checked_;
    std::vector<double> node_values_;
    std::vector<double> wide_values_;        // one level's wide values, while written out
    std::vector<std::size_t> wide_begin_;

    // Reused by every update and invalidation (their contents mean nothing
    // between calls): the set taken out of `invalid`, the work in level
    // order, where each level starts in it and the next free place per level
    // while it is filled, and the ancestor walk.
    NodeSet taken_;
    std::vector<std::uint32_t> work_;
    std::vector<std::uint32_t> level_counts_, level_fill_;
    std::vector<std::uint32_t> walk_;
};

}  // namespace nelvar
