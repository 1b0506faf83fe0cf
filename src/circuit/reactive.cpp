// Nelvar reactive circuit: building nodes and targets, leaf updates, and the
// level-by-level re-evaluation of invalid nodes.
#include "circuit/reactive.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/thread_pool.h"

namespace nelvar {

namespace {

// Fills the "{}" placeholders of a fixed message in order.
std::string format(const char* pattern, std::initializer_list<std::size_t> values) {
    std::string msg = pattern;
    std::size_t from = 0;
    for (std::size_t v : values) {
        const std::size_t at = msg.find("{}", from);
        if (at == std::string::npos) break;
        const std::string text = std::to_string(v);
        msg.replace(at, 2, text);
        from = at + text.size();
    }
    return msg;
}

// Ordinary input (a bad index, a malformed value) can cause these; they are
// raised before anything changes, so the circuit stays usable.
[[noreturn]] void refuse(const std::string& message) { throw InternalError(message, /*poisons=*/false); }

// Same value, or within `threshold` in every entry.  Equal entries count as
// unchanged even when infinite (a probability of 0 written again is no change).
bool insignificant(const Vector& stored, const Vector& candidate, double threshold) {
    if (stored.size() != candidate.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const double a = stored[i], b = candidate[i];
        if (a == b) continue;
        if (!(std::fabs(a - b) <= threshold)) return false;
    }
    return true;
}

// Writes a value of `n` entries into an edge of another width: one entry
// fills the edge, a longer value fills what fits.
void fill_edge(std::vector<double>& edge, const double* value, std::size_t n) {
    if (n == 1) {
        std::fill(edge.begin(), edge.end(), value[0]);
    } else {
        std::copy_n(value, std::min(edge.size(), n), edge.begin());
    }
}

}  // namespace

CircuitStructure::CircuitStructure(std::size_t value_size) : value_size(value_size) {
    if (value_size == 0) throw InternalError(kValueSizeMessage);
}

// ---- targets ----

std::vector<std::string> CircuitStructure::tokens_of(std::uint32_t node) const {
    auto it = node_tokens_.find(node);
    return it == node_tokens_.end() ? std::vector<std::string>{} : it->second;
}

void CircuitStructure::set_target(const std::string& token, std::uint32_t node) {
    auto [it, inserted] = targets_.try_emplace(token, node);
    if (!inserted) {
        if (it->second == node) return;
        auto old = node_tokens_.find(it->second);
        if (old != node_tokens_.end()) {
            auto& list = old->second;
            list.erase(std::find(list.begin(), list.end(), token));
            if (list.empty()) {
                node_tokens_.erase(old);
                target_nodes_.erase(it->second);
            }
        }
        it->second = node;
    }
    auto& list = node_tokens_[node];
    list.insert(std::lower_bound(list.begin(), list.end(), token), token);
    target_nodes_.insert(node);
}

void CircuitStructure::move_targets(std::uint32_t from, std::uint32_t to) {
    if (from == to) return;
    auto it = node_tokens_.find(from);
    if (it == node_tokens_.end()) return;
    std::vector<std::string> moved = std::move(it->second);
    node_tokens_.erase(it);
    target_nodes_.erase(from);
    target_nodes_.insert(to);
    for (const std::string& token : moved) targets_[token] = to;
    auto& list = node_tokens_[to];
    list.insert(list.end(), moved.begin(), moved.end());
    std::sort(list.begin(), list.end());
}

bool CircuitStructure::is_target(std::uint32_t node) const {
    return node_tokens_.count(node) != 0;
}

// ---- building ----

template <class S>
void ReactiveCircuit<S>::add_sum_product(const SumProduct& sum_product, const std::string& target_token) {
    for (const auto& product : sum_product)
        for (std::uint32_t leaf : product)
            if (leaf >= leafs.size()) refuse(format(kLeafIndexMessage, {leaf, leafs.size()}));

    levels.reset();
    std::uint32_t node;
    auto it = targets_.find(target_token);
    if (it != targets_.end()) {
        node = it->second;
        // A restructured circuit may share the target's node with other
        // targets (equal nodes are merged) or read it from other nodes.  The
        // rows are for this target alone: it gets a copy of its node first,
        // so that no other value changes.
        if (tokens_of(node).size() > 1 || !structure.incoming_edges(node).empty()) {
            node = add_node_with_copied_edges(AlgebraicCircuit(structure.node(node)));
            set_target(target_token, node);
            for (const auto& [leaf, position] : structure.node(node).leaf_columns) leafs[leaf].dependencies.insert(node);
        }
    } else {
        node = structure.add_node(AlgebraicCircuit(value_size));
        set_target(target_token, node);
    }
    structure.node(node).add_sum_product(sum_product);
    for (const auto& product : sum_product)
        for (std::uint32_t leaf : product) leafs[leaf].dependencies.insert(node);
    invalid.insert(node);
}

template <class S>
std::pair<std::uint32_t, std::uint32_t> ReactiveCircuit<S>::add_root(std::uint32_t old) {
    if (!structure.contains_node(old)) fail("add_root: node index does not name a node");
    levels.reset();
    const std::uint32_t root = structure.add_node(AlgebraicCircuit(value_size));
    const std::uint32_t edge = structure.add_edge(root, old, Vector(value_size, S::initial_edge_value()));
    invalid.insert(root);
    AlgebraicCircuit& circuit = structure.node(root);
    circuit.push_minterm({circuit.create_memory(edge)});
    move_targets(old, root);
    return {root, edge};
}

template <class S>
std::uint32_t ReactiveCircuit<S>::add_node(const std::vector<NodeRow>& rows) {
    for (const NodeRow& row : rows) {
        for (std::uint32_t leaf : row.leaves)
            if (leaf >= leafs.size()) refuse(format(kLeafIndexMessage, {leaf, leafs.size()}));
        for (std::uint32_t child : row.children)
            if (!structure.contains_node(child)) refuse("add_node: child index does not name a node");
    }
    levels.reset();
    const std::uint32_t node = structure.add_node(AlgebraicCircuit(value_size));
    for (const NodeRow& row : rows) {
        Row positions;
        positions.reserve(row.leaves.size() + row.children.size());
        for (std::uint32_t leaf : row.leaves) positions.push_back(structure.node(node).ensure_leaf(leaf));
        for (std::uint32_t child : row.children) {
            const std::uint32_t edge = structure.add_edge(node, child, Vector(value_size, S::initial_edge_value()));
            positions.push_back(structure.node(node).create_memory(edge));
        }
        structure.node(node).push_minterm(std::move(positions));
    }
    invalid.insert(node);
    return node;
}

template <class S>
void ReactiveCircuit<S>::connect(std::uint32_t parent, std::uint32_t child, std::size_t row) {
    if (!structure.contains_node(parent) || !structure.contains_node(child))
        fail("connect: node index does not name a node");
    const std::size_t rows = structure.node(parent).minterms.size();
    if (row >= rows) fail(format(kRowOutOfRangeMessage, {row, parent, rows}));
    levels.reset();
    const std::uint32_t edge = structure.add_edge(parent, child, Vector(value_size, S::initial_edge_value()));
    AlgebraicCircuit& circuit = structure.node(parent);
    const std::uint32_t position = circuit.create_memory(edge);
    Row& r = circuit.minterms[row];
    auto at = std::lower_bound(r.begin(), r.end(), position);
    if (at == r.end() || *at != position) r.insert(at, position);
}

template <class S>
void ReactiveCircuit<S>::update_dependencies() {
    // Only the readers: their ancestors are found when a value changes, so a
    // deep circuit does not keep a set of every ancestor per leaf.
    std::vector<SortedNodeSet> deps(leafs.size());
    for (std::uint32_t node : structure.node_indices())  // ascending: each insert appends
        for (const auto& [leaf, position] : structure.node(node).leaf_columns) {
            if (leaf >= leafs.size()) refuse(format(kLeafIndexMessage, {leaf, leafs.size()}));
            deps[leaf].insert(node);
        }
    for (std::size_t i = 0; i < leafs.size(); ++i) leafs[i].dependencies = std::move(deps[i]);
}

template <class Readers>
void CircuitStructure::invalidate_ancestors(const Readers& readers) {
    // Breadth-first over incoming edges.  Nodes already invalid are walked
    // through too, since a rewrite may have marked a node without its
    // parents.  A node is closed when the walk finds it: once the walk ends,
    // every ancestor of a closed node is invalid, so a later walk (the `-a`
    // leaf of a source whose `a` leaf just changed) stops there.
    const std::uint64_t version = structure.version();
    walk_.clear();
    auto visit = [&](std::uint32_t node) {
        if (invalid.closed(node, version)) return;
        invalid.insert(node);
        invalid.close(node, version);
        walk_.push_back(node);
    };
    try {
        const bool planned = plan_current();
        for (std::uint32_t node : readers)
            if (planned ? planned_node(node) : structure.contains_node(node)) visit(node);
        if (planned) {
            for (std::size_t i = 0; i < walk_.size(); ++i) {
                const std::uint32_t x = walk_[i];
                for (std::uint32_t p = plan_parent_begin_[x]; p < plan_parent_begin_[x + 1]; ++p) visit(plan_parents_[p]);
            }
        } else {
            for (std::size_t i = 0; i < walk_.size(); ++i)
                for (std::uint32_t e : structure.incoming_edges(walk_[i])) visit(structure.edge_source(e));
        }
    } catch (...) {
        invalid.forget_closed();  // the walk did not finish: its marks promise too much
        throw;
    }
}

template <class S>
void ReactiveCircuit<S>::invalidate_with_ancestors(const SortedNodeSet& readers) {
    invalidate_ancestors(readers);
}

// ---- leaves ----

template <class S>
std::uint32_t ReactiveCircuit<S>::add_leaf(const Vector& raw_value, std::string name, double initial_frequency) {
    if (leafs.size() >= 0xFFFFFFFFu) fail("leaf index space exhausted");
    const auto index = static_cast<std::uint32_t>(leafs.size());
    leafs.emplace_back(raw_value, std::move(name), index, initial_frequency);
    return index;
}

template <class S>
void ReactiveCircuit<S>::update_leaf(std::uint32_t leaf_index, const Vector& new_value, double timestamp) {
    if (leaf_index >= leafs.size()) refuse(format(kLeafIndexMessage, {leaf_index, leafs.size()}));
    Leaf<S>& leaf = leafs[leaf_index];

    Vector candidate = S::encode_leaf_vec(S::lay_out_leaf_input(new_value, value_size), leaf.index);

    if (insignificant(leaf.value, candidate, update_threshold)) return;
    leaf.value = std::move(candidate);
    leaf.frequency = leaf.estimator.update(timestamp);
    invalidate_with_ancestors(leaf.dependencies);
}

// ---- evaluation ----

void CircuitStructure::ensure_levels() {
    if (plan_current()) return;
    const std::uint64_t version = structure.version();
    const auto order = structure.toposort();
    if (!order) fail(kNotDagMessage);
    std::vector<std::uint32_t> depth(structure.node_bound(), 0);
    std::uint32_t max_depth = 0;
    // Children come after their parents in the order, so walking it backwards
    // sees every child's depth before its parent's.
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
        std::uint32_t d = 0;
        for (std::uint32_t e : structure.outgoing(*it)) d = std::max(d, depth[structure.edge_target(e)] + 1);
        depth[*it] = d;
        max_depth = std::max(max_depth, d);
    }
    std::vector<std::vector<std::uint32_t>> built(order->empty() ? 0 : max_depth + 1);
    level_index_.assign(structure.node_bound(), kNoLevel);
    for (std::uint32_t node : structure.node_indices()) {
        built[depth[node]].push_back(node);
        level_index_[node] = depth[node];
    }
    levels = std::move(built);
    build_plan();
    levels_version_ = version;
}

