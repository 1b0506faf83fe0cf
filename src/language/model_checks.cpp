// Checks of parsed models before anything is solved: what is wrong in a
// statement that was not read, names the solver cannot read, numbers out of
// range, shared channels, and atoms, sources and targets that have no effect.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/cancel.h"
#include "language/matching.h"
#include "language/model.h"

namespace nelvar {

namespace {

constexpr std::string_view kDataTypes[] = {"Probability", "Density", "Number", "Boolean"};
constexpr std::string_view kCategorical[] = {"Categorical"};
constexpr std::string_view kAfterLeftArrow[] = {"source", "P"};
constexpr std::string_view kTarget[] = {"target"};
constexpr std::string_view kIf[] = {"if"};
constexpr std::string_view kChannelExample = "`\"/weather/rain\"`";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}

// A run of ASCII letters, digits and '_' (and any non-ASCII bytes, so that a
// misspelling with an accent stays one word).
std::string_view word_at(std::string_view s, std::size_t i) {
    std::size_t end = i;
    while (end < s.size()) {
        const char c = s[end];
        const bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ascii_word && static_cast<unsigned char>(c) < 0x80) break;
        ++end;
    }
    return s.substr(i, end - i);
}

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
// `"literal" + std::string(...)`.
std::string quoted(std::string_view text) {
    std::string out(1, '`');
    out.append(text).push_back('`');
    return out;
}

// A comparison as the model writes it: `temperature < 5`.
std::string comparison_text(const ComparisonLiteral& comparison) {
    return comparison.atom + " " + comparison.op + " " + threshold_text(comparison.threshold);
}

std::string did_you_mean(std::string_view meant) { return "did you mean " + quoted(meant) + "?"; }

const Regex& channel_regex() {
    static const Regex regex(R"(\A(?:\/\w+)+\z)");
    return regex;
}

// Checks `("/channel", Type).` or `("/channel").` right after `keyword`.
std::optional<std::string> call_problem(std::string_view s, std::size_t i, std::string_view keyword, bool typed,
                                        bool categorical) {
    const std::string opened = quoted(std::string(keyword) + "(");
    if (i >= s.size() || s[i] != '(') return "expected " + opened + " with no blank before the `(`";
    ++i;
    if (i < s.size() && is_blank(s[i])) return "write the channel right after " + opened + ", without a blank";
    if (i < s.size() && s[i] == '\'')
        return "channel names are written in double quotes, as in " + std::string(kChannelExample) +
               ", not in single quotes";
    if (i >= s.size() || s[i] != '"')
        return "the channel name must be written in double quotes, as in " + std::string(kChannelExample);
    const std::size_t close = s.find('"', i + 1);
    if (close == std::string_view::npos) return std::string("the channel name's closing `\"` is missing");
    const std::string_view channel = s.substr(i + 1, close - i - 1);
    if (channel.empty() || channel.front() != '/')
        return "a channel name starts with `/`, as in " + std::string(kChannelExample) + "; found " +
               quoted("\"" + std::string(channel) + "\"");
    if (!channel_regex().search(channel))
        return "a channel name is one or more parts, each `/` followed by letters, digits or `_`, as in " +
               std::string(kChannelExample) + "; found " + quoted("\"" + std::string(channel) + "\"");
    i = close + 1;
    if (typed) {
        const std::string_view example = categorical ? "Categorical" : "Probability";
        if (i >= s.size() || s[i] != ',')
            return "expected a comma and the data type after the channel, as in " +
                   quoted(std::string(kChannelExample.substr(1, kChannelExample.size() - 2)) + ", " +
                          std::string(example));
        ++i;
        if (i >= s.size() || !is_blank(s[i])) return "write a blank after the comma before the data type";
        i = skip_blanks(s, i);
        const std::string_view type = word_at(s, i);
        if (categorical) {
            if (type != "Categorical") {
                if (auto meant = closest_word(type, kCategorical)) return did_you_mean(*meant);
                return "a source written with braces has the data type `Categorical`; found " + quoted(type);
            }
        } else if (std::find(std::begin(kDataTypes), std::end(kDataTypes), type) == std::end(kDataTypes)) {
            if (type == "Categorical")
                return "a Categorical source lists its categories in braces, as in "
                       "`{sunny, cloudy} <- source(\"/weather/sky\", Categorical).`";
            if (auto meant = closest_word(type, kDataTypes))
                return "unknown data type " + quoted(type) + "; " + did_you_mean(*meant);
            return "unknown data type " + quoted(type) + "; the data types are Probability, Density, Number and "
                   "Boolean";
        }
        i += type.size();
    }
    if (i >= s.size() || s[i] != ')') return "expected `)` to close " + opened;
    if (i + 1 >= s.size() || s[i + 1] != '.') return std::string("expected the statement's `.` right after `)`");
    return std::nullopt;
}

