// Nelvar reactive circuit: building nodes and targets, leaf updates, and the
// level-by-level re-evaluation of invalid nodes.
#include "circuit/reactive.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "circuit/thread_pool.h"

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

// Estimated element operations to evaluate a node; sizes thread-pool batches.
std::size_t evaluation_cost(const AlgebraicCircuit& c) {
    std::size_t entries = 0;
    for (const Row& row : c.minterms) entries += row.size() + 1;
    return entries * c.value_size;
}

}  // namespace

template <class S>
ReactiveCircuit<S>::ReactiveCircuit(std::size_t value_size) : value_size(value_size) {
    if (value_size == 0) throw InternalError(kValueSizeMessage);
}

// ---- targets ----

template <class S>
std::vector<std::string> ReactiveCircuit<S>::tokens_of(std::uint32_t node) const {
    auto it = node_tokens_.find(node);
    return it == node_tokens_.end() ? std::vector<std::string>{} : it->second;
}

template <class S>
void ReactiveCircuit<S>::set_target(const std::string& token, std::uint32_t node) {
    auto [it, inserted] = targets_.try_emplace(token, node);
    if (!inserted) {
        if (it->second == node) return;
        auto old = node_tokens_.find(it->second);
        if (old != node_tokens_.end()) {
            auto& list = old->second;
            list.erase(std::find(list.begin(), list.end(), token));
            if (list.empty()) node_tokens_.erase(old);
        }
        it->second = node;
    }
    auto& list = node_tokens_[node];
    list.insert(std::lower_bound(list.begin(), list.end(), token), token);
}

template <class S>
void ReactiveCircuit<S>::move_targets(std::uint32_t from, std::uint32_t to) {
    if (from == to) return;
    auto it = node_tokens_.find(from);
    if (it == node_tokens_.end()) return;
    std::vector<std::string> moved = std::move(it->second);
    node_tokens_.erase(it);
    for (const std::string& token : moved) targets_[token] = to;
    auto& list = node_tokens_[to];
    list.insert(list.end(), moved.begin(), moved.end());
    std::sort(list.begin(), list.end());
}

template <class S>
bool ReactiveCircuit<S>::is_target(std::uint32_t node) const {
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
    std::vector<std::set<std::uint32_t>> deps(leafs.size());
    std::vector<char> seen(structure.node_bound(), 0);
    std::vector<std::uint32_t> ancestors;
    for (std::uint32_t node : structure.node_indices()) {
        const AlgebraicCircuit& circuit = structure.node(node);
        if (circuit.leaf_columns.empty()) continue;
        // Breadth-first over incoming edges: the node and all its ancestors.
        ancestors.assign(1, node);
        seen[node] = 1;
        for (std::size_t i = 0; i < ancestors.size(); ++i)
            for (std::uint32_t e : structure.incoming(ancestors[i])) {
                const std::uint32_t source = structure.edge_source(e);
                if (!seen[source]) {
                    seen[source] = 1;
                    ancestors.push_back(source);
                }
            }
        for (std::uint32_t a : ancestors) seen[a] = 0;
        for (const auto& [leaf, position] : circuit.leaf_columns) {
            if (leaf >= leafs.size()) refuse(format(kLeafIndexMessage, {leaf, leafs.size()}));
            deps[leaf].insert(ancestors.begin(), ancestors.end());
        }
    }
    for (std::size_t i = 0; i < leafs.size(); ++i) leafs[i].dependencies = std::move(deps[i]);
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

    Vector candidate;
    if constexpr (S::kind == SemiringKind::ProbGradient) {
        // A lone probability is widened to the circuit's length so that the
        // encoding can place the gradient seed of this leaf.
        if (new_value.empty()) refuse(kEmptyGradientLeafMessage);
        if (new_value.size() < value_size) {
            Vector padded(value_size, 0.0);
            padded.make_mut()[0] = new_value[0];
            candidate = S::encode_leaf_vec(padded, leaf.index);
        } else {
            candidate = S::encode_leaf_vec(new_value, leaf.index);
        }
    } else if constexpr (S::kind == SemiringKind::CriticalExplanation) {
        // The caller gives the P block only (or one probability for all cells).
        const std::size_t n = value_size / 4;
        if (new_value.size() != n && new_value.size() != 1)
            refuse(format(kCriticalLeafLengthMessage, {n, new_value.size()}));
        Vector layout(value_size, 0.0);
        auto& raw = layout.make_mut();
        for (std::size_t i = 0; i < n; ++i) raw[i] = new_value.size() == 1 ? new_value[0] : new_value[i];
        candidate = S::encode_leaf_vec(layout, leaf.index);
    } else {
        candidate = S::encode_leaf_vec(new_value, leaf.index);
    }

    if (insignificant(leaf.value, candidate, update_threshold)) return;
    leaf.value = std::move(candidate);
    leaf.frequency = leaf.estimator.update(timestamp);
    invalid.insert(leaf.dependencies.begin(), leaf.dependencies.end());
}

// ---- evaluation ----

template <class S>
void ReactiveCircuit<S>::ensure_levels() {
    if (levels) return;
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
    for (std::uint32_t node : structure.node_indices()) built[depth[node]].push_back(node);
    levels = std::move(built);
    level_index_.clear();
}

