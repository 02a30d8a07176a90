// Polynomial cell estimator: six cubic pieces that map a value straight to an
// estimated quantizer cell, replacing a binary search over up to 255 thresholds.
//
// The single-value quantizer of the encoder's closed loop takes this estimate as
// it is, so the fit and the evaluation decide stored codes and are written to the
// rounding: float where the estimate is float, fused multiply-add only in the
// Horner steps.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/compiler.hpp"
#include "model/simd.hpp"

namespace orvane::simd {

struct PiecewisePolynomialQuantizer {
    static constexpr size_t kSegments = 6;

    // Per segment s: c0, c1, c2, c3 of c0 + c1 u + c2 u^2 + c3 u^3, where
    // u = 3 x scale + 3 - s runs from 0 to 1 across the segment.
    float coefficients[kSegments][4] = {};
    float scale = 1.0f;
    float zero_limit = 0.0f;
    float lower_limit = 0.0f;
    float upper_limit = 0.0f;
    uint32_t cell_count = 0;
    uint32_t zero_cell = 0;

    // Least-squares fit to a quantizer's cells. thresholds holds the N + 1 cell
    // boundaries (N = thresholds.size() - 1), increasing, ends infinite.
    static PiecewisePolynomialQuantizer fit(std::span<const float> thresholds, size_t zero_cell, float deadzone_width,
                                            float alpha);

    bool is_valid() const { return cell_count >= 1 && cell_count <= 256 && std::isfinite(scale) && scale > 0.0f; }

    // The scalar estimate of a finite value's cell (0 ... cell_count - 1).
    uint32_t estimate_cell(float x) const;
};

}  // namespace orvane::simd

// The single-value quantizer compiled for the baseline target.
namespace orvane::scalar {
ORVANE_ALWAYS_INLINE float absolute(float value) {
    return std::fabs(value);
}
ORVANE_ALWAYS_INLINE float fused_multiply_add(float a, float b, float c) {
    return std::fma(a, b, c);
}
#include "model/quantizer_step_body.hpp"
}  // namespace orvane::scalar

namespace orvane::simd {

inline uint32_t PiecewisePolynomialQuantizer::estimate_cell(float x) const {
    return scalar::estimate_cell(*this, x);
}

// Kernels write estimated cell indexes, not codes.

// Validates pointers and model, then runs the AVX2 kernel for Backend::avx2 and
// Backend::avx512, the scalar loop otherwise.
void polynomial_quantize_backend(Backend backend, const float* values, const PiecewisePolynomialQuantizer& estimator,
                                 uint8_t* cells, size_t count);

// The scalar estimate for each value in order; no checks.
void polynomial_quantize_scalar(const float* values, const PiecewisePolynomialQuantizer& estimator, uint8_t* cells,
                                size_t count);

// Eight lanes at a time, tail by the scalar estimate; no checks. Its segment
// choice and local coordinate may round differently from the scalar estimate.
#if ORVANE_X86
void polynomial_quantize_avx2(const float* values, const PiecewisePolynomialQuantizer& estimator, uint8_t* cells,
                              size_t count);
#endif

// The backend is chosen once per process, independently of the moment kernels.
inline void polynomial_quantize(const float* values, const PiecewisePolynomialQuantizer& estimator, uint8_t* cells,
                                size_t count) {
    polynomial_quantize_backend(dispatch::active_backend(), values, estimator, cells, count);
}

}  // namespace orvane::simd