// What to do about a number that the body reads as a literal beside a
// comparison operator (the first one in `text`): the comparison was not
// written in the one form the language has, `atom < number`.
std::string misread_comparison(std::string_view text, const std::string& number) {
    const std::string start = quoted(number) + " is no atom; ";
    const std::size_t op = text.find_first_of("<>");
    if ((op + 1 < text.size() && text[op + 1] == '=') || (op > 0 && text[op - 1] == '='))
        return start + "only `<` and `>` compare, and a reading exactly at the threshold counts as below it "
                       "(`temperature < 5` holds at 5); write `<` or `>`";
    std::size_t before = op;
    while (before > 0 && is_blank(text[before - 1])) --before;
    if (before > 0 && text[before - 1] >= '0' && text[before - 1] <= '9')
        return start + "a comparison names the source first and the threshold after it, as in `temperature < 5`";
    std::size_t after = op + 1;
    while (after < text.size() && is_blank(text[after])) ++after;
    if (after < text.size() && text[after] == '.')
        return start + "a threshold has a digit before its point, as in `temperature < 0.5`";
    return start + "a comparison needs a blank on each side of its operator, as in `temperature < 5`";
}

// Blanks are required around an arrow.
std::optional<std::string> arrow_blanks(std::string_view s, std::size_t arrow, std::string_view token) {
    const bool before = arrow > 0 && is_blank(s[arrow - 1]);
    const bool after = arrow + 2 < s.size() && is_blank(s[arrow + 2]);
    if (before && after) return std::nullopt;
    return "write a blank on each side of " + quoted(token);
}

// The probability in `P(...)` at `i` (the 'P'), when it is not written as a
// 0 or 1, a point and at least one digit.
std::optional<std::string> probability_problem(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != '(') return "expected `P(` with the probability, as in `P(0.9)`";
    const std::size_t close = s.find(')', i);
    const std::string_view number = s.substr(i + 2, close == std::string_view::npos ? 0 : close - i - 2);
    static const Regex probability(R"(\A[01]\.[0-9]+\z)");
    if (close != std::string_view::npos && probability.search(number)) return std::nullopt;
    return "a probability is written as 0 or 1, a point and at least one digit, as in `P(0.9)` or `P(1.0)`; found " +
           quoted(s.substr(i, close == std::string_view::npos ? s.size() - i : close + 1 - i));
}

}  // namespace

