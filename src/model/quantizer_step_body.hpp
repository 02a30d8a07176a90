// The single-value quantizer of the closed loop (the polynomial cell estimate,
// the exact threshold search, the dead zone), written once and compiled per
// target: included (without an include guard) inside a per-target namespace,
// orvane::scalar by model/polynomial_quantizer.hpp and orvane::avx2 by the
// closed-loop kernel, so a copy built with one instruction set can never stand
// in for another's at link time. The includer has declared
// simd::PiecewisePolynomialQuantizer and, in the same namespace, absolute(float)
// and fused_multiply_add(float, float, float) (one rounding) for its target.

// The estimate of a finite value's cell (0 ... cell_count - 1). Float where
// the fit is float, fused multiply-add only in the Horner steps.
ORVANE_ALWAYS_INLINE uint32_t estimate_cell(const simd::PiecewisePolynomialQuantizer& estimator, float x) {
    if (absolute(x) <= estimator.zero_limit) {
        return estimator.zero_cell;
    }
    if (x <= estimator.lower_limit) {
        return 0;
    }
    if (x >= estimator.upper_limit) {
        return estimator.cell_count - 1;
    }
    float normalised = x * estimator.scale;
    // Written so that a NaN lands on -1 instead of reaching the integer conversion.
    normalised = normalised >= -1.0f ? normalised : -1.0f;
    normalised = normalised <= 1.0f ? normalised : 1.0f;
    const float shifted = normalised + 1.0f;
    const float segment_position = shifted * 3.0f;
    uint32_t segment = static_cast<uint32_t>(segment_position);
    segment = segment < 5u ? segment : 5u;
    const float tripled = normalised * 3.0f;
    const float offset = tripled + 3.0f;
    const float u = offset - static_cast<float>(segment);
    const float* c = estimator.coefficients[segment];
    const float inner = fused_multiply_add(u, c[3], c[2]);
    const float middle = fused_multiply_add(u, inner, c[1]);
    const float y = fused_multiply_add(u, middle, c[0]);
    const float top = static_cast<float>(estimator.cell_count - 1);
    const float floored = y > 0.0f ? y : 0.0f;
    const float clamped = floored < top ? floored : top;
    return static_cast<uint32_t>(clamped);
}

// The count of leading thresholds that are not above value: upper_bound over
// interior[0 ... count), step for step as the standard library performs it,
// so that even thresholds out of order give the same cell.
inline size_t upper_cell(const float* interior, ptrdiff_t count, float value) {
    const float* first = interior;
    ptrdiff_t length = count;
    while (length > 0) {
        const ptrdiff_t half = length >> 1;
        const float* middle = first + half;
        if (value < *middle) {
            length = half;
        } else {
            first = middle + 1;
            length = length - half - 1;
        }
    }
    return static_cast<size_t>(first - interior);
}

// The code of a finite value: 0 in the dead zone; otherwise the estimated
// cell, or beyond tail_start the exact cell among the interior thresholds;
// a value estimated into the dead-zone cell goes to its neighbour on its side;
// codes count the cells with the dead zone moved to code 0.
ORVANE_ALWAYS_INLINE uint8_t quantize_finite(const simd::PiecewisePolynomialQuantizer& estimator, const float* interior,
                                             ptrdiff_t interior_count, size_t zero_cell, float deadzone_width,
                                             float tail_start, float value) {
    const float magnitude = absolute(value);
    if (magnitude <= deadzone_width) {
        return 0;
    }
    size_t cell = estimate_cell(estimator, value);
    if (magnitude > tail_start) {
        cell = upper_cell(interior, interior_count, value);
    }
    if (cell == zero_cell) {
        cell = value >= 0.0f ? zero_cell + 1 : zero_cell - 1;
    }
    if (cell == zero_cell) {
        return 0;
    }
    return static_cast<uint8_t>(cell < zero_cell ? cell + 1 : cell);
}
