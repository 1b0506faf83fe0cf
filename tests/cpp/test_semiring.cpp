// Tests of the six semirings: encoding, the in-place product and sum through
// node evaluation, decoding and the value_size rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/semiring.h"

namespace nelvar {
namespace {

// Encoded log-probability zero, the fill of the log-domain semirings, and the expected result for
// an impossible critical-explanation product.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Raw input used to check that NaN stays NaN under log encoding and is mapped to false by the
// Boolean encoder.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Evaluates rows of leaf indices over leaves given as already encoded values.
template <class S>
Vector eval(const SumProduct& rows, const std::vector<Vector>& encoded, std::size_t value_size) {
    // Builds a circuit holding one sum-of-products node over the given rows. The rows name only
    // leaves, so the edge lookup must never be called. An out-of-range leaf index throws from `at`
    // instead of reading past the vector.
    AlgebraicCircuit c(value_size);
    c.add_sum_product(rows);
    auto leaf = [&](std::uint32_t i) -> const Vector& { return encoded.at(i); };
    auto edge = [](std::uint32_t) -> const Vector& { fail("no edges here"); };
    return evaluate_node<S>(c, leaf, edge);
}

// Infinite expectations are compared exactly, because EXPECT_NEAR on two equal infinities takes
// their difference, inf - inf = NaN, and would fail.
void expect_near(const Vector& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isinf(want[i]))
            EXPECT_EQ(got[i], want[i]) << "entry " << i;
        else
            EXPECT_NEAR(got[i], want[i], 1e-9) << "entry " << i;
    }
}

// Per semiring: the leaf layout for two leaves a = 0.2 (index 0) and
// b = 0.3 (index 1), and the decoded results of the sum {a} + {b} and the
// product {a, b}.
template <class S>
struct Fixture;
// For a = 0.2 and b = 0.3, the sum is 0.2 + 0.3 = 0.5 and the product is 0.2 * 0.3 = 0.06.
template <>
struct Fixture<LogProb> {
    static constexpr std::size_t len = 1;
    static std::vector<double> raw(double p) { return {p}; }
    static std::vector<double> sum() { return {0.5}; }
    static std::vector<double> product() { return {0.06}; }
};
// The sum is the maximum, max(0.2, 0.3) = 0.3, and the product stays 0.06.
template <>
struct Fixture<MaxProduct> {
    static constexpr std::size_t len = 1;
    static std::vector<double> raw(double p) { return {p}; }
    static std::vector<double> sum() { return {0.3}; }
    static std::vector<double> product() { return {0.06}; }
};
// Fuzzy sums by maximum, giving 0.3, and multiplies by minimum, giving min(0.2, 0.3) = 0.2.
template <>
struct Fixture<Fuzzy> {
    static constexpr std::size_t len = 1;
    static std::vector<double> raw(double p) { return {p}; }
    static std::vector<double> sum() { return {0.3}; }
    static std::vector<double> product() { return {0.2}; }
};
// Both positive leaves encode as true, so both "or" and "and" decode to 1.
template <>
struct Fixture<Boolean> {
    static constexpr std::size_t len = 1;
    static std::vector<double> raw(double p) { return {p}; }
    static std::vector<double> sum() { return {1.0}; }
    static std::vector<double> product() { return {1.0}; }
};
// The entries are the value followed by its derivatives with respect to a and b. For the sum these
// are 1 and 1. For the product, d(ab)/da = b = 0.3 and d(ab)/db = a = 0.2.
template <>
struct Fixture<ProbGradient> {
    static constexpr std::size_t len = 3;  // 1 + number of leaves
    static std::vector<double> raw(double p) { return {p, 0, 0}; }
    static std::vector<double> sum() { return {0.5, 1.0, 1.0}; }
    static std::vector<double> product() { return {0.06, 0.3, 0.2}; }
};
template <>
struct Fixture<CriticalExplanation> {
    static constexpr std::size_t len = 4;  // one cell
    static std::vector<double> raw(double p) { return {p, 0, 0, 0}; }
    // P, v, tag, w: the best single row is {b}; in {a, b} the weaker a is critical.
    static std::vector<double> sum() { return {0.5, 0.3, 1.0, 0.3}; }
    static std::vector<double> product() { return {0.06, 0.06, 0.0, 0.2}; }
};

// Every type in AllSemirings needs a Fixture specialisation, or the typed tests do not compile.
template <class S>
class SemiringLaws : public ::testing::Test {};
using AllSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
TYPED_TEST_SUITE(SemiringLaws, AllSemirings);

