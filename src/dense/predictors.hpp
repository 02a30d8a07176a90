// The predictors of a segment and the order in which each visits the samples.
// A traversal hands each sample's prediction (a double formed from already
// reconstructed samples, in a fixed sequence of operations) to a visitor that
// returns the reconstruction; encoder and decoder share the traversal, so they
// form every prediction identically.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane::dense {

inline constexpr uint8_t kPredictorPrevious = 0;
inline constexpr uint8_t kPredictorLinear = 1;
inline constexpr uint8_t kPredictorCubic = 2;
inline constexpr uint8_t kPredictorDifferenceAutoregressive = 3;
inline constexpr uint8_t kPredictorVerbatim = 15;
inline constexpr uint8_t kCodedPredictors[] = {kPredictorPrevious, kPredictorLinear, kPredictorCubic,
                                               kPredictorDifferenceAutoregressive};

// The autoregressive predictor extrapolates the first differences from the
// previous four, with coefficients stored as i16 in units of 2^-12.
inline constexpr size_t kAutoregressiveOrder = 4;
inline constexpr double kCoefficientUnit = 1.0 / 4096.0;
using Coefficients = std::array<int16_t, kAutoregressiveOrder>;

// Interpolation first codes every 64th sample from the previous one, then
// halves the stride down to 1, predicting each new sample from its
// neighbours at the current stride.
inline constexpr size_t kInterpolationTopStride = 64;

inline bool is_coded_predictor(uint8_t id) {
    return id <= kPredictorDifferenceAutoregressive;
}

template <typename Visit>
void traverse_previous(float* y, size_t n, Visit&& visit) {
    double prediction = 0.0;
    for (size_t i = 0; i < n; ++i) {
        y[i] = visit(i, prediction);
        prediction = static_cast<double>(y[i]);
    }
}

template <bool kCubic, typename Visit>
void traverse_interpolation(float* y, size_t n, Visit&& visit) {
    double prediction = 0.0;
    for (size_t i = 0; i < n; i += kInterpolationTopStride) {
        y[i] = visit(i, prediction);
        prediction = static_cast<double>(y[i]);
    }
    for (size_t stride = kInterpolationTopStride / 2; stride >= 1; stride /= 2) {
        for (size_t i = stride; i < n; i += 2 * stride) {
            const double left = static_cast<double>(y[i - stride]);
            if (i + stride >= n) {
                y[i] = visit(i, left);
                continue;
            }
            const double right = static_cast<double>(y[i + stride]);
            if (kCubic && i >= 3 * stride && i + 3 * stride < n) {
                const double inner = left + right;
                const double outer = static_cast<double>(y[i - 3 * stride]) + static_cast<double>(y[i + 3 * stride]);
                const double weighted = 9.0 * inner - outer;
                y[i] = visit(i, weighted * 0.0625);
            } else {
                const double sum = left + right;
                y[i] = visit(i, sum * 0.5);
            }
        }
    }
}

// p = y[i-1] + sum over k of a_k (y[i-k] - y[i-k-1]), summed in k order; samples 0 to 4 use the previous one.
template <typename Visit>
void traverse_difference_autoregressive(const Coefficients& coefficients, float* y, size_t n, Visit&& visit) {
    std::array<double, kAutoregressiveOrder> a{};
    for (size_t k = 0; k < kAutoregressiveOrder; ++k) a[k] = static_cast<double>(coefficients[k]) * kCoefficientUnit;
    const size_t warm_up = std::min(n, kAutoregressiveOrder + 1);
    traverse_previous(y, warm_up, visit);
    for (size_t i = warm_up; i < n; ++i) {
        const double last = static_cast<double>(y[i - 1]);
        double change = 0.0;
        for (size_t k = 0; k < kAutoregressiveOrder; ++k) {
            const double difference = static_cast<double>(y[i - 1 - k]) - static_cast<double>(y[i - 2 - k]);
            const double term = a[k] * difference;
            change = change + term;
        }
        y[i] = visit(i, last + change);
    }
}

// Runs the traversal of a coded predictor (the caller has checked the id).
template <typename Visit>
void traverse(uint8_t predictor, const Coefficients& coefficients, float* y, size_t n, Visit&& visit) {
    switch (predictor) {
        case kPredictorDifferenceAutoregressive: traverse_difference_autoregressive(coefficients, y, n, visit); break;
        case kPredictorLinear: traverse_interpolation<false>(y, n, visit); break;
        case kPredictorCubic: traverse_interpolation<true>(y, n, visit); break;
        default: traverse_previous(y, n, visit); break;
    }
}

}  // namespace orvane::dense
