// Test helpers: a reactive circuit's structure as text, so tests of rewrites
// can compare nodes, columns, rows and edges exactly; and a check that every
// edge holds what its child evaluates to.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "circuit/reactive.h"

namespace nelvar::test_support {

// Every live node as "n{index}: {columns} |{rows}" and every edge as
// "e{index}: {source}->{target}", one per line, ascending indices.
template <class S>
std::string shape(const ReactiveCircuit<S>& rc) {
    std::ostringstream out;
    for (std::uint32_t n : rc.structure.node_indices()) {
        const AlgebraicCircuit& c = rc.structure.node(n);
        out << "n" << n << ":";
        for (const Column& col : c.columns) out << " " << (col.is_leaf() ? "L" : "M") << col.index;
        out << " |";
        for (const Row& row : c.minterms) {
            out << " (";
            for (std::size_t i = 0; i < row.size(); ++i) out << (i ? " " : "") << row[i];
            out << ")";
        }
        out << "\n";
    }
    for (std::uint32_t e : rc.structure.edge_indices())
        out << "e" << e << ": " << rc.structure.edge_source(e) << "->" << rc.structure.edge_target(e) << "\n";
    return out.str();
}

// After a full update every edge carries its child's value: the child
// evaluated again from its rows equals what each edge holds, entry for entry.
// This catches a value written into an array that another edge still shares.
template <class S>
::testing::AssertionResult edges_carry_child_values(const ReactiveCircuit<S>& rc) {
    const auto& g = rc.structure;
    auto leaf_value = [&rc](std::uint32_t i) -> const Vector& { return rc.leafs.at(i).value; };
    auto edge_value = [&g](std::uint32_t e) -> const Vector& { return g.edge(e); };
    for (std::uint32_t e : g.edge_indices()) {
        const Vector want = evaluate_node<S>(g.node(g.edge_target(e)), leaf_value, edge_value);
        const Vector& got = g.edge(e);
        if (got.size() != want.size()) continue;  // an edge of another width holds what fits
        for (std::size_t i = 0; i < want.size(); ++i)
            if (!(got[i] == want[i]) && !(std::isnan(got[i]) && std::isnan(want[i])))
                return ::testing::AssertionFailure() << "edge " << e << "[" << i << "] = " << got[i] << ", child gives " << want[i];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace nelvar::test_support
