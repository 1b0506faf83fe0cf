// Nelvar semirings: the six inference algebras as static types (no state, no
// virtual calls), each supplying encoding, in-place product and sum, decoding,
// and the traits generic code asks instead of testing which semiring it has:
//   kStoresLogarithms     values are stored as natural logarithms
//   kWidthFollowsLeaves   the value width is 1 + the number of leaves (entry
//                         i + 1 belongs to leaf i), set once compiling is done;
//                         such a semiring encodes a compiled leaf at that
//                         width with encode_leaf_at_width
//   conform_leaf_input    whether a reader's value of some length fits a leaf
//                         of the circuit (and widening a lone entry if needed)
//   lay_out_leaf_input    the raw value a leaf update encodes, laid out to the
//                         circuit's width, or an error the caller can recover
//                         from when the value cannot fit
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/vector.h"

namespace nelvar {

enum class SemiringKind { LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation };

// Lists the six semirings in their fixed order; used for explicit
// instantiation of every generic piece.
#define NELVAR_FOR_EACH_SEMIRING(X) X(LogProb) X(MaxProduct) X(Fuzzy) X(Boolean) X(ProbGradient) X(CriticalExplanation)

// The batch slots of a circuit whose values have `value_size` entries: a
// written value (a probability, a number) has one entry per slot.  The
// slots (cells) of CriticalExplanation are four entries each (P, v, tag, w).
template <class S>
constexpr std::size_t slot_count(std::size_t value_size) noexcept {
    return S::kind == SemiringKind::CriticalExplanation ? value_size / 4 : value_size;
}

inline constexpr const char* kFactorLengthMessage = "semiring factor length {} does not match term length {}";
inline constexpr const char* kLeafLengthMessage =
    "leaf {} holds {} entries, but this circuit's values have {}: the value last given to the leaf "
    "(add_leaf or update_leaf) has the wrong length for this circuit";
inline constexpr const char* kEmptyGradientLeafMessage = "ProbGradient leaf value is empty";
inline constexpr const char* kCriticalLeafLengthMessage =
    "CriticalExplanation leaf value must have {} or 1 entries, got {}";

namespace semiring_detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Maximum and minimum that ignore one NaN operand (the number wins).  A
// comparison with NaN is false, so `a != a` picks `b` exactly when `a` is NaN
// and a NaN `b` never wins; written without branches so loops vectorise.
inline double nan_max(double a, double b) noexcept { return (a < b || a != a) ? b : a; }
inline double nan_min(double a, double b) noexcept { return (b < a || a != a) ? b : a; }
// Clamp into [0, 1]; NaN stays NaN.
inline double clamp01(double x) noexcept {
    if (x < 0.0) return 0.0;
    if (x > 1.0) return 1.0;
    return x;
}
inline double log_clamped(double x) noexcept { return std::log(clamp01(x)); }

// ln(1 - p) for a probability p, without cancellation near p = 1.
inline double log_complement(double p) noexcept {
    const double r = -std::expm1(std::log(clamp01(p)));
    return std::log(clamp01(r));
}

inline double logaddexp(double a, double b) noexcept {
    if (a <= -kInf) return b;
    if (b <= -kInf) return a;
    return nan_max(a, b) + std::log1p(std::exp(-std::fabs(a - b)));
}

// Fills the "{}" placeholders of a fixed message with sizes, in order.
inline std::string format_sizes(const char* pattern, std::initializer_list<std::size_t> values) {
    std::string msg = pattern;
    for (std::size_t value : values) msg.replace(msg.find("{}"), 2, std::to_string(value));
    return msg;
}

[[noreturn]] inline void factor_mismatch(std::size_t factor, std::size_t term) {
    fail(format_sizes(kFactorLengthMessage, {factor, term}));
}

// The same fault where a leaf's stored value is the factor: names the leaf,
// since the value given to it earlier is what was wrong.
[[noreturn]] inline void leaf_length_mismatch(std::size_t leaf, std::size_t factor, std::size_t term) {
    fail(format_sizes(kLeafLengthMessage, {leaf, factor, term}));
}

// A leaf value that cannot fit is refused before anything is stored, so the
// circuit stays usable.
[[noreturn]] inline void refuse_leaf_input(const std::string& message) {
    throw InternalError(message, /*poisons=*/false);
}

template <class F>
inline Vector map_vec(const Vector& values, F f) {
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(values[i]);
    return Vector(std::move(out));
}

// Shared pieces of the two log-space semirings: a factor of one entry
// applies to the whole term, any other length must match.  The block forms
// work on entries [0, n) of a slice of the term; evaluation checks lengths
// before it calls them.
struct LogFactor {
    static constexpr bool kElementwise = true;
    static constexpr bool kStoresLogarithms = true;
    static constexpr bool kWidthFollowsLeaves = false;

