// Lexical layer of the model language: PCRE2-backed patterns, statement
// splitting and the naming helpers shared by the translator and the wiring.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "language/matching.h"

#include <pcre2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace nelvar {

namespace {

// Word characters of the language: letters, marks, decimal digits and
// connector punctuation.
constexpr std::string_view WORD_CLASS_ITEMS = R"(\p{L}\p{M}\p{Nd}\p{Pc})";

// Unicode White_Space, as ranges of code points: the patterns' `\s` and the
// trimming of names both read it.  (The engine's own `\s` also takes U+180E,
// which left White_Space with Unicode 6.3.)
struct CodePointRange {
    char32_t first, last;
};
constexpr CodePointRange WHITE_SPACE[] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                          {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                          {0x205F, 0x205F}, {0x3000, 0x3000}};

bool is_white_space(char32_t c) {
    for (const CodePointRange& range : WHITE_SPACE)
        if (c >= range.first && c <= range.last) return true;
    return false;
}

// The White_Space ranges as items of a pattern class: "\x{9}-\x{D}\x{20}...".
std::string space_class_items() {
    std::string items;
    auto code = [&](char32_t c) {
        char hex[16];
        const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16).ptr;
        items += "\\x{";
        items.append(hex, end);
        items += '}';
    };
    for (const CodePointRange& range : WHITE_SPACE) {
        code(range.first);
        if (range.last != range.first) {
            items += '-';
            code(range.last);
        }
    }
    return items;
}

// Rewrites `\w` and `\s` (inside and outside classes) and `\b` (outside
// classes) to the language's word and white-space characters.
std::string with_language_word_classes(std::string_view pattern) {
    const std::string word_class = "[" + std::string(WORD_CLASS_ITEMS) + "]";
    const std::string space_items = space_class_items();
    const std::string space_class = "[" + space_items + "]";
    const std::string boundary = "(?:(?<=" + word_class + ")(?!" + word_class + ")|(?<!" + word_class +
                                 ")(?=" + word_class + "))";
    std::string out;
    bool in_class = false;
    std::size_t class_start = 0;  // index just after '[' or '[^'
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char escaped = pattern[++i];
            if (escaped == 'w') {
                out += in_class ? std::string(WORD_CLASS_ITEMS) : word_class;
            } else if (escaped == 's') {
                out += in_class ? space_items : space_class;
            } else if (escaped == 'b' && !in_class) {
                out += boundary;
            } else {
                out += c;
                out += escaped;
            }
            continue;
        }
        out += c;
        if (!in_class && c == '[') {
            in_class = true;
            class_start = i + 1;
            if (class_start < pattern.size() && pattern[class_start] == '^') {
                out += '^';
                ++i;
                ++class_start;
            }
        } else if (in_class && c == ']' && i != class_start) {
            // A ']' first in a class is a literal.
            in_class = false;
        }
    }
    return out;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer);
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Length of the UTF-8 sequence that starts with this byte (1 for stray bytes,
// so that stepping always advances).
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Decodes the code point at `pos`; a malformed sequence reads as its first byte.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    length = utf8_length(lead);
    if (length == 1 || pos + length > text.size()) {
        length = 1;
        return lead;
    }
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[pos + k]);
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return lead;
        }
        code = (code << 6) | (next & 0x3F);
    }
    return code;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool is_ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const Regex& uppercase_start_regex() {
    static const Regex regex(R"(\A\p{Uppercase})");
    return regex;
}

// Unicode alphanumeric: Alphabetic (letters and the combining signs written
// as part of words) or any numeric character.
const Regex& non_alphanumeric_regex() {
    static const Regex regex(R"([^\p{Alphabetic}\p{N}])");
    return regex;
}

}  // namespace

// ---------------------------------------------------------------- Regex

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
    const int number = regex_->group_number(name);
    if (number < 0 || static_cast<std::size_t>(number) * 2 + 1 >= offsets_.size()) return std::nullopt;
    const std::size_t begin = offsets_[2 * number];
    const std::size_t finish = offsets_[2 * number + 1];
    if (begin == PCRE2_UNSET) return std::nullopt;
    return subject_.substr(begin, finish - begin);
}

Regex::Regex(std::string_view pattern) {
    const std::string translated = with_language_word_classes(pattern);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                          PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (code_ == nullptr)
        fail("invalid pattern '" + std::string(pattern) + "' at offset " + std::to_string(error_offset) + ": " +
             pcre2_message(error_code));
    // Machine code when the platform has it; searches fall back to the
    // interpreter otherwise (and when a subject is too deep for the JIT stack).
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);

    // The name table: entries of fixed size, a two-byte group number first.
    uint32_t count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code_, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code_, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code_, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < count; ++i) {
        const PCRE2_SPTR entry = table + i * entry_size;
        group_names_.emplace_back(reinterpret_cast<const char*>(entry + 2), (entry[0] << 8) | entry[1]);
    }
}