void CircuitStructure::build_plan() {
    const std::size_t bound = structure.node_bound();
    plan_column_begin_.assign(bound + 1, 0);
    plan_row_begin_.assign(bound + 1, 0);
    plan_parent_begin_.assign(bound + 1, 0);
    plan_value_begin_.assign(bound + 1, 0);
    plan_width_.assign(bound, 0);
    plan_cost_.assign(bound, 0);
    plan_checked_.assign(bound, 0);
    plan_columns_.clear();
    plan_positions_.clear();
    plan_position_begin_.assign(1, 0);
    plan_parents_.clear();
    plan_in_edges_.clear();
    std::size_t values = 0;
    for (std::uint32_t x = 0; x < bound; ++x) {
        plan_column_begin_[x] = static_cast<std::uint32_t>(plan_columns_.size());
        plan_row_begin_[x] = static_cast<std::uint32_t>(plan_position_begin_.size() - 1);
        plan_parent_begin_[x] = static_cast<std::uint32_t>(plan_parents_.size());
        plan_value_begin_[x] = values;
        if (!structure.contains_node(x)) continue;
        const AlgebraicCircuit& circuit = structure.node(x);
        std::size_t entries = circuit.minterms.size();
        for (const Row& row : circuit.minterms) entries += row.size();
        plan_cost_[x] = entries * circuit.value_size;
        // A node of many rows (a flat sum of products) spends its time in its
        // rows whichever way they are read: it keeps them to itself instead of
        // a second copy in the plan.
        bool checked = circuit.minterms.size() <= kPlannedRows;
        for (const Column& column : circuit.columns) {
            if (!checked) break;
            if (column.is_leaf()) {
                plan_columns_.push_back({column.index, kPlanLeaf});
            } else if (structure.contains_edge(column.index)) {
                plan_columns_.push_back({column.index, structure.edge_target(column.index)});
            } else {
                plan_columns_.push_back({column.index, kPlanLeaf});
                checked = false;
            }
        }
        for (const Row& row : circuit.minterms) {
            if (circuit.minterms.size() > kPlannedRows) break;
            for (std::uint32_t position : row) {
                if (position >= circuit.columns.size()) checked = false;
                plan_positions_.push_back(position);
            }
            plan_position_begin_.push_back(static_cast<std::uint32_t>(plan_positions_.size()));
        }
        for (std::uint32_t e : structure.incoming_edges(x)) {
            plan_parents_.push_back(structure.edge_source(e));
            plan_in_edges_.push_back(e);
        }
        plan_width_[x] = circuit.value_size;
        plan_checked_[x] = checked ? 1 : 0;
        if (circuit.value_size <= kPlannedWidth) values += circuit.value_size;
    }
    plan_column_begin_[bound] = static_cast<std::uint32_t>(plan_columns_.size());
    plan_row_begin_[bound] = static_cast<std::uint32_t>(plan_position_begin_.size() - 1);
    plan_parent_begin_[bound] = static_cast<std::uint32_t>(plan_parents_.size());
    plan_value_begin_[bound] = values;
    // Until an update writes an edge together with its child's value, the
    // edge is read itself.
    plan_direct_.assign(structure.edge_bound(), 0);
    // Edges get their node's array on its first write (see write_edges).
    plan_node_array_.assign(bound, nullptr);
    node_values_.assign(values, 0.0);
}