    // The full width, or one entry that the product applies to every entry.
    static bool conform_leaf_input(Vector& value, std::size_t value_size) {
        return value.size() == value_size || value.size() == 1;
    }
    static const Vector& lay_out_leaf_input(const Vector& raw, std::size_t) noexcept { return raw; }

    static bool factor_fits(std::size_t factor, std::size_t len) noexcept { return factor == len || factor == 1; }
    static void reset_block(double* t, std::size_t n) noexcept { std::fill(t, t + n, 0.0); }
    static void mul_block(double* t, const double* f, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) t[i] += f[i];
    }
    static void mul_block_scalar(double* t, double f, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) t[i] += f;
    }
    static void reset_term(std::vector<double>& term) noexcept { reset_block(term.data(), term.size()); }
    static void mul_term(std::vector<double>& term, const Vector& factor) {
        const std::size_t n = term.size();
        if (factor.size() == n)
            mul_block(term.data(), factor.data(), n);
        else if (factor.size() == 1)
            mul_block_scalar(term.data(), factor[0], n);
        else
            factor_mismatch(factor.size(), n);
    }
};

inline void check_same_length(const std::vector<double>& term, const Vector& factor) {
    if (factor.size() != term.size()) factor_mismatch(factor.size(), term.size());
}

// The sum of MaxProduct, Fuzzy and Boolean: the NaN-ignoring maximum, kept
// in the result vector itself.
struct MaxSum {
    using Acc = std::vector<double>;

    static void add_block(Acc& acc, std::size_t offset, const double* t, std::size_t n) noexcept {
        double* a = acc.data() + offset;
        for (std::size_t i = 0; i < n; ++i) a[i] = nan_max(a[i], t[i]);
    }
    static void add_term(Acc& acc, const std::vector<double>& term) noexcept {
        add_block(acc, 0, term.data(), term.size());
    }
    static Vector finish_sum(Acc& acc) { return Vector(std::move(acc)); }
    static void finish_into(Acc& acc, double* out) noexcept { std::copy(acc.begin(), acc.end(), out); }
};

// Fuzzy and Boolean share everything but the encodings and the product:
// values in [0, 1] stored as they are, zero 0, one 1, sum the maximum.
struct UnitMaxSum : MaxSum {
    static constexpr bool kElementwise = true;
    static constexpr bool kStoresLogarithms = false;
    static constexpr bool kWidthFollowsLeaves = false;

    // The product needs the full width: a lone entry (a BooleanWriter always
    // sends one) is repeated to every slot.
    static bool conform_leaf_input(Vector& value, std::size_t value_size) {
        if (value.size() == value_size) return true;
        if (value.size() != 1) return false;
        value = Vector(value_size, value[0]);
        return true;
    }
    static const Vector& lay_out_leaf_input(const Vector& raw, std::size_t) noexcept { return raw; }

    static bool factor_fits(std::size_t factor, std::size_t len) noexcept { return factor == len; }
    static void zero_vec(Acc& acc, std::size_t len) { acc.assign(len, 0.0); }
    static void reset_block(double* t, std::size_t n) noexcept { std::fill(t, t + n, 1.0); }
    static void reset_term(std::vector<double>& term) noexcept { reset_block(term.data(), term.size()); }
    static Vector zero_fill(std::size_t len) { return Vector(len, 0.0); }
    static Vector decode_vec(const Vector& v) { return v; }
    static std::optional<std::string> check_value_size(std::size_t) { return std::nullopt; }
    static double initial_edge_value() noexcept { return 0.0; }
};

}  // namespace semiring_detail

