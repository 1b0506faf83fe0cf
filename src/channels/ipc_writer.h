// Nelvar channel writers: encode raw observations into the layout the
// channel's reader expects and post them as ChannelMessages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channels/message.h"
#include "circuit/vector.h"

namespace nelvar {

inline constexpr const char* kUnixTimestampMessage = "Acquiring UNIX timestamp failed!";

// Wall-clock seconds since the UNIX epoch (whole seconds + nanoseconds / 1e9).
// A clock before the epoch throws InternalError(message).
double unix_timestamp(const char* message = kUnixTimestampMessage);

// Sends values unchanged.  A copy is another sending end of the same channel.
class IpcWriter {
public:
    explicit IpcWriter(MessageSender sender) : sender_(std::move(sender)) {}
    // Stamps with the wall clock when no timestamp is given; a channel
    // without a receiver silently drops the message.
    void write(Vector value, std::optional<double> timestamp) const;
    const MessageSender& sender() const noexcept { return sender_; }

private:
    MessageSender sender_;
};

// One-hot interval membership over the sorted distinct thresholds.
class IpcNumberIntervalWriter {
public:
    IpcNumberIntervalWriter(MessageSender sender, std::vector<double> thresholds);
    Vector encode(const Vector& values) const;
    void write(const Vector& values, std::optional<double> timestamp) const;
    const std::vector<double>& thresholds() const noexcept { return thresholds_; }

private:
    IpcWriter writer_;
    std::vector<double> thresholds_;
};

// A distribution per slot; each parameter vector has one entry per slot.
struct VectorDistribution {
    enum class Kind { Normal, LogNormal, Exponential, Uniform };
    Kind kind;
    std::vector<Vector> params;

    // Folds the name (ASCII lower case) and checks the parameter count;
    // throws ValueError with the user-facing messages.
    static VectorDistribution parse(const std::string& name, std::vector<Vector> params);
};

// Interval probabilities of a distribution over the sorted distinct thresholds.
class IpcDensityIntervalWriter {
public:
    IpcDensityIntervalWriter(MessageSender sender, std::vector<double> thresholds);
    Vector encode(const VectorDistribution& distribution) const;
    void write(const VectorDistribution& distribution, std::optional<double> timestamp) const;
    const std::vector<double>& thresholds() const noexcept { return thresholds_; }

private:
    IpcWriter writer_;
    std::vector<double> thresholds_;
};

// A categorical source's writer: values are sent unchanged.
struct CategoricalWriterData {
    IpcWriter writer;
    std::size_t n_categories = 0;
    std::size_t value_size = 0;
};

// The writer that fits a source's data type.
struct TypedWriter {
    enum class Kind { Probability, Density, Number, Boolean, Categorical };
    Kind kind;
    std::variant<IpcWriter, IpcDensityIntervalWriter, IpcNumberIntervalWriter, CategoricalWriterData> writer;
};

}  // namespace nelvar
