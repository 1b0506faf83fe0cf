// Nelvar structural rewriting: value-preserving moves of one leaf up or down
// a reactive circuit, and the clean-ups that factor rows and share equal nodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"

namespace nelvar {

inline constexpr const char* kInScopeMessage = "in_scope must exist";

namespace {

using Index = std::uint32_t;

// Inserts `position` into an ascending row unless the row holds it already.
void insert_sorted(Row& row, Index position) {
    auto it = std::lower_bound(row.begin(), row.end(), position);
    if (it == row.end() || *it != position) row.insert(it, position);
}

template <class G>
std::vector<Index> parents_first(const G& graph) {
    auto order = graph.toposort();
    if (!order) fail(kNotDagMessage);
    return std::move(*order);
}

// Erases the rows at the given indices in one pass that keeps the order of
// the other rows.
void erase_rows(AlgebraicCircuit& circuit, const std::vector<std::size_t>& rows) {
    std::vector<char> gone(circuit.minterms.size(), 0);
    for (std::size_t r : rows) gone[r] = 1;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < circuit.minterms.size(); ++r)
        if (!gone[r]) {
            if (kept != r) circuit.minterms[kept] = std::move(circuit.minterms[r]);
            ++kept;
        }
    circuit.minterms.resize(kept);
}

// Deletes the rows in `candidates` (ascending) that are empty; other rows keep
// their order.  Rows that were empty before a rewrite are products equal to
// one and must stay, so only the rows a rewrite touched are candidates.
void erase_empty_rows(AlgebraicCircuit& circuit, const std::vector<std::size_t>& candidates) {
    std::vector<std::size_t> empty;
    for (std::size_t r : candidates)
        if (circuit.minterms[r].empty()) empty.push_back(r);
    erase_rows(circuit, empty);
}

// Canonical name of a column for structural comparison: leaves sort before
// nodes, each kind by index (the high word tells the kind).
using Var = std::uint64_t;
inline Var leaf_var(Index leaf) { return leaf; }
inline Var node_var(Index node) { return (std::uint64_t{1} << 32) | node; }

using Form = std::vector<std::vector<Var>>;

struct FormHash {
    std::size_t operator()(const Form& form) const noexcept {
        std::size_t h = 0x9e3779b97f4a7c15ull;
        for (const auto& row : form) {
            for (Var v : row) h = (h ^ std::hash<Var>{}(v)) * 0x100000001b3ull;
            h = (h ^ 0xffu) * 0x100000001b3ull;  // row separator
        }
        return h;
    }
};

}  // namespace

std::vector<std::uint32_t> CircuitStructure::nodes_with_leaf(std::uint32_t leaf, bool roots_first) const {
    std::vector<Index> found;
    for (Index n : parents_first(structure))
        if (structure.node(n).leaf_columns.count(leaf) != 0) found.push_back(n);
    if (!roots_first) std::reverse(found.begin(), found.end());
    return found;
}

std::uint32_t CircuitStructure::add_node_with_copied_edges(AlgebraicCircuit circuit) {
    // `memory_columns` is unordered; walking its entries in ascending edge
    // index makes the numbering of the new edges reproducible.
    levels.reset();
    std::vector<std::pair<Index, Index>> entries(circuit.memory_columns.begin(), circuit.memory_columns.end());
    std::sort(entries.begin(), entries.end());
    const Index node = structure.add_node(std::move(circuit));
    for (const auto& [edge, position] : entries) {
        if (!structure.contains_edge(edge)) fail("add_node_with_copied_edges: a memory column names no edge");
        const Index copy = structure.add_edge(node, structure.edge_target(edge), structure.edge(edge));
        // The copy is a fresh index and every source edge is still alive, so it
        // cannot collide with an entry not yet remapped.
        structure.node(node).remap_memory(position, edge, copy);
    }
    return node;
}

