// Parsing of whole model texts and their translation, one target at a time,
// into the answer-set programs whose stable models become circuit products.
#include "language/model.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "circuit/error.h"
#include "language/matching.h"

namespace nelvar {

namespace {

// Lines lose one trailing '\r' and everything from the first '#'; blank lines
// go; the rest are joined by one space so that statements may span lines.
std::string join_lines(const std::string& text) {
    std::string joined;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t newline = text.find('\n', begin);
        if (newline == std::string::npos) newline = text.size();
        std::string_view line = std::string_view(text).substr(begin, newline - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line.substr(0, line.find('#')));
        if (!line.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += line;
        }
        begin = newline + 1;
    }
    return joined;
}

// A literal without its leading "not " (every repetition of it).
std::string_view without_negation(std::string_view literal) {
    while (literal.substr(0, 4) == "not ") literal.remove_prefix(4);
    return literal;
}

std::string predicate_text(std::string_view atom) { return std::string(atom.substr(0, atom.find('('))); }

void append_joined(std::string& out, const std::vector<std::string>& items, std::string_view separator) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
}

bool is_numeric(DataType dtype) { return dtype == DataType::Number || dtype == DataType::Density; }

// Whether a '.' at `i` ends a statement: the splitter keeps it only before an
// ASCII digit.
bool ends_statement(const std::string& text, std::size_t i) {
    return text[i] == '.' && (i + 1 == text.size() || text[i + 1] < '0' || text[i + 1] > '9');
}

// Statements in which a decimal point is followed by a non-ASCII digit, such
// as `P(0.٩)`.  The splitter cuts such a number in two before any pattern sees
// it, which would leave meaningless pieces (a fact named `0`, say) and a
// solver error far from the cause; recording the statement as written lets
// compilation name it instead.
std::vector<std::string> statements_with_split_numbers(const std::string& text) {
    static const Regex point_digit(R"(\.\d)");
    std::vector<std::string> found;
    std::size_t searched = 0;
    for (const RegexMatch& match : point_digit.find_all(text)) {
        const std::size_t point = match.start();
        if (static_cast<unsigned char>(text[point + 1]) < 0x80 || point < searched) continue;
        std::size_t begin = point;
        while (begin > 0 && !ends_statement(text, begin - 1)) --begin;
        std::size_t end = point + 1;
        while (end < text.size() && !ends_statement(text, end)) ++end;
        searched = end;
        found.emplace_back(trim(std::string_view(text).substr(begin, std::min(end + 1, text.size()) - begin)));
    }
    return found;
}

}  // namespace

Model Model::from_str(const std::string& text) {
    Model model;
    const std::string joined = join_lines(text);
    model.unreadable_numbers = statements_with_split_numbers(joined);
    for (const std::string& piece : split_statements(joined)) {
        const std::string statement(trim(piece));
        if (auto categorical = CategoricalSource::from_str(statement)) {
            model.categorical_sources.push_back(std::move(*categorical));
        } else if (auto source = Source::from_str(statement)) {
            model.sources.push_back(std::move(*source));
        } else if (auto target = Target::from_str(statement)) {
            model.targets.push_back(std::move(*target));
        } else {
            bool unreadable_number = false;
            if (auto clause = Clause::from_str(statement, unreadable_number))
                model.clauses.push_back(std::move(*clause));
            else if (unreadable_number)
                model.unreadable_numbers.push_back(statement);
        }
    }
    return model;
}

void Model::check_numbers() const {
    if (unreadable_numbers.empty()) return;
    throw Error("Cannot read a number in the statement '" + unreadable_numbers.front() +
                "': only ASCII digits 0-9 are supported in probabilities and thresholds");
}

std::string Model::to_asp(std::size_t target_index) const {
    if (target_index >= targets.size())
        fail("to_asp: target index " + std::to_string(target_index) + " out of range (" +
             std::to_string(targets.size()) + " targets)");
    // Models without the target are discarded.
    return rules_asp() + ":- not " + targets[target_index].atom + ".\n";
}

