// Nelvar change-frequency estimator: follows the interval between accepted
// leaf changes with a Kalman filter and reports its reciprocal.
#pragma once

#include <optional>

#include "tracking/kalman.h"

namespace nelvar {

// Two states (interval, drift of the interval) and one measurement (the
// elapsed time since the previous change).  No lock: reached only through
// its leaf, under the lock of the circuit that owns the leaf.
class FoCEstimator {
public:
    std::optional<double> last_timestamp;
    KalmanFilter<2, 1> filter;

    explicit FoCEstimator(double initial);

    // Records a change at `timestamp` (seconds) and returns the frequency
    // estimate in changes per second; 0.0 for the first change seen.
    double update(double timestamp);
};

}  // namespace nelvar