void CircuitStructure::retarget_edge(std::uint32_t edge, std::uint32_t new_target) {
    const Index parent = structure.edge_source(edge);
    const auto& columns = structure.node(parent).memory_columns;
    const auto it = columns.find(edge);
    if (it == columns.end()) fail("retarget_edge: the parent has no memory column for the edge");
    const Index position = it->second;
    levels.reset();
    const Index replacement = structure.add_edge(parent, new_target, structure.edge(edge));
    structure.node(parent).remap_memory(position, edge, replacement);
    structure.remove_edge(edge);
}

// A lift or drop rewrites the nodes that hold the leaf one after another, and
// each node's rewrite keeps every value.  A cancellation is taken before a
// node's rewrite starts; the leaves' dependencies are then brought in line
// with the structure, so the circuit stays correct with the leaf moved in
// part (a later lift or drop of it moves the rest).
template <class S>
template <class Rewrite, class Settle>
void ReactiveCircuit<S>::rewrite_nodes(const std::vector<Index>& nodes, Rewrite&& rewrite, Settle&& settle) {
    try {
        for (const Index node : nodes) {
            check_cancelled();
            rewrite(node);
        }
    } catch (const Cancelled&) {
        settle();
        update_dependencies();
        throw;
    }
    settle();
}

namespace {

// A lift's pending changes to one parent: columns and rows it no longer
// reads, removed together once the parent's turn is over, and the row that
// reads each memory column.  Removing a column or a row at once would walk
// every row of the parent, once for each child lifted out of it.
struct PendingParent {
    std::unordered_map<Index, std::size_t> row_of;  // memory column position -> the row reading it
    std::vector<Index> dead_columns;
    std::vector<std::size_t> dead_rows;
};

// The memory columns of `row` in `row_of`.
void index_row(PendingParent& pending, const AlgebraicCircuit& circuit, std::size_t row) {
    for (Index position : circuit.minterms[row])
        if (!circuit.columns[position].is_leaf()) pending.row_of[position] = row;
}

// Takes the memory column at `position` out of the parent's map and marks it
// dead; it names no edge from here on, since its edge's index may be reused
// by an edge the same lift adds to this parent.
void kill_memory_column(AlgebraicCircuit& circuit, PendingParent& pending, Index position) {
    circuit.memory_columns.erase(circuit.columns[position].index);
    circuit.columns[position] = Column::memory(CircuitStructure::Graph::kNone);
    pending.row_of.erase(position);
    pending.dead_columns.push_back(position);
}

// Removes what the lift left dead in one pass over the parent's rows.
void compact(AlgebraicCircuit& circuit, const PendingParent& pending) {
    circuit.remove_cols_inner(pending.dead_columns);
    erase_rows(circuit, pending.dead_rows);
}

}  // namespace

