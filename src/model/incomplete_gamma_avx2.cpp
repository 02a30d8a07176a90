// AVX2 variant of the incomplete gamma iterations: four lanes per register,
// up to four registers stepped together. Additions, multiplications and
// divisions round exactly as their scalar forms, so every lane reproduces its
// one-at-a-time loop bit for bit. A lane that meets its stopping test has its
// value taken aside at that step; its register steps on regardless (the values
// it goes on to compute are never used), so the recurrences do not wait for the
// stopping tests, exactly as the scalar loop does not wait for its predicted
// branch. This file alone is built with AVX2 and is
// reached only through the backend choice; it uses nothing inline from the
// shared headers.
#include <immintrin.h>

#include "model/incomplete_gamma.hpp"

namespace orvane::simd {

namespace {

constexpr size_t kWidth = 4;
constexpr size_t kRegisters = 4;
constexpr size_t kChunk = kWidth * kRegisters;

// Copies up to one chunk of arguments; unused lanes get harmless values and
// start inactive.
struct Chunk {
    alignas(32) double a[kChunk];
    alignas(32) double x[kChunk];
    size_t lanes = 0;
    size_t registers = 0;

    Chunk(const double* a_in, const double* x_in, size_t count) {
        lanes = count < kChunk ? count : kChunk;
        registers = (lanes + kWidth - 1) / kWidth;
        for (size_t k = 0; k < kChunk; ++k) {
            a[k] = k < lanes ? a_in[k] : 1.0;
            x[k] = k < lanes ? x_in[k] : 3.0;
        }
    }

    __m256d active(size_t r) const {
        const long long base = static_cast<long long>(r * kWidth);
        const long long used = static_cast<long long>(lanes);
        const __m256i index = _mm256_setr_epi64x(base, base + 1, base + 2, base + 3);
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(used), index));
    }
};

inline __m256d magnitude(__m256d value) {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), value);
}

}  // namespace

void incomplete_gamma_series_avx2(const double* a, const double* x, double* sums, size_t count) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d tolerance = _mm256_set1_pd(kIncompleteGammaTolerance);
    for (size_t first = 0; first < count; first += kChunk) {
        const Chunk chunk(a + first, x + first, count - first);
        __m256d xs[kRegisters];
        __m256d ap[kRegisters];
        __m256d term[kRegisters];
        __m256d sum[kRegisters];
        __m256d result[kRegisters];
        __m256d active[kRegisters];
        for (size_t r = 0; r < chunk.registers; ++r) {
            xs[r] = _mm256_load_pd(chunk.x + r * kWidth);
            ap[r] = _mm256_load_pd(chunk.a + r * kWidth);
            term[r] = _mm256_div_pd(one, ap[r]);
            sum[r] = term[r];
            result[r] = sum[r];
            active[r] = chunk.active(r);
        }
        for (int n = 0; n < kIncompleteGammaMostSteps; ++n) {
            int any = 0;
            for (size_t r = 0; r < chunk.registers; ++r) {
                const int lanes = _mm256_movemask_pd(active[r]);
                if (lanes == 0) {
                    continue;
                }
                ap[r] = _mm256_add_pd(ap[r], one);
                const __m256d step = _mm256_div_pd(xs[r], ap[r]);
                term[r] = _mm256_mul_pd(term[r], step);
                sum[r] = _mm256_add_pd(sum[r], term[r]);
                const __m256d scaled = _mm256_mul_pd(magnitude(sum[r]), tolerance);
                const __m256d done = _mm256_and_pd(_mm256_cmp_pd(scaled, magnitude(term[r]), _CMP_GT_OQ), active[r]);
                result[r] = _mm256_blendv_pd(result[r], sum[r], done);
                active[r] = _mm256_andnot_pd(done, active[r]);
                any |= _mm256_movemask_pd(active[r]);
            }
            if (any == 0) {
                break;
            }
        }
        alignas(32) double out[kChunk];
        for (size_t r = 0; r < chunk.registers; ++r) {
            _mm256_store_pd(out + r * kWidth, _mm256_blendv_pd(result[r], sum[r], active[r]));
        }
        for (size_t k = 0; k < chunk.lanes; ++k) {
            sums[first + k] = out[k];
        }
    }
}

void incomplete_gamma_fraction_avx2(const double* a, const double* x, double* fractions, size_t count) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d tiny = _mm256_set1_pd(kLentzTiny);
    const __m256d tolerance = _mm256_set1_pd(kIncompleteGammaTolerance);
    for (size_t first = 0; first < count; first += kChunk) {
        const Chunk chunk(a + first, x + first, count - first);
        __m256d as[kRegisters];
        __m256d b[kRegisters];
        __m256d c[kRegisters];
        __m256d d[kRegisters];
        __m256d h[kRegisters];
        __m256d result[kRegisters];
        __m256d active[kRegisters];
        for (size_t r = 0; r < chunk.registers; ++r) {
            as[r] = _mm256_load_pd(chunk.a + r * kWidth);
            const __m256d xs = _mm256_load_pd(chunk.x + r * kWidth);
            b[r] = _mm256_sub_pd(_mm256_add_pd(xs, one), as[r]);
            c[r] = _mm256_set1_pd(kLentzHuge);
            d[r] = _mm256_div_pd(one, b[r]);
            h[r] = d[r];
            result[r] = h[r];
            active[r] = chunk.active(r);
        }
        for (int i = 1; i <= kIncompleteGammaMostSteps; ++i) {
            const double index_value = static_cast<double>(i);
            const __m256d index = _mm256_set1_pd(index_value);
            const __m256d negative_index = _mm256_set1_pd(-index_value);
            int any = 0;
            for (size_t r = 0; r < chunk.registers; ++r) {
                const int lanes = _mm256_movemask_pd(active[r]);
                if (lanes == 0) {
                    continue;
                }
                const __m256d an = _mm256_mul_pd(negative_index, _mm256_sub_pd(index, as[r]));
                b[r] = _mm256_add_pd(b[r], two);
                __m256d next_d = _mm256_add_pd(_mm256_mul_pd(an, d[r]), b[r]);
                next_d = _mm256_blendv_pd(next_d, tiny, _mm256_cmp_pd(magnitude(next_d), tiny, _CMP_LT_OQ));
                __m256d next_c = _mm256_add_pd(b[r], _mm256_div_pd(an, c[r]));
                c[r] = _mm256_blendv_pd(next_c, tiny, _mm256_cmp_pd(magnitude(next_c), tiny, _CMP_LT_OQ));
                d[r] = _mm256_div_pd(one, next_d);
                const __m256d del = _mm256_mul_pd(d[r], c[r]);
                h[r] = _mm256_mul_pd(h[r], del);
                const __m256d distance = magnitude(_mm256_sub_pd(del, one));
                const __m256d done = _mm256_and_pd(_mm256_cmp_pd(distance, tolerance, _CMP_LT_OQ), active[r]);
                result[r] = _mm256_blendv_pd(result[r], h[r], done);
                active[r] = _mm256_andnot_pd(done, active[r]);
                any |= _mm256_movemask_pd(active[r]);
            }
            if (any == 0) {
                break;
            }
        }
        alignas(32) double out[kChunk];
        for (size_t r = 0; r < chunk.registers; ++r) {
            _mm256_store_pd(out + r * kWidth, _mm256_blendv_pd(result[r], h[r], active[r]));
        }
        for (size_t k = 0; k < chunk.lanes; ++k) {
            fractions[first + k] = out[k];
        }
    }
}

}  // namespace orvane::simd
