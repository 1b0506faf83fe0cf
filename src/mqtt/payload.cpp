// Nelvar MQTT payloads: a small strict JSON reader (RFC 8259, UTF-8, no NaN
// or Infinity, bounded nesting) and the per-kind decoding of source payloads.
#include "mqtt/payload.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace nelvar {

namespace {

// A parsed JSON value.  Objects keep their members in order; a repeated name
// is looked up as its last occurrence, as most JSON readers do.
struct Json {
    enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool flag = false;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    // An object's members: names and values side by side (a vector of pairs
    // holding Json itself would need Json complete where it is declared).
    std::vector<std::string> member_names;
    std::vector<Json> member_values;

    // Walks backward: `i-- > 0` tests and then decrements, so it visits size-1 down to 0 and stops
    // before the unsigned index wraps. Because the search runs from the end, the newest member
    // with the name is found first; it returns null when the name is absent.
    const Json* member(std::string_view name) const {
        for (std::size_t i = member_names.size(); i-- > 0;)
            if (member_names[i] == name) return &member_values[i];
        return nullptr;
    }
};

// Checks that `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text) {
    // The index moves one whole character at a time, so a byte 0x80 or above in lead position
    // always starts a multi-byte sequence whose length the lead byte's high bits choose.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t code;
        // ASCII bytes are complete characters and need no range check.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // Each branch keeps only the lead byte's payload bits, here 5, below 3 and then 4
            // bits, before the continuation bytes add theirs.
            extra = 1, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, code = c & 0x07;
        } else {
            // Continuation bytes (10xxxxxx) found in lead position and bytes 0xF8 and above end up
            // here.
            return false;
        }
        // The sequence occupies bytes i through i+extra, so i+extra must be below the size; a
        // sequence cut off by the end of the text fails here.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds its low six bits to the code point.
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // kSmallest[extra] is the least code point that needs that many bytes, so overlong forms
        // fail: C0 80 decodes to 0, below 0x80. Lead bytes F5 to F7 pass the mask test but decode
        // above 0x10FFFF and fail as well.
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Encodes one code point as one to four bytes, choosing the length by range; string() is its only
// caller and passes values up to 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Parses one value at nesting depth 0 and then requires only whitespace after it, so "1 2" or
    // "truex" fails with "extra text after the JSON value".
    Json document() {
        Json value = parse(0);
        skip_space();
        if (pos_ != text_.size()) fail("extra text after the JSON value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        // pos_ is the byte offset where the problem was noticed, which can lie past the start of
        // the bad token, e.g. after a hex digit that hex4 already consumed.
        throw PayloadError("not JSON: " + what + " at byte " + std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // Skips whitespace first, so callers can test for a delimiter right after a value; the
    // character is consumed only when it matches.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Does not skip whitespace, because parse() has already skipped it before trying a literal.
    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Json parse(std::size_t depth) {
        skip_space();
        if (pos_ >= text_.size()) fail("a value is missing");
        Json value;
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
            // Depth counts the containers already open, so the outermost list or object is checked
            // at 0; kMaxPayloadDepth nested levels pass and one more throws.
            if (depth >= kMaxPayloadDepth)
                throw PayloadError("JSON nested deeper than " + std::to_string(kMaxPayloadDepth) + " levels");
            ++pos_;
            if (c == '[') {
                value.type = Json::Type::Array;
                // An empty list returns at once; otherwise each comma must be followed by a value,
                // so "[1,]" fails inside parse() with "unexpected character" at the ']'.
                if (take(']')) return value;
                do value.items.push_back(parse(depth + 1));
                while (take(','));
                if (!take(']')) fail("expected ',' or ']'");
            } else {
                value.type = Json::Type::Object;
                if (take('}')) return value;
                do {
                    skip_space();
                    // string() skips its first byte unconditionally as the opening quote, so the
                    // quote has to be checked here first.
                    if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a member name in quotes");
                    std::string name = string();
                    if (!take(':')) fail("expected ':' after a member name");
                    // Names and values are pushed in step, so index i of both vectors refers to
                    // the same member.
                    value.member_names.push_back(std::move(name));
                    value.member_values.push_back(parse(depth + 1));
                } while (take(','));
                if (!take('}')) fail("expected ',' or '}'");
            }
        } else if (c == '"') {
            value.type = Json::Type::String;
            value.text = string();
        } else if (take_word("true")) {
            value.type = Json::Type::Bool, value.flag = true;
        } else if (take_word("false")) {
            value.type = Json::Type::Bool;
        } else if (take_word("null")) {
            value.type = Json::Type::Null;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            value.type = Json::Type::Number;
            value.number = number();
        } else {
            fail("unexpected character");
        }
        return value;
    }

    // Reads exactly four hex digits of either case into a value from 0 to 0xFFFF; fewer than four
    // remaining bytes or any non-hex digit throws.
    unsigned hex4() {
        if (pos_ + 4 > text_.size()) fail("a \\u escape needs four hex digits");
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
            else fail("a \\u escape needs four hex digits");
        }
        return code;
    }

    std::string string() {
        ++pos_;  // the opening quote
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            // Bytes 0x80 and above are copied unchanged, since decode_payload has already checked
            // that the whole payload is UTF-8.
            const char c = text_[pos_++];
            if (c == '"') return out;
            // The cast matters because char may be signed; without it, bytes above 0x7F would read
            // as negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("a control character inside a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail("unterminated string");
            const char e = text_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t code = hex4();
                    if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        const std::size_t back = pos_;
                        pos_ += 2;
                        // When the second escape is no low surrogate, pos_ goes back to its
                        // backslash, so the next pass of the loop reads it as an escape of its
                        // own.
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        else pos_ = back;
                    }
                    append_utf8(out, code);
                    break;
                }
                default: fail("an unknown escape in a string");
            }
        }
    }

    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    // A number in JSON's grammar; one too large for a double reads as an
    // infinity (refused where a number is used), one too small as zero.
    double number() {
        const std::size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        // A leading zero ends the integer part, so in "01" only "0" is the number and the "1" is
        // left over, which the caller then rejects.
        if (pos_ < text_.size() && text_[pos_] == '0') ++pos_;
        else if (!digits()) fail("a number needs digits");
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) fail("a number needs digits after '.'");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) fail("a number needs digits in its exponent");
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        double result = 0.0;
        // The span has already been checked against JSON's grammar, so from_chars only ever sees
        // JSON numbers; it handles the leading minus sign itself.
        const auto [end, error] = std::from_chars(first, last, result);
        // from_chars gives no value when out of range, so out_of_range works the result out from
        // the text.
        if (error == std::errc::result_out_of_range) return out_of_range(std::string_view(first, last - first));
        if (error != std::errc() || end != last) fail("a malformed number");
        return result;
    }

    // The value of a number from_chars finds out of range: signed infinity
    // when its magnitude is large, signed zero when it is tiny.
    static double out_of_range(std::string_view text) {
        // Example: "-1e400" has one significant integer digit and exponent 400, so the magnitude
        // is 401 and the result is -HUGE_VAL. "0.001e-400" has no significant integer digit and
        // two leading fraction zeros, so the magnitude is -2 - 400 = -402 and the result is 0.0.
        const bool negative = text.front() == '-';
        std::size_t i = negative ? 1 : 0;
        long long integer_digits = 0;
        bool seen_significant = false;
        long long leading_fraction_zeros = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Zeros before the first nonzero digit are not counted, so "000123" counts three
            // integer digits.
            if (text[i] != '0') seen_significant = true;
            if (seen_significant) ++integer_digits;
        }
        if (i < text.size() && text[i] == '.') {
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
                if (!seen_significant && text[i] == '0') ++leading_fraction_zeros;
                else seen_significant = true;
            }
        }
        long long exponent = 0;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            const bool negative_exponent = i < text.size() && text[i] == '-';
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
            for (; i < text.size(); ++i) {
                exponent = exponent * 10 + (text[i] - '0');
                // Stops adding digits once past a billion, which keeps the long long from
                // overflowing on very long exponents; beyond that point only the sign of the
                // magnitude matters.
                if (exponent > 1'000'000'000) break;
            }
            if (negative_exponent) exponent = -exponent;
        }
        // Roughly the decimal exponent of the leading significant digit.
        const long long magnitude = (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
        const double result = magnitude > 0 ? HUGE_VAL : 0.0;
        return negative ? -result : result;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A short rendering of a JSON value for messages.
std::string show(const Json& value) {
    // Numbers and strings are named by kind rather than value, which keeps messages short whatever
    // the payload holds.
    switch (value.type) {
        case Json::Type::Null: return "null";
        case Json::Type::Bool: return value.flag ? "true" : "false";
        case Json::Type::Number: return "a number";
        case Json::Type::String: return "a string";
        case Json::Type::Array: return "a list";
        case Json::Type::Object: break;
    }
    return "an object";
}

double number_of(const Json& item, const char* what) {
    if (item.type != Json::Type::Number)
        throw PayloadError(std::string(what) + " must be a number, got " + show(item));
    // A number that overflowed while parsing reads as an infinity and is refused here as not
    // finite.
    if (!std::isfinite(item.number)) throw PayloadError(std::string(what) + " must be finite");
    return item.number;
}

std::string lengths_text(const std::vector<std::size_t>& lengths) {
    std::string text;
    std::vector<std::size_t> seen;
    // Lists each distinct length once, in the order first seen: {1, 1} gives "1" and {3, 6} gives
    // "3 or 6".
    for (std::size_t n : lengths) {
        bool repeated = false;
        for (std::size_t s : seen) repeated = repeated || s == n;
        if (repeated) continue;
        seen.push_back(n);
        if (!text.empty()) text += " or ";
        text += std::to_string(n);
    }
    return text;
}

// A number or a list of numbers as a vector with one of `lengths` entries.
Vector vector_of(const Json& item, const char* what, const std::vector<std::size_t>& lengths) {
    std::vector<double> values;
    // A list yields one entry per item and a bare number a one-entry vector, which fits only when
    // 1 is among the lengths; every entry must be a finite number.
    if (item.type == Json::Type::Array) {
        values.reserve(item.items.size());
        for (const Json& entry : item.items) values.push_back(number_of(entry, what));
    } else {
        values.push_back(number_of(item, what));
    }
    bool fits = false;
    for (std::size_t n : lengths) fits = fits || n == values.size();
    if (!fits)
        throw PayloadError(std::string(what) + " has " + std::to_string(values.size()) + " entries, expected " +
                           lengths_text(lengths));
    return Vector(std::move(values));
}

const Json& field(const Json& data, const char* name) {
    // A payload that is not an object fails here, so every kind that reaches field() needs an
    // object.
    if (data.type != Json::Type::Object)
        throw PayloadError(std::string("expected a JSON object with \"") + name + "\"");
    const Json* found = data.member(name);
    if (found == nullptr) throw PayloadError(std::string("the JSON object has no \"") + name + "\"");
    return *found;
}

// The object's "name" member, or the whole payload when it is no object.
const Json& value_of(const Json& data, const char* name) {
    // Lets a bare payload stand for its value: for a number source, "2.5" and {"value": 2.5}
    // decode the same way.
    return data.type == Json::Type::Object ? field(data, name) : data;
}

std::optional<double> timestamp_of(const Json& data) {
    if (data.type != Json::Type::Object) return std::nullopt;
    const Json* found = data.member("timestamp");
    // A null timestamp counts as absent; a present one must be a finite number, or the whole
    // payload is refused.
    if (found == nullptr || found->type == Json::Type::Null) return std::nullopt;
    return number_of(*found, "timestamp");
}

}  // namespace