template <class S>
std::size_t ReactiveCircuit<S>::level_of(std::uint32_t node) {
    auto known = [&]() {
        if (node >= level_index_.size()) return false;
        const std::uint32_t l = level_index_[node];
        if (l >= levels->size()) return false;
        const auto& level = (*levels)[l];
        return std::binary_search(level.begin(), level.end(), node);
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (known()) return level_index_[node];
        if (attempt == 1) levels.reset();  // the lookup was fresh: `levels` itself is stale
        ensure_levels();
        level_index_.assign(structure.node_bound(), 0xFFFFFFFFu);
        for (std::size_t l = 0; l < levels->size(); ++l)
            for (std::uint32_t n : (*levels)[l])
                if (n < level_index_.size()) level_index_[n] = static_cast<std::uint32_t>(l);
    }
    fail(kNotDagMessage);
}

template <class S>
void ReactiveCircuit<S>::write_edges(std::uint32_t node, const Vector& value) {
    for (std::uint32_t e : structure.incoming(node)) {
        Vector& slot = structure.edge(e);
        if (slot.empty()) fail(kEdgeMissingMessage);
        if (value.size() == slot.size()) {
            // Values are immutable once shared, so sharing the node's vector
            // is the same as copying it in, without the copy.
            slot = value;
            continue;
        }
        std::vector<double>& dst = slot.make_mut();
        if (value.size() == 1) {
            std::fill(dst.begin(), dst.end(), value[0]);
        } else {
            std::copy_n(value.begin(), std::min(dst.size(), value.size()), dst.begin());
        }
    }
}

template <class S>
ResultMap ReactiveCircuit<S>::update() {
    ResultMap results;
    std::set<std::uint32_t> taken;
    taken.swap(invalid);
    ensure_levels();
    if (taken.empty()) return results;

    // (level, node), ascending node index within a level: cost follows the
    // invalid part, not the size of the circuit.
    std::vector<std::pair<std::size_t, std::uint32_t>> work;
    work.reserve(taken.size());
    for (std::uint32_t node : taken)
        if (structure.contains_node(node)) work.emplace_back(level_of(node), node);
    std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const Graph& graph = structure;
    const std::vector<Leaf<S>>& leaves = leafs;
    auto leaf_value = [&leaves](std::uint32_t i) -> const Vector& {
        if (i >= leaves.size()) fail(format(kLeafIndexMessage, {i, leaves.size()}));
        return leaves[i].value;
    };
    auto edge_value = [&graph](std::uint32_t e) -> const Vector& { return graph.edge(e); };

    ThreadPool& pool = ThreadPool::instance();
    std::vector<Vector> values;
    for (std::size_t begin = 0; begin < work.size();) {
        std::size_t end = begin, cost = 0;
        for (; end < work.size() && work[end].first == work[begin].first; ++end)
            cost += evaluation_cost(graph.node(work[end].second));
        values.assign(end - begin, Vector{});
        // Workers only read the circuit; results are written below, in level
        // order, by this thread.
        pool.parallel_for(
            end - begin,
            [&](std::size_t i) {
                values[i] = evaluate_node<S>(graph.node(work[begin + i].second), leaf_value, edge_value);
            },
            cost);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint32_t node = work[begin + i].second;
            auto tokens = node_tokens_.find(node);
            if (tokens != node_tokens_.end()) {
                const Vector decoded = S::decode_vec(values[i]);
                for (const std::string& token : tokens->second) results.insert_or_assign(token, decoded);
            }
            write_edges(node, values[i]);
        }
        begin = end;
    }
    return results;
}

template <class S>
ResultMap ReactiveCircuit<S>::full_update() {
    for (std::uint32_t node : structure.node_indices()) invalid.insert(node);
    return update();
}

// Only the members defined in this file; the rewriting, adaptation and DOT
// members are instantiated where they are defined.
#define NELVAR_INSTANTIATE_REACTIVE_CORE(S)                                                              \
    template ReactiveCircuit<S>::ReactiveCircuit(std::size_t);                                           \
    template std::vector<std::string> ReactiveCircuit<S>::tokens_of(std::uint32_t) const;               \
    template void ReactiveCircuit<S>::set_target(const std::string&, std::uint32_t);                    \
    template void ReactiveCircuit<S>::move_targets(std::uint32_t, std::uint32_t);                       \
    template bool ReactiveCircuit<S>::is_target(std::uint32_t) const;                                   \
    template void ReactiveCircuit<S>::add_sum_product(const SumProduct&, const std::string&);           \
    template std::pair<std::uint32_t, std::uint32_t> ReactiveCircuit<S>::add_root(std::uint32_t);       \
    template std::uint32_t ReactiveCircuit<S>::add_node(const std::vector<NodeRow>&);                    \
    template void ReactiveCircuit<S>::connect(std::uint32_t, std::uint32_t, std::size_t);               \
    template void ReactiveCircuit<S>::update_dependencies();                                            \
    template ResultMap ReactiveCircuit<S>::update();                                                    \
    template ResultMap ReactiveCircuit<S>::full_update();                                               \
    template std::uint32_t ReactiveCircuit<S>::add_leaf(const Vector&, std::string, double);            \
    template void ReactiveCircuit<S>::update_leaf(std::uint32_t, const Vector&, double);
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_REACTIVE_CORE)
#undef NELVAR_INSTANTIATE_REACTIVE_CORE

}  // namespace nelvar