void CircuitStructure::write_edges(std::uint32_t node, const double* value, std::size_t n) {
    if (double* shared = plan_node_array_[node]) {
        if (n == 1) {
            *shared = *value;
        } else {
            std::copy_n(value, n, shared);
        }
        return;
    }
    const std::uint32_t first = plan_parent_begin_[node], last = plan_parent_begin_[node + 1];
    bool same_width = first < last;
    for (std::uint32_t k = first; k < last; ++k) {
        const Vector& slot = structure.edge(plan_in_edges_[k]);
        if (slot.empty()) fail(kEdgeMissingMessage);
        same_width = same_width && slot.size() == n;
    }
    if (same_width) {
        // The first write since the plan was built: every incoming edge gets
        // one new array holding the value, and later updates write that
        // array in place, once for all of them.
        const Vector array(std::vector<double>(value, value + n));
        for (std::uint32_t k = first; k < last; ++k) {
            structure.edge(plan_in_edges_[k]) = array;
            mark_direct(plan_in_edges_[k], true);
        }
        plan_node_array_[node] = const_cast<double*>(array.data());
        return;
    }
    // Edges of other widths (made while the circuit's width was another):
    // each is written on its own.
    for (std::uint32_t k = first; k < last; ++k) {
        const std::uint32_t e = plan_in_edges_[k];
        std::vector<double>& dst = structure.edge(e).make_mut();
        fill_edge(dst, value, n);
        mark_direct(e, dst.size() == n);
    }
}