std::string Model::rules_asp() const {
    std::string program;

    // 1. Atoms mentioned in bodies, and the predicates of those with variables.
    std::unordered_set<std::string> body_atoms;
    std::unordered_set<std::string> variable_predicates;
    for (const Clause& clause : clauses) {
        for (const std::string& literal : clause.body) {
            std::string atom(without_negation(literal));
            if (has_variable_arg(atom)) variable_predicates.insert(predicate_text(atom));
            body_atoms.insert(std::move(atom));
        }
    }

    // 2. Sources: a free choice for two-valued ones that a body uses, exactly
    // one interval for numeric ones, and the comparisons each interval makes true.
    for (const Source& source : sources) {
        if (source.dtype == DataType::Probability || source.dtype == DataType::Boolean) {
            if (body_atoms.count(source.atom) || variable_predicates.count(predicate_text(source.atom)))
                program += "{" + source.atom + "}.\n";
        } else if (is_numeric(source.dtype)) {
            const auto entries = threshold_registry.find(source.atom);
            if (entries == threshold_registry.end() || entries->second.empty()) continue;
            const std::vector<double> thresholds = sorted_thresholds(entries->second);
            const std::size_t m = thresholds.size();
            std::vector<std::string> intervals;
            for (std::size_t i = 0; i <= m; ++i) intervals.push_back(interval_atom_name(source.atom, i));
            program += "1 { ";
            append_joined(program, intervals, " ; ");
            program += " } 1.\n";
            for (const ThresholdEntry& entry : entries->second) {
                const auto j = threshold_index(thresholds, entry.threshold);
                if (!j) fail("threshold not in registry");
                const std::size_t first = entry.greater ? *j + 1 : 0;
                const std::size_t last = entry.greater ? m : *j;
                for (std::size_t i = first; i <= last; ++i) program += entry.name + " :- " + intervals[i] + ".\n";
            }
        }
    }

    // 3. Categorical sources: exactly one category holds.
    for (const CategoricalSource& categorical : categorical_sources) {
        program += "1 { ";
        append_joined(program, categorical.categories, " ; ");
        program += " } 1.\n";
    }

    // 4. Parameterized comparisons, linked to the grounded comparisons of every
    // numeric source they apply to.
    std::set<std::string> linking_rules;
    for (const Clause& clause : clauses) {
        for (const ComparisonLiteral& comparison : clause.comparisons) {
            if (!comparison.parameterized) continue;
            const std::string predicate =
                parameterized_comparison_predicate(predicate_of(comparison.atom), comparison.op, comparison.threshold);
            for (const Source& source : sources) {
                if (!is_numeric(source.dtype)) continue;
                const auto grounded = comparison.ground_for(source.atom);
                const auto source_args = args_of(source.atom);
                if (!grounded || !source_args) continue;
                std::string rule = predicate + "(";
                append_joined(rule, *source_args, ", ");
                rule += ") :- " + grounded->name + ".\n";
                if (linking_rules.insert(rule).second) program += rule;
            }
        }
    }

    // 5. Clauses; each probabilistic one gets a cause atom, numbered per head.
    std::unordered_set<std::string> source_predicates;
    for (const Source& source : sources) source_predicates.insert(predicate_text(source.atom));
    std::unordered_map<std::string, std::size_t> cause_counters;
    for (const Clause& clause : clauses) {
        if (!clause.probability) {
            program += clause.to_asp() + "\n";
            continue;
        }
        std::size_t& k = cause_counters[clause.head];
        std::string cause;
        if (!has_variable_arg(clause.head)) {
            cause = cause_atom_name(clause.head, k);
            program += "{" + cause + "}.\n";
        } else {
            const auto head_args = args_of(clause.head);
            cause = cause_atom_base_name(clause.head, k) + "(";
            if (head_args) append_joined(cause, *head_args, ", ");
            cause += ")";
            // The choice is restricted by the body literals that are neither
            // sources nor comparisons, which are what binds the variables.
            std::vector<std::string> guards;
            for (const std::string& literal : clause.body) {
                const std::string_view atom = without_negation(literal);
                if (!source_predicates.count(predicate_text(atom)) && atom.substr(0, 7) != "nelvar_")
                    guards.push_back(literal);
            }
            program += "{" + cause + "}";
            if (!guards.empty()) {
                program += " :- ";
                append_joined(program, guards, ", ");
            }
            program += ".\n";
        }
        program += clause.head + " :- " + cause;
        for (const std::string& literal : clause.body) program += ", " + literal;
        program += ".\n";
        ++k;
    }

    return program;
}

}  // namespace nelvar
