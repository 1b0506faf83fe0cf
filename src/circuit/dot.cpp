// Nelvar DOT export: the Graphviz texts of a reactive circuit and of one
// algebraic circuit, byte for byte, and the DOT file of a reactive circuit.
#include <cmath>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_write.h"
#include "base/number_text.h"
#include "circuit/algebraic.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"

namespace nelvar {

namespace {

constexpr std::string_view kProductSeparator = "\u00b7";  // "·", two bytes in UTF-8

// Rows refer to columns by position; a position past the columns means the
// circuit was corrupted by a broken rewrite, not by any input.
const Column& column_at(const AlgebraicCircuit& circuit, std::uint32_t position) {
    if (position >= circuit.columns.size())
        fail("DOT export: row position " + std::to_string(position) + " outside the " +
             std::to_string(circuit.columns.size()) + " columns");
    return circuit.columns[position];
}

void append_plain_name(std::string& out, const Column& column) {
    out += column.is_leaf() ? 'L' : 'M';
    out += std::to_string(column.index);
}

// Two decimals, ties to even on the exact binary value, whatever the
// locale; NaN and the infinities get the spellings users read.
std::string format_edge_value(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return fixed_text(x, 2);
}

}  // namespace

std::string AlgebraicCircuit::to_dot_text() const {
    std::string out = "digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{";
    for (std::size_t r = 0; r < minterms.size(); ++r) {
        if (r > 0) out += " | ";
        const Row& row = minterms[r];
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c > 0) out += kProductSeparator;
            append_plain_name(out, column_at(*this, row[c]));
        }
    }
    out += "}\" shape=record];\n}\n";
    return out;
}

template <class S>
std::string ReactiveCircuit<S>::to_dot_text() const {
    std::string out =
        "digraph ReactiveCircuit {\n"
        "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
        "    edge [color=\"gray25\" penwidth=2];\n";

    for (std::uint32_t n : structure.node_indices()) {
        const AlgebraicCircuit& circuit = structure.node(n);
        std::string label;
        const std::vector<std::string> tokens = tokens_of(n);
        for (std::size_t t = 0; t < tokens.size(); ++t) {
            if (t > 0) label += ", ";
            label += tokens[t];
        }
        // Graphviz reads the two characters backslash and n as a line break.
        if (!tokens.empty()) label += "\\n";
        for (std::size_t r = 0; r < circuit.minterms.size(); ++r) {
            if (r > 0) label += " + ";
            const Row& row = circuit.minterms[r];
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c > 0) label += kProductSeparator;
                const Column& column = column_at(circuit, row[c]);
                if (column.is_leaf() && column.index < leafs.size() && !leafs[column.index].name.empty())
                    label += leafs[column.index].name;
                else
                    append_plain_name(label, column);
            }
        }
        out += "    " + std::to_string(n) + " [shape=\"box\" style=\"rounded\" label=\"" + label + "\"];\n";
    }

    for (std::uint32_t e : structure.edge_indices()) {
        const Vector& value = structure.edge(e);
        if (value.empty()) fail("DOT export: edge " + std::to_string(e) + " carries an empty value");
        // Semirings that store logarithms show their edges as probabilities.
        const double shown = S::kStoresLogarithms ? std::exp(value[0]) : value[0];
        out += "    " + std::to_string(structure.edge_source(e)) + " -> " + std::to_string(structure.edge_target(e)) +
               " [label=\"M" + std::to_string(e) + "=" + format_edge_value(shown) + "\" decorate=\"true\"];\n";
    }

    out += "}\n";
    return out;
}

template <class S>
void ReactiveCircuit<S>::to_dot(const std::string& path) const {
    // A DOT file is for looking at; it is not forced to stable storage.
    write_file(path, to_dot_text(), FileSync::Skip);
}

#define NELVAR_INSTANTIATE_DOT(S)                                    \
    template std::string ReactiveCircuit<S>::to_dot_text() const; \
    template void ReactiveCircuit<S>::to_dot(const std::string&) const;
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_DOT)
#undef NELVAR_INSTANTIATE_DOT

}  // namespace nelvar
