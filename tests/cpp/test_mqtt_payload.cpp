// Tests of the MQTT payload decoder: good payloads of every source kind
// decode to the observation a Python write would send, bad ones of every
// kind are refused with a message saying why, and the writer's own checks
// still apply when an observation is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "channels/ipc_writer.h"
#include "mqtt/payload.h"

using namespace nelvar;

namespace {

using K = TypedWriter::Kind;

// value_size 2: a vector has 1 or 2 entries; two categories: 2 or 4.
PayloadShape shape_of(K kind) {
    // Boolean payloads have no length rule; two categories at value size 1 or 2 give 2 or 4
    // entries.
    switch (kind) {
        case K::Boolean: return {kind, {}};
        case K::Categorical: return {kind, {2, 4}};
        default: break;
    }
    return {kind, {1, 2}};
}

// Vector to std::vector, so results compare with plain literal tables.
std::vector<double> entries(const Vector& value) { return value.to_std(); }

// The observation a payload must decode to; distribution and params stay empty for kinds other
// than Density.
struct Good {
    K kind;
    std::string payload;
    std::vector<double> value;
    std::optional<double> timestamp;
    std::string distribution = {};
    std::vector<std::vector<double>> params = {};
};

// A bare number or list stands for the value member, and an absent or null timestamp decodes to
// std::nullopt; Density rows decode to an empty value.
const Good kGood[] = {
    {K::Probability, R"({"value": [0.7], "timestamp": 5.0})", {0.7}, 5.0},
    {K::Probability, R"({"value": [0.25, 0.5]})", {0.25, 0.5}, std::nullopt},
    {K::Probability, "0.5", {0.5}, std::nullopt},
    {K::Probability, " [1, 0] ", {1.0, 0.0}, std::nullopt},
    {K::Probability, R"({"value": 0.5, "timestamp": null})", {0.5}, std::nullopt},
    // A repeated member counts as its last occurrence.
    {K::Probability, R"({"value": [0.1], "value": [0.2]})", {0.2}, std::nullopt},
    // Unknown members are ignored.
    {K::Probability, R"({"value": [0.3], "unit": "\u00b0C", "tags": [1, {"a": null}]})", {0.3}, std::nullopt},
    {K::Number, "-3", {-3.0}, std::nullopt},
    {K::Number, R"({"value": [1e3, -2.5E-1], "timestamp": 12})", {1000.0, -0.25}, 12.0},
    // Too small for a double: zero, as in other JSON readers.
    {K::Number, "1e-400", {0.0}, std::nullopt},
    {K::Boolean, "true", {1.0}, std::nullopt},
    {K::Boolean, "[false]", {0.0}, std::nullopt},
    {K::Boolean, R"({"value": true, "timestamp": 3.5})", {1.0}, 3.5},
    {K::Categorical, R"({"probabilities": [0.25, 0.75]})", {0.25, 0.75}, std::nullopt},
    {K::Categorical, "[0.5, 0.5, 1, 0]", {0.5, 0.5, 1.0, 0.0}, std::nullopt},
    {K::Density, R"({"distribution": "normal", "params": [[995], [5]], "timestamp": 1})", {}, 1.0, "normal",
     {{995.0}, {5.0}}},
    // Escapes in strings, a surrogate pair among them.
    {K::Density, R"({"distribution": "norm\u0061l", "params": [[1, 2], [0.5, 0.5]], "note": "\ud83c\udf27"})", {},
     std::nullopt, "normal", {{1.0, 2.0}, {0.5, 0.5}}},
};

TEST(MqttPayload, GoodPayloadsDecodeToTheirObservation) {
    for (const Good& good : kGood) {
        SCOPED_TRACE(good.payload);
        const Observation got = decode_payload(shape_of(good.kind), good.payload);
        EXPECT_EQ(entries(got.value), good.value);
        EXPECT_EQ(got.timestamp, good.timestamp);
        EXPECT_EQ(got.distribution, good.distribution);
        // Checked as an assertion so that the loop below never indexes past got.params.
        ASSERT_EQ(got.params.size(), good.params.size());
        for (std::size_t i = 0; i < good.params.size(); ++i) EXPECT_EQ(entries(got.params[i]), good.params[i]);
    }
}

struct Bad {
    K kind;
    std::string payload;
    // Matched as a substring of the error message, not the whole of it.
    std::string because;  // a part of the message
};

const std::vector<Bad>& bad_payloads() {
    // The 100000 brackets check the nesting limit, and the 400-zero number overflows a double to
    // infinity, which is refused.
    static const std::vector<Bad> table = {
        {K::Probability, "not json", "not JSON"},
        {K::Probability, "\xff\xfe", "not UTF-8"},
        {K::Probability, "\"\xc0\xaf\"", "not UTF-8"},  // an overlong '/'
        {K::Probability, "", "not JSON"},
        {K::Probability, "0.5 0.5", "extra text"},
        {K::Probability, R"({"value": "high"})", "value must be a number, got a string"},
        {K::Probability, R"({"value": [0.1, 0.2, 0.3]})", "3 entries, expected 1 or 2"},
        {K::Probability, R"({"value": [NaN]})", "not JSON"},
        {K::Probability, R"({"value": [Infinity]})", "not JSON"},
        {K::Probability, R"({"value": [true]})", "got true"},
        {K::Probability, R"({"timestamp": 1.0})", "no \"value\""},
        {K::Probability, R"({"value": [0.5], "timestamp": "noon"})", "timestamp must be a number"},
        {K::Probability, R"({"value": [0.5], "timestamp": 1e999})", "timestamp must be finite"},
        {K::Probability, "[[0.5]]", "got a list"},
        {K::Probability, std::string(100000, '['), "nested deeper"},
        {K::Probability, "1" + std::string(400, '0'), "must be finite"},
        {K::Probability, "-1e400", "must be finite"},
        {K::Probability, "01", "extra text"},
        {K::Probability, "1.", "digits after '.'"},
        {K::Probability, "[0.5,]", "not JSON"},
        {K::Probability, R"({"value": [0.5])", "not JSON"},
        {K::Probability, "\"a\tb\"", "control character"},
        {K::Probability, R"("\x")", "unknown escape"},
        {K::Boolean, "1", "true or false, got a number"},
        {K::Boolean, R"("yes")", "true or false"},
        {K::Boolean, "[true, false]", "true or false, got a list"},
        {K::Number, "[]", "0 entries"},
        {K::Number, R"({"value": null})", "got null"},
        {K::Density, R"({"distribution": "normal", "params": [[995], [5, 6, 7]]})", "3 entries"},
        {K::Density, R"({"distribution": "normal"})", "no \"params\""},
        {K::Density, "[995, 5]", "expected a JSON object with \"distribution\""},
        {K::Density, R"({"distribution": 3, "params": [[1], [2]]})", "distribution must be a string"},
        {K::Density, R"({"distribution": "normal", "params": []})", "params must be a list"},
        {K::Categorical, R"({"probabilities": [1.0]})", "1 entries, expected 2 or 4"},
        {K::Categorical, R"({"probabilities": "sunny"})", "must be a JSON list"},
        {K::Categorical, "0.5", "must be a JSON list"},
    };
    return table;
}

TEST(MqttPayload, BadPayloadsAreRefusedSayingWhy) {
    for (const Bad& bad : bad_payloads()) {
        SCOPED_TRACE(bad.payload.substr(0, 60));
        try {
            decode_payload(shape_of(bad.kind), bad.payload);
            // Reached only when decoding returns without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const PayloadError& error) {
            EXPECT_NE(std::string(error.what()).find(bad.because), std::string::npos) << error.what();
        }
    }
}

TEST(MqttPayload, ShapesFollowTheWriterAndTheValueSize) {
    auto [sender, receiver] = make_message_channel();
    const TypedWriter probability{K::Probability, IpcWriter(MessageSender(sender))};
    // Probability lengths are 1 and the value size, here 3.
    EXPECT_EQ(payload_shape(probability, 3).lengths, (std::vector<std::size_t>{1, 3}));
    const TypedWriter categorical{K::Categorical, CategoricalWriterData{IpcWriter(MessageSender(sender)), 3, 2}};
    // Three entries per value give 3 at one value and 6 at value size 2.
    EXPECT_EQ(payload_shape(categorical, 2).lengths, (std::vector<std::size_t>{3, 6}));
    const TypedWriter boolean{K::Boolean, IpcWriter(MessageSender(sender))};
    // Boolean has no length rule at any value size.
    EXPECT_TRUE(payload_shape(boolean, 4).lengths.empty());
}

// Payloads that decode but that the writer itself refuses, as a Python write
// would: nothing reaches the channel.
TEST(MqttPayload, SendingKeepsTheWritersOwnChecks) {
    auto [sender, receiver] = make_message_channel();
    const struct {
        TypedWriter writer;
        std::string payload;
    } cases[] = {
        {{K::Probability, IpcWriter(MessageSender(sender))}, "1.5"},
        {{K::Categorical, CategoricalWriterData{IpcWriter(MessageSender(sender)), 2, 1}}, "[0.5, 0.6]"},
        {{K::Density, IpcDensityIntervalWriter(MessageSender(sender), {1.0})},
         R"({"distribution": "gamma", "params": [[1], [2]]})"},
        {{K::Density, IpcDensityIntervalWriter(MessageSender(sender), {1.0})},
         R"({"distribution": "normal", "params": [[995]]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Every payload here decodes, so the refusal comes from send_observation and not from the
        // decoder.
        const Observation observation = decode_payload(payload_shape(c.writer, 1), c.payload);
        EXPECT_THROW(send_observation(c.writer, observation), ValueError);
        ChannelMessage message;
        // Empty shows the writer threw before anything reached the channel.
        EXPECT_EQ(receiver.try_recv(message), RecvStatus::Empty);
    }
}

TEST(MqttPayload, SentObservationsArriveWithTheirTimestamp) {
    auto [sender, receiver] = make_message_channel();
    const TypedWriter boolean{K::Boolean, IpcWriter(MessageSender(sender))};
    // true decodes to 1.0, and the timestamp is carried through to the message.
    send_observation(boolean, decode_payload(payload_shape(boolean, 1), R"({"value": true, "timestamp": 7.5})"));
    ChannelMessage message;
    ASSERT_EQ(receiver.try_recv(message), RecvStatus::Item);
    EXPECT_EQ(entries(message.value), std::vector<double>{1.0});
    EXPECT_EQ(message.timestamp, 7.5);
    // Thresholds 0 and 10 split the line into three intervals; 5 lies in the middle one, so only
    // that entry is 1.
    const TypedWriter number{K::Number, IpcNumberIntervalWriter(MessageSender(sender), {0.0, 10.0})};
    send_observation(number, decode_payload(payload_shape(number, 1), "5"));
    ASSERT_EQ(receiver.try_recv(message), RecvStatus::Item);
    EXPECT_EQ(entries(message.value), (std::vector<double>{0.0, 1.0, 0.0}));  // the middle interval
}

}  // namespace
