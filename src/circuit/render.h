// Nelvar rendering: DOT and SVG files of a reactive circuit through the
// Graphviz programs `dot` and `gvpack`, run as child processes.
#pragma once

#include <string>

#include "circuit/reactive.h"

namespace nelvar {

inline constexpr const char* kGraphvizFailedMessage = "Failed to run graphviz!";
// Raised as RuntimeError: Graphviz ran but produced nothing.
inline constexpr const char* kGraphvizEmptyMessage =
    "Graphviz '{}' wrote nothing for '{}'; the circuit could not be rendered{}";

// Rendering is split in two: the DOT text is built from the circuit (under
// its lock), and the files are written and Graphviz is run from the text
// alone, so no lock is held across file I/O or a child process.  The second
// half is cancellable (see cancel.h): a cancelled render kills its child and
// waits for it.

// Writes `dot_text` (to `path`, or to `path` + ".dot" with `keep_dot`) and
// renders it with `dot -Tsvg` into `path`.  File errors throw OsError; a
// program that cannot be started throws InternalError("Failed to run
// graphviz!: <reason>", poisons=false); Graphviz writing nothing throws
// Error(kGraphvizEmptyMessage).
void render_svg(const std::string& dot_text, const std::string& path, bool keep_dot);

// The reactive-circuit text followed by every node's algebraic-circuit text:
// the input of `render_combined_svg`.
template <class S>
std::string combined_dot_text(const ReactiveCircuit<S>& circuit);

// Writes `graphs` to `path`, merges them with `gvpack -u` and renders the
// result with `dot -Tsvg`, all in `path`.  Errors as for render_svg.
void render_combined_svg(const std::string& graphs, const std::string& path);

// Both halves at once, for callers that hold the circuit anyway.
template <class S>
void to_svg(const ReactiveCircuit<S>& circuit, const std::string& path, bool keep_dot) {
    render_svg(circuit.to_dot_text(), path, keep_dot);
}
template <class S>
void to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path) {
    render_combined_svg(combined_dot_text(circuit), path);
}

}  // namespace nelvar