std::optional<std::string> explain_unread_statement(std::string_view s) {
    if (const std::size_t arrow = s.find("<-"); arrow != std::string_view::npos) {
        if (auto problem = arrow_blanks(s, arrow, "<-")) return problem;
        const std::size_t i = skip_blanks(s, arrow + 2);
        const std::string_view word = word_at(s, i);
        if (word == "source") return call_problem(s, i + word.size(), "source", true, s.front() == '{');
        if (word == "P") {
            if (auto problem = probability_problem(s, i)) return problem;
            // `P(0.9) If rain.`: the word after the probability should be `if`.
            const std::string_view next = word_at(s, skip_blanks(s, s.find(')', i) + 1));
            if (!next.empty() && next != "if")
                if (auto meant = closest_word(next, kIf)) return "unknown word " + quoted(next) + "; " + did_you_mean(*meant);
        } else if (word.empty()) {
            return std::string("expected `source(...)` or `P(...)` after `<-`");
        } else if (auto meant = closest_word(word, kAfterLeftArrow)) {
            return "unknown word " + quoted(word) + " after `<-`; " + did_you_mean(*meant);
        } else {
            return "expected `source(\"/channel\", Type)` or `P(probability)` after `<-`; found " + quoted(word);
        }
    } else if (const std::size_t arrow = s.find("->"); arrow != std::string_view::npos) {
        if (auto problem = arrow_blanks(s, arrow, "->")) return problem;
        const std::size_t i = skip_blanks(s, arrow + 2);
        const std::string_view word = word_at(s, i);
        if (word == "target") return call_problem(s, i + word.size(), "target", false, false);
        if (auto meant = closest_word(word, kTarget))
            return "unknown word " + quoted(word) + " after `->`; " + did_you_mean(*meant);
        return "expected `target(\"/channel\")` after `->`; found " + quoted(word);
    } else if (s.front() == '{') {
        return std::string("a categorical source is written `{sunny, cloudy} <- source(\"/weather/sky\", Categorical).`");
    } else {
        // `head WORD body.`: the second word should be `if`.
        const std::string_view head = word_at(s, 0);
        std::size_t i = head.size();
        if (i < s.size() && s[i] == '(') {
            const std::size_t close = s.find(')', i);
            if (close == std::string_view::npos) return std::string("a `(` is not closed");
            i = close + 1;
        }
        if (i < s.size() && is_blank(s[i])) {
            const std::string_view second = word_at(s, skip_blanks(s, i));
            if (!second.empty() && second != "if")
                if (auto meant = closest_word(second, kIf))
                    return "unknown word " + quoted(second) + "; " + did_you_mean(*meant);
            if (second == "if" && trim(s.substr(skip_blanks(s, i) + 2)) == ".")
                return std::string("a clause needs at least one literal after `if`");
        }
    }
    if (std::count(s.begin(), s.end(), '(') != std::count(s.begin(), s.end(), ')'))
        return std::string("its parentheses do not match");
    return std::nullopt;
}

