// Stable-model enumeration of answer-set programs with the clingo solver
// library; the only place that talks to clingo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "language/dnf.h"

namespace nelvar::asp {

// A solver failure.  Besides the fixed text and the solver's description
// (the message), it keeps what the solver logged about the program (its
// syntax errors, unsafe variables and the like; never printed) and the
// 1-based program lines those messages point at, so that a caller who knows
// where each line came from can name the statement behind it.
class SolverError : public InternalError {
public:
    SolverError(const std::string& message, std::string log, std::vector<std::size_t> lines)
        : InternalError(message, false), log_(std::move(log)), lines_(std::move(lines)) {}
    const std::string& log() const noexcept { return log_; }
    const std::vector<std::size_t>& lines() const noexcept { return lines_; }

private:
    std::string log_;
    std::vector<std::size_t> lines_;
};

// Leading texts of the fatal errors, one per failing solver call; the
// solver's own description follows after ": ".
inline constexpr std::string_view CONTROL_FAILED = "Failed creating Clingo control.";
inline constexpr std::string_view ADD_FAILED = "Failed to add ASP to Clingo.";
inline constexpr std::string_view GROUND_FAILED = "Failed to ground the ASP with Clingo.";
inline constexpr std::string_view SOLVE_FAILED = "Failed retrieving solve handle from Clingo control.";
inline constexpr std::string_view RESUME_FAILED = "Failed resume on solve handle.";
inline constexpr std::string_view POSITIVE_SYMBOLS_FAILED = "Failed to retrieve positive symbols in the model.";
inline constexpr std::string_view COMPLEMENT_SYMBOLS_FAILED = "Failed to retrieve complementary symbols in the model.";
inline constexpr std::string_view CLOSE_FAILED = "Failed to close solve handle.";
inline constexpr std::string_view OBSERVER_FAILED = "Failed to register the ground-program observer with Clingo.";
inline constexpr std::string_view NULL_SOLVER_MESSAGE = "Ooops, original error message is null.";

// "Stable model limit exceeded: found more than {max_models} stable model(s). ..."
std::string model_limit_message(std::uint64_t max_models);

// One ground rule as the solver hands it over: a choice rule `{heads} :- body`
// or a normal rule `head :- body` (no head: an integrity constraint).  Body
// literals are atom ids, negative for default negation.
struct GroundRule {
    bool choice = false;
    std::vector<std::uint32_t> heads;
    std::vector<std::int32_t> body;
};

// The ground program of a text, without solving it.  Atom ids are the
// solver's; `atoms` names the atoms that have a symbol (id 0: a fact, true in
// every model).  `weight_heads` are the atoms defined by weight rules, which
// the solver makes only for its own cardinality bounds here.
struct GroundProgram {
    std::vector<GroundRule> rules;
    std::vector<std::pair<std::string, std::uint32_t>> atoms;  // symbol text, atom id, in the solver's order
    std::vector<std::uint32_t> weight_heads;
    std::uint32_t atom_bound = 1;  // above every atom id seen
};

// The text the solver writes for the atom `text` (blanks between arguments
// and the like as the solver prints symbols), or nothing when the solver does
// not read `text` as one term.
std::optional<std::string> symbol_text(const std::string& text);

// Grounds `program` with the solver's grounder and returns the ground rules;
// nothing is solved.  Solver failures throw `nelvar::InternalError`.
GroundProgram ground(const std::string& program);

// All stable models of `program`, in the solver's order.  Each model lists
// its true atoms as the solver writes them, then every false atom as "-" and
// its text (a text that already starts with '-' loses it instead).
// More models than `max_models` throw `nelvar::Error` with the limit message,
// as soon as model max_models + 1 is found; every solver failure throws
// `SolverError` (an `InternalError`).  The solver's messages are collected,
// never written to standard error.
std::vector<std::vector<std::string>> solve(const std::string& program, std::optional<std::uint64_t> max_models);

// The same models, each distinct literal text kept once.  With `first_only`
// the search stops after the first model.
InternedDnf solve_interned(const std::string& program, std::optional<std::uint64_t> max_models,
                           bool first_only = false);

}  // namespace nelvar::asp
