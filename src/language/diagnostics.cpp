// Diagnostics of model texts: their wording, the model error that carries
// them, typo suggestions by edit distance and the rule for readable names.
#include "language/diagnostics.h"

#include <algorithm>

namespace nelvar {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '_'; }

// Only ASCII capitals are changed, so equal_ignoring_case compares every other byte, non-ASCII
// ones included, exactly.
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

constexpr std::string_view kNameRule =
    "names start with a lowercase ASCII letter, followed by ASCII letters, digits or `_`";

// Why one word (a predicate, constant or variable) is not of the expected
// form; nothing when it is.
std::optional<std::string> word_problem(std::string_view word) {
    // Characters are checked left to right and the first offending one is reported: `a-b` gives
    // "it contains `-`", and a byte of 0x80 or above is reported as outside ASCII.
    if (word.empty()) return "a name is missing";
    for (char c : word) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return "it has a character outside ASCII; " + std::string(kNameRule);
        if (c == ' ' || c == '\t') return "it contains a blank; " + std::string(kNameRule);
        if (!is_name_char(c)) return "it contains `" + std::string(1, c) + "`; " + std::string(kNameRule);
    }
    return std::nullopt;
}

}  // namespace

std::string Diagnostic::text() const {
    return "line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " + message +
           " (in `" + statement + "`)";
}

namespace {

std::string model_error_message(const std::vector<Diagnostic>& problems) {
    if (problems.size() == 1) return problems.front().text();
    std::string message = std::to_string(problems.size()) + " problems in the model:";
    for (const Diagnostic& problem : problems) message += "\n  " + problem.text();
    return message;
}

}  // namespace

// The base is built before the member, so the message is made from `problems` before it is moved
// away.
ModelError::ModelError(std::vector<Diagnostic> problems)
    : Error(model_error_message(problems)), problems_(std::move(problems)) {}

void sort_by_position(std::vector<Diagnostic>& diagnostics) {
    // The sort is stable, so diagnostics at one line and column keep the order they were found in.
    std::stable_sort(diagnostics.begin(), diagnostics.end(), [](const Diagnostic& a, const Diagnostic& b) {
        return a.where.line != b.where.line ? a.where.line < b.where.line : a.where.column < b.where.column;
    });
}

void raise_if_refused(std::span<const Diagnostic> diagnostics, bool strict) {
    std::vector<Diagnostic> errors, warnings;
    for (const Diagnostic& diagnostic : diagnostics)
        (diagnostic.severity == Severity::Error ? errors : warnings).push_back(diagnostic);
    // Returns when there is no error and either checking is not strict or there is no warning.
    // Otherwise the thrown error carries the warnings too, after the errors.
    if (errors.empty() && !(strict && !warnings.empty())) return;
    sort_by_position(errors);
    sort_by_position(warnings);
    errors.insert(errors.end(), warnings.begin(), warnings.end());
    throw ModelError(std::move(errors));
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the dynamic programme: two back for the swap.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // This is the row for an empty prefix of `a`: j insertions reach b's first j characters.
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            // A neighbour swap costs one more than the row two back: in `tagret` against `target`,
            // the `gr`/`rg` pair costs 1 over `ta` against `ta`.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // After both swaps `before` holds row i-1 and `previous` row i; `current` reuses row i-2's
        // storage, which the next pass fully rewrites.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // `previous` is the final row; for an empty `a` the loop never runs and the answer is b's
    // length.
    return previous[b.size()];
}

