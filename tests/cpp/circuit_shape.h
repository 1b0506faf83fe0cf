// Test helper: a reactive circuit's structure as text, so tests of rewrites
// can compare nodes, columns, rows and edges exactly.
#pragma once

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

}  // namespace nelvar::test_support
