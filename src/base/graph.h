// Nelvar stable-index graph: a directed graph whose node and edge indices stay
// valid while other nodes and edges are added or removed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nelvar {

// Invariants:
// - A node or edge index stays valid until that node or edge is removed;
//   removing others never moves it.
// - A removed index becomes vacant and is reused by a later insertion of the
//   same kind, most recently freed first.
// - Removing a node removes its edges first (outgoing, then incoming, each
//   newest first).
// - `outgoing(n)` and `incoming(n)` list edge indices newest first; node and
//   edge index lists are ascending.
// - `version()` changes with every node or edge added or removed (never with
//   a weight written in place), so a cache of the shape can tell it is stale.
template <class N, class E>
class StableGraph {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    std::uint32_t add_node(N weight) {
        if (!free_nodes_.empty()) {
            std::uint32_t i = free_nodes_.back();
            free_nodes_.pop_back();
            nodes_[i] = NodeSlot{std::move(weight), {}, {}};
            ++node_count_;
            ++version_;
            return i;
        }
        if (nodes_.size() >= kNone) fail("graph node index space exhausted");
        nodes_.push_back(NodeSlot{std::move(weight), {}, {}});
        ++node_count_;
        ++version_;
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, E weight) {
        check_node(source);
        check_node(target);
        std::uint32_t e;
        if (!free_edges_.empty()) {
            e = free_edges_.back();
            free_edges_.pop_back();
            edges_[e] = EdgeSlot{std::move(weight), source, target};
        } else {
            if (edges_.size() >= kNone) fail("graph edge index space exhausted");
            edges_.push_back(EdgeSlot{std::move(weight), source, target});
            e = static_cast<std::uint32_t>(edges_.size() - 1);
        }
        nodes_[source].out.push_back(e);
        nodes_[target].in.push_back(e);
        ++edge_count_;
        ++version_;
        return e;
    }

    void remove_edge(std::uint32_t e) {
        check_edge(e);
        EdgeSlot& slot = edges_[e];
        erase_one(nodes_[slot.source].out, e);
        erase_one(nodes_[slot.target].in, e);
        slot.weight.reset();
        free_edges_.push_back(e);
        --edge_count_;
        ++version_;
    }

    void remove_node(std::uint32_t n) {
        check_node(n);
        while (!nodes_[n].out.empty()) remove_edge(nodes_[n].out.back());
        while (!nodes_[n].in.empty()) remove_edge(nodes_[n].in.back());
        nodes_[n].weight.reset();
        free_nodes_.push_back(n);
        --node_count_;
        ++version_;
    }

    bool contains_node(std::uint32_t n) const noexcept {
        return n < nodes_.size() && nodes_[n].weight.has_value();
    }
    bool contains_edge(std::uint32_t e) const noexcept {
        return e < edges_.size() && edges_[e].weight.has_value();
    }

    N& node(std::uint32_t n) { check_node(n); return *nodes_[n].weight; }
    const N& node(std::uint32_t n) const { check_node(n); return *nodes_[n].weight; }
    E& edge(std::uint32_t e) { check_edge(e); return *edges_[e].weight; }
    const E& edge(std::uint32_t e) const { check_edge(e); return *edges_[e].weight; }
    std::uint32_t edge_source(std::uint32_t e) const { check_edge(e); return edges_[e].source; }
    std::uint32_t edge_target(std::uint32_t e) const { check_edge(e); return edges_[e].target; }

    // Edges starting (outgoing) or ending (incoming) at n, newest first.
    std::vector<std::uint32_t> outgoing(std::uint32_t n) const {
        check_node(n);
        return {nodes_[n].out.rbegin(), nodes_[n].out.rend()};
    }
    std::vector<std::uint32_t> incoming(std::uint32_t n) const {
        check_node(n);
        return {nodes_[n].in.rbegin(), nodes_[n].in.rend()};
    }
    // The same edges in insertion order (oldest first), without a copy; valid
    // until the next edge is added to or removed from n.
    const std::vector<std::uint32_t>& incoming_edges(std::uint32_t n) const {
        check_node(n);
        return nodes_[n].in;
    }
    std::size_t out_degree(std::uint32_t n) const { check_node(n); return nodes_[n].out.size(); }
    std::size_t in_degree(std::uint32_t n) const { check_node(n); return nodes_[n].in.size(); }