std::optional<std::string_view> closest_word(std::string_view word, std::span<const std::string_view> candidates) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (std::string_view candidate : candidates) {
        // A case-insensitive match wins at once, even over a candidate already chosen by edits.
        if (equal_ignoring_case(word, candidate)) return candidate;
        // Short words are too close to too many others to suggest by edits.
        const std::size_t allowed = candidate.size() < 3 ? 0 : std::max<std::size_t>(1, candidate.size() / 3);
        // Every edit changes the length by at most one.
        const std::size_t length_gap = word.size() > candidate.size() ? word.size() - candidate.size()
                                                                      : candidate.size() - word.size();
        // The length gap bounds the distance from below and saves the full computation: for
        // `source`, allowed is 2, so words shorter than four or longer than eight characters are
        // skipped.
        if (length_gap > allowed) continue;
        const std::size_t distance = edit_distance(word, candidate);
        // Only a strictly smaller distance replaces the best, so of equally close candidates the
        // earlier stays; `sorce` is 1 edit from `source`, within the 2 allowed.
        if (distance <= allowed && (!best || distance < best_distance)) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// The one lowercase word the solver keeps for itself.
constexpr std::string_view kNotIsNegation = "`not` is the solver's negation, so it names nothing; choose another word";

std::optional<std::string> name_problem(std::string_view name, std::string_view what, bool variables_allowed) {
    std::string intro(1, '`');  // piece by piece: GCC 12 warns falsely about "`" + std::string(...)
    intro.append(name).append("` cannot be a ").append(what).append(": ");
    const std::size_t open = name.find('(');
    const std::string_view predicate = name.substr(0, open);
    if (predicate.empty()) return intro + "a name is missing; " + std::string(kNameRule);
    if (is_upper(predicate.front()))
        return intro + "it starts with an upper-case letter, which the solver reads as a variable; " +
               std::string(kNameRule);
    if (is_digit(predicate.front()) || predicate.front() == '_')
        return intro + "it starts with `" + std::string(1, predicate.front()) + "`; " + std::string(kNameRule);
    if (auto problem = word_problem(predicate)) return intro + *problem;
    if (!is_lower(predicate.front())) return intro + std::string(kNameRule);
    if (predicate == "not") return intro + std::string(kNotIsNegation);
    if (open == std::string_view::npos) return std::nullopt;

    // The argument list must be the only parentheses and end the name: `temp(a)(b)` has a second
    // `(` and `temp(a))` a `)` before its last character.
    if (name.back() != ')' || name.find('(', open + 1) != std::string_view::npos ||
        name.find(')') != name.size() - 1)
        return intro + "its arguments must be one list in parentheses at its end, as in `temp(room1)`";
    std::string_view rest = name.substr(open + 1, name.size() - open - 2);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view argument = trim_blanks(rest.substr(0, comma));
        // `temp()`, `temp(a,)` and `temp(, a)` all end here.
        if (argument.empty()) return intro + "an argument is empty";
        const bool number = std::all_of(argument.begin(), argument.end(), is_digit);
        if (number) {
            // The solver refuses a leading zero, and keeps whole numbers in
            // 32 bits: a larger one would silently name another atom.
            const std::string_view digits = argument.substr(std::min(argument.find_first_not_of('0'), argument.size() - 1));
            if (digits.size() != argument.size())
                return intro + "its argument `" + std::string(argument) +
                       "` has a leading zero, which the solver does not read; write `" + std::string(digits) + "`";
            // At ten digits both strings have equal length, so text order is numeric order:
            // `2147483648` is refused, `2147483647` passes.
            if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647"))
                return intro + "its argument `" + std::string(argument) +
                       "` is above 2147483647, the largest whole number the solver keeps";
        } else {
            if (is_upper(argument.front())) {
                if (!variables_allowed)
                    return intro + "its argument `" + std::string(argument) +
                           "` is a variable (it starts with an upper-case letter); a " + std::string(what) +
                           " names one fixed atom, so its arguments are constants (lowercase) or numbers";
            } else if (!is_lower(argument.front())) {
                // Any other first character, such as `-` in `-1` or `_`, is refused.
                return intro + "its argument `" + std::string(argument) +
                       "` must be a constant (lowercase first), a variable (uppercase first) or a number";
            }
            if (auto problem = word_problem(argument))
                return intro + "in its argument `" + std::string(argument) + "`, " + *problem;
            if (argument == "not") return intro + "its argument `not`: " + std::string(kNotIsNegation);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t minimum = 0;
        // Leads 0xC0 and 0xC1 could only start overlong forms and 0xF5 upward exceed the Unicode
        // range, so they fall to the final branch together with lone continuation bytes.
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            length = 4;
            minimum = 0x10000;
        } else {
            return i;
        }
        if (i + length > text.size()) return i;
        // The lead keeps five payload bits for two bytes, four for three and three for four.
        char32_t code = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, values beyond 0x10FFFF and surrogates are reported at the lead byte: E0
        // 80 80 decodes to 0, below 0x800.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
        i += length;
    }
    return std::nullopt;
}

}  // namespace nelvar