// Log-probabilities; the sum is a streaming log-sum-exp.
struct LogProb : semiring_detail::LogFactor {
    static constexpr SemiringKind kind = SemiringKind::LogProb;
    static constexpr const char* name = "LogProb";

    // Running maximum `m` and sum `s` scaled by exp(-m).
    struct Acc {
        std::vector<double> m;
        std::vector<double> s;
    };

    static Vector encode_leaf_vec(const Vector& values, std::uint32_t) {
        return semiring_detail::map_vec(values, semiring_detail::log_clamped);
    }
    static Vector encode_complement_vec(const Vector& p) {
        return semiring_detail::map_vec(p, semiring_detail::log_complement);
    }
    static void zero_vec(Acc& acc, std::size_t len) {
        acc.m.assign(len, -semiring_detail::kInf);
        acc.s.assign(len, 0.0);
    }
    static void add_block(Acc& acc, std::size_t offset, const double* x, std::size_t n) noexcept {
        double* m = acc.m.data() + offset;
        double* s = acc.s.data() + offset;
        for (std::size_t i = 0; i < n; ++i) {
            const double mi = m[i], xi = x[i];
            // The first finite term: the general step below gives m = x and
            // s = 0 * 0 + exp(0) = 1 exactly, without calling exp.
            if (mi <= -semiring_detail::kInf && s[i] == 0.0 && std::isfinite(xi)) {
                m[i] = xi;
                s[i] = 1.0;
                continue;
            }
            // Both finite: the general step below with one exp instead of two
            // (exp(0) is exactly 1, so the results are identical).
            if (std::isfinite(mi) && std::isfinite(xi)) {
                if (xi > mi) {
                    s[i] = s[i] * std::exp(mi - xi) + 1.0;
                    m[i] = xi;
                } else {
                    s[i] += std::exp(xi - mi);
                }
                continue;
            }
            const double mn = semiring_detail::nan_max(mi, xi);
            const double scale = mi <= -semiring_detail::kInf ? 0.0 : std::exp(mi - mn);
            m[i] = mn;
            s[i] *= scale;
            if (!(mn <= -semiring_detail::kInf) && !std::isnan(mn)) s[i] += std::exp(xi - mn);
        }
    }
    static void add_term(Acc& acc, const std::vector<double>& term) noexcept {
        add_block(acc, 0, term.data(), term.size());
    }
    // m + ln(s); ln(1) is exactly 0, so one term alone needs no logarithm
    // (m = 0 takes the sum, which turns -0 into +0 as the sum always did).
    static double finish_one(double m, double s) noexcept { return s == 1.0 && m != 0.0 ? m : m + std::log(s); }
    static Vector finish_sum(Acc& acc) {
        for (std::size_t i = 0; i < acc.m.size(); ++i) acc.m[i] = finish_one(acc.m[i], acc.s[i]);
        return Vector(std::move(acc.m));
    }
    // The same sum written into `out` (acc.m.size() entries); acc keeps its buffers.
    static void finish_into(Acc& acc, double* out) noexcept {
        for (std::size_t i = 0; i < acc.m.size(); ++i) out[i] = finish_one(acc.m[i], acc.s[i]);
    }
    static Vector zero_fill(std::size_t len) { return Vector(len, -semiring_detail::kInf); }
    static Vector decode_vec(const Vector& v) {
        return semiring_detail::map_vec(v, [](double x) { return std::exp(x); });
    }
    static std::optional<std::string> check_value_size(std::size_t) { return std::nullopt; }
    static double initial_edge_value() noexcept { return -semiring_detail::kInf; }
};