template <class S>
void ReactiveCircuit<S>::lift_leaf(std::uint32_t leaf, bool dag) {
    levels.reset();
    // Parents with changes pending; each is compacted before it is read as
    // a node that holds the leaf, and all of them at the end.
    std::unordered_map<Index, PendingParent> pending;
    auto settle = [&](Index node) {
        const auto found = pending.find(node);
        if (found == pending.end()) return;
        if (structure.contains_node(node)) compact(structure.node(node), found->second);
        pending.erase(found);
    };
    auto settle_all = [&] {
        std::vector<Index> nodes;
        for (const auto& entry : pending) nodes.push_back(entry.first);
        std::sort(nodes.begin(), nodes.end());
        for (Index node : nodes) settle(node);
    };
    auto pending_of = [&](Index p) -> PendingParent& {
        auto [found, fresh] = pending.try_emplace(p);
        if (fresh) {
            const AlgebraicCircuit& circuit = structure.node(p);
            for (std::size_t r = 0; r < circuit.minterms.size(); ++r) index_row(found->second, circuit, r);
        }
        return found->second;
    };
    rewrite_nodes(nodes_with_leaf(leaf, true), [&](const Index b) {
        settle(b);
        // Targets must keep naming a node of the same value; b disappears.
        if (is_target(b) && structure.in_degree(b) > 0) add_root(b);

        std::vector<std::pair<Index, Index>> parents;  // (parent, edge parent -> b)
        for (Index e : structure.incoming(b)) parents.emplace_back(structure.edge_source(e), e);
        if (parents.empty()) parents.push_back(add_root(b));

        auto [with, without] = structure.node(b).split(leaf);
        if (!with) fail(kInScopeMessage);

        std::optional<Index> rest;  // W: b's rows without the leaf
        if (without) rest = add_node_with_copied_edges(std::move(*without));

        // I: the rows with the leaf, leaf factored out.  Rows that held the
        // leaf alone become k rows {leaf} in every parent instead.
        const Index leaf_position = with->leaf_columns.at(leaf);
        const Row alone{leaf_position};
        const auto k = static_cast<std::size_t>(std::count(with->minterms.begin(), with->minterms.end(), alone));
        with->remove_col_inner(leaf_position);
        std::erase_if(with->minterms, [](const Row& row) { return row.empty(); });
        const Index inner = add_node_with_copied_edges(std::move(*with));
        const bool has_inner = !structure.node(inner).minterms.empty();
        if (!has_inner) structure.remove_node(inner);

        for (const auto& entry : parents) {
            const Index p = entry.first;
            Index edge = Graph::kNone;
            for (Index e : structure.outgoing(p))
                if (structure.edge_target(e) == b) {
                    edge = e;
                    break;
                }
            if (edge == Graph::kNone) fail("lift_leaf: a parent lost its edge to the lifted node");
            PendingParent& changes = pending_of(p);
            AlgebraicCircuit& pc = structure.node(p);
            const auto column = pc.memory_columns.find(edge);
            if (column == pc.memory_columns.end()) fail("lift_leaf: an edge has no memory column in its parent");
            const Index m = column->second;
            const auto reading = changes.row_of.find(m);
            if (reading == changes.row_of.end()) fail("lift_leaf: no row of the parent reads the lifted node");
            const std::size_t r0 = reading->second;

            // Column m goes: out of its row and its map now, out of the
            // parent's columns when the parent is compacted.
            Row& read_by = pc.minterms[r0];
            read_by.erase(std::remove(read_by.begin(), read_by.end(), m), read_by.end());
            kill_memory_column(pc, changes, m);
            structure.remove_edge(edge);
            // The parent's row without b, times the leaf, k times, and once
            // more times I.  Each copy reads the row's children through edges
            // of its own: an edge is read by one row only.
            const Row base = pc.minterms[r0];
            auto row_with_leaf = [&] {
                Row copy;
                copy.reserve(base.size() + 1);
                for (Index pos : base) {
                    const Column column = structure.node(p).columns[pos];
                    if (column.is_leaf()) {
                        copy.push_back(pos);
                        continue;
                    }
                    const Index e = structure.add_edge(p, structure.edge_target(column.index), structure.edge(column.index));
                    copy.push_back(structure.node(p).create_memory(e));
                }
                copy.push_back(structure.node(p).ensure_leaf(leaf));
                const std::size_t row = structure.node(p).push_minterm(std::move(copy));
                index_row(changes, structure.node(p), row);
                return row;
            };
            for (std::size_t i = 0; i < k; ++i) row_with_leaf();
            if (has_inner) {
                const std::size_t row = row_with_leaf();
                connect(p, inner, row);
                index_row(changes, structure.node(p), row);
                invalid.insert(inner);
            }
            if (!rest) {
                // Row r0 goes, and with it the edges only it read.
                AlgebraicCircuit& circuit = structure.node(p);
                for (Index pos : base)
                    if (!circuit.columns[pos].is_leaf()) {
                        const Index e = circuit.columns[pos].index;
                        kill_memory_column(circuit, changes, pos);
                        structure.remove_edge(e);
                    }
                circuit.minterms[r0].clear();
                changes.dead_rows.push_back(r0);
            }
            if (rest) {
                connect(p, *rest, r0);
                index_row(changes, structure.node(p), r0);
                invalid.insert(*rest);
            }
        }
        structure.remove_node(b);
    }, settle_all);
    group_all_rows();
    if (dag) merge_equivalent_nodes();
    update_dependencies();
}