Regex::~Regex() { pcre2_code_free(code_); }

int Regex::group_number(std::string_view name) const {
    for (const auto& [group_name, number] : group_names_)
        if (group_name == name) return number;
    return -1;
}

namespace {

// Match data reused by every search on this thread; ample for the language's
// patterns.  Patterns with more groups get their own per search.
constexpr uint32_t SHARED_MATCH_PAIRS = 16;

pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create(SHARED_MATCH_PAIRS, nullptr));
    if (!data) throw std::bad_alloc();
    return data.get();
}

// One search with caller-provided options; nothing on no match.
std::optional<std::vector<std::size_t>> run_search(pcre2_code* code, std::string_view subject,
                                                   std::size_t start, uint32_t options) {
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    std::unique_ptr<pcre2_match_data, MatchDataFree> own;
    pcre2_match_data* data = thread_match_data();
    if (groups + 1 > SHARED_MATCH_PAIRS) {
        own.reset(pcre2_match_data_create_from_pattern(code, nullptr));
        if (!own) throw std::bad_alloc();
        data = own.get();
    }
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                         data, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options | PCRE2_NO_JIT, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) fail("pattern search failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    return std::vector<std::size_t>(ovector, ovector + 2 * (groups + 1));
}

}  // namespace

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    auto offsets = run_search(code_, subject, start, 0);
    if (!offsets) return std::nullopt;
    return RegexMatch(this, subject, std::move(*offsets));
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> matches;
    std::size_t position = 0;
    // The subject is validated as UTF-8 by the first search only.
    uint32_t options = 0;
    while (position <= subject.size()) {
        auto offsets = run_search(code_, subject, position, options);
        if (!offsets) break;
        options = PCRE2_NO_UTF_CHECK;
        const std::size_t begin = (*offsets)[0];
        const std::size_t finish = (*offsets)[1];
        matches.push_back(RegexMatch(this, subject, std::move(*offsets)));
        if (finish > begin) {
            position = finish;
        } else {
            // An empty match must not be found again at the same place.
            if (finish >= subject.size()) break;
            position = finish + utf8_length(static_cast<unsigned char>(subject[finish]));
        }
    }
    return matches;
}

const Regex& clause_regex() {
    static const Regex regex(patterns::CLAUSE_REGEX);
    return regex;
}
const Regex& source_regex() {
    static const Regex regex(patterns::SOURCE_REGEX);
    return regex;
}
const Regex& target_regex() {
    static const Regex regex(patterns::TARGET_REGEX);
    return regex;
}
const Regex& categorical_source_regex() {
    static const Regex regex(patterns::CATEGORICAL_SOURCE_REGEX);
    return regex;
}
const Regex& comparison_literal_regex() {
    static const Regex regex(patterns::COMPARISON_LITERAL_REGEX);
    return regex;
}
const Regex& and_keyword_regex() {
    static const Regex regex(patterns::AND_KEYWORD_REGEX);
    return regex;
}
const Regex& literal_regex() {
    static const Regex regex(patterns::LITERAL_REGEX);
    return regex;
}

// ---------------------------------------------------------------- text helpers

namespace {

// The code point at `position` and its length in bytes.
char32_t code_point_at(std::string_view text, std::size_t position, std::size_t& length) {
    length = 1;
    const auto byte = static_cast<unsigned char>(text[position]);
    return byte < 0x80 ? byte : decode_at(text, position, length);
}

// Bytes of white space the text starts with.
std::size_t leading_white_space(std::string_view text) {
    std::size_t position = 0, length = 1;
    while (position < text.size() && is_white_space(code_point_at(text, position, length))) position += length;
    return position;
}

}  // namespace

std::string_view trim(std::string_view text) {
    // One forward pass: the kept text runs from the first to the end of the
    // last code point that is not white space.
    std::size_t begin = text.size();
    std::size_t finish = 0;
    for (std::size_t position = 0, length = 1; position < text.size(); position += length)
        if (!is_white_space(code_point_at(text, position, length))) {
            if (begin == text.size()) begin = position;
            finish = position + length;
        }
    return begin >= finish ? std::string_view() : text.substr(begin, finish - begin);
}

std::string_view without_negation(std::string_view literal) {
    // `not` counts only when white space follows it (`nothing` is a name).
    for (std::size_t blank; literal.substr(0, 3) == "not" && (blank = leading_white_space(literal.substr(3))) > 0;)
        literal.remove_prefix(3 + blank);
    return literal;
}

std::string with_plain_negation(std::string_view literal) {
    std::string plain;
    for (std::size_t blank; literal.substr(0, 3) == "not" && (blank = leading_white_space(literal.substr(3))) > 0;) {
        plain += "not ";
        literal.remove_prefix(3 + blank);
    }
    return plain.append(literal);
}