// Log-probabilities; the sum is the maximum (most probable explanation).
struct MaxProduct : semiring_detail::LogFactor, semiring_detail::MaxSum {
    static constexpr SemiringKind kind = SemiringKind::MaxProduct;
    static constexpr const char* name = "MaxProduct";

    static Vector encode_leaf_vec(const Vector& values, std::uint32_t) {
        return semiring_detail::map_vec(values, semiring_detail::log_clamped);
    }
    static Vector encode_complement_vec(const Vector& p) {
        return semiring_detail::map_vec(p, semiring_detail::log_complement);
    }
    static void zero_vec(Acc& acc, std::size_t len) { acc.assign(len, -semiring_detail::kInf); }
    static Vector zero_fill(std::size_t len) { return Vector(len, -semiring_detail::kInf); }
    static Vector decode_vec(const Vector& v) {
        return semiring_detail::map_vec(v, [](double x) { return std::exp(x); });
    }
    static std::optional<std::string> check_value_size(std::size_t) { return std::nullopt; }
    static double initial_edge_value() noexcept { return -semiring_detail::kInf; }
};

// Truth degrees, unclamped; product is the minimum, sum the maximum.
struct Fuzzy : semiring_detail::UnitMaxSum {
    static constexpr SemiringKind kind = SemiringKind::Fuzzy;
    static constexpr const char* name = "Fuzzy";

    static Vector encode_leaf_vec(const Vector& values, std::uint32_t) { return Vector(values.to_std()); }
    static Vector encode_complement_vec(const Vector& p) {
        return semiring_detail::map_vec(p, [](double x) { return 1.0 - x; });
    }
    static void mul_block(double* t, const double* f, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) t[i] = semiring_detail::nan_min(t[i], f[i]);
    }
    static void mul_term(std::vector<double>& term, const Vector& factor) {
        semiring_detail::check_same_length(term, factor);
        mul_block(term.data(), factor.data(), term.size());
    }
};

// 1.0 / 0.0 truth values; product is multiplication, sum the maximum.
struct Boolean : semiring_detail::UnitMaxSum {
    static constexpr SemiringKind kind = SemiringKind::Boolean;
    static constexpr const char* name = "Boolean";

    static Vector encode_leaf_vec(const Vector& values, std::uint32_t) {
        return semiring_detail::map_vec(values, [](double x) { return x > 0.0 ? 1.0 : 0.0; });
    }
    static Vector encode_complement_vec(const Vector& p) {
        return semiring_detail::map_vec(p, [](double x) { return x > 0.0 ? 0.0 : 1.0; });
    }
    static void mul_block(double* t, const double* f, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) t[i] *= f[i];
    }
    static void mul_term(std::vector<double>& term, const Vector& factor) {
        semiring_detail::check_same_length(term, factor);
        mul_block(term.data(), factor.data(), term.size());
    }
};

// Dual numbers: entry 0 is a probability, entry i + 1 its derivative with
// respect to leaf i.
struct ProbGradient {
    static constexpr SemiringKind kind = SemiringKind::ProbGradient;
    static constexpr const char* name = "ProbGradient";
    static constexpr bool kElementwise = false;
    static constexpr bool kStoresLogarithms = false;
    static constexpr bool kWidthFollowsLeaves = true;
    using Acc = std::vector<double>;

    // Any non-empty value up to the width; a shorter one is padded.
    static bool conform_leaf_input(Vector& value, std::size_t value_size) {
        return !value.empty() && value.size() <= value_size;
    }
    // A lone probability is widened to the circuit's width so that the
    // encoding can place the gradient seed of the leaf.
    static Vector lay_out_leaf_input(const Vector& raw, std::size_t value_size) {
        if (raw.empty()) semiring_detail::refuse_leaf_input(kEmptyGradientLeafMessage);
        if (raw.size() >= value_size) return raw;
        Vector padded(value_size, 0.0);
        padded.make_mut()[0] = raw[0];
        return padded;
    }

