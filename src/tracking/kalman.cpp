// Nelvar Kalman filter: the predict/correct step and the LU inverse used for
// the residual covariance.
#include "tracking/kalman.h"

#include <cmath>
#include <utility>

#include "base/error.h"

namespace nelvar {

// Applies each row operation to both `a` and an identity matrix, so when `a` has been reduced to a
// triangle and solved, `inv` holds the inverse; for N = 1 this reduces to inv(0,0) = 1 / m(0,0).
template <std::size_t N>
Matrix<N, N> invert(const Matrix<N, N>& m) {
    Matrix<N, N> a = m;
    Matrix<N, N> inv;
    for (std::size_t i = 0; i < N; ++i) inv(i, i) = 1.0;
    // Forward elimination to an upper triangle, rows swapped in both matrices.
    for (std::size_t col = 0; col < N; ++col) {
        // The strict > keeps the first row with the largest magnitude when several tie.
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < N; ++r)
            if (std::fabs(a(r, col)) > std::fabs(a(pivot, col))) pivot = r;
        // Only an exactly zero pivot is refused; a tiny nonzero pivot goes on through the
        // division.
        if (a(pivot, col) == 0.0) throw InternalError(kKalmanSingularMessage);
        if (pivot != col)
            for (std::size_t c = 0; c < N; ++c) {
                std::swap(a(pivot, c), a(col, c));
                std::swap(inv(pivot, c), inv(col, c));
            }
        for (std::size_t r = col + 1; r < N; ++r) {
            const double f = a(r, col) / a(col, col);
            for (std::size_t c = 0; c < N; ++c) {
                a(r, c) -= f * a(col, c);
                inv(r, c) -= f * inv(col, c);
            }
        }
    }
    // Back substitution, one right-hand side per column of `inv`.
    for (std::size_t rhs = 0; rhs < N; ++rhs)
        for (std::size_t r = N; r-- > 0;) {
            double v = inv(r, rhs);
            for (std::size_t c = r + 1; c < N; ++c) v -= a(r, c) * inv(c, rhs);
            inv(r, rhs) = v / a(r, r);
        }
    return inv;
}

template <std::size_t N, std::size_t M>
void KalmanFilter<N, M>::predict(double dt) {
    const Matrix<N, N> F = transition(dt);
    x_prior = F * x;
    // Q is added as given, with no scaling by dt.
    P_prior = F * P * transpose(F) + Q;
}

template <std::size_t N, std::size_t M>
void KalmanFilter<N, M>::correct(const Matrix<M, 1>& z) {
    // Reads x_prior and P_prior, so predict must run before each correct.
    residual = z - H * x_prior;
    residual_covariance = H * P_prior * transpose(H) + R;
    const Matrix<M, M> s_inv = invert(residual_covariance);
    gain = P_prior * transpose(H) * s_inv;
    x = x_prior + gain * residual;
    // Equals (I - K H) P_prior, written without forming the identity.
    P = P_prior - (gain * H) * P_prior;
}

// These sizes match the extern declarations in the header; no other size is built here.
template Matrix<1, 1> invert<1>(const Matrix<1, 1>&);
template Matrix<2, 2> invert<2>(const Matrix<2, 2>&);
template class KalmanFilter<2, 1>;

}  // namespace nelvar
