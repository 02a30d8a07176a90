// Binning by cell with the sums kept in registers. Sample by sample, every
// cell's running sum gains either the sample (its own cell) or +0.0 (the
// others). Adding +0.0 leaves any sum unchanged bit for bit: the sums start at
// +0.0 and never become -0.0 (a sum of +0.0 and -0.0 is +0.0 when rounding to
// nearest), and x + 0.0 is x for every other x. So each cell's sum is the same
// chain of roundings as the plain loop's, without the round trip through
// memory that makes the plain loop wait whenever neighbouring samples share a
// cell. This file alone is built with AVX2 and is reached only through the
// backend choice.
#include <immintrin.h>

#include "model/cell_bins.hpp"

namespace orvane::simd {

namespace {

// Eight samples, or the last few padded with zeros.
inline __m256 load(const float* samples, size_t lanes) {
    if (lanes == 8) {
        return _mm256_loadu_ps(samples);
    }
    alignas(32) float padded[8] = {};
    for (size_t j = 0; j < lanes; ++j) {
        padded[j] = samples[j];
    }
    return _mm256_load_ps(padded);
}

}  // namespace

bool bin_cells_avx2(const float* samples, size_t count, const float* interior, size_t interior_count, double* sums,
                    uint64_t* counts) {
    if (interior_count >= kBinKernelCells) {
        return false;
    }
    const __m256i exponent_mask = _mm256_set1_epi32(0x7F800000);
    for (size_t i = 0; i < count; i += 8) {
        const size_t lanes = count - i < 8 ? count - i : 8;
        const __m256i bits = _mm256_and_si256(_mm256_castps_si256(load(samples + i, lanes)), exponent_mask);
        if (!_mm256_testz_si256(_mm256_cmpeq_epi32(bits, exponent_mask), _mm256_set1_epi32(-1))) {
            return false;
        }
    }

    // Four registers of four cells each, named so that they stay in registers.
    __m256d sum0 = _mm256_setzero_pd();
    __m256d sum1 = _mm256_setzero_pd();
    __m256d sum2 = _mm256_setzero_pd();
    __m256d sum3 = _mm256_setzero_pd();
    __m256i tally0 = _mm256_setzero_si256();
    __m256i tally1 = _mm256_setzero_si256();
    __m256i tally2 = _mm256_setzero_si256();
    __m256i tally3 = _mm256_setzero_si256();
    const __m256i index0 = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i index1 = _mm256_setr_epi64x(4, 5, 6, 7);
    const __m256i index2 = _mm256_setr_epi64x(8, 9, 10, 11);
    const __m256i index3 = _mm256_setr_epi64x(12, 13, 14, 15);
    for (size_t i = 0; i < count; i += 8) {
        const size_t lanes = count - i < 8 ? count - i : 8;
        const __m256 values = load(samples + i, lanes);
        __m256i cells = _mm256_setzero_si256();
        for (size_t k = 0; k < interior_count; ++k) {
            const __m256 at_or_below = _mm256_cmp_ps(_mm256_broadcast_ss(interior + k), values, _CMP_LE_OQ);
            cells = _mm256_sub_epi32(cells, _mm256_castps_si256(at_or_below));
        }
        alignas(32) int32_t cell_of[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(cell_of), cells);
        for (size_t j = 0; j < lanes; ++j) {
            const __m256d value = _mm256_set1_pd(static_cast<double>(samples[i + j]));
            const __m256i cell = _mm256_set1_epi64x(cell_of[j]);
            const __m256i mine0 = _mm256_cmpeq_epi64(index0, cell);
            const __m256i mine1 = _mm256_cmpeq_epi64(index1, cell);
            const __m256i mine2 = _mm256_cmpeq_epi64(index2, cell);
            const __m256i mine3 = _mm256_cmpeq_epi64(index3, cell);
            sum0 = _mm256_add_pd(sum0, _mm256_and_pd(_mm256_castsi256_pd(mine0), value));
            sum1 = _mm256_add_pd(sum1, _mm256_and_pd(_mm256_castsi256_pd(mine1), value));
            sum2 = _mm256_add_pd(sum2, _mm256_and_pd(_mm256_castsi256_pd(mine2), value));
            sum3 = _mm256_add_pd(sum3, _mm256_and_pd(_mm256_castsi256_pd(mine3), value));
            tally0 = _mm256_sub_epi64(tally0, mine0);
            tally1 = _mm256_sub_epi64(tally1, mine1);
            tally2 = _mm256_sub_epi64(tally2, mine2);
            tally3 = _mm256_sub_epi64(tally3, mine3);
        }
    }
    _mm256_storeu_pd(sums, sum0);
    _mm256_storeu_pd(sums + 4, sum1);
    _mm256_storeu_pd(sums + 8, sum2);
    _mm256_storeu_pd(sums + 12, sum3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts), tally0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + 4), tally1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + 8), tally2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + 12), tally3);
    return true;
}

}  // namespace orvane::simd