namespace {

std::size_t arity(const std::string& atom) {
    const auto args = args_of(atom);
    return args ? args->size() : 0;
}

bool is_numeric(DataType dtype) { return dtype == DataType::Number || dtype == DataType::Density; }

// Atoms by predicate and arity: what a body atom, which may have variables,
// can stand for.
class AtomIndex {
public:
    void add(const std::string& atom) {
        atoms_.insert(atom);
        shapes_.insert({predicate_of(atom), arity(atom)});
    }
    // Equal, or of the same predicate and arity when either side could be
    // bound by variables.
    bool covers(const std::string& atom) const {
        if (atoms_.count(atom)) return true;
        return shapes_.count({predicate_of(atom), arity(atom)}) > 0;
    }
    const std::set<std::string>& atoms() const { return atoms_; }

private:
    std::set<std::string> atoms_;
    std::set<std::pair<std::string, std::size_t>> shapes_;
};

// The names that the "did you mean" hints of one check may compare, summed
// over the hints.  Each unknown name is compared with every known one, so a
// model with thousands of unknown names would take minutes; past the budget
// the hints are left out, and the warnings stay.
constexpr std::size_t kSuggestionComparisons = 1'000'000;

// "; did you mean `rain`?" when a known atom is a likely typo of `atom`.
std::string suggestion(const std::string& atom, const std::set<std::string>& known, std::size_t& budget) {
    if (known.size() > budget) return {};
    budget -= known.size();
    check_cancelled();
    std::vector<std::string_view> candidates(known.begin(), known.end());
    if (auto meant = closest_word(atom, candidates); meant && *meant != atom)
        return "; did you mean " + quoted(*meant) + "?";
    return {};
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void Model::check() {
    // A literal written twice in one statement is reported once.
    std::set<std::pair<std::string, std::string>> reported;  // (statement text, message)
    auto add = [&](Severity severity, std::size_t statement, std::string message) {
        const Statement& where = statements.at(statement);
        if (!reported.emplace(where.text, message).second) return;
        diagnostics.push_back({severity, where.where, where.text, std::move(message)});
    };

    // Names the solver cannot read, variables where one fixed atom is meant,
    // probabilities outside [0, 1].
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (auto problem = name_problem(sources[i].atom, "source atom", false))
            add(Severity::Error, source_statements[i], *problem);
    for (std::size_t i = 0; i < categorical_sources.size(); ++i) {
        for (const std::string& category : categorical_sources[i].categories)
            if (auto problem = name_problem(category, "category", false))
                add(Severity::Error, categorical_statements[i], *problem);
        if (categorical_sources[i].categories.empty())
            add(Severity::Error, categorical_statements[i], "a categorical source needs at least one category");
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (auto problem = name_problem(targets[i].atom, "target atom", true))
            add(Severity::Error, target_statements[i], *problem);
        else if (has_variable_arg(targets[i].atom))
            add(Severity::Error, target_statements[i],
                "the target " + quoted(targets[i].atom) +
                    " has a variable; a target names one atom whose value is reported, so its arguments are "
                    "constants, as in `hot(room1)`");
    }
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        const Clause& clause = clauses[i];
        const std::size_t statement = clause_statements[i];
        if (auto problem = name_problem(clause.head, "clause head", true)) add(Severity::Error, statement, *problem);
        // A body that holds an arrow or a quote has swallowed the next statement.
        bool swallowed = false;
        if (const std::size_t body = clause.text.find(" if "); body != std::string::npos) {
            for (std::string_view token : {"->", "<-", "\"", "'"})
                if (clause.text.find(token, body) != std::string::npos) {
                    add(Severity::Warning, statement,
                        "the body holds `" + std::string(token) +
                            "`, so it has run into the next statement: is the `.` at the end of a line missing?");
                    swallowed = true;
                    break;
                }
        }
        // Text between literals only separates them: a negation written
        // another way (`\+ sun`, `-sun`) would silently read `sun`.
        for (const auto& piece : clause.skipped) {
            if (swallowed) break;  // the next statement's text: reported above
            const std::string& gap = piece.first;
            const std::string& next = piece.second;
            if (gap.find_first_not_of("<>=") == std::string::npos) continue;  // a comparison without blanks: below
            static constexpr std::string_view kNegations[] = {"\\+", "-", "~", "!", "\xC2\xAC"};
            const bool negation = !next.empty() && next.rfind("not", 0) != 0 &&
                                  std::any_of(std::begin(kNegations), std::end(kNegations), [&gap](std::string_view sign) {
                                      return gap.size() >= sign.size() &&
                                             gap.compare(gap.size() - sign.size(), sign.size(), sign) == 0;
                                  });
            if (negation)
                add(Severity::Warning, statement,
                    quoted(gap) + " before " + quoted(next) + " is no negation here: it is skipped and the body reads " +
                        quoted(next) + "; negation is written " + quoted("not " + next));
            else
                add(Severity::Warning, statement,
                    quoted(gap) + " in the body is no literal and is skipped; a body lists atoms, separated by "
                                  "commas, each optionally after `not`");
        }
        if (clause.empty_body)
            add(Severity::Warning, statement,
                "`if` is followed by no literal, so the clause for " + quoted(clause.head) + " has no condition");
        if (clause.probability && !(*clause.probability >= 0.0 && *clause.probability <= 1.0))
            add(Severity::Error, statement,
                "the probability " + threshold_text(*clause.probability) + " is outside [0, 1]");
        for (const ComparisonLiteral& comparison : clause.comparisons)
            if (auto problem = name_problem(comparison.atom, "compared atom", true))
                add(Severity::Error, statement, *problem);
        const bool has_operator = clause.text.find_first_of("<>") != std::string::npos;
        for (const std::string& literal : clause.body) {
            const std::string atom(without_negation(literal));
            if (clause.comparison_named(atom) != nullptr) continue;
            if (all_digits(atom) && has_operator)
                add(Severity::Error, statement, misread_comparison(clause.text, atom));
            else if (atom == "not")
                add(Severity::Error, statement, "`not` needs an atom after it");
            else if (auto problem = name_problem(atom, "body atom", true))
                add(Severity::Error, statement, *problem);
        }
    }

    // The solver writes arguments without blanks, and the leaves of a
    // Probability or Boolean source are found by the solver's text: `p(a, b)`
    // would never match `p(a,b)`.  A Number or Density source is read through
    // its comparisons, which match its text as written (and are checked
    // below), so a blank changes nothing there.
    auto blank_in_arguments = [&](const std::string& atom, std::size_t statement) {
        const std::size_t open = atom.find('(');
        if (open == std::string::npos || atom.find_first_of(" \t", open) == std::string::npos) return;
        std::string compact;
        for (char c : atom)
            if (c != ' ' && c != '\t') compact += c;
        add(Severity::Warning, statement,
            quoted(atom) + " has a blank between its arguments; the solver writes " + quoted(compact) +
                ", so this atom's leaves never match and its values change nothing: write " + quoted(compact));
    };
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].dtype == DataType::Probability || sources[i].dtype == DataType::Boolean)
            blank_in_arguments(sources[i].atom, source_statements[i]);
    for (std::size_t i = 0; i < categorical_sources.size(); ++i)
        for (const std::string& category : categorical_sources[i].categories)
            blank_in_arguments(category, categorical_statements[i]);

    // One source per channel: a channel's writer encodes for one source's leaves.
    std::map<std::string, std::size_t> channel_owner;
    auto claim = [&](const std::string& channel, std::size_t statement) {
        auto [owner, fresh] = channel_owner.emplace(channel, statement);
        if (!fresh)
            add(Severity::Error, statement,
                "the channel " + quoted(channel) + " is already declared by the source on line " +
                    std::to_string(statements[owner->second].where.line) +
                    "; each channel feeds one source, so give this one its own channel");
    };
    for (std::size_t i = 0; i < sources.size(); ++i) claim(sources[i].channel, source_statements[i]);
    for (std::size_t i = 0; i < categorical_sources.size(); ++i)
        claim(categorical_sources[i].channel, categorical_statements[i]);

    // One declaration per atom: leaves are found by name, so a second
    // source or category of the same atom leaves one of them unread.
    std::map<std::string, std::size_t> atom_owner;
    auto declare = [&](const std::string& atom, std::size_t statement) {
        auto [owner, fresh] = atom_owner.emplace(atom, statement);
        if (fresh) return;
        add(Severity::Warning, statement,
            quoted(atom) + " is already declared " +
                (owner->second == statement ? std::string("earlier in this statement")
                                            : "by the statement on line " +
                                                  std::to_string(statements[owner->second].where.line)) +
                "; only one of the two is read, so give each its own atom");
    };
    for (std::size_t i = 0; i < sources.size(); ++i) declare(sources[i].atom, source_statements[i]);
    for (std::size_t i = 0; i < categorical_sources.size(); ++i)
        for (const std::string& category : categorical_sources[i].categories)
            declare(category, categorical_statements[i]);

    // Names the compilation makes up (the causes of probabilistic clauses,
    // the intervals of numeric sources, compared atoms) drop every character
    // that is not a letter or digit, so two different atoms can make the same
    // name, or an atom of the user's can be one: the leaves behind them then
    // merge and the values change.
    using Owner = std::pair<std::string, std::size_t>;  // (what a made name stands for, statement)
    std::map<std::string, Owner> made;                  // name -> its owner
    auto make_name = [&](const std::string& name, const std::string& atom, std::size_t statement, const char* what) {
        auto [owner, fresh] = made.emplace(name, std::make_pair(atom, statement));
        if (!fresh && owner->second.first != atom)
            add(Severity::Warning, statement,
                quoted(atom) + " and " + quoted(owner->second.first) + " (line " +
                    std::to_string(statements[owner->second.second].where.line) + ") both give the " + what + " " +
                    quoted(name) + ", so their values merge; rename one of them");
    };
    // A clause with variables in its head names its groundings' causes
    // after a base name (`hot_cause_0(r1)` for `hot(X)`), which a ground
    // clause's cause (`hot_cause_0` for `hot`) or another head's base name
    // (`hot(Y)`) can equal: their leaves then take one probability.
    std::map<std::string, std::size_t> cause_counts;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (!clauses[i].probability) continue;
        const std::string& head = clauses[i].head;
        const std::size_t k = cause_counts[head]++;
        make_name(clause_cause_name(head, k), head, clause_statements[i],
                  has_variable_arg(head) ? "probability leaf name" : "probability leaf");
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (is_numeric(sources[i].dtype))
            make_name(interval_atom_name(sources[i].atom, 0), sources[i].atom, source_statements[i], "interval leaves");
    for (std::size_t i = 0; i < clauses.size(); ++i)
        for (const ComparisonLiteral& comparison : clauses[i].comparisons)
            if (!comparison.parameterized)
                make_name(comparison.name, comparison_text(comparison), clause_statements[i], "atom");
    // Names made with arguments go by their predicate: parameterized
    // comparisons (`nelvar_temp_gt_30(room1)`), and the causes of a clause
    // with variables in its head (`hot_cause_0(r1)`, `hot_cause_3(r1)`).
    // Every interval of a numeric source is `u_{atom}_{k}`; only the first
    // is listed in `made`, since their count follows from the thresholds.
    std::map<std::string, Owner> made_predicates, numbered_predicates, numbered_atoms;
    const auto without_number = [](const std::string& name) {
        std::string prefix = name;
        while (!prefix.empty() && prefix.back() >= '0' && prefix.back() <= '9') prefix.pop_back();
        return prefix;
    };
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        const std::string& head = clauses[i].head;
        if (clauses[i].probability && has_variable_arg(head))
            numbered_predicates.emplace(without_number(clause_cause_name(head, 0)), Owner(head, clause_statements[i]));
        for (const ComparisonLiteral& comparison : clauses[i].comparisons)
            if (comparison.parameterized)
                made_predicates.emplace(predicate_of(comparison.name),
                                        Owner(comparison_text(comparison), clause_statements[i]));
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (is_numeric(sources[i].dtype))
            numbered_atoms.emplace(without_number(interval_atom_name(sources[i].atom, 0)),
                                   Owner(sources[i].atom, source_statements[i]));
    // What a name of the user's stands for among the made ones, if anything.
    const auto made_owner = [&](const std::string& atom) -> const Owner* {
        const auto numbered = [&](const std::map<std::string, Owner>& owners, const std::string& name) -> const Owner* {
            const std::string prefix = without_number(name);
            if (prefix.size() == name.size()) return nullptr;
            const auto owner = owners.find(prefix);
            return owner == owners.end() ? nullptr : &owner->second;
        };
        if (auto owner = made.find(atom); owner != made.end()) return &owner->second;
        if (const Owner* owner = numbered(numbered_atoms, atom)) return owner;
        const std::string predicate = predicate_of(atom);
        if (predicate.size() == atom.size()) return nullptr;
        if (auto owner = made_predicates.find(predicate); owner != made_predicates.end()) return &owner->second;
        return numbered(numbered_predicates, predicate);
    };
    auto user_atom = [&](const std::string& atom, std::size_t statement) {
        const auto* owner = made_owner(atom);
        if (owner != nullptr)
            add(Severity::Warning, statement,
                quoted(atom) + " is also the name made for " + quoted(owner->first) + " (line " +
                    std::to_string(statements[owner->second].where.line) +
                    "), so the two are one atom; rename " + quoted(atom));
        return owner != nullptr;
    };
    for (std::size_t i = 0; i < clauses.size(); ++i) user_atom(clauses[i].head, clause_statements[i]);
    for (std::size_t i = 0; i < sources.size(); ++i) user_atom(sources[i].atom, source_statements[i]);
    for (std::size_t i = 0; i < categorical_sources.size(); ++i)
        for (const std::string& category : categorical_sources[i].categories)
            user_atom(category, categorical_statements[i]);
    for (std::size_t i = 0; i < targets.size(); ++i) user_atom(targets[i].atom, target_statements[i]);

    // What each atom can come from.
    AtomIndex heads, two_valued, categories, body;
    std::set<std::string> numeric;
    for (const Clause& clause : clauses) heads.add(clause.head);
    for (const Source& source : sources)
        if (is_numeric(source.dtype))
            numeric.insert(source.atom);
        else
            two_valued.add(source.atom);
    for (const CategoricalSource& categorical : categorical_sources)
        for (const std::string& category : categorical.categories) categories.add(category);
    std::set<std::string> known = heads.atoms();
    known.insert(two_valued.atoms().begin(), two_valued.atoms().end());
    known.insert(categories.atoms().begin(), categories.atoms().end());
    std::set<std::string> compared_sources;
    std::size_t suggestion_budget = kSuggestionComparisons;

    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if ((i & 0x3FF) == 0) check_cancelled();
        const Clause& clause = clauses[i];
        const std::size_t statement = clause_statements[i];
        for (const ComparisonLiteral& comparison : clause.comparisons) {
            bool applies = false;
            for (const std::string& source : numeric)
                if (comparison.parameterized ? comparison.ground_for(source).has_value() : comparison.atom == source) {
                    compared_sources.insert(source);
                    applies = true;
                }
            if (!applies)
                add(Severity::Warning, statement,
                    quoted(comparison.atom) + " is no Number or Density source, so " +
                        quoted(comparison_text(comparison)) +
                        " is never true" + suggestion(comparison.atom, numeric, suggestion_budget));
        }
        for (const std::string& literal : clause.body) {
            const std::string atom(without_negation(literal));
            if (clause.comparison_named(atom) != nullptr) continue;
            body.add(atom);
            if (numeric.count(atom))
                add(Severity::Warning, statement,
                    quoted(atom) + " is a Number or Density source, which a body reads only through a comparison, "
                                   "as in " + quoted(atom + " < 5") + "; alone it is never true");
            else if (!heads.covers(atom) && !two_valued.covers(atom) && !categories.covers(atom) &&
                     !all_digits(atom) && atom != "not" && !user_atom(atom, statement))
                add(Severity::Warning, statement,
                    quoted(atom) + " is the head of no clause and declared by no source, so it is never true" +
                        suggestion(atom, known, suggestion_budget));
        }
    }

    // Sources that nothing reads, targets that nothing makes true.  A target
    // that is itself a source or category atom reads it.
    for (const Target& target : targets) body.add(target.atom);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Source& source = sources[i];
        const bool read = is_numeric(source.dtype) ? compared_sources.count(source.atom) > 0 : body.covers(source.atom);
        if (!read)
            add(Severity::Warning, source_statements[i],
                "no clause reads the source " + quoted(source.atom) + ", so its values change nothing" +
                    (is_numeric(source.dtype) ? " (a Number or Density source is read through comparisons)" : ""));
    }
    for (std::size_t i = 0; i < categorical_sources.size(); ++i) {
        const auto& listed = categorical_sources[i].categories;
        if (!listed.empty() && std::none_of(listed.begin(), listed.end(),
                                            [&](const std::string& c) { return body.covers(c); }))
            add(Severity::Warning, categorical_statements[i],
                "no clause reads any category of this source, so its values change nothing");
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& atom = targets[i].atom;
        if (!heads.covers(atom) && !categories.covers(atom) && !(two_valued.covers(atom) && body.covers(atom)) &&
            made_owner(atom) == nullptr)
            add(Severity::Warning, target_statements[i],
                "no clause has " + quoted(atom) + " as its head, so the target is never true" +
                    suggestion(atom, heads.atoms(), suggestion_budget));
    }

    // A statement read only in part whose read part is then refused (`P (0.9)`
    // leaves `0.` to be read as a clause): the part that was not read is the
    // mistake, so it is an error too, reported before what the read part
    // caused (the parse noted it first).
    std::set<std::string> refused;
    for (const Diagnostic& d : diagnostics)
        if (d.severity == Severity::Error) refused.insert(d.statement);
    for (Diagnostic& d : diagnostics)
        if (d.severity == Severity::Warning && d.message.rfind("only `", 0) == 0 && refused.count(d.statement))
            d.severity = Severity::Error;
    sort_by_position(diagnostics);
}

