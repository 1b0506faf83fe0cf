// Nelvar channel writers: timestamps, threshold normalisation, the interval
// encodings of numbers and distributions, and distribution parsing.
#include "channels/ipc_writer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/error.h"
#include "base/number_text.h"

namespace nelvar {

namespace {

// Replaces only the first "{}" in the pattern; a pattern without one comes back unchanged, and
// later "{}" stay as they are.
std::string format_one(const char* pattern, const std::string& value) {
    std::string text(pattern);
    auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// Lowers only the bytes 'A' to 'Z'; every other byte, including those of multi-byte UTF-8
// characters, is kept, so "Normal" and "NORMAL" both fold to "normal".
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

constexpr double kSqrt2 = 1.4142135623730951;

// A spread of -0 (which passes the check that spreads are not negative) is
// taken as +0, so that the sign of z does not flip.  Where t - mean or the
// spread times sqrt(2) overflows (finite parameters near the largest double),
// every term is halved first, which changes nothing but the exponent.
double normal_cdf(double t, double mean, double std) {
    const double spread = std::fabs(std);
    double d = t - mean, s = spread * kSqrt2;
    if (std::isinf(d) || std::isinf(s)) d = t / 2 - mean / 2, s = spread / 2 * kSqrt2;
    return 0.5 * (1.0 + approx_erf(d / s));
}

// (t - low) / (high - low) for low < t < high, halving every term first
// where high - low overflows.
double uniform_cdf(double t, double low, double high) {
    const double width = high - low;
    if (std::isinf(width)) return (t / 2 - low / 2) / (high / 2 - low / 2);
    return (t - low) / width;
}

}  // namespace

double unix_timestamp(const char* message) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) throw InternalError(message);
    // tv_nsec stays below 1e9, so the fraction lies in [0, 1): tv_sec = 100 and tv_nsec =
    // 500000000 give 100.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<double> normalize_thresholds(std::vector<double> thresholds) {
    // Sorting first puts near-equal thresholds next to each other, so one pass against the last
    // kept value finds them.
    std::sort(thresholds.begin(), thresholds.end());
    std::vector<double> kept;
    kept.reserve(thresholds.size());
    for (double t : thresholds)
        if (kept.empty() || std::abs(t - kept.back()) >= kThresholdEpsilon) kept.push_back(t);
    return kept;
}

double approx_erf(double z) {
    // Works on |z| and restores the sign at the end. At z = 0, tau is 1 and the polynomial sums to
    // 0.999999999, so the result is about 1e-9. A NaN z yields NaN.
    const double a = std::abs(z);
    const double tau = 1.0 / (1.0 + 0.3275911 * a);
    const double e =
        1.0 - tau * (0.254829592 +
                     tau * (-0.284496736 + tau * (1.421413741 + tau * (-1.453152027 + tau * 1.061405429)))) *
                  std::exp(-a * a);
    return z < 0 ? -e : e;
}

void IpcWriter::write(Vector value, std::optional<double> timestamp) const {
    // A given timestamp is sent as it is; only its absence reads the clock.
    const double stamp = timestamp ? *timestamp : unix_timestamp();
    // A queue whose reader is gone drops the message; writers do not care.
    (void)sender_.send(ChannelMessage{std::move(value), stamp});
}

Vector checked_probabilities(const char* writer, const Vector& value) {
    std::vector<double> out(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const double p = value[i];
        // Written as a negated range test so that NaN, which fails every comparison, is refused as
        // well.
        if (!(p >= -kProbabilitySlack && p <= 1.0 + kProbabilitySlack))
            throw ValueError(std::string(writer) + ": value[" + std::to_string(i) + "] = " + shortest_text(p) +
                             " is not a probability; write values between 0 and 1");
        // Values inside the slack are pulled onto [0, 1], so 1 + kProbabilitySlack / 2 is sent as
        // exactly 1.
        out[i] = std::clamp(p, 0.0, 1.0);
    }
    return Vector(std::move(out));
}

void IpcWriter::write_probabilities(const Vector& value, std::optional<double> timestamp) const {
    write(checked_probabilities("ProbabilityWriter.write()", value), timestamp);
}

void CategoricalWriterData::write(const Vector& value, std::optional<double> timestamp) const {
    const char* name = "CategoricalWriter.write()";
    // The sums below are taken over the clamped values, the ones that are actually sent.
    Vector checked = checked_probabilities(name, value);
    // The reader gives category c the entries c * slots .. c * slots + slots - 1
    // (slots = length div categories) and ignores any entries past those, so
    // every slot it applies is checked, whatever the length.
    if (n_categories > 0 && value.size() >= n_categories) {
        const std::size_t slots = value.size() / n_categories;
        for (std::size_t slot = 0; slot < slots; ++slot) {
            double sum = 0.0;
            for (std::size_t c = 0; c < n_categories; ++c) sum += checked[c * slots + slot];
            if (std::abs(sum - 1.0) > kProbabilitySlack)
                throw ValueError(std::string(name) + ": the probabilities of slot " + std::to_string(slot) +
                                 " (value[" + std::to_string(slot) + "::" + std::to_string(slots) + "]) sum to " +
                                 shortest_text(sum) + "; the categories of a slot must sum to 1");
        }
    }
    writer.write(std::move(checked), timestamp);
}