template <class S>
void ReactiveCircuit<S>::drop_leaf(std::uint32_t leaf, bool dag) {
    levels.reset();
    rewrite_nodes(nodes_with_leaf(leaf, false), [&](const Index q) {
        const auto found = structure.node(q).leaf_columns.find(leaf);
        if (found == structure.node(q).leaf_columns.end()) fail("drop_leaf: a node lost its leaf column");
        const Index p = found->second;
        const std::vector<std::size_t> rows = structure.node(q).minterms_containing_col(p);

        std::optional<Index> shared_single;  // the node {leaf} reused by q's rows when dag
        for (const std::size_t r : rows) {
            std::optional<Index> memory;
            {
                const AlgebraicCircuit& qc = structure.node(q);
                for (Index pos : qc.minterms[r])
                    if (!qc.columns[pos].is_leaf()) {
                        memory = pos;
                        break;
                    }
            }
            if (memory) {
                const Index edge = structure.node(q).columns[*memory].index;
                Index child = structure.edge_target(edge);
                // Pushing the leaf into a child another reader sees would change
                // that reader's value: work on a private copy.
                if (structure.in_degree(child) > 1 || is_target(child)) {
                    const Index copy = add_node_with_copied_edges(AlgebraicCircuit(structure.node(child)));
                    retarget_edge(edge, copy);
                    child = copy;
                }
                AlgebraicCircuit& kc = structure.node(child);
                const Index lc = kc.ensure_leaf(leaf);
                for (Row& row : kc.minterms) insert_sorted(row, lc);
            } else {
                Index single;
                if (dag && shared_single) {
                    single = *shared_single;
                } else {
                    AlgebraicCircuit circuit(value_size);
                    circuit.add_sum_product({{leaf}});
                    single = structure.add_node(std::move(circuit));
                    if (dag) shared_single = single;
                }
                const Index e = structure.add_edge(q, single, Vector(value_size, S::initial_edge_value()));
                AlgebraicCircuit& qc = structure.node(q);
                insert_sorted(qc.minterms[r], qc.create_memory(e));
            }
        }

        AlgebraicCircuit& qc = structure.node(q);
        qc.remove_col_inner(p);
        erase_empty_rows(qc, rows);
        for (Index e : structure.outgoing(q)) invalid.insert(structure.edge_target(e));
    }, [] {});
    group_all_rows();
    if (dag) merge_equivalent_nodes();
    update_dependencies();
}