// Sets the accepted entry counts per kind. Categorical takes one entry per category or categories
// times value_size, so 3 categories with value_size 2 gives 3 or 6. Boolean leaves the lengths
// empty, since its decoding never reads them. The other kinds take 1 or value_size.
PayloadShape payload_shape(const TypedWriter& writer, std::size_t value_size) {
    PayloadShape shape;
    shape.kind = writer.kind;
    if (writer.kind == TypedWriter::Kind::Categorical) {
        const std::size_t categories = std::get<CategoricalWriterData>(writer.writer).n_categories;
        shape.lengths = {categories, categories * value_size};
    } else if (writer.kind != TypedWriter::Kind::Boolean) {
        shape.lengths = {1, value_size};
    }
    return shape;
}

Observation decode_payload(const PayloadShape& shape, std::string_view payload) {
    // The payload is checked as UTF-8 before parsing, so the reader can copy non-ASCII bytes
    // inside strings without checking them again.
    if (!valid_utf8(payload)) throw PayloadError("not JSON: the payload is not UTF-8 text");
    const Json data = Reader(payload).document();
    Observation observation;
    switch (shape.kind) {
        case TypedWriter::Kind::Probability:
        case TypedWriter::Kind::Number:
            observation.value = vector_of(value_of(data, "value"), "value", shape.lengths);
            break;
        case TypedWriter::Kind::Boolean: {
            const Json* raw = &value_of(data, "value");
            // A one-item list such as [true] is unwrapped; anything else must be a bare boolean,
            // which is stored as 1.0 or 0.0.
            if (raw->type == Json::Type::Array && raw->items.size() == 1) raw = &raw->items.front();
            if (raw->type != Json::Type::Bool)
                throw PayloadError("value must be true or false, got " + show(*raw));
            observation.value = Vector{raw->flag ? 1.0 : 0.0};
            break;
        }
        case TypedWriter::Kind::Density: {
            // A density payload must be an object with both members, and each entry of params is
            // checked as its own vector against the accepted lengths.
            const Json& distribution = field(data, "distribution");
            if (distribution.type != Json::Type::String)
                throw PayloadError("distribution must be a string such as \"normal\"");
            const Json& params = field(data, "params");
            if (params.type != Json::Type::Array || params.items.empty())
                throw PayloadError("params must be a list of parameter lists, e.g. [[means], [stds]]");
            observation.distribution = distribution.text;
            for (const Json& entry : params.items) observation.params.push_back(vector_of(entry, "params", shape.lengths));
            break;
        }
        case TypedWriter::Kind::Categorical: {
            const Json& raw = value_of(data, "probabilities");
            // Unlike the number kinds, a bare number is refused here even when a length of 1 would
            // fit.
            if (raw.type != Json::Type::Array) throw PayloadError("probabilities must be a JSON list");
            observation.value = vector_of(raw, "probabilities", shape.lengths);
            break;
        }
    }
    // Read from the parsed document for every kind; it stays absent when the payload is not an
    // object.
    observation.timestamp = timestamp_of(data);
    return observation;
}