void Model::check_parameter_groups() {
    // A parameter group is the head's predicate and the clause's cause index
    // for its head text, so clauses of one predicate with different heads
    // (`hot(r1) <- P(0.5)`, `hot(r2) <- P(0.9)`) share one group, and one
    // learning step gives them all one value.  Heads whose cause names are
    // equal too are reported by `check` already.
    std::map<std::string, std::size_t> counts;
    std::map<std::string, std::size_t> first_of_group;  // key -> clause
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (!clauses[i].probability) continue;
        const std::string& head = clauses[i].head;
        const std::size_t k = counts[head]++;
        const std::string key = parameter_group_key(head, k);
        auto [first, fresh] = first_of_group.emplace(key, i);
        if (fresh) continue;
        const std::string& other = clauses[first->second].head;
        if (other == head || clause_cause_name(other, k) == clause_cause_name(head, k)) continue;
        const Statement& where = statements.at(clause_statements[i]);
        diagnostics.push_back(
            {Severity::Warning, where.where, where.text,
             quoted(head) + " and " + quoted(other) + " (line " +
                 std::to_string(statements.at(clause_statements[first->second]).where.line) +
                 ") share the parameter group " + quoted(key) +
                 ", so a learning step gives their probabilities one value; to learn them apart, give one of "
                 "them another predicate"});
    }
}

}  // namespace nelvar