TYPED_TEST(SemiringLaws, SumAndProductOfTwoLeaves) {
    using S = TypeParam;
    using F = Fixture<S>;
    // The index passed to the encoder matters: ProbGradient seeds its derivative slot at index +
    // 1, and CriticalExplanation records the index as its tag.
    const std::vector<Vector> leaves{S::encode_leaf_vec(F::raw(0.2), 0), S::encode_leaf_vec(F::raw(0.3), 1)};
    expect_near(S::decode_vec(eval<S>({{0}, {1}}, leaves, F::len)), F::sum());
    expect_near(S::decode_vec(eval<S>({{0, 1}}, leaves, F::len)), F::product());
    // Row order does not matter.
    expect_near(S::decode_vec(eval<S>({{1}, {0}}, leaves, F::len)), F::sum());
}

// Evaluating one row of one leaf must return the encoded leaf itself, compared before decoding.
// This checks that the empty product and the empty sum start at their identities.
TYPED_TEST(SemiringLaws, OneRowOfOneLeafIsTheLeaf) {
    using S = TypeParam;
    using F = Fixture<S>;
    const Vector leaf = S::encode_leaf_vec(F::raw(0.7), 0);
    const Vector got = eval<S>({{0}}, {leaf}, F::len);
    ASSERT_EQ(got.size(), leaf.size());
    for (std::size_t i = 0; i < leaf.size(); ++i) EXPECT_NEAR(got[i], leaf[i], 1e-12);
}

TYPED_TEST(SemiringLaws, NoRowsGiveTheZeroFillAndEdgesStartAtTheirInitialValue) {
    using S = TypeParam;
    // With no rows the result is the additive identity in every entry. The log-domain semirings
    // use -inf, which is log 0.
    const Vector zero = eval<S>({}, {}, 4);
    const double fill = S::kind == SemiringKind::LogProb || S::kind == SemiringKind::MaxProduct ||
                                S::kind == SemiringKind::CriticalExplanation
                            ? -kInf
                            : 0.0;
    expect_near(zero, std::vector<double>(4, fill));
    // The starting value of an edge must equal that same identity.
    EXPECT_EQ(S::initial_edge_value(), fill);
}

TYPED_TEST(SemiringLaws, LengthMismatchIsAnInternalError) {
    using S = TypeParam;
    // After a reset to length 4, multiplying by a length-3 factor is refused and does not
    // broadcast; only length-1 factors broadcast (see the LogProb test below).
    std::vector<double> term(4);
    S::reset_term(term);
    EXPECT_THROW(S::mul_term(term, Vector(3, 0.0)), InternalError);
}

// LogProb and MaxProduct clamp raw values into [0, 1] before taking the log, so 1.5 maps to log 1
// = 0 and -0.2 maps to -inf. Fuzzy keeps 1.5 as it is. Boolean maps only positive values, however
// tiny, to 1. For CriticalExplanation, decoding copies the P block into v and w and sets the tag
// to the leaf index 7.
TEST(SemiringEncoding, WorkedValues) {
    const Vector raw{1.5, -0.2, kNaN};
    for (const Vector& v : {LogProb::encode_leaf_vec(raw, 0), MaxProduct::encode_leaf_vec(raw, 0)}) {
        EXPECT_EQ(v[0], 0.0);
        EXPECT_EQ(v[1], -kInf);
        EXPECT_TRUE(std::isnan(v[2]));
    }
    EXPECT_EQ(Fuzzy::encode_leaf_vec(raw, 0)[0], 1.5);
    expect_near(Boolean::encode_leaf_vec(Vector{0.0, -1.0, 1e-300, kNaN}, 0), {0, 0, 1, 0});
    expect_near(LogProb::encode_complement_vec(Vector{1.0, 0.0}), {-kInf, 0.0});
    // The complement of 1e-20 must still decode to 1 within 1e-15 after the log round trip.
    EXPECT_NEAR(std::exp(LogProb::encode_complement_vec(Vector{1e-20})[0]), 1.0, 1e-15);
    expect_near(Boolean::encode_complement_vec(Vector{0.3, 0.0}), {0, 1});
    expect_near(ProbGradient::encode_complement_vec(Vector{0.25}), {0.75});
    // The gradient seed lands at index + 1 only when the vector is long enough.
    expect_near(ProbGradient::encode_leaf_vec(Vector{0.7, 0, 0, 0}, 2), {0.7, 0, 0, 1});
    // With index 2 the seed would go at position 3, which a length-2 vector lacks, so no seed is
    // written.
    expect_near(ProbGradient::encode_leaf_vec(Vector{0.7, 0}, 2), {0.7, 0});
    // There is no value entry to encode, so encoding throws.
    EXPECT_THROW(ProbGradient::encode_leaf_vec(Vector{}, 0), InternalError);
    // Two cells: only the P block is read.
    expect_near(CriticalExplanation::decode_vec(CriticalExplanation::encode_leaf_vec(Vector{0.5, 1, 9, 9, 9, 9, 9, 9}, 7)),
                {0.5, 1, 0.5, 1, 7, 7, 0.5, 1});
}

