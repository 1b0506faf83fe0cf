// Nelvar rendering: DOT and SVG files of a reactive circuit through the
// Graphviz programs `dot` and `gvpack`, run as child processes.
#pragma once

#include <string>

#include "circuit/reactive.h"

namespace nelvar {

inline constexpr const char* kGraphvizFailedMessage = "Failed to run graphviz!";

// Writes the reactive-circuit DOT text and renders it with `dot -Tsvg`.
// File errors throw OsError; a program that cannot be started throws
// InternalError("Failed to run graphviz!: <reason>", poisons=false).
template <class S>
void to_svg(const ReactiveCircuit<S>& circuit, const std::string& path, bool keep_dot);

// The reactive-circuit text followed by every node's algebraic-circuit text,
// merged with `gvpack -u` and rendered with `dot -Tsvg`, all in `path`.
template <class S>
void to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path);

}  // namespace nelvar
