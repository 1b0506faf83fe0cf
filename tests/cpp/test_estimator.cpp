// Tests of the change-frequency estimator and its Kalman filter: the worked
// sequences, clamping, degenerate intervals and the matrix inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/error.h"
#include "tracking/estimator.h"
#include "tracking/kalman.h"

namespace nelvar {
namespace {

// Builds one estimator with the given initial interval and returns the result of each update in
// order.
std::vector<double> feed(double initial, const std::vector<double>& timestamps) {
    FoCEstimator e(initial);
    std::vector<double> out;
    for (double t : timestamps) out.push_back(e.update(t));
    return out;
}

TEST(FoCEstimator, WorkedSequences) {
    struct Case {
        double initial;
        std::vector<double> timestamps;
        std::vector<double> expected;
    };
    // The first update always returns 0. Intervals are clamped to [0.0001, 100] s, so the
    // frequency lies between 0.01 and 10000. A dt of zero or below lands on the lower bound and
    // gives 10000. Steady 1 s steps settle near 1.0, and the later 5 s gap gives about 0.2.
    const std::vector<Case> cases = {
        {0, {0, 1, 2, 3, 4, 5, 10}, {0.0, 1.000384, 0.999073, 1.000037, 1.000001, 1.000000, 0.200018}},
        {0, {0, 1000}, {0.0, 0.01}},        // interval clamped to 100 s
        {0, {0, 0.000001}, {0.0, 10000}},   // interval clamped to 0.0001 s
        {0, {2, 2}, {0.0, 10000}},          // dt = 0
        {0, {5, 4}, {0.0, 10000}},          // negative dt is accepted
        {3, {0, 1}, {0.0, 0.999232}},       // the measurement overrides the initial interval
    };
    for (const Case& c : cases) {
        const auto got = feed(c.initial, c.timestamps);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-6) << "initial " << c.initial << ", update " << i;
    }
}

TEST(FoCEstimator, StateAfterFirstStep) {
    FoCEstimator e(0);
    EXPECT_EQ(e.update(0), 0.0);
    EXPECT_EQ(e.last_timestamp, 0.0);
    // The first update leaves the filter alone.
    EXPECT_EQ(e.filter.x(0, 0), 0.0);
    e.update(1);
    const auto& f = e.filter;
    // The state holds the interval estimate, and its reciprocal 1 / 0.999616 = 1.000384 is the
    // frequency returned in the worked sequence.
    EXPECT_NEAR(f.x(0, 0), 0.999616, 1e-6);
    EXPECT_NEAR(f.x(1, 0), 0.776326, 1e-6);
    EXPECT_NEAR(f.P(0, 0), 0.049981, 1e-6);
    // The covariance stays symmetric.
    EXPECT_NEAR(f.P(0, 1), 0.038816, 1e-6);
    EXPECT_NEAR(f.P(1, 0), 0.038816, 1e-6);
    EXPECT_NEAR(f.P(1, 1), 41.591084, 1e-6);
    EXPECT_EQ(e.last_timestamp, 1.0);
}

TEST(FoCEstimator, ClampedIntervalIsStoredInTheState) {
    FoCEstimator e(0);
    e.update(0);
    e.update(1000);
    // Holds exactly 100, the clamped interval, rather than the raw 1000 s.
    EXPECT_EQ(e.filter.x(0, 0), 100.0);
}

TEST(FoCEstimator, NaNTimestampPropagates) {
    FoCEstimator e(0);
    e.update(0);
    EXPECT_TRUE(std::isnan(e.update(std::numeric_limits<double>::quiet_NaN())));
    // Once NaN enters the state, later finite timestamps cannot flush it out.
    EXPECT_TRUE(std::isnan(e.update(5)));
    EXPECT_TRUE(std::isnan(e.update(6)));
}

TEST(KalmanInverse, PivotsAndRefusesSingularMatrices) {
    // The matrix is [[0, 2], [4, 1]]. Its zero first pivot forces a row swap, and the product
    // checks out to 1e-15.
    Matrix<2, 2> m;  // needs a row swap: the first pivot is 0
    m(0, 1) = 2;
    m(1, 0) = 4;
    m(1, 1) = 1;
    const Matrix<2, 2> inv = invert(m);
    const Matrix<2, 2> id = m * inv;
    EXPECT_NEAR(id(0, 0), 1, 1e-15);
    EXPECT_NEAR(id(0, 1), 0, 1e-15);
    EXPECT_NEAR(id(1, 0), 0, 1e-15);
    EXPECT_NEAR(id(1, 1), 1, 1e-15);

    // A default 1x1 matrix is zero, so its only pivot is zero.
    Matrix<1, 1> zero;
    try {
        invert(zero);
        FAIL() << "a zero pivot must be refused";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "Failed to invert Kalman residual covariance matrix");
    }
}

}  // namespace
}  // namespace nelvar