void CircuitStructure::share_edges(std::uint32_t node, const Vector& value) {
    plan_node_array_[node] = nullptr;  // the edges get other arrays below
    const bool kept = plan_width_[node] <= kPlannedWidth;  // the value is in node_values_ too
    for (std::uint32_t e : structure.incoming_edges(node)) {
        Vector& slot = structure.edge(e);
        if (slot.empty()) fail(kEdgeMissingMessage);
        if (value.size() == slot.size()) {
            // Values are immutable once shared, so sharing the node's vector
            // is the same as copying it in, without the copy.
            slot = value;
            mark_direct(e, kept && value.size() == plan_width_[node]);
            continue;
        }
        fill_edge(slot.make_mut(), value.data(), value.size());
        mark_direct(e, false);
    }
}

namespace {

// Columns a node of one entry reads into a table on the stack; a node of more
// columns takes the general path.
constexpr std::size_t kScalarColumns = 32;

// The rows of one planned node: a range of ranges of column positions.
struct PlannedRows {
    const std::uint32_t* positions;
    const std::uint32_t* row_begin;  // row r spans positions[row_begin[r] .. row_begin[r + 1]]
    std::uint32_t first, last;        // rows [first, last)

    struct Row {
        const std::uint32_t* b;
        const std::uint32_t* e;
        const std::uint32_t* begin() const noexcept { return b; }
        const std::uint32_t* end() const noexcept { return e; }
    };
    struct iterator {
        const PlannedRows* rows;
        std::uint32_t r;
        Row operator*() const noexcept {
            return {rows->positions + rows->row_begin[r], rows->positions + rows->row_begin[r + 1]};
        }
        iterator& operator++() noexcept {
            ++r;
            return *this;
        }
        bool operator!=(const iterator& other) const noexcept { return r != other.r; }
    };
    iterator begin() const noexcept { return {this, first}; }
    iterator end() const noexcept { return {this, last}; }
};

}  // namespace

