// Diagnostics of model texts: where a problem is in the user's text, which
// statement it is in, what was wrong, and the error that carries them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nelvar {

// A position in the model text as the user wrote it: 1-based line, and
// 1-based column counted in characters (code points), not bytes.
struct Location {
    std::size_t line = 0;
    std::size_t column = 0;
};

// Errors make a model meaningless and always stop compilation; warnings
// describe statements that are skipped or have no effect, and stop it only
// when the caller asks for strict checking.
enum class Severity { Warning, Error };

struct Diagnostic {
    Severity severity = Severity::Warning;
    Location where;
    std::string statement;  // the statement's text as parsed (lines joined)
    std::string message;    // what is wrong and what to write instead

    // "line 3, column 1: {message} (in `{statement}`)": what the user sees.
    std::string text() const;
};

// A model that cannot be compiled as written.  `problems` lists every problem
// found, errors first, each group in statement order; the message shows them
// all.  Derives from Error so that code which handles model errors in general
// handles it too.
class ModelError : public Error {
public:
    explicit ModelError(std::vector<Diagnostic> problems);
    const std::vector<Diagnostic>& problems() const noexcept { return problems_; }

private:
    std::vector<Diagnostic> problems_;
};

// Orders diagnostics by line and column, keeping the order of those at one place.
void sort_by_position(std::vector<Diagnostic>& diagnostics);

// Throws ModelError when `diagnostics` holds an error, or under `strict` any
// problem at all; otherwise does nothing.
void raise_if_refused(std::span<const Diagnostic> diagnostics, bool strict);

// Optimal string alignment distance (insertions, deletions, substitutions and
// swaps of neighbours each cost 1): "sorce" -> "source" and "tagret" ->
// "target" are 1 apart.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to `word`, if it is close enough to be a likely typo:
// equal ignoring ASCII case, or at most one edit per three characters of the
// candidate (at least one; none for candidates shorter than three).
std::optional<std::string_view> closest_word(std::string_view word, std::span<const std::string_view> candidates);

// Why `name` cannot be an atom the solver reads, or nothing when it can.  A
// name is a predicate (an ASCII lowercase letter, then ASCII letters, digits
// and '_'), optionally followed by a parenthesised, comma-separated list of
// arguments; each argument is a constant of the same form, a non-negative
// integer, or, where `variables_allowed`, a variable (an ASCII uppercase
// letter, then letters, digits and '_').  `what` names the role in the
// message ("source atom", "category", ...).
std::optional<std::string> name_problem(std::string_view name, std::string_view what, bool variables_allowed);

// The offset of the first byte that is not part of valid UTF-8, or nothing.
std::optional<std::size_t> invalid_utf8_at(std::string_view text);

}  // namespace nelvar
