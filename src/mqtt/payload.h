// Nelvar MQTT payloads: the JSON text of a message on a source topic decoded
// into one observation for the source's writer, and that observation sent.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/vector.h"
#include "channels/ipc_writer.h"

namespace nelvar {

// A payload that does not fit its source (not JSON, a wrong shape, a wrong
// length, a number that is not finite).  The message says what is wrong.
class PayloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deepest nesting of JSON arrays and objects a payload may have.
inline constexpr std::size_t kMaxPayloadDepth = 32;

// What the payloads of one source topic look like: the writer kind and the
// accepted number of entries of a value (and of each density parameter
// vector, or of a categorical source's probabilities).
struct PayloadShape {
    TypedWriter::Kind kind = TypedWriter::Kind::Probability;
    std::vector<std::size_t> lengths;
};

// The shape of a source's payloads for a model of `value_size` slots: a
// value (or each density parameter vector) has one entry, standing for every
// slot, or one per slot; a categorical source has one entry per category, or
// one per category and slot; a boolean source carries no vector.
PayloadShape payload_shape(const TypedWriter& writer, std::size_t value_size);

// One decoded payload, ready for the writer of its kind.
struct Observation {
    Vector value;                // probability, number, categorical; boolean: 1.0 or 0.0
    std::string distribution;    // density only
    std::vector<Vector> params;  // density only
    std::optional<double> timestamp;
};

// Decodes a payload:
// - probability and number sources: {"value": V, "timestamp": t} with V a
//   number or a list of numbers, or V alone;
// - boolean sources: {"value": B, ...}, B alone, or [B], with B true or false;
// - density sources: {"distribution": name, "params": [[...], ...], ...};
// - categorical sources: {"probabilities": [...], ...} or the list alone.
// "timestamp" is optional (null means absent).  Numbers must be finite and
// never booleans; vectors must have one of `shape.lengths` entries.  The
// payload must be UTF-8 JSON.  Anything else throws PayloadError.
Observation decode_payload(const PayloadShape& shape, std::string_view payload);

// Sends the observation through `writer`, with the writer's own checks
// (probabilities in [0, 1], categorical columns summing to 1, a known
// distribution with valid parameters): those throw ValueError.
void send_observation(const TypedWriter& writer, const Observation& observation);

// "probability", "density", "number", "boolean" or "categorical".
const char* writer_kind_name(TypedWriter::Kind kind);

}  // namespace nelvar