TEST(SemiringEvaluation, LogSumExpStaysFiniteFarFromZeroAndHandlesImpossibleRows) {
    const std::vector<Vector> leaves{Vector{-1000.0, -kInf}, Vector{-1000.0, -kInf}};
    // exp(-1000) underflows to zero in a double, so a plain sum of exponentials would give -inf. A
    // log-sum-exp keeps the result at -1000 + log 2. Adding two impossible entries stays -inf
    // rather than becoming NaN.
    const Vector v = eval<LogProb>({{0}, {1}}, leaves, 2);
    EXPECT_NEAR(v[0], -1000.0 + std::log(2.0), 1e-9);
    EXPECT_EQ(v[1], -kInf);
    // A NaN row poisons a LogProb sum but is ignored by the MaxProduct maximum.
    const std::vector<Vector> with_nan{Vector{std::log(0.2)}, Vector{kNaN}};
    EXPECT_TRUE(std::isnan(eval<LogProb>({{0}, {1}}, with_nan, 1)[0]));
    EXPECT_NEAR(eval<MaxProduct>({{0}, {1}}, with_nan, 1)[0], std::log(0.2), 1e-12);
}

// A length-1 factor multiplies every entry: 0.5 * 0.5 = 0.25 and 0.25 * 0.5 = 0.125.
TEST(SemiringEvaluation, LogFactorOfOneEntryAppliesToEveryEntry) {
    const std::vector<Vector> leaves{Vector{std::log(0.5), std::log(0.25)}, Vector{std::log(0.5)}};
    expect_near(LogProb::decode_vec(eval<LogProb>({{0, 1}}, leaves, 2)), {0.25, 0.125});
    // Fuzzy accepts no such broadcast: a length-1 factor against length 2 throws.
    EXPECT_THROW(eval<Fuzzy>({{0, 1}}, {Vector{0.5, 0.5}, Vector{0.5}}, 2), InternalError);
}

TEST(SemiringEvaluation, CriticalExplanationWorkedExample) {
    using CE = CriticalExplanation;
    // Unused leaves encode P = 1. The row {3, 5} gives 0.9 * 0.4 = 0.36, and the weaker leaf 5
    // (weight 0.4) is critical.
    std::vector<Vector> leaves(6, CE::encode_leaf_vec(Vector{1, 0, 0, 0}, 0));
    leaves[3] = CE::encode_leaf_vec(Vector{0.9, 0, 0, 0}, 3);
    leaves[5] = CE::encode_leaf_vec(Vector{0.4, 0, 0, 0}, 5);
    expect_near(CE::decode_vec(eval<CE>({{3, 5}}, leaves, 4)), {0.36, 0.36, 5, 0.4});
    // Equal weights: the smaller leaf index is critical, whatever the column order.
    leaves[3] = CE::encode_leaf_vec(Vector{0.4, 0, 0, 0}, 3);
    // Here both leaves weigh 0.4, so the product is 0.16 and leaf 3 wins the tie.
    expect_near(CE::decode_vec(eval<CE>({{5, 3}}, leaves, 4)), {0.16, 0.16, 3, 0.4});
    // An impossible product has no critical leaf.
    leaves[5] = CE::encode_leaf_vec(Vector{0.0, 0, 0, 0}, 5);
    // A product of zero leaves no critical leaf, so the tag and weight decode to +inf.
    expect_near(CE::decode_vec(eval<CE>({{3, 5}}, leaves, 4)), {0, 0, kInf, kInf});
}

// `check_value_size` returns an error text, or nullopt when the size is accepted. ProbGradient
// takes only 1. CriticalExplanation takes positive multiples of 4, refusing 0. LogProb takes any
// size.
TEST(SemiringValueSize, Rules) {
    EXPECT_EQ(ProbGradient::check_value_size(2), "ProbGradient does not support batching (value_size must be 1, got 2)");
    EXPECT_EQ(ProbGradient::check_value_size(1), std::nullopt);
    EXPECT_EQ(CriticalExplanation::check_value_size(6),
              "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 6");
    EXPECT_EQ(CriticalExplanation::check_value_size(0),
              "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 0");
    EXPECT_EQ(CriticalExplanation::check_value_size(8), std::nullopt);
    EXPECT_EQ(LogProb::check_value_size(7), std::nullopt);
    EXPECT_STREQ(LogProb::name, "LogProb");
    EXPECT_STREQ(CriticalExplanation::name, "CriticalExplanation");
}

}  // namespace
}  // namespace nelvar
