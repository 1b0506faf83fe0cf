// The parsed model: its statements in order, the comparison thresholds the
// signal wiring registered, and the translation into answer-set programs.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "language/concepts.h"

namespace nelvar {

struct Model {
    std::vector<Clause> clauses;
    std::vector<Source> sources;
    std::vector<CategoricalSource> categorical_sources;
    std::vector<Target> targets;
    // Numeric source atom -> its comparisons, in discovery order; filled by the
    // signal wiring before the first `to_asp`.
    std::map<std::string, std::vector<ThresholdEntry>> threshold_registry;
    // Statements whose probability or threshold uses digits that cannot be
    // read (non-ASCII decimal digits), in statement order.  Such clauses are
    // left out of `clauses`; `check_numbers` turns the first into an error.
    std::vector<std::string> unreadable_numbers;

    // Never fails: statements of no known kind are skipped.
    static Model from_str(const std::string& text);

    // The answer-set program whose stable models are the ways the target at
    // `target_index` holds.  Internal error for an index beyond `targets`.
    std::string to_asp(std::size_t target_index) const;
    // The program every `to_asp` shares: all of it but the target's line.
    std::string rules_asp() const;

    // Throws `Error` naming the first statement in `unreadable_numbers`.
    void check_numbers() const;
};

}  // namespace nelvar