std::vector<TextSpan> statement_spans(std::string_view text, TextSpan& unended) {
    std::vector<TextSpan> spans;
    auto trimmed = [&](std::size_t begin, std::size_t end) {
        const std::string_view piece = trim(text.substr(begin, end - begin));
        if (piece.empty()) return TextSpan{end, end};
        const auto first = static_cast<std::size_t>(piece.data() - text.data());
        return TextSpan{first, first + piece.size()};
    };
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '.') continue;
        const bool last = i + 1 == text.size();
        if (!last && text[i + 1] >= '0' && text[i + 1] <= '9') continue;
        const TextSpan span = trimmed(piece_start, i + 1);
        if (span.end > span.begin) spans.push_back(span);
        piece_start = i + 1;
    }
    unended = trimmed(piece_start, text.size());
    return spans;
}

std::vector<std::string> split_statements(const std::string& text) {
    std::vector<std::string> statements;
    TextSpan unended;
    for (const TextSpan& span : statement_spans(text, unended))
        statements.emplace_back(text, span.begin, span.end - span.begin);
    return statements;
}

std::string predicate_of(const std::string& atom) {
    const std::size_t open = atom.find('(');
    return open == std::string::npos ? atom : atom.substr(0, open);
}

bool starts_with_uppercase(std::string_view text) {
    if (text.empty()) return false;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return lead >= 'A' && lead <= 'Z';
    std::size_t length = 0;
    decode_at(text, 0, length);
    return uppercase_start_regex().search(text.substr(0, length)).has_value();
}

bool has_variable_arg(const std::string& atom) {
    const std::size_t open = atom.find('(');
    if (open == std::string::npos) return starts_with_uppercase(atom);
    // The closing parenthesis is taken to be the last character.
    const std::string_view inner =
        atom.size() > open + 1 ? std::string_view(atom).substr(open + 1, atom.size() - open - 2) : std::string_view();
    std::size_t begin = 0;
    while (begin <= inner.size()) {
        std::size_t comma = inner.find(',', begin);
        if (comma == std::string_view::npos) comma = inner.size();
        if (starts_with_uppercase(trim(inner.substr(begin, comma - begin)))) return true;
        begin = comma + 1;
    }
    return false;
}

std::optional<std::vector<std::string>> args_of(const std::string& atom) {
    const std::size_t open = atom.find('(');
    const std::size_t close = atom.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    // `f)x(` has its last ')' before its first '(': nothing lies between them.
    const std::string_view inner =
        close > open ? std::string_view(atom).substr(open + 1, close - open - 1) : std::string_view();
    std::vector<std::string> args;
    std::size_t begin = 0;
    while (true) {
        std::size_t comma = inner.find(',', begin);
        const bool last = comma == std::string_view::npos;
        if (last) comma = inner.size();
        args.emplace_back(trim(inner.substr(begin, comma - begin)));
        if (last) break;
        begin = comma + 1;
    }
    return args;
}

std::string sanitize_atom(const std::string& atom) {
    std::string replaced;
    if (is_ascii(atom)) {
        replaced = atom;
        for (char& c : replaced)
            if (!is_ascii_alphanumeric(c)) c = '_';
    } else {
        std::size_t position = 0;
        for (const RegexMatch& match : non_alphanumeric_regex().find_all(atom)) {
            replaced.append(atom, position, match.start() - position);
            replaced += '_';
            position = match.end();
        }
        replaced.append(atom, position, std::string::npos);
    }
    const std::size_t first = replaced.find_first_not_of('_');
    if (first == std::string::npos) return {};
    const std::size_t last = replaced.find_last_not_of('_');
    return replaced.substr(first, last - first + 1);
}

std::string threshold_text(double threshold) {
    if (std::isnan(threshold)) return "NaN";
    if (std::isinf(threshold)) return threshold < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form, then the point is placed
    // by hand so that the text never carries an exponent.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, threshold, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (exponent >= 0) {
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
        } else {
            out.append(digits, 0, integer_digits);
            out += '.';
            out.append(digits, integer_digits, std::string::npos);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

namespace {

// Threshold text usable inside an atom name: '.' -> '_', '-' -> "neg".
std::string threshold_name_part(double threshold) {
    std::string part;
    for (char c : threshold_text(threshold)) {
        if (c == '.')
            part += '_';
        else if (c == '-')
            part += "neg";
        else
            part += c;
    }
    return part;
}

const char* operator_text(char op) { return op == '>' ? "gt" : "lt"; }

}  // namespace

std::string canonical_comparison_name(const std::string& atom, char op, double threshold) {
    return sanitize_atom(atom) + "_" + operator_text(op) + "_" + threshold_name_part(threshold);
}

std::string parameterized_comparison_predicate(const std::string& predicate, char op, double threshold) {
    return "nelvar_" + predicate + "_" + operator_text(op) + "_" + threshold_name_part(threshold);
}

}  // namespace nelvar
