// Nelvar Kalman filter: a linear filter over fixed-size dense matrices,
// split into the predict and correct halves of one step.
#pragma once

#include <array>
#include <cstddef>

#include "base/vector.h"

namespace nelvar {

inline constexpr const char* kKalmanSingularMessage = "Failed to invert Kalman residual covariance matrix";

// Dense row-major matrix of R rows and C columns; sizes are fixed so a filter
// step never allocates.
template <std::size_t R, std::size_t C>
struct Matrix {
    std::array<double, R * C> a{};

    double& operator()(std::size_t r, std::size_t c) noexcept { return a[r * C + c]; }
    double operator()(std::size_t r, std::size_t c) const noexcept { return a[r * C + c]; }
};

template <std::size_t R, std::size_t K, std::size_t C>
Matrix<R, C> operator*(const Matrix<R, K>& x, const Matrix<K, C>& y) {
    Matrix<R, C> out;
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t c = 0; c < C; ++c) {
            double sum = 0.0;
            for (std::size_t k = 0; k < K; ++k) sum += x(r, k) * y(k, c);
            out(r, c) = sum;
        }
    return out;
}
template <std::size_t R, std::size_t C>
Matrix<R, C> operator+(Matrix<R, C> x, const Matrix<R, C>& y) {
    for (std::size_t i = 0; i < R * C; ++i) x.a[i] += y.a[i];
    return x;
}
template <std::size_t R, std::size_t C>
Matrix<R, C> operator-(Matrix<R, C> x, const Matrix<R, C>& y) {
    for (std::size_t i = 0; i < R * C; ++i) x.a[i] -= y.a[i];
    return x;
}
template <std::size_t R, std::size_t C>
Matrix<C, R> transpose(const Matrix<R, C>& x) {
    Matrix<C, R> out;
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t c = 0; c < C; ++c) out(c, r) = x(r, c);
    return out;
}

// Inverse by LU elimination with partial pivoting (first largest pivot on
// ties); throws InternalError(kKalmanSingularMessage) on an exactly zero pivot.
template <std::size_t N>
Matrix<N, N> invert(const Matrix<N, N>& m);

// Linear Kalman filter with N states and M measurement components.  Column
// vectors are N×1 / M×1 matrices.
template <std::size_t N, std::size_t M>
class KalmanFilter {
public:
    using State = Matrix<N, 1>;
    using Transition = Matrix<N, N> (*)(double dt);

    State x;
    Matrix<N, N> P;
    Transition transition;
    Matrix<M, N> H;
    Matrix<N, N> Q;
    Matrix<M, M> R;
    State x_prior;
    Matrix<N, N> P_prior;
    Matrix<M, 1> residual;
    Matrix<M, M> residual_covariance;
    Matrix<N, M> gain;

    KalmanFilter(State x, Matrix<N, N> P, Transition transition, Matrix<M, N> H, Matrix<N, N> Q, Matrix<M, M> R)
        : x(x), P(P), transition(transition), H(H), Q(Q), R(R) {}

    void predict(double dt);
    void correct(const Matrix<M, 1>& z);
};

extern template Matrix<1, 1> invert<1>(const Matrix<1, 1>&);
extern template Matrix<2, 2> invert<2>(const Matrix<2, 2>&);
extern template class KalmanFilter<2, 1>;

}  // namespace nelvar