    std::vector<std::uint32_t> node_indices() const {
        std::vector<std::uint32_t> r;
        r.reserve(node_count_);
        for (std::uint32_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].weight) r.push_back(i);
        return r;
    }
    std::vector<std::uint32_t> edge_indices() const {
        std::vector<std::uint32_t> r;
        r.reserve(edge_count_);
        for (std::uint32_t i = 0; i < edges_.size(); ++i)
            if (edges_[i].weight) r.push_back(i);
        return r;
    }
    std::size_t node_count() const noexcept { return node_count_; }
    std::uint64_t version() const noexcept { return version_; }
    // One past the largest edge index ever used (vacant slots included).
    std::size_t edge_bound() const noexcept { return edges_.size(); }
    std::size_t edge_count() const noexcept { return edge_count_; }
    // One past the largest node index ever used (vacant slots included).
    std::size_t node_bound() const noexcept { return nodes_.size(); }

    // Depth-first topological order: every edge's source comes before its
    // target.  Roots are taken from the highest node index down; successors
    // are visited in `outgoing` order; the order is the reversed finishing
    // order.  Returns nothing when the graph has a cycle.
    std::optional<std::vector<std::uint32_t>> toposort() const {
        const std::size_t bound = nodes_.size();
        std::vector<char> discovered(bound, 0), finished(bound, 0);
        std::vector<std::uint32_t> order;
        order.reserve(node_count_);
        std::vector<std::uint32_t> stack;
        for (std::size_t r = bound; r-- > 0;) {
            if (!nodes_[r].weight || discovered[r]) continue;
            stack.push_back(static_cast<std::uint32_t>(r));
            while (!stack.empty()) {
                std::uint32_t n = stack.back();
                if (!discovered[n]) {
                    discovered[n] = 1;
                    const auto& out = nodes_[n].out;
                    for (auto it = out.rbegin(); it != out.rend(); ++it) {
                        std::uint32_t succ = edges_[*it].target;
                        if (succ == n) return std::nullopt;
                        if (!discovered[succ]) stack.push_back(succ);
                    }
                } else {
                    stack.pop_back();
                    if (!finished[n]) {
                        finished[n] = 1;
                        order.push_back(n);
                    }
                }
            }
        }
        std::reverse(order.begin(), order.end());
        std::vector<std::uint32_t> position(bound, 0);
        for (std::uint32_t i = 0; i < order.size(); ++i) position[order[i]] = i;
        for (const EdgeSlot& e : edges_)
            if (e.weight && position[e.source] >= position[e.target]) return std::nullopt;
        return order;
    }

private:
    struct NodeSlot {
        std::optional<N> weight;
        std::vector<std::uint32_t> out;  // insertion order
        std::vector<std::uint32_t> in;   // insertion order
    };
    struct EdgeSlot {
        std::optional<E> weight;
        std::uint32_t source = kNone;
        std::uint32_t target = kNone;
    };

    void check_node(std::uint32_t n) const {
        if (!contains_node(n)) fail("graph node index does not name a node");
    }
    void check_edge(std::uint32_t e) const {
        if (!contains_edge(e)) fail("graph edge index does not name an edge");
    }
    static void erase_one(std::vector<std::uint32_t>& v, std::uint32_t x) {
        auto it = std::find(v.begin(), v.end(), x);
        if (it != v.end()) v.erase(it);
    }

    std::vector<NodeSlot> nodes_;
    std::vector<EdgeSlot> edges_;
    std::vector<std::uint32_t> free_nodes_;
    std::vector<std::uint32_t> free_edges_;
    std::size_t node_count_ = 0;
    std::size_t edge_count_ = 0;
    std::uint64_t version_ = 0;
};

}  // namespace nelvar
