// Nelvar reactive circuit: a DAG of algebraic circuits that re-evaluates only
// the nodes whose inputs changed, level by level, in parallel within a level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/graph.h"
#include "circuit/guarded.h"
#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "circuit/vector.h"

namespace nelvar {

inline constexpr const char* kValueSizeMessage = "value_size needs to be positive integer greater than 0!";
inline constexpr const char* kNotDagMessage = "ReactiveCircuit should be a DAG";
inline constexpr const char* kEdgeMissingMessage = "ReactiveCircuit edge was missing!";
inline constexpr const char* kLeafIndexMessage = "Leaf index {} is out of range ({} leaves)";
inline constexpr const char* kRowOutOfRangeMessage = "Row {} is out of range for node {} ({} rows)";
inline constexpr const char* kCriticalLeafLengthMessage =
    "CriticalExplanation leaf value must have {} or 1 entries, got {}";

// One row of a node built by `add_node`: the product of some leaves and of
// the values of some existing nodes.
struct NodeRow {
    std::vector<std::uint32_t> leaves;
    std::vector<std::uint32_t> children;
};

// Target token -> decoded value.
using ResultMap = std::map<std::string, Vector>;

// Invariants:
// - Every memory column of a node names an existing edge that starts at that
//   node; every edge starting at a node is read by exactly one memory column
//   of that node, in exactly one row.
// - An edge goes from the parent (the reader) to the child (the producer) and
//   carries the child's last value.
// - `leafs[i].dependencies` holds every node with a leaf column for i and all
//   its ancestors, once `update_dependencies` has run.
// - `levels`, when present, matches the current graph; every structural
//   change resets it.
// All members are used with exclusive access (the circuit sits in a Guarded).
template <class S>
class ReactiveCircuit {
public:
    using Graph = StableGraph<AlgebraicCircuit, Vector>;

    Graph structure;
    std::vector<Leaf<S>> leafs;
    std::vector<std::uint32_t> partition;
    std::optional<std::vector<std::vector<std::uint32_t>>> levels;
    std::set<std::uint32_t> invalid;
    std::size_t value_size;
    double update_threshold = 1e-3;

    // Refuses 0 with kValueSizeMessage (InternalError).
    explicit ReactiveCircuit(std::size_t value_size);

    // ---- targets (token <-> node; several tokens may name one node) ----
    const std::map<std::string, std::uint32_t>& targets() const noexcept { return targets_; }
    // Tokens naming `node`, ascending.
    std::vector<std::string> tokens_of(std::uint32_t node) const;
    void set_target(const std::string& token, std::uint32_t node);
    // Every token that named `from` now names `to`.
    void move_targets(std::uint32_t from, std::uint32_t to);
    bool is_target(std::uint32_t node) const;

    // ---- building and evaluation ----
    void add_sum_product(const SumProduct& sum_product, const std::string& target_token);
    // (new root, edge new root -> old)
    std::pair<std::uint32_t, std::uint32_t> add_root(std::uint32_t old);
    // A new node, the sum of `rows`, with one edge per child in each row;
    // returns its index.  Leaf indices and child nodes are checked before
    // anything changes (InternalError, poisons=false).  The leaves'
    // dependency sets are left as they are: call `update_dependencies` once
    // the building is done.
    std::uint32_t add_node(const std::vector<NodeRow>& rows);
    void connect(std::uint32_t parent, std::uint32_t child, std::size_t row);
    void update_dependencies();
    ResultMap update();
    ResultMap full_update();

    // Appends Leaf(raw value, name, next index, initial frequency); returns its index.
    std::uint32_t add_leaf(const Vector& raw_value, std::string name, double initial_frequency);
    // The leaf update: significance test, store, frequency estimate,
    // invalidation.  An index out of range throws InternalError(poisons=false)
    // and changes nothing.
    void update_leaf(std::uint32_t leaf_index, const Vector& new_value, double timestamp);

    // ---- structural rewriting ----
    std::vector<std::uint32_t> nodes_with_leaf(std::uint32_t leaf, bool roots_first) const;
    std::uint32_t add_node_with_copied_edges(AlgebraicCircuit circuit);
    void retarget_edge(std::uint32_t edge, std::uint32_t new_target);
    void lift_leaf(std::uint32_t leaf, bool dag = true);
    void drop_leaf(std::uint32_t leaf, bool dag = true);
    void group_rows(std::uint32_t node);
    void group_all_rows();
    void merge_equivalent_nodes();

    // ---- adaptation by change frequency ----
    void adapt(double bin_size, std::uint64_t number_bins, bool dag = true);

    // ---- DOT export ----
    std::string to_dot_text() const;
    void to_dot(const std::string& path) const;  // throws OsError

private:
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

template <class S>
using SharedCircuit = Shared<ReactiveCircuit<S>>;

}  // namespace nelvar