void send_observation(const TypedWriter& writer, const Observation& observation) {
    // Each kind takes the variant alternative it expects; std::get throws std::bad_variant_access
    // when the writer holds a different one.
    switch (writer.kind) {
        case TypedWriter::Kind::Probability:
            std::get<IpcWriter>(writer.writer).write_probabilities(observation.value, observation.timestamp);
            return;
        case TypedWriter::Kind::Boolean:
            std::get<IpcWriter>(writer.writer).write(observation.value, observation.timestamp);
            return;
        case TypedWriter::Kind::Number:
            std::get<IpcNumberIntervalWriter>(writer.writer).write(observation.value, observation.timestamp);
            return;
        case TypedWriter::Kind::Density:
            std::get<IpcDensityIntervalWriter>(writer.writer)
                .write(VectorDistribution::parse(observation.distribution, observation.params), observation.timestamp);
            return;
        case TypedWriter::Kind::Categorical:
            std::get<CategoricalWriterData>(writer.writer).write(observation.value, observation.timestamp);
            return;
    }
}

// The categorical name is returned after the switch, so every enum value gets a name.
const char* writer_kind_name(TypedWriter::Kind kind) {
    switch (kind) {
        case TypedWriter::Kind::Probability: return "probability";
        case TypedWriter::Kind::Density: return "density";
        case TypedWriter::Kind::Number: return "number";
        case TypedWriter::Kind::Boolean: return "boolean";
        case TypedWriter::Kind::Categorical: break;
    }
    return "categorical";
}

}  // namespace nelvar
