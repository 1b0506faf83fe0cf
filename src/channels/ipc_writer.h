// Nelvar channel writers: encode raw observations into the layout the
// channel's reader expects and post them as ChannelMessages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/vector.h"
#include "channels/message.h"

namespace nelvar {

inline constexpr const char* kUnixTimestampMessage = "Acquiring UNIX timestamp failed!";

// User-facing texts of distribution parsing (raised as ValueError).
inline constexpr const char* kUnknownDistributionMessage =
    "Unknown distribution '{}'. Supported: normal, lognormal, exponential, uniform";
inline constexpr const char* kNormalParamsMessage = "Normal requires [[means], [stds]]";
inline constexpr const char* kLogNormalParamsMessage = "LogNormal requires [[log_means], [log_stds]]";
inline constexpr const char* kUniformParamsMessage = "Uniform requires [[lows], [highs]]";
inline constexpr const char* kExponentialParamsMessage = "Exponential requires [[rates]]";

// Thresholds closer than this count as one interval boundary.
inline constexpr double kThresholdEpsilon = 1e-12;

// Wall-clock seconds since the UNIX epoch (whole seconds + nanoseconds / 1e9).
// A clock before the epoch throws InternalError(message).
double unix_timestamp(const char* message = kUnixTimestampMessage);

// Sorts ascending and drops every entry closer than kThresholdEpsilon to the
// last kept one, so each kept threshold bounds a distinct interval.
std::vector<double> normalize_thresholds(std::vector<double> thresholds);

// The Abramowitz-Stegun 7.1.26 approximation of erf (absolute error < 1.5e-7).
double approx_erf(double z);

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

// One-hot interval membership over the sorted distinct thresholds t_0..t_(k-1):
// interval 0 is (-inf, t_0], interval i is (t_(i-1), t_i], interval k is
// (t_(k-1), +inf).  A message of n values holds k + 1 blocks of n entries, so
// the categorical reader hands block i to interval leaf i.
class IpcNumberIntervalWriter {
public:
    IpcNumberIntervalWriter(MessageSender sender, std::vector<double> thresholds);
    Vector encode(const Vector& values) const;
    void write(const Vector& values, std::optional<double> timestamp) const;
    const std::vector<double>& thresholds() const noexcept { return thresholds_; }
    const MessageSender& sender() const noexcept { return writer_.sender(); }

private:
    IpcWriter writer_;
    std::vector<double> thresholds_;
};

// A distribution per slot; each parameter vector has one entry per slot.
// Normal: {means, stds}; LogNormal: {log_means, log_stds}; Exponential:
// {rates}; Uniform: {lows, highs}.
struct VectorDistribution {
    enum class Kind { Normal, LogNormal, Exponential, Uniform };
    Kind kind;
    std::vector<Vector> params;

    // The number of slots: the shortest parameter vector.
    std::size_t slots() const;
    // F(t) for every slot.
    std::vector<double> cdf(double t) const;

    // Folds the name (ASCII lower case) and checks the parameter count;
    // throws ValueError with the user-facing messages.
    static VectorDistribution parse(const std::string& name, std::vector<Vector> params);
};

// Interval probabilities of a distribution over the sorted distinct
// thresholds, in the interval layout of IpcNumberIntervalWriter; an entry that
// comes out NaN is sent as 0, and no thresholds send [1.0].
class IpcDensityIntervalWriter {
public:
    IpcDensityIntervalWriter(MessageSender sender, std::vector<double> thresholds);
    Vector encode(const VectorDistribution& distribution) const;
    void write(const VectorDistribution& distribution, std::optional<double> timestamp) const;
    const std::vector<double>& thresholds() const noexcept { return thresholds_; }
    const MessageSender& sender() const noexcept { return writer_.sender(); }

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
