// Nelvar change-frequency estimator: the filter's fixed matrices and the
// clamped interval that keeps frequencies within [0.01, 10000].
#include "tracking/estimator.h"

namespace nelvar {

namespace {

Matrix<2, 2> interval_transition(double dt) {
    Matrix<2, 2> f;
    f(0, 0) = 1.0;
    f(0, 1) = dt;
    f(1, 1) = 1.0;
    return f;
}

KalmanFilter<2, 1> make_filter(double initial) {
    Matrix<2, 1> x;
    x(0, 0) = initial;
    Matrix<2, 2> p;
    p(0, 0) = 30.0;
    p(1, 1) = 100.0;
    Matrix<1, 2> h;
    h(0, 0) = 1.0;
    // Used as given although singular (0.05 * 20 - 1 * 1 = 0), and not
    // scaled by the elapsed time.
    Matrix<2, 2> q;
    q(0, 0) = 0.05;
    q(0, 1) = 1.0;
    q(1, 0) = 1.0;
    q(1, 1) = 20.0;
    Matrix<1, 1> r;
    r(0, 0) = 0.05;
    return KalmanFilter<2, 1>(x, p, interval_transition, h, q, r);
}

constexpr double kMinInterval = 0.0001;
constexpr double kMaxInterval = 100.0;

}  // namespace

FoCEstimator::FoCEstimator(double initial) : filter(make_filter(initial)) {}

double FoCEstimator::update(double timestamp) {
    if (!last_timestamp) {
        last_timestamp = timestamp;
        return 0.0;
    }
    const double dt = timestamp - *last_timestamp;
    last_timestamp = timestamp;
    filter.predict(dt);
    Matrix<1, 1> z;
    z(0, 0) = dt;
    filter.correct(z);
    // Clamped in the state itself so the next prediction starts from it; a
    // NaN passes both comparisons and stays NaN.
    double& interval = filter.x(0, 0);
    if (interval < kMinInterval) interval = kMinInterval;
    if (interval > kMaxInterval) interval = kMaxInterval;
    return 1.0 / interval;
}

}  // namespace nelvar
