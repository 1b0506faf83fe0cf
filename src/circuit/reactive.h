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

#include "base/graph.h"
#include "base/guarded.h"
#include "base/vector.h"
#include "circuit/algebraic.h"
#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "circuit/structure.h"

namespace nelvar {

inline constexpr const char* kValueSizeMessage = "value_size needs to be positive integer greater than 0!";
inline constexpr const char* kNotDagMessage = "ReactiveCircuit should be a DAG";
inline constexpr const char* kEdgeMissingMessage = "ReactiveCircuit edge was missing!";
inline constexpr const char* kLeafIndexMessage = "Leaf index {} is out of range ({} leaves)";
inline constexpr const char* kRowOutOfRangeMessage = "Row {} is out of range for node {} ({} rows)";

// One row of a node built by `add_node`: the product of some leaves and of
// the values of some existing nodes.
struct NodeRow {
    std::vector<std::uint32_t> leaves;
    std::vector<std::uint32_t> children;
};

// Target token -> decoded value.
using ResultMap = std::map<std::string, Vector>;

// The semiring-dependent part of a reactive circuit: its leaves, and the
// building, evaluation, rewriting and export that read or write values.
// Invariants, beside those of CircuitStructure:
// - `leafs[i].dependencies` holds every node with a leaf column for i, once
//   `update_dependencies` has run; a change of the leaf invalidates them and
//   all their ancestors.
// All members are used with exclusive access (the circuit sits in a Guarded).
template <class S>
class ReactiveCircuit : public CircuitStructure {
public:
    std::vector<Leaf<S>> leafs;

    // Refuses 0 with kValueSizeMessage (InternalError).
    explicit ReactiveCircuit(std::size_t value_size) : CircuitStructure(value_size) {}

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
    // The current value of every target: evaluates what is invalid (as
    // `update`), then reports every token, changed or not.
    ResultMap values();

    // Appends Leaf(raw value, name, next index, initial frequency); returns its index.
    std::uint32_t add_leaf(const Vector& raw_value, std::string name, double initial_frequency);
    // The leaf update: significance test, store, frequency estimate,
    // invalidation.  An index out of range throws InternalError(poisons=false)
    // and changes nothing.
    void update_leaf(std::uint32_t leaf_index, const Vector& new_value, double timestamp);
    // Adds `readers` and all their ancestors to `invalid`.
    void invalidate_with_ancestors(const SortedNodeSet& readers);

    // ---- structural rewriting ----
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
    // Evaluates node x from the evaluation plan into its entry of
    // `node_values_`; false (nothing written) when the plan cannot: the
    // node failed the plan's checks, a column names a leaf or edge that is
    // missing or of a width the product refuses, or it has no rows.  The
    // general evaluation then reports the fault or does the rest.
    // Workers call it concurrently for the nodes of one level; each writes
    // only its own node's entry.
    bool evaluate_planned(std::uint32_t x, EvaluationScratch<S>& scratch);
    // The body of `update`: evaluates the nodes in `taken_` in level order
    // and returns the targets among them.
    ResultMap evaluate_taken();

    // Calls `rewrite(node)` for each node in turn, with a cancellation point
    // before each, then `settle()`; a cancelled run settles too and leaves
    // the leaf dependencies current.
    template <class Rewrite, class Settle>
    void rewrite_nodes(const std::vector<std::uint32_t>& nodes, Rewrite&& rewrite, Settle&& settle);

    // The last decoded value `update` produced per token.  Restructuring
    // preserves values, so an entry stays right while its token's node moves.
    ResultMap target_values_;
};

template <class S>
using SharedCircuit = Shared<ReactiveCircuit<S>>;

}  // namespace nelvar