template <class S>
void ReactiveCircuit<S>::group_rows(std::uint32_t a) {
    struct Group {
        std::vector<std::size_t> rows;
        std::vector<Index> edges;  // the one memory column of each row
    };
    // Groups are kept in the order of their first row, so the new nodes are
    // created in a reproducible order.
    std::vector<Group> groups;
    {
        const AlgebraicCircuit& ac = structure.node(a);
        std::map<std::vector<Index>, std::size_t> by_leaves;  // sorted leaf indices -> group
        for (std::size_t r = 0; r < ac.minterms.size(); ++r) {
            std::vector<Index> leaves;
            std::optional<Index> edge;
            bool single = true;
            for (Index pos : ac.minterms[r]) {
                const Column& column = ac.columns[pos];
                if (column.is_leaf()) {
                    leaves.push_back(column.index);
                } else if (edge) {
                    single = false;
                    break;
                } else {
                    edge = column.index;
                }
            }
            if (!single || !edge) continue;
            std::sort(leaves.begin(), leaves.end());
            const auto [it, fresh] = by_leaves.try_emplace(std::move(leaves), groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].rows.push_back(r);
            groups[it->second].edges.push_back(*edge);
        }
    }
    std::erase_if(groups, [](const Group& g) { return g.rows.size() < 2; });
    if (groups.empty()) return;
    levels.reset();

    std::vector<char> marked(structure.node(a).minterms.size(), 0);
    std::vector<Index> created;
    for (const Group& group : groups) {
        const Index g = structure.add_node(AlgebraicCircuit(value_size));
        for (Index e : group.edges) {
            // A copy: edges are added below and the child may be read again
            // by a later row of the same group.
            const AlgebraicCircuit child = structure.node(structure.edge_target(e));
            for (const Row& row : child.minterms) {
                Row copied;
                copied.reserve(row.size());
                for (Index pos : row) {
                    const Column& column = child.columns[pos];
                    if (column.is_leaf()) {
                        copied.push_back(structure.node(g).ensure_leaf(column.index));
                    } else {
                        const Index copy = structure.add_edge(g, structure.edge_target(column.index), structure.edge(column.index));
                        copied.push_back(structure.node(g).create_memory(copy));
                    }
                }
                structure.node(g).push_minterm(std::move(copied));
            }
        }
        const Index to_group = structure.add_edge(a, g, Vector(value_size, S::initial_edge_value()));
        AlgebraicCircuit& ac = structure.node(a);
        Row& first = ac.minterms[group.rows.front()];
        first.erase(std::find(first.begin(), first.end(), ac.memory_columns.at(group.edges.front())));
        insert_sorted(first, ac.create_memory(to_group));
        for (std::size_t i = 1; i < group.rows.size(); ++i) marked[group.rows[i]] = 1;
        created.push_back(g);
    }

    std::vector<Index> children, positions;
    {
        const AlgebraicCircuit& ac = structure.node(a);
        for (const Group& group : groups)
            for (Index e : group.edges) positions.push_back(ac.memory_columns.at(e));
    }
    structure.node(a).remove_cols_inner(positions);
    for (const Group& group : groups)
        for (Index e : group.edges) {
            children.push_back(structure.edge_target(e));
            structure.remove_edge(e);
        }
    for (Index child : children)
        if (structure.contains_node(child) && structure.in_degree(child) == 0 && !is_target(child)) {
            invalid.erase(child);
            structure.remove_node(child);
        }
    auto& rows = structure.node(a).minterms;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (!marked[r]) {
            if (kept != r) rows[kept] = std::move(rows[r]);
            ++kept;
        }
    rows.resize(kept);

    invalid.insert(a);
    for (Index g : created) {
        invalid.insert(g);
        group_rows(g);
    }
}

template <class S>
void ReactiveCircuit<S>::group_all_rows() {
    levels.reset();
    // Nodes created on the way are grouped by the call that creates them; a
    // removed index reused meanwhile only gets a harmless second pass.
    for (Index n : parents_first(structure))
        if (structure.contains_node(n)) group_rows(n);
}

template <class S>
void ReactiveCircuit<S>::merge_equivalent_nodes() {
    const std::vector<Index> order = parents_first(structure);
    std::unordered_map<Form, Index, FormHash> seen;
    bool merged = false;
    // Children first, so a parent's form already names the surviving children.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const Index n = *it;
        const AlgebraicCircuit& circuit = structure.node(n);
        Form form;
        form.reserve(circuit.minterms.size());
        for (const Row& row : circuit.minterms) {
            std::vector<Var> vars;
            vars.reserve(row.size());
            for (Index pos : row) {
                const Column& column = circuit.columns[pos];
                vars.push_back(column.is_leaf() ? leaf_var(column.index) : node_var(structure.edge_target(column.index)));
            }
            std::sort(vars.begin(), vars.end());
            form.push_back(std::move(vars));
        }
        std::sort(form.begin(), form.end());
        const auto [found, fresh] = seen.try_emplace(std::move(form), n);
        if (fresh) continue;
        const Index f = found->second;
        for (Index e : structure.incoming(n)) retarget_edge(e, f);
        move_targets(n, f);
        if (invalid.erase(n) != 0) invalid.insert(f);
        structure.remove_node(n);
        merged = true;
    }
    if (merged) levels.reset();
}

#define NELVAR_INSTANTIATE_REWRITE(S)                                                                          \
    template void ReactiveCircuit<S>::lift_leaf(std::uint32_t, bool);                                         \
    template void ReactiveCircuit<S>::drop_leaf(std::uint32_t, bool);                                         \
    template void ReactiveCircuit<S>::group_rows(std::uint32_t);                                              \
    template void ReactiveCircuit<S>::group_all_rows();                                                       \
    template void ReactiveCircuit<S>::merge_equivalent_nodes();
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_REWRITE)
#undef NELVAR_INSTANTIATE_REWRITE

}  // namespace nelvar