    // The probability `p` of leaf `index` in a circuit of `width` entries,
    // with the derivative 1 of the leaf itself: the encoding of a value laid
    // out at that width, written at once.
    static Vector encode_leaf_at_width(double p, std::uint32_t index, std::size_t width) {
        std::vector<double> out(width, 0.0);
        if (width > 0) out[0] = p;
        if (static_cast<std::size_t>(index) + 1 < width) out[static_cast<std::size_t>(index) + 1] = 1.0;
        return Vector(std::move(out));
    }
    static Vector encode_leaf_vec(const Vector& values, std::uint32_t index) {
        // Raised before anything is stored: the caller's circuit stays intact.
        if (values.empty()) throw InternalError(kEmptyGradientLeafMessage, /*poisons=*/false);
        std::vector<double> out(values.size(), 0.0);
        out[0] = values[0];
        if (static_cast<std::size_t>(index) + 1 < out.size()) out[static_cast<std::size_t>(index) + 1] = 1.0;
        return Vector(std::move(out));
    }
    static Vector encode_complement_vec(const Vector& p) {
        return semiring_detail::map_vec(p, [](double x) { return 1.0 - x; });
    }
    static void zero_vec(Acc& acc, std::size_t len) { acc.assign(len, 0.0); }
    static void reset_term(std::vector<double>& term) noexcept {
        std::fill(term.begin(), term.end(), 0.0);
        if (!term.empty()) term[0] = 1.0;
    }
    // Product rule; the factor may be longer than the term (extra entries
    // are gradients the term does not track).
    static bool factor_fits(std::size_t factor, std::size_t len) noexcept { return factor >= len; }
    static void mul_term(std::vector<double>& term, const Vector& factor) {
        const std::size_t n = term.size();
        if (n == 0) return;
        if (factor.size() < n) semiring_detail::factor_mismatch(factor.size(), n);
        const double* f = factor.data();
        const double t0 = term[0], f0 = f[0];
        for (std::size_t k = 1; k < n; ++k) term[k] = t0 * f[k] + f0 * term[k];
        term[0] = t0 * f0;
    }
    static void add_term(Acc& acc, const std::vector<double>& term) noexcept {
        for (std::size_t i = 0; i < term.size(); ++i) acc[i] += term[i];
    }
    static Vector finish_sum(Acc& acc) { return Vector(std::move(acc)); }
    static void finish_into(Acc& acc, double* out) noexcept { std::copy(acc.begin(), acc.end(), out); }
    static Vector zero_fill(std::size_t len) { return Vector(len, 0.0); }
    static Vector decode_vec(const Vector& v) { return v; }
    static std::optional<std::string> check_value_size(std::size_t value_size) {
        if (value_size == 1) return std::nullopt;
        return semiring_detail::format_sizes(
            "ProbGradient does not support batching (value_size must be 1, got {})", {value_size});
    }
    static double initial_edge_value() noexcept { return 0.0; }
};

// Per cell: log-probability P, best explanation v, its critical leaf `tag`
// and that leaf's log-weight w, as four consecutive blocks of n entries.
struct CriticalExplanation {
    static constexpr SemiringKind kind = SemiringKind::CriticalExplanation;
    static constexpr const char* name = "CriticalExplanation";
    static constexpr bool kElementwise = false;
    static constexpr bool kStoresLogarithms = true;
    static constexpr bool kWidthFollowsLeaves = false;
    using Acc = std::vector<double>;

    // The P block of n = value_size / 4 entries, or one probability for all
    // cells.
    static bool conform_leaf_input(Vector& value, std::size_t value_size) {
        return value.size() == value_size / 4 || value.size() == 1;
    }
    // The P block placed at the start of a full-width value; the encoding
    // fills the other three blocks.
    static Vector lay_out_leaf_input(const Vector& raw, std::size_t value_size) {
        const std::size_t n = value_size / 4;
        if (raw.size() != n && raw.size() != 1)
            semiring_detail::refuse_leaf_input(
                semiring_detail::format_sizes(kCriticalLeafLengthMessage, {n, raw.size()}));
        Vector layout(value_size, 0.0);
        auto& out = layout.make_mut();
        for (std::size_t i = 0; i < n; ++i) out[i] = raw.size() == 1 ? raw[0] : raw[i];
        return layout;
    }

