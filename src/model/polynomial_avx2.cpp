// AVX2 + FMA variant of the polynomial cell estimate. This file alone is built
// with those instruction sets; it is reached only through the backend choice.
// It uses nothing inline from the shared headers, so no AVX2 copy of a shared
// inline function can end up in the scalar code paths.
#include <immintrin.h>

#include "model/polynomial_quantizer.hpp"

namespace orvane::simd {

void polynomial_quantize_avx2(const float* values, const PiecewisePolynomialQuantizer& estimator, uint8_t* cells,
                              size_t count) {
    const __m256 scale = _mm256_set1_ps(estimator.scale);
    const __m256 minus_one = _mm256_set1_ps(-1.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 three = _mm256_set1_ps(3.0f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 sign_mask = _mm256_set1_ps(-0.0f);
    const __m256 zero_limit = _mm256_set1_ps(estimator.zero_limit);
    const __m256 lower_limit = _mm256_set1_ps(estimator.lower_limit);
    const __m256 upper_limit = _mm256_set1_ps(estimator.upper_limit);
    const __m256 top_cell = _mm256_set1_ps(static_cast<float>(estimator.cell_count - 1));
    const __m256 zero_cell = _mm256_set1_ps(static_cast<float>(estimator.zero_cell));

    // Segment k ends at (k + 1) / 3 - 1, rounded in float step by step.
    __m256 segment_end[5];
    for (int k = 0; k < 5; ++k) {
        const float third = static_cast<float>(k + 1) / 3.0f;
        segment_end[k] = _mm256_set1_ps(third - 1.0f);
    }
    // Coefficient j of all six segments in one register, indexed by segment.
    __m256 coefficient[4];
    for (int j = 0; j < 4; ++j) {
        coefficient[j] = _mm256_setr_ps(estimator.coefficients[0][j], estimator.coefficients[1][j],
                                        estimator.coefficients[2][j], estimator.coefficients[3][j],
                                        estimator.coefficients[4][j], estimator.coefficients[5][j], 0.0f, 0.0f);
    }

    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(values + i);
        // max/min return their second operand for a NaN lane, so garbage stays in range.
        const __m256 scaled = _mm256_mul_ps(x, scale);
        const __m256 normalised = _mm256_min_ps(_mm256_max_ps(scaled, minus_one), one);

        // Segment = number of segment ends at or below the value (the ends increase).
        __m256i segment = _mm256_setzero_si256();
        for (int k = 0; k < 5; ++k) {
            const __m256 at_or_above = _mm256_cmp_ps(normalised, segment_end[k], _CMP_GE_OQ);
            segment = _mm256_sub_epi32(segment, _mm256_castps_si256(at_or_above));
        }
        const __m256 segment_float = _mm256_cvtepi32_ps(segment);
        const __m256 u = _mm256_sub_ps(_mm256_fmadd_ps(normalised, three, three), segment_float);

        const __m256 c0 = _mm256_permutevar8x32_ps(coefficient[0], segment);
        const __m256 c1 = _mm256_permutevar8x32_ps(coefficient[1], segment);
        const __m256 c2 = _mm256_permutevar8x32_ps(coefficient[2], segment);
        const __m256 c3 = _mm256_permutevar8x32_ps(coefficient[3], segment);
        const __m256 inner = _mm256_fmadd_ps(u, c3, c2);
        const __m256 middle = _mm256_fmadd_ps(u, inner, c1);
        const __m256 y = _mm256_fmadd_ps(u, middle, c0);
        __m256 cell = _mm256_min_ps(_mm256_max_ps(y, zero), top_cell);

        // Range cases, lowest precedence first so that the dead zone wins.
        const __m256 at_or_below_lower = _mm256_cmp_ps(x, lower_limit, _CMP_LE_OQ);
        cell = _mm256_blendv_ps(cell, zero, at_or_below_lower);
        const __m256 at_or_above_upper = _mm256_cmp_ps(x, upper_limit, _CMP_GE_OQ);
        cell = _mm256_blendv_ps(cell, top_cell, at_or_above_upper);
        const __m256 magnitude = _mm256_andnot_ps(sign_mask, x);
        const __m256 in_dead_zone = _mm256_cmp_ps(magnitude, zero_limit, _CMP_LE_OQ);
        cell = _mm256_blendv_ps(cell, zero_cell, in_dead_zone);

        const __m256i whole = _mm256_cvttps_epi32(cell);
        const __m128i low = _mm256_castsi256_si128(whole);
        const __m128i high = _mm256_extracti128_si256(whole, 1);
        const __m128i words = _mm_packus_epi32(low, high);
        const __m128i bytes = _mm_packus_epi16(words, words);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cells + i), bytes);
    }
    polynomial_quantize_scalar(values + i, estimator, cells + i, count - i);
}

}  // namespace orvane::simd
