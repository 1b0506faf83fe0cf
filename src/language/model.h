// The parsed model: its statements in order, the comparison thresholds the
// signal wiring registered, and the translation into answer-set programs.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language/concepts.h"
#include "language/diagnostics.h"

namespace nelvar {

// One statement as the user wrote it: where it starts and its text (lines
// joined, trimmed, with its full stop).
struct Statement {
    Location where;
    std::string text;
};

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
    // left out of `clauses`; each is an error in `diagnostics`.
    std::vector<std::string> unreadable_numbers;

    // Every statement of the text, parsed or skipped, in order; and for each
    // record of the four lists, the index of its statement here.
    std::vector<Statement> statements;
    std::vector<std::size_t> clause_statements, source_statements, categorical_statements, target_statements;
    // Problems found so far: by `from_str`, statements that were skipped or
    // only partly read, unreadable numbers and a text that is not UTF-8; by
    // `check`, the rest.
    std::vector<Diagnostic> diagnostics;

    // Never fails: statements of no known kind are skipped (and diagnosed).
    static Model from_str(const std::string& text);

    // Checks the parsed statements before anything is solved and appends what
    // it finds to `diagnostics`.  Errors: names the solver cannot read, a
    // variable in a source, category or target, a probability outside [0, 1],
    // two sources on one channel.  Warnings: a body atom that nothing defines
    // or declares, a comparison of something that is no numeric source, a
    // source that no clause reads, a target that no clause can make true.
    void check();

    // Warnings for learning: clauses of different heads that share a
    // parameter group (`hot(r1)` and `hot(r2)` are both `hot#0`).  Appended
    // to `diagnostics`.
    void check_parameter_groups();

    // The answer-set program whose stable models are the ways the target at
    // `target_index` holds.  Internal error for an index beyond `targets`.
    // With `line_statements`, it receives for each line of the program (the
    // first at position 0) the index in `statements` of the statement that
    // produced it.
    std::string to_asp(std::size_t target_index, std::vector<std::size_t>* line_statements = nullptr) const;
    // The program every `to_asp` shares: all of it but the target's line
    // (with `line_statements` as for `to_asp`).
    std::string rules_asp(std::vector<std::size_t>* line_statements = nullptr) const;

};

// What is wrong in a statement that no pattern reads in full: a misspelt
// keyword or data type (with the closest valid one), a channel name without
// double quotes or leading '/', a probability not written as 0.x or 1.x,
// missing blanks around an arrow.  Nothing when no such mistake is found.
std::optional<std::string> explain_unread_statement(std::string_view statement);

}  // namespace nelvar
