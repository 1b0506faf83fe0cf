// Statement records of the model language (sources, targets, clauses and
// comparisons) and the generated atom names the circuit leaves are known by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// Keyword order is fixed: it is the order the language lists them in.
enum class DataType { Probability, Density, Number, Boolean, Categorical };

// The keyword of a data type ("Probability", ...).
std::string_view data_type_name(DataType dtype);

// `atom <- source("/channel", Type).` with Type one of the four non-categorical
// keywords.
struct Source {
    std::string atom;
    std::string channel;
    DataType dtype = DataType::Probability;

    static std::optional<Source> from_str(const std::string& statement);
};

// `{c1, c2, ...} <- source("/channel", Categorical).`; categories are split at
// every comma, trimmed, empty ones dropped.
struct CategoricalSource {
    std::vector<std::string> categories;
    std::string channel;

    static std::optional<CategoricalSource> from_str(const std::string& statement);
};

// `atom -> target("/channel").`
struct Target {
    std::string atom;
    std::string channel;

    static std::optional<Target> from_str(const std::string& statement);
};

// `atom < threshold` or `atom > threshold` inside a clause body.  `name` is the
// generated atom that stands for it in the body.
struct ComparisonLiteral {
    std::string atom;
    char op = '<';
    double threshold = 0.0;
    std::string name;
    bool parameterized = false;

    // The first comparison found in the text; nothing when there is none or
    // its threshold has digits that cannot be read (non-ASCII digits).
    static std::optional<ComparisonLiteral> from_str(const std::string& text);

    // This parameterized comparison applied to one numeric source atom: same
    // predicate, and every constant argument equal to the source's.  The result
    // is ground and named canonically (`temp(X) > 30` for `temp(room1)` gives
    // `temp_room1_gt_30`).  Nothing when it is not parameterized or does not
    // apply.
    std::optional<ComparisonLiteral> ground_for(const std::string& source_atom) const;
};

// `head [<- P(p)] [if body].`  Comparisons in the body are replaced by their
// generated names; `and` separates literals like a comma.
struct Clause {
    std::string head;
    std::optional<double> probability;
    std::vector<std::string> body;
    std::vector<ComparisonLiteral> comparisons;
    std::string text;
    // Text between the body's literals that is neither blank nor a comma
    // (`\+` in `\+ sun`, a stray `$`), with the literal that follows it
    // (empty at the end); such text only separates literals, so the checks
    // report it.  `empty_body`: `if` is followed by no literal at all.
    std::vector<std::pair<std::string, std::string>> skipped;
    bool empty_body = false;

    static std::optional<Clause> from_str(const std::string& statement);
    // As above; `unreadable_number` is set when the statement has the shape of
    // a clause but its probability or a threshold uses digits that cannot be
    // read as a decimal number (non-ASCII decimal digits).  Such a clause is
    // not returned: dropping only the number would silently change its rule.
    static std::optional<Clause> from_str(const std::string& statement, bool& unreadable_number);

    // The rule `head.` or `head :- l1, ..., lk.` (with its full stop, without a
    // line feed).  The probability, if any, is not part of it.
    std::string to_asp() const;
    // The comparison whose generated name is the body atom `atom`, if any.
    const ComparisonLiteral* comparison_named(std::string_view atom) const;
};

// One comparison registered for a numeric source: its threshold, whether it is
// `>` and its generated name.
struct ThresholdEntry {
    double threshold = 0.0;
    bool greater = false;
    std::string name;
};

// Distinct thresholds ascending; values closer than 1e-12 to the previously
// kept one count as that one.  Equal values (also infinite ones) always do.
std::vector<double> sorted_thresholds(const std::vector<ThresholdEntry>& entries);
std::vector<double> sorted_thresholds(std::vector<double> thresholds);

// Index of the first sorted threshold within 1e-12 of `threshold`, or nothing.
std::optional<std::size_t> threshold_index(const std::vector<double>& sorted, double threshold);

// `wet`, 0 -> `wet_cause_0`; `alarm(zone1)`, 2 -> `alarm_zone1_cause_2`.
std::string cause_atom_name(const std::string& atom, std::size_t k);
// Cause name of the head's predicate alone: `hot(X)`, 0 -> `hot_cause_0`.
std::string cause_atom_base_name(const std::string& atom, std::size_t k);
// The name a clause's cause is known by before grounding: the base name for
// a head with variables, the cause name otherwise.
std::string clause_cause_name(const std::string& head, std::size_t k);
// Parameter group of the k-th probabilistic clause of a head: `hot(r1)`, 0 -> `hot#0`.
std::string parameter_group_key(const std::string& head, std::size_t k);
// `temperature`, 1 -> `u_temperature_1`; `temp(room1)`, 0 -> `u_temp_room1_0`.
std::string interval_atom_name(const std::string& atom, std::size_t i);

}  // namespace nelvar
