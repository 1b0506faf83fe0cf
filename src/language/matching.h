// Lexical layer of the model language: the statement patterns, the statement
// splitter and the atom and comparison naming helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace nelvar {

// The statement patterns as the language defines them.  `\w`, `\s` and `\b`
// are rewritten at compile time so that a word character is a Unicode
// letter, mark, decimal digit or connector punctuation (the engine's own `\w`
// omits marks and takes every numeric) and white space is Unicode White_Space
// (the engine's own `\s` also takes U+180E); `\d` is any Unicode decimal digit.
namespace patterns {
inline constexpr std::string_view CLAUSE_REGEX =
    R"re((?<atom>\w+(\([\w\s,]+\))?)(\s+<-\s+P\((?<probability>[01][.]\d+)\))?(\s+if\s+(?<body>.+))?\.)re";
inline constexpr std::string_view SOURCE_REGEX =
    R"re((?<atom>\w+(\([\w\s,]+\))?)\s+<-\s+source\("(?<topic>(?:\/\w+)+)",\s+(?<dtype>Probability|Density|Number|Boolean)\)\.)re";
inline constexpr std::string_view TARGET_REGEX =
    R"re((?<atom>\w+(\([\w\s,]+\))?)\s+->\s+target\("(?<topic>(?:\/\w+)+)"\)\.)re";
inline constexpr std::string_view CATEGORICAL_SOURCE_REGEX =
    R"re(\{(?<categories>[^}]+)\}\s+<-\s+source\("(?<topic>(?:\/\w+)+)",\s+Categorical\)\.)re";
inline constexpr std::string_view COMPARISON_LITERAL_REGEX =
    R"re((?<comp_atom>\w+(?:\([\w\s,]+\))?)\s+(?<comp_op>[<>])\s+(?<comp_threshold>[+-]?\d+(?:\.\d+)?))re";
inline constexpr std::string_view AND_KEYWORD_REGEX = R"re(\band\b)re";
inline constexpr std::string_view LITERAL_REGEX = R"re((?<literal>(not\s+)?\w+(\([\w\s,]+\))?))re";
}  // namespace patterns

class Regex;

// One successful search.  Views point into the searched subject, which must
// outlive the match.
class RegexMatch {
public:
    std::size_t start() const { return offsets_[0]; }
    std::size_t end() const { return offsets_[1]; }
    std::string_view str() const { return subject_.substr(start(), end() - start()); }
    // The text of a named group; nothing when the group took no part.
    std::optional<std::string_view> group(std::string_view name) const;

private:
    friend class Regex;
    RegexMatch(const Regex* regex, std::string_view subject, std::vector<std::size_t> offsets)
        : regex_(regex), subject_(subject), offsets_(std::move(offsets)) {}

    const Regex* regex_;
    std::string_view subject_;
    std::vector<std::size_t> offsets_;  // start/end pairs, one per group, group 0 first
};

// A compiled pattern (UTF-8, Unicode properties).  Immutable after
// construction, so one instance may be searched from any number of threads;
// each search brings its own match data.
class Regex {
public:
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Leftmost match at or after byte offset `start` (a character boundary);
    // text before `start` still counts for look-behind and `\b`.  A subject
    // that is not valid UTF-8 is an internal error.
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    // Successive non-overlapping matches, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Group number of a named group, or -1.
    int group_number(std::string_view name) const;

private:
    pcre2_real_code_8* code_ = nullptr;
    std::vector<std::pair<std::string, int>> group_names_;
};

// The seven compiled statement patterns, created once on first use.
const Regex& clause_regex();
const Regex& source_regex();
const Regex& target_regex();
const Regex& categorical_source_regex();
const Regex& comparison_literal_regex();
const Regex& and_keyword_regex();
const Regex& literal_regex();

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);

// A body literal without its leading `not` and the white space after it
// (every repetition): the atom it reads.  `nothing` keeps its name.
std::string_view without_negation(std::string_view literal);
// The literal with each leading `not` followed by one ASCII blank: the solver
// reads no other white space (a no-break space, say) between them.
std::string with_plain_negation(std::string_view literal);

// Cuts the joined model text into statements, each ending with its '.'; a '.'
// followed by an ASCII digit belongs to a number and does not end one.  Text
// after the last ending '.' is dropped.
std::vector<std::string> split_statements(const std::string& text);

// The same cut as byte ranges [begin, end) of the trimmed, non-empty
// statements; `unended` receives the trimmed range of the text after the last
// ending '.' (empty when there is none).
struct TextSpan {
    std::size_t begin = 0, end = 0;
};
std::vector<TextSpan> statement_spans(std::string_view text, TextSpan& unended);

// Text before the first '(', or the whole atom.
std::string predicate_of(const std::string& atom);

// True when the first character is a Unicode upper-case letter, the mark of a
// variable.
bool starts_with_uppercase(std::string_view text);

// True when an argument (or, without arguments, the atom itself) is a variable.
bool has_variable_arg(const std::string& atom);

// The trimmed arguments between the first '(' and the last ')', empty pieces
// kept; nothing when the atom lacks either parenthesis.
std::optional<std::vector<std::string>> args_of(const std::string& atom);

// Every character that is not Unicode alphanumeric becomes '_', then '_' is
// stripped from both ends: `temp(room1)` gives `temp_room1`.
std::string sanitize_atom(const std::string& atom);

// Shortest decimal text that reads back to the same double, never with an
// exponent: 5 -> "5", 0.5 -> "0.5", 1e-7 -> "0.0000001", -0.0 -> "-0".
std::string threshold_text(double threshold);

// `temperature < 5` -> `temperature_lt_5`; `level(tank1) > 0.75` ->
// `level_tank1_gt_0_75`.
std::string canonical_comparison_name(const std::string& atom, char op, double threshold);

// `temp`, '>', 20 -> `nelvar_temp_gt_20`; the predicate is kept as written.
std::string parameterized_comparison_predicate(const std::string& predicate, char op, double threshold);

}  // namespace nelvar