template <class S>
bool ReactiveCircuit<S>::evaluate_planned(std::uint32_t x, EvaluationScratch<S>& scratch) {
    if constexpr (!S::kElementwise) {
        return false;
    } else {
        const std::uint32_t first = plan_row_begin_[x], last = plan_row_begin_[x + 1];
        if (!plan_checked_[x] || first == last) return false;
        const std::size_t n = plan_width_[x];
        const std::uint32_t column_begin = plan_column_begin_[x];
        const std::size_t ncols = plan_column_begin_[x + 1] - column_begin;
        // The entries a column reads: the leaf's value; the child's entry of
        // node_values_ once the edge holds exactly that; else the edge itself.
        // No data where the column names nothing.
        auto column_factor = [&](const PlanColumn& column) -> evaluation_detail::Factor {
            if (column.child == kPlanLeaf) {
                if (column.index >= leafs.size()) return {nullptr, 0};
                const Vector& v = leafs[column.index].value;
                return {v.data(), v.size()};
            }
            if (plan_direct_[column.index])
                return {node_values_.data() + plan_value_begin_[column.child], plan_width_[column.child]};
            if (!structure.contains_edge(column.index)) return {nullptr, 0};
            const Vector& v = structure.edge(column.index);
            return {v.data(), v.size()};
        };
        if (n == 1 && ncols <= kScalarColumns) {
            // One entry per value (the usual case): each column read once
            // into a table on the stack, then the same operations in the same
            // order as the block loop below, with no loop over entries.
            double column_values[kScalarColumns];
            for (std::size_t k = 0; k < ncols; ++k) {
                const evaluation_detail::Factor factor = column_factor(plan_columns_[column_begin + k]);
                if (factor.data == nullptr || !S::factor_fits(factor.size, 1)) return false;
                column_values[k] = *factor.data;
            }
            S::zero_vec(scratch.acc, 1);
            const std::uint32_t* positions = plan_positions_.data();
            const std::uint32_t* row_begin = plan_position_begin_.data();
            for (std::uint32_t r = first; r < last; ++r) {
                double term;
                S::reset_block(&term, 1);
                for (std::uint32_t k = row_begin[r]; k < row_begin[r + 1]; ++k) S::mul_block(&term, &column_values[positions[k]], 1);
                S::add_block(scratch.acc, 0, &term, 1);
            }
            S::finish_into(scratch.acc, node_values_.data() + plan_value_begin_[x]);
            return true;
        }
        scratch.factors.resize(ncols);
        evaluation_detail::Factor* factors = scratch.factors.data();
        for (std::size_t k = 0; k < ncols; ++k) {
            factors[k] = column_factor(plan_columns_[column_begin + k]);
            if (factors[k].data == nullptr || !S::factor_fits(factors[k].size, n)) return false;
        }
        S::zero_vec(scratch.acc, n);
        scratch.term.resize(std::min(n, kEvaluationBlock));
        const PlannedRows rows{plan_positions_.data(), plan_position_begin_.data(), first, last};
        evaluation_detail::sum_rows_in_blocks<S>(rows, factors, n, scratch.term.data(), scratch.acc);
        S::finish_into(scratch.acc, node_values_.data() + plan_value_begin_[x]);
        return true;
    }
}

