// Parsing of single statements into records, comparison grounding and the
// generated names of cause and interval atoms.
#include "language/concepts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "language/matching.h"

namespace nelvar {

namespace {

// Reads `[+-]?\d+(\.\d+)?` as matched by the patterns.  `\d` also matches
// non-ASCII decimal digits, which no number reader understands: nothing then.
std::optional<double> read_decimal(std::string_view text) {
    // Any byte other than an ASCII digit, point or sign refuses the whole text before from_chars
    // runs, so the overflow branch below only ever sees ASCII digits.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-')) return std::nullopt;
    // from_chars accepts a leading `-` but not `+`, so `+0.5` is read as `0.5`; a lone `+` leaves
    // nothing and is refused next.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Written out in full, a number beyond the double range overflows to
        // infinity and one below its smallest step underflows to zero, as a
        // decimal reader rounding to nearest would give.
        const bool negative = text.front() == '-';
        const std::string_view digits = negative ? text.substr(1) : text;
        // Only the part before the point decides. A non-zero digit there means a magnitude of at
        // least 1, so out of range is an overflow: `-1` followed by 400 zeros gives minus
        // infinity. `0.` followed by 400 zeros and a 1 has integer part `0` and gives zero.
        const std::string_view integer_part = digits.substr(0, digits.find('.'));
        const bool overflow = integer_part.find_first_not_of('0') != std::string_view::npos;
        const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    // A partial read is refused too: `1.2.3` stops after `1.2`, so its end falls short of the
    // text's.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// The comparison of one match of the comparison pattern; nothing when its
// threshold cannot be read.
std::optional<ComparisonLiteral> comparison_from_match(const RegexMatch& match) {
    // The three named groups are dereferenced unchecked, so every match passed in must carry all
    // of them; only the threshold can fail.
    const auto threshold = read_decimal(*match.group("comp_threshold"));
    if (!threshold) return std::nullopt;
    ComparisonLiteral literal;
    literal.atom = std::string(*match.group("comp_atom"));
    literal.op = match.group("comp_op")->front();
    literal.threshold = *threshold;
    literal.parameterized = has_variable_arg(literal.atom);
    // A comparison with a variable argument gets a predicate-level name followed by its arguments
    // as written, e.g. the name built from `temp`, `>` and 30, then `(X)`. ground_for later gives
    // each matching source atom its canonical name.
    if (literal.parameterized) {
        const auto args = args_of(literal.atom);
        literal.name = parameterized_comparison_predicate(predicate_of(literal.atom), literal.op, literal.threshold) +
                       "(" + (args ? join(*args, ", ") : std::string()) + ")";
    } else {
        literal.name = canonical_comparison_name(literal.atom, literal.op, literal.threshold);
    }
    return literal;
}

// Text with every match of `regex` replaced by `replacement(match)`.
template <class Replace>
std::string replace_all(const Regex& regex, const std::string& text, Replace replacement) {
    // Text between matches is copied unchanged and each match is replaced in turn, so matches must
    // come in order without overlap; a text without matches comes back whole.
    std::string out;
    std::size_t position = 0;
    for (const RegexMatch& match : regex.find_all(text)) {
        out.append(text, position, match.start() - position);
        out += replacement(match);
        position = match.end();
    }
    out.append(text, position, std::string::npos);
    return out;
}

// Equality is tried first because two equal infinities differ by NaN, which fails the tolerance
// test.
bool close_thresholds(double a, double b) { return a == b || std::abs(a - b) < 1e-12; }

}  // namespace

std::string_view data_type_name(DataType dtype) {
    switch (dtype) {
        case DataType::Probability: return "Probability";
        case DataType::Density: return "Density";
        case DataType::Number: return "Number";
        case DataType::Boolean: return "Boolean";
        case DataType::Categorical: return "Categorical";
    }
    return "";
}

std::optional<Source> Source::from_str(const std::string& statement) {
    const auto match = source_regex().search(statement);
    if (!match) return std::nullopt;
    Source source;
    source.atom = std::string(*match->group("atom"));
    source.channel = std::string(*match->group("topic"));
    const std::string_view keyword = *match->group("dtype");
    // Categorical is left out, so a keyword matching none of the four leaves dtype at its default,
    // Probability.
    for (DataType dtype : {DataType::Probability, DataType::Density, DataType::Number, DataType::Boolean})
        if (data_type_name(dtype) == keyword) source.dtype = dtype;
    return source;
}

std::optional<CategoricalSource> CategoricalSource::from_str(const std::string& statement) {
    const auto match = categorical_source_regex().search(statement);
    if (!match) return std::nullopt;
    CategoricalSource source;
    const std::string_view categories = *match->group("categories");
    std::size_t begin = 0;
    // The `<=` also reads the piece after the last comma: `a, ,b,` splits into `a`, a blank, `b`
    // and an empty tail, and only `a` and `b` are kept; duplicates stay.
    while (begin <= categories.size()) {
        std::size_t comma = categories.find(',', begin);
        if (comma == std::string_view::npos) comma = categories.size();
        const std::string_view category = trim(categories.substr(begin, comma - begin));
        if (!category.empty()) source.categories.emplace_back(category);
        begin = comma + 1;
    }
    source.channel = std::string(*match->group("topic"));
    return source;
}

std::optional<Target> Target::from_str(const std::string& statement) {
    const auto match = target_regex().search(statement);
    if (!match) return std::nullopt;
    return Target{std::string(*match->group("atom")), std::string(*match->group("topic"))};
}

std::optional<ComparisonLiteral> ComparisonLiteral::from_str(const std::string& text) {
    const auto match = comparison_literal_regex().search(text);
    if (!match) return std::nullopt;
    return comparison_from_match(*match);
}

std::optional<ComparisonLiteral> ComparisonLiteral::ground_for(const std::string& source_atom) const {
    if (!parameterized) return std::nullopt;
    if (predicate_of(atom) != predicate_of(source_atom)) return std::nullopt;
    const auto own_args = args_of(atom);
    const auto source_args = args_of(source_atom);
    // When either atom has no argument list, the argument check is skipped and the predicate alone
    // decides.
    if (own_args && source_args) {
        if (own_args->size() != source_args->size()) return std::nullopt;
        for (std::size_t i = 0; i < own_args->size(); ++i)
            if (!starts_with_uppercase((*own_args)[i]) && (*own_args)[i] != (*source_args)[i]) return std::nullopt;
    }
    return ComparisonLiteral{source_atom, op, threshold, canonical_comparison_name(source_atom, op, threshold), false};
}

std::optional<Clause> Clause::from_str(const std::string& statement) {
    bool unreadable_number = false;
    return from_str(statement, unreadable_number);
}

std::optional<Clause> Clause::from_str(const std::string& statement, bool& unreadable_number) {
    unreadable_number = false;
    const auto match = clause_regex().search(statement);
    if (!match) return std::nullopt;
    Clause clause;
    clause.head = std::string(*match->group("atom"));
    // A probability that is present but unreadable refuses the whole clause rather than leaving it
    // without a probability.
    if (const auto probability = match->group("probability")) {
        clause.probability = read_decimal(*probability);
        if (!clause.probability) {
            unreadable_number = true;
            return std::nullopt;
        }
    }
    const auto body_group = match->group("body");
    const std::string body = body_group ? std::string(*body_group) : std::string();

    // Each comparison is replaced by its generated name and recorded in body order, one entry per
    // occurrence. An unreadable threshold sets the flag and leaves nothing in its place, and the
    // clause is refused once the body has been scanned.
    std::string with_names = replace_all(comparison_literal_regex(), body, [&](const RegexMatch& found) {
        auto literal = comparison_from_match(found);
        if (!literal) {
            unreadable_number = true;
            return std::string();
        }
        clause.comparisons.push_back(std::move(*literal));
        return clause.comparisons.back().name;
    });
    if (unreadable_number) return std::nullopt;

    // Each `and` becomes a blank, so `a and b` is scanned as two separate literals.
    const std::string separated =
        replace_all(and_keyword_regex(), with_names, [](const RegexMatch&) { return std::string(" "); });
    std::size_t gap_begin = 0;
    // A gap runs from the previous literal's end to the next one's start. Whatever survives
    // trimming blanks and commas is recorded with the following literal, e.g. a stray `$` before
    // `wet` gives the pair `$`, `wet`.
    auto note_gap = [&](std::size_t gap_end, std::string_view next) {
        const std::string_view gap = std::string_view(separated).substr(gap_begin, gap_end - gap_begin);
        const std::size_t first = gap.find_first_not_of(" \t\r\n\f\v,");
        if (first == std::string_view::npos) return;
        const std::size_t last = gap.find_last_not_of(" \t\r\n\f\v,");
        clause.skipped.emplace_back(std::string(gap.substr(first, last - first + 1)), std::string(next));
    };
    // A literal written twice is read once: a conjunction holds it once
    // either way, and the solver takes time quadratic in repeated literals.
    std::unordered_set<std::string> read;
    for (const RegexMatch& literal : literal_regex().find_all(separated)) {
        note_gap(literal.start(), *literal.group("literal"));
        gap_begin = literal.end();
        std::string plain = with_plain_negation(*literal.group("literal"));
        // Duplicates are judged on the text after with_plain_negation, and the first occurrence
        // keeps its place.
        if (read.insert(plain).second) clause.body.push_back(std::move(plain));
    }
    note_gap(separated.size(), {});
    // A fact with no body group has an empty body but does not count as empty_body.
    clause.empty_body = body_group.has_value() && clause.body.empty();
    clause.text = std::string(trim(statement));
    return clause;
}

const ComparisonLiteral* Clause::comparison_named(std::string_view atom) const {
    for (const ComparisonLiteral& comparison : comparisons)
        if (comparison.name == atom) return &comparison;
    return nullptr;
}

std::string Clause::to_asp() const {
    if (body.empty()) return head + ".";
    return head + " :- " + join(body, ", ") + ".";
}

std::vector<double> sorted_thresholds(const std::vector<ThresholdEntry>& entries) {
    std::vector<double> thresholds;
    thresholds.reserve(entries.size());
    for (const ThresholdEntry& entry : entries) thresholds.push_back(entry.threshold);
    return sorted_thresholds(std::move(thresholds));
}

// Sorting lets each value be compared only with the last one kept. For 0, 0.6e-12 and 1.2e-12, the
// second is within 1e-12 of 0 and is dropped. The third is compared with 0, not with the dropped
// value, and is kept.
std::vector<double> sorted_thresholds(std::vector<double> thresholds) {
    std::sort(thresholds.begin(), thresholds.end());
    std::vector<double> kept;
    for (double value : thresholds)
        if (kept.empty() || !close_thresholds(value, kept.back())) kept.push_back(value);
    return kept;
}

std::optional<std::size_t> threshold_index(const std::vector<double>& sorted, double threshold) {
    for (std::size_t j = 0; j < sorted.size(); ++j)
        if (close_thresholds(sorted[j], threshold)) return j;
    return std::nullopt;
}

std::string cause_atom_name(const std::string& atom, std::size_t k) {
    return sanitize_atom(atom) + "_cause_" + std::to_string(k);
}

std::string cause_atom_base_name(const std::string& atom, std::size_t k) {
    return cause_atom_name(predicate_of(atom), k);
}

std::string clause_cause_name(const std::string& head, std::size_t k) {
    // A head with variables shares one cause name across its groundings; a ground head gets its
    // own.
    return has_variable_arg(head) ? cause_atom_base_name(head, k) : cause_atom_name(head, k);
}

std::string parameter_group_key(const std::string& head, std::size_t k) {
    // Only the predicate enters the key, so `hot(r1)` and `hot(r2)` at 0 both give `hot#0`.
    return predicate_of(head) + "#" + std::to_string(k);
}

std::string interval_atom_name(const std::string& atom, std::size_t i) {
    return "u_" + sanitize_atom(atom) + "_" + std::to_string(i);
}

}  // namespace nelvar
