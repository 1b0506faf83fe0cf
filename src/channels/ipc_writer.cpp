// Nelvar channel writers: timestamps, threshold normalisation, the interval
// encodings of numbers and distributions, and distribution parsing.
#include "channels/ipc_writer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/error.h"

namespace nelvar {

namespace {

std::string format_one(const char* pattern, const std::string& value) {
    std::string text(pattern);
    auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

constexpr double kSqrt2 = 1.4142135623730951;

double normal_cdf(double t, double mean, double std) {
    return 0.5 * (1.0 + approx_erf((t - mean) / (std * kSqrt2)));
}

}  // namespace

double unix_timestamp(const char* message) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) throw InternalError(message);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<double> normalize_thresholds(std::vector<double> thresholds) {
    std::sort(thresholds.begin(), thresholds.end());
    std::vector<double> kept;
    kept.reserve(thresholds.size());
    for (double t : thresholds)
        if (kept.empty() || std::abs(t - kept.back()) >= kThresholdEpsilon) kept.push_back(t);
    return kept;
}

double approx_erf(double z) {
    const double a = std::abs(z);
    const double tau = 1.0 / (1.0 + 0.3275911 * a);
    const double e =
        1.0 - tau * (0.254829592 +
                     tau * (-0.284496736 + tau * (1.421413741 + tau * (-1.453152027 + tau * 1.061405429)))) *
                  std::exp(-a * a);
    return z < 0 ? -e : e;
}

void IpcWriter::write(Vector value, std::optional<double> timestamp) const {
    const double stamp = timestamp ? *timestamp : unix_timestamp();
    // A queue whose reader is gone drops the message; writers do not care.
    (void)sender_.send(ChannelMessage{std::move(value), stamp});
}

IpcNumberIntervalWriter::IpcNumberIntervalWriter(MessageSender sender, std::vector<double> thresholds)
    : writer_(std::move(sender)), thresholds_(normalize_thresholds(std::move(thresholds))) {}

Vector IpcNumberIntervalWriter::encode(const Vector& values) const {
    const std::size_t n = values.size();
    const std::size_t k = thresholds_.size();
    std::vector<double> out((k + 1) * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double v = values[j];
        // NaN compares false with everything and belongs to the open top interval.
        std::size_t i = k;
        if (!std::isnan(v))
            i = static_cast<std::size_t>(std::lower_bound(thresholds_.begin(), thresholds_.end(), v) -
                                         thresholds_.begin());
        out[i * n + j] = 1.0;
    }
    return Vector(std::move(out));
}

void IpcNumberIntervalWriter::write(const Vector& values, std::optional<double> timestamp) const {
    writer_.write(encode(values), timestamp);
}

VectorDistribution VectorDistribution::parse(const std::string& name, std::vector<Vector> params) {
    const std::string folded = ascii_lower(name);
    Kind kind;
    std::size_t needed;
    const char* count_message;
    if (folded == "normal") {
        kind = Kind::Normal, needed = 2, count_message = kNormalParamsMessage;
    } else if (folded == "lognormal") {
        kind = Kind::LogNormal, needed = 2, count_message = kLogNormalParamsMessage;
    } else if (folded == "exponential") {
        kind = Kind::Exponential, needed = 1, count_message = kExponentialParamsMessage;
    } else if (folded == "uniform") {
        kind = Kind::Uniform, needed = 2, count_message = kUniformParamsMessage;
    } else {
        throw ValueError(format_one(kUnknownDistributionMessage, folded));
    }
    if (params.size() < needed) throw ValueError(count_message);
    params.resize(needed);
    return VectorDistribution{kind, std::move(params)};
}

std::size_t VectorDistribution::slots() const {
    std::size_t n = std::numeric_limits<std::size_t>::max();
    for (const Vector& p : params) n = std::min(n, p.size());
    return params.empty() ? 0 : n;
}

std::vector<double> VectorDistribution::cdf(double t) const {
    // Every threshold yields the same slot count (the shortest parameter
    // vector), also on the t <= 0 shortcuts, so the interval blocks always line
    // up even when the parameter vectors differ in length.
    const std::size_t n = slots();
    std::vector<double> f(n, 0.0);
    switch (kind) {
        case Kind::Normal:
            for (std::size_t s = 0; s < n; ++s) f[s] = normal_cdf(t, params[0][s], params[1][s]);
            break;
        case Kind::LogNormal:
            if (t <= 0) break;
            for (std::size_t s = 0; s < n; ++s) f[s] = normal_cdf(std::log(t), params[0][s], params[1][s]);
            break;
        case Kind::Exponential:
            if (t <= 0) break;
            for (std::size_t s = 0; s < n; ++s) f[s] = 1.0 - std::exp(-params[0][s] * t);
            break;
        case Kind::Uniform:
            for (std::size_t s = 0; s < n; ++s) {
                const double low = params[0][s], high = params[1][s];
                f[s] = t <= low ? 0.0 : t >= high ? 1.0 : (t - low) / (high - low);
            }
            break;
    }
    return f;
}

IpcDensityIntervalWriter::IpcDensityIntervalWriter(MessageSender sender, std::vector<double> thresholds)
    : writer_(std::move(sender)), thresholds_(normalize_thresholds(std::move(thresholds))) {}

Vector IpcDensityIntervalWriter::encode(const VectorDistribution& distribution) const {
    const std::size_t k = thresholds_.size();
    if (k == 0) return Vector{1.0};
    const std::size_t n = distribution.slots();
    std::vector<double> out((k + 1) * n, 0.0);
    // A NaN (a zero spread at its own mean, for instance) is sent as 0: max()
    // would pass it through.
    auto put = [&](std::size_t block, std::size_t slot, double mass) {
        out[block * n + slot] = std::isnan(mass) ? 0.0 : std::max(mass, 0.0);
    };
    std::vector<double> previous = distribution.cdf(thresholds_[0]);
    for (std::size_t s = 0; s < n; ++s) put(0, s, previous[s]);
    for (std::size_t i = 1; i < k; ++i) {
        std::vector<double> current = distribution.cdf(thresholds_[i]);
        for (std::size_t s = 0; s < n; ++s) put(i, s, current[s] - previous[s]);
        previous = std::move(current);
    }
    for (std::size_t s = 0; s < n; ++s) put(k, s, 1.0 - previous[s]);
    return Vector(std::move(out));
}

void IpcDensityIntervalWriter::write(const VectorDistribution& distribution,
                                     std::optional<double> timestamp) const {
    writer_.write(encode(distribution), timestamp);
}

}  // namespace nelvar