template <class S>
ResultMap ReactiveCircuit<S>::update() {
    taken_.clear();
    taken_.swap(invalid);
    // An update that fails part-way (out of memory, say) leaves every node
    // it took invalid again, so the next one evaluates what this one did not
    // reach instead of leaving it stale.  Evaluating a node twice is harmless.
    try {
        return evaluate_taken();
    } catch (...) {
        invalid.swap(taken_);
        throw;
    }
}

template <class S>
ResultMap ReactiveCircuit<S>::evaluate_taken() {
    ResultMap results;
    ensure_levels();
    if (taken_.empty()) return results;

    // The live taken nodes in level order, ascending node index within a
    // level (a counting sort of the ascending set): cost follows the invalid
    // part, not the size of the circuit.
    const std::size_t level_count = levels->size();
    level_counts_.assign(level_count + 1, 0);
    for (std::uint32_t node : taken_)
        if (planned_node(node)) ++level_counts_[level_index_[node] + 1];
    for (std::size_t l = 0; l < level_count; ++l) level_counts_[l + 1] += level_counts_[l];
    work_.resize(level_counts_[level_count]);
    level_fill_.assign(level_counts_.begin(), level_counts_.end() - 1);
    for (std::uint32_t node : taken_)
        if (planned_node(node)) work_[level_fill_[level_index_[node]]++] = node;

    const Graph& graph = structure;
    const std::vector<Leaf<S>>& leaves = leafs;
    auto leaf_value = [&leaves](std::uint32_t i) -> const Vector& {
        if (i >= leaves.size()) fail(format(kLeafIndexMessage, {i, leaves.size()}));
        return leaves[i].value;
    };
    auto edge_value = [&graph](std::uint32_t e) -> const Vector& { return graph.edge(e); };

    ThreadPool& pool = ThreadPool::instance();
    for (std::size_t l = 0; l < level_count; ++l) {
        const std::size_t begin = level_counts_[l], end = level_counts_[l + 1];
        if (begin == end) continue;
        std::size_t cost = 0;
        wide_begin_.resize(end - begin + 1);
        wide_begin_[0] = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t x = work_[i];
            cost += plan_cost_[x];
            wide_begin_[i - begin + 1] = wide_begin_[i - begin] + (plan_width_[x] > kPlannedWidth ? plan_width_[x] : 0);
        }
        wide_values_.resize(wide_begin_.back());
        // Where node i of the level puts its value: its entry of
        // node_values_, or for a wide node (kept only in its edges) a slice
        // of wide_values_.
        auto destination = [&](std::size_t i) {
            const std::uint32_t x = work_[begin + i];
            return plan_width_[x] > kPlannedWidth ? wide_values_.data() + wide_begin_[i]
                                                  : node_values_.data() + plan_value_begin_[x];
        };
        // Workers only read the circuit and write their own node's value;
        // edges and results are written below, in level order, by this
        // thread.  Each thread keeps its own buffers.
        pool.parallel_for(
            end - begin,
            [&](std::size_t i) {
                thread_local EvaluationScratch<S> scratch;
                const std::uint32_t x = work_[begin + i];
                if (plan_width_[x] <= kPlannedWidth && evaluate_planned(x, scratch)) return;
                const AlgebraicCircuit& circuit = graph.node(x);
                // A node's width is part of the plan; changing it in place
                // without a structural reset is a fault, not a buffer overrun.
                if (circuit.value_size != plan_width_[x]) fail("a node's width changed after its plan was built");
                evaluate_node_into<S>(circuit, leaf_value, edge_value, scratch, destination(i));
            },
            cost);
        for (std::size_t i = 0; i < end - begin; ++i) {
            const std::uint32_t node = work_[begin + i];
            const double* value = destination(i);
            const std::size_t n = plan_width_[node];
            if (n <= kPlannedWidth && !target_nodes_.contains(node)) {
                write_edges(node, value, n);
                continue;
            }
            const Vector shared(std::vector<double>(value, value + n));
            if (auto tokens = node_tokens_.find(node); tokens != node_tokens_.end()) {
                const Vector decoded = S::decode_vec(shared);
                for (const std::string& token : tokens->second) {
                    results.insert_or_assign(token, decoded);
                    target_values_.insert_or_assign(token, decoded);
                }
            }
            share_edges(node, shared);
        }
    }
    return results;
}