    static Vector encode_leaf_vec(const Vector& values, std::uint32_t index) {
        const std::size_t n = values.size() / 4;
        std::vector<double> out(4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const double q = semiring_detail::log_clamped(values[i]);
            out[i] = q;
            out[n + i] = q;
            out[2 * n + i] = static_cast<double>(index);
            out[3 * n + i] = q;
        }
        return Vector(std::move(out));
    }
    static Vector encode_complement_vec(const Vector& p) {
        return semiring_detail::map_vec(p, semiring_detail::log_complement);
    }
    static void zero_vec(Acc& acc, std::size_t len) {
        const std::size_t n = len / 4;
        acc.assign(len, semiring_detail::kInf);
        std::fill(acc.begin(), acc.begin() + 2 * n, -semiring_detail::kInf);
    }
    static void reset_term(std::vector<double>& term) noexcept {
        const std::size_t n = term.size() / 4;
        std::fill(term.begin(), term.begin() + 2 * n, 0.0);
        std::fill(term.begin() + 2 * n, term.end(), semiring_detail::kInf);
    }
    static bool factor_fits(std::size_t factor, std::size_t len) noexcept { return factor == len; }
    static void mul_term(std::vector<double>& term, const Vector& factor) {
        semiring_detail::check_same_length(term, factor);
        const std::size_t n = term.size() / 4;
        double* T = term.data();
        const double* F = factor.data();
        for (std::size_t k = 0; k < n; ++k) {
            T[k] += F[k];
            T[n + k] += F[n + k];
            double& tag = T[2 * n + k];
            double& w = T[3 * n + k];
            if (T[n + k] <= -semiring_detail::kInf) {
                tag = w = semiring_detail::kInf;
            } else if (!keeps_own(tag, w, F[2 * n + k], F[3 * n + k])) {
                tag = F[2 * n + k];
                w = F[3 * n + k];
            }
        }
    }
    static void add_term(Acc& acc, const std::vector<double>& term) noexcept {
        const std::size_t n = term.size() / 4;
        double* A = acc.data();
        const double* T = term.data();
        for (std::size_t k = 0; k < n; ++k) {
            A[k] = semiring_detail::logaddexp(A[k], T[k]);
            const double av = A[n + k], tv = T[n + k];
            if (av > tv) continue;
            if (av < tv || !keeps_own(A[2 * n + k], A[3 * n + k], T[2 * n + k], T[3 * n + k])) {
                if (av < tv) A[n + k] = tv;
                A[2 * n + k] = T[2 * n + k];
                A[3 * n + k] = T[3 * n + k];
            }
        }
    }
    static Vector finish_sum(Acc& acc) { return Vector(std::move(acc)); }
    static void finish_into(Acc& acc, double* out) noexcept { std::copy(acc.begin(), acc.end(), out); }
    // No rows: -inf in all four blocks (tag and w included).
    static Vector zero_fill(std::size_t len) { return Vector(len, -semiring_detail::kInf); }
    static Vector decode_vec(const Vector& v) {
        const std::size_t n = v.size() / 4;
        std::vector<double> out = v.to_std();
        for (std::size_t i = 0; i < 2 * n; ++i) out[i] = std::exp(out[i]);
        for (std::size_t i = 3 * n; i < 4 * n; ++i) out[i] = std::exp(out[i]);
        return Vector(std::move(out));
    }
    static std::optional<std::string> check_value_size(std::size_t value_size) {
        if (value_size > 0 && value_size % 4 == 0) return std::nullopt;
        return semiring_detail::format_sizes(
            "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got {}", {value_size});
    }
    static double initial_edge_value() noexcept { return -semiring_detail::kInf; }

private:
    // The smaller weight is critical; ties go to the smaller leaf index.
    static bool keeps_own(double tag, double w, double other_tag, double other_w) noexcept {
        return w < other_w || (w == other_w && tag <= other_tag);
    }
};

}  // namespace nelvar
