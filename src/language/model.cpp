// Parsing of whole model texts and their translation, one target at a time,
// into the answer-set programs whose stable models become circuit products.
#include "language/model.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/error.h"
#include "language/matching.h"

namespace nelvar {

namespace {

// The joined text and, per joined line, where it came from, so that an
// offset in the joined text can be told as a line and column of the original.
struct JoinedText {
    struct Segment {
        std::size_t joined_begin;  // offset of the line's first character in `text`
        std::size_t source_begin;  // offset of the same character in the original
        std::size_t line_begin;    // offset of the line's start in the original
        std::size_t line;          // 1-based line number
    };
    std::string text;
    std::vector<Segment> segments;
    const std::string* source = nullptr;

    Location locate(std::size_t offset) const {
        auto after = std::upper_bound(segments.begin(), segments.end(), offset,
                                      [](std::size_t o, const Segment& s) { return o < s.joined_begin; });
        if (after == segments.begin()) return {1, 1};
        const Segment& segment = *(after - 1);
        const std::size_t original = segment.source_begin + (offset - segment.joined_begin);
        return {segment.line, 1 + code_points(std::string_view(*source).substr(
                                      segment.line_begin, original - segment.line_begin))};
    }

    static std::size_t code_points(std::string_view text) {
        std::size_t count = 0;
        for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        return count;
    }
};

// Lines lose one trailing '\r' and everything from the first '#'; blank lines
// go; the rest are joined by one space so that statements may span lines.
JoinedText join_lines(const std::string& text) {
    JoinedText joined;
    joined.source = &text;
    std::size_t begin = 0;
    std::size_t line_number = 1;
    while (begin <= text.size()) {
        std::size_t newline = text.find('\n', begin);
        if (newline == std::string::npos) newline = text.size();
        std::string_view line = std::string_view(text).substr(begin, newline - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line.substr(0, line.find('#')));
        if (!line.empty()) {
            if (!joined.text.empty()) joined.text += ' ';
            joined.segments.push_back({joined.text.size(), static_cast<std::size_t>(line.data() - text.data()),
                                       begin, line_number});
            joined.text += line;
        }
        begin = newline + 1;
        ++line_number;
    }
    return joined;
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
std::vector<TextSpan> statements_with_split_numbers(const std::string& text) {
    static const Regex point_digit(R"(\.\d)");
    std::vector<TextSpan> found;
    std::size_t searched = 0;
    for (const RegexMatch& match : point_digit.find_all(text)) {
        const std::size_t point = match.start();
        if (static_cast<unsigned char>(text[point + 1]) < 0x80 || point < searched) continue;
        std::size_t begin = point;
        while (begin > 0 && !ends_statement(text, begin - 1)) --begin;
        std::size_t end = point + 1;
        while (end < text.size() && !ends_statement(text, end)) ++end;
        searched = end;
        const std::string_view statement =
            trim(std::string_view(text).substr(begin, std::min(end + 1, text.size()) - begin));
        const auto first = static_cast<std::size_t>(statement.data() - text.data());
        found.push_back({first, first + statement.size()});
    }
    return found;
}

constexpr std::string_view kUnreadableNumber =
    "cannot read a number here: only ASCII digits 0-9 are supported in probabilities and thresholds";

constexpr std::string_view kNoStatementKind =
    "it is no source, categorical source, target or clause; these look like `rain <- source(\"/weather/rain\", "
    "Probability).`, `{sunny, cloudy} <- source(\"/weather/sky\", Categorical).`, `wet -> target(\"/wet\").`, "
    "`wet <- P(0.9) if rain.` and `cold if temperature < 5.`";

// The range of `regex`'s first match in `statement`.
TextSpan match_span(const Regex& regex, const std::string& statement) {
    const auto match = regex.search(statement);
    return match ? TextSpan{match->start(), match->end()} : TextSpan{0, statement.size()};
}

// Why a statement was read only in part, or nothing when all of it was read.
std::optional<std::string> partly_read(const std::string& statement, TextSpan read) {
    if (read.begin == 0 && read.end == statement.size()) return std::nullopt;
    const std::string_view text(statement);
    const std::string only = "only `" + std::string(text.substr(read.begin, read.end - read.begin)) + "` is read; ";
    if (auto specific = explain_unread_statement(statement)) return only + *specific;
    const std::string_view before = trim(text.substr(0, read.begin));
    if (!before.empty())
        return only + "the text `" + std::string(before) +
               "` before it is ignored (is a `.` missing? without it two statements run together)";
    return only + "the text `" + std::string(trim(text.substr(read.end))) + "` after it is ignored";
}

}  // namespace

Model Model::from_str(const std::string& text) {
    // A byte-order mark that an editor put first (and Python's default file
    // reading keeps) is no part of the model.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, kByteOrderMark.size()) == kByteOrderMark)
        return from_str(text.substr(kByteOrderMark.size()));
    Model model;
    if (const auto bad = invalid_utf8_at(text)) {
        // The patterns read UTF-8 only; say where the text stops being it.
        const std::size_t line_begin = text.rfind('\n', *bad) == std::string::npos ? 0 : text.rfind('\n', *bad) + 1;
        const std::string valid_part(trim(std::string_view(text).substr(line_begin, *bad - line_begin)));
        const Location where{static_cast<std::size_t>(std::count(text.begin(), text.begin() + *bad, '\n')) + 1,
                             JoinedText::code_points(std::string_view(text).substr(line_begin, *bad - line_begin)) + 1};
        model.diagnostics.push_back(
            {Severity::Error, where, valid_part,
             "the model text is not valid UTF-8 here (byte " + std::to_string(*bad) + "); pass the text as a str"});
        return model;
    }
    const JoinedText joined = join_lines(text);
    const std::string_view joined_text(joined.text);
    const std::vector<TextSpan> split_numbers = statements_with_split_numbers(joined.text);
    for (const TextSpan& span : split_numbers) {
        const std::string statement(joined_text.substr(span.begin, span.end - span.begin));
        model.unreadable_numbers.push_back(statement);
        model.diagnostics.push_back(
            {Severity::Error, joined.locate(span.begin), statement, std::string(kUnreadableNumber)});
    }
    auto inside_split_number = [&](const TextSpan& span) {
        for (const TextSpan& number : split_numbers)
            if (span.begin < number.end && number.begin < span.end) return true;
        return false;
    };

    TextSpan unended;
    for (const TextSpan& span : statement_spans(joined_text, unended)) {
        const std::size_t index = model.statements.size();
        if ((index & 0x3FF) == 0) check_cancelled();  // a text of a million statements takes seconds
        model.statements.push_back(
            {joined.locate(span.begin), std::string(joined_text.substr(span.begin, span.end - span.begin))});
        const Statement& current = model.statements.back();
        const std::string& statement = current.text;
        std::optional<std::string> problem;
        if (auto categorical = CategoricalSource::from_str(statement)) {
            model.categorical_sources.push_back(std::move(*categorical));
            model.categorical_statements.push_back(index);
            problem = partly_read(statement, match_span(categorical_source_regex(), statement));
        } else if (auto source = Source::from_str(statement)) {
            model.sources.push_back(std::move(*source));
            model.source_statements.push_back(index);
            problem = partly_read(statement, match_span(source_regex(), statement));
        } else if (auto target = Target::from_str(statement)) {
            model.targets.push_back(std::move(*target));
            model.target_statements.push_back(index);
            problem = partly_read(statement, match_span(target_regex(), statement));
        } else {
            bool unreadable_number = false;
            if (auto clause = Clause::from_str(statement, unreadable_number)) {
                model.clauses.push_back(std::move(*clause));
                model.clause_statements.push_back(index);
                problem = partly_read(statement, match_span(clause_regex(), statement));
            } else if (unreadable_number) {
                model.unreadable_numbers.push_back(statement);
                model.diagnostics.push_back({Severity::Error, current.where, statement, std::string(kUnreadableNumber)});
            } else {
                const auto specific = explain_unread_statement(statement);
                problem = "this statement is skipped: " + (specific ? *specific : std::string(kNoStatementKind));
            }
        }
        if (problem && !inside_split_number(span))
            model.diagnostics.push_back({Severity::Warning, current.where, statement, *problem});
    }
    if (unended.end > unended.begin) {
        const std::string rest(joined_text.substr(unended.begin, unended.end - unended.begin));
        model.diagnostics.push_back({Severity::Warning, joined.locate(unended.begin), rest,
                                     "this text is skipped: it has no `.` at its end"});
    }
    return model;
}


std::string Model::to_asp(std::size_t target_index, std::vector<std::size_t>* line_statements) const {
    if (target_index >= targets.size())
        fail("to_asp: target index " + std::to_string(target_index) + " out of range (" +
             std::to_string(targets.size()) + " targets)");
    std::string program = rules_asp(line_statements);
    // Models without the target are discarded.
    program += ":- not " + targets[target_index].atom + ".\n";
    if (line_statements)
        line_statements->push_back(target_index < target_statements.size() ? target_statements[target_index] : 0);
    return program;
}

std::string Model::rules_asp(std::vector<std::size_t>* line_statements) const {
    std::string program;

    // Lines written so far belong to `owner`; each record announces itself
    // before it writes, so its lines are credited to its statement.
    std::size_t owner = 0;
    std::size_t credited = 0;
    auto written_by = [&](const std::vector<std::size_t>& owners, std::size_t k) {
        if (!line_statements) return;
        for (; credited < program.size(); ++credited)
            if (program[credited] == '\n') line_statements->push_back(owner);
        owner = k < owners.size() ? owners[k] : 0;
    };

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
    // A target that is itself a source atom reads that source's choice.
    for (const Target& target : targets) body_atoms.insert(target.atom);

    // 2. Sources: a free choice for two-valued ones that a body uses, exactly
    // one interval for numeric ones, and the comparisons each interval makes true.
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const Source& source = sources[s];
        written_by(source_statements, s);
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
    for (std::size_t c = 0; c < categorical_sources.size(); ++c) {
        const CategoricalSource& categorical = categorical_sources[c];
        written_by(categorical_statements, c);
        program += "1 { ";
        append_joined(program, categorical.categories, " ; ");
        program += " } 1.\n";
    }

    // 4. Parameterized comparisons, linked to the grounded comparisons of every
    // numeric source they apply to.
    std::set<std::string> linking_rules;
    for (std::size_t c = 0; c < clauses.size(); ++c) {
        const Clause& clause = clauses[c];
        written_by(clause_statements, c);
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
    for (std::size_t c = 0; c < clauses.size(); ++c) {
        const Clause& clause = clauses[c];
        written_by(clause_statements, c);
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
            // sources nor parameterized comparisons, which are what binds the
            // variables.  An atom of the user's named `nelvar_...` is a guard
            // like any other.
            std::vector<std::string> guards;
            for (const std::string& literal : clause.body) {
                const std::string_view atom = without_negation(literal);
                const ComparisonLiteral* comparison = clause.comparison_named(atom);
                if (!source_predicates.count(predicate_text(atom)) && !(comparison && comparison->parameterized))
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

    // The last record's lines are credited too.
    written_by({}, 0);
    return program;
}

}  // namespace nelvar