template <class S>
ResultMap ReactiveCircuit<S>::full_update() {
    for (std::uint32_t node : structure.node_indices()) invalid.insert(node);
    return update();
}

template <class S>
ResultMap ReactiveCircuit<S>::values() {
    update();
    // A token whose node was never evaluated (none is known so far) gets it
    // evaluated now.
    bool missing = false;
    for (const auto& [token, node] : targets_)
        if (!target_values_.contains(token) && structure.contains_node(node)) {
            invalid.insert(node);
            missing = true;
        }
    if (missing) update();
    ResultMap current;
    for (const auto& [token, node] : targets_) {
        auto known = target_values_.find(token);
        if (known != target_values_.end()) current.emplace(token, known->second);
    }
    return current;
}

// Only the members defined in this file; the rewriting, adaptation and DOT
// members are instantiated where they are defined.
#define NELVAR_INSTANTIATE_REACTIVE_CORE(S)                                                              \
    template void ReactiveCircuit<S>::add_sum_product(const SumProduct&, const std::string&);           \
    template std::pair<std::uint32_t, std::uint32_t> ReactiveCircuit<S>::add_root(std::uint32_t);       \
    template std::uint32_t ReactiveCircuit<S>::add_node(const std::vector<NodeRow>&);                    \
    template void ReactiveCircuit<S>::connect(std::uint32_t, std::uint32_t, std::size_t);               \
    template void ReactiveCircuit<S>::update_dependencies();                                            \
    template ResultMap ReactiveCircuit<S>::update();                                                    \
    template ResultMap ReactiveCircuit<S>::values();                                                    \
    template ResultMap ReactiveCircuit<S>::full_update();                                               \
    template std::uint32_t ReactiveCircuit<S>::add_leaf(const Vector&, std::string, double);            \
    template void ReactiveCircuit<S>::update_leaf(std::uint32_t, const Vector&, double);                \
    template void ReactiveCircuit<S>::invalidate_with_ancestors(const SortedNodeSet&);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_REACTIVE_CORE)
#undef NELVAR_INSTANTIATE_REACTIVE_CORE

}  // namespace nelvar