// Thresholds are normalised once here; encode's lower_bound relies on them being sorted and
// distinct.
IpcNumberIntervalWriter::IpcNumberIntervalWriter(MessageSender sender, std::vector<double> thresholds)
    : writer_(std::move(sender)), thresholds_(normalize_thresholds(std::move(thresholds))) {}

Vector IpcNumberIntervalWriter::encode(const Vector& values) const {
    const std::size_t n = values.size();
    const std::size_t k = thresholds_.size();
    // The layout is block-major: interval i of value j is entry i * n + j. Thresholds {1, 2} and
    // values {0.5, 2, 3} give [1,0,0, 0,1,0, 0,0,1]. With no thresholds, every entry of the single
    // block is 1.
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
    // The kind is matched case-insensitively, and the unknown-name message quotes the folded name.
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
    // Too few parameter vectors are refused; extra ones are cut off by the resize and never
    // checked.
    if (params.size() < needed) throw ValueError(count_message);
    params.resize(needed);
    VectorDistribution distribution{kind, std::move(params)};
    distribution.check(folded);
    return distribution;
}

void VectorDistribution::check(const std::string& name) const {
    // Rows follow the order of the Kind enum, since the kind is cast to an index. Exponential's
    // empty second name is never read because it keeps one parameter vector.
    static constexpr const char* kNames[][2] = {
        {"means", "stds"}, {"log_means", "log_stds"}, {"rates", ""}, {"lows", "highs"}};
    const auto& names = kNames[static_cast<int>(kind)];
    // refuse throws, so only the first violation is reported. Slots are checked in order, and
    // within a slot finiteness of every parameter comes before the kind's own rule.
    const auto refuse = [&](std::size_t param, std::size_t slot, const char* rule) {
        throw ValueError("DensityWriter.write(): " + name + " " + names[param] + "[" + std::to_string(slot) +
                         "] = " + shortest_text(params[param][slot]) + " " + rule);
    };
    // Only slots up to the shortest parameter vector are checked; longer vectors' extra entries
    // are never read anywhere.
    for (std::size_t s = 0; s < slots(); ++s) {
        for (std::size_t param = 0; param < params.size(); ++param)
            if (!std::isfinite(params[param][s])) refuse(param, s, "is not a finite number");
        switch (kind) {
            case Kind::Normal:
            case Kind::LogNormal:
                // A zero spread passes, and so does -0, since -0 < 0 is false; normal_cdf then
                // treats it as +0.
                if (params[1][s] < 0.0) refuse(1, s, "is negative; a standard deviation must be >= 0");
                break;
            case Kind::Exponential:
                if (params[0][s] <= 0.0) refuse(0, s, "is not positive; a rate must be > 0");
                break;
            case Kind::Uniform:
                // low == high is allowed; cdf never divides by that zero width.
                if (params[0][s] > params[1][s])
                    refuse(0, s, ("is above highs[" + std::to_string(s) + "] = " + shortest_text(params[1][s]) +
                                  "; a low must not exceed its high")
                                     .c_str());
                break;
        }
    }
}

std::size_t VectorDistribution::slots() const {
    // Starts at the largest size_t so min finds the shortest vector; with no parameter vectors the
    // result is 0, not that maximum.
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
            // For t <= 0 the log is undefined, and the slots stay at F = 0.
            if (t <= 0) break;
            for (std::size_t s = 0; s < n; ++s) f[s] = normal_cdf(std::log(t), params[0][s], params[1][s]);
            break;
        case Kind::Exponential:
            if (t <= 0) break;
            // For rate 2 and t = 0.5, F = 1 - e^-1, about 0.632.
            for (std::size_t s = 0; s < n; ++s) f[s] = 1.0 - std::exp(-params[0][s] * t);
            break;
        case Kind::Uniform:
            for (std::size_t s = 0; s < n; ++s) {
                const double low = params[0][s], high = params[1][s];
                // The t <= low test comes first, so a zero-width slot never reaches the division.
                // For low = 2, high = 6 and t = 3, F = 0.25.
                f[s] = t <= low ? 0.0 : t >= high ? 1.0 : uniform_cdf(t, low, high);
            }
            break;
    }
    return f;
}

IpcDensityIntervalWriter::IpcDensityIntervalWriter(MessageSender sender, std::vector<double> thresholds)
    : writer_(std::move(sender)), thresholds_(normalize_thresholds(std::move(thresholds))) {}

Vector IpcDensityIntervalWriter::encode(const VectorDistribution& distribution) const {
    const std::size_t k = thresholds_.size();
    // Without thresholds the message is the single entry 1.0, whatever the slot count.
    if (k == 0) return Vector{1.0};
    const std::size_t n = distribution.slots();
    std::vector<double> out((k + 1) * n, 0.0);
    // A NaN (a zero spread at its own mean, for instance) is sent as 0: max()
    // would pass it through.
    auto put = [&](std::size_t block, std::size_t slot, double mass) {
        out[block * n + slot] = std::isnan(mass) ? 0.0 : std::max(mass, 0.0);
    };
    // Block 0 gets F(t_0), block i gets F(t_i) - F(t_(i-1)), and block k gets 1 - F(t_(k-1)); put
    // turns any negative difference into 0. For a normal with mean 0 and std 1 and the single
    // threshold 0, this gives about 0.5 and 0.5.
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
