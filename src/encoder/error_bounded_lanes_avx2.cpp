// The error-bounded lanes with AVX2: two chains of four lanes, each step the
// plain step's float and double operations in the same order and precision
// (this file has no fused multiply-add: the build forbids contraction and
// nothing here asks for one), so every quantum and reconstruction it keeps is
// the plain step's bit for bit. Steps off the common path are left to the
// caller's plain step. Built alone with AVX2 and reached only through the
// dispatch registry.
#include <immintrin.h>

#include "common/compiler.hpp"
#include "encoder/error_bounded_lanes.hpp"

namespace orvane::avx2 {

namespace {

constexpr size_t kLanesPerChain = 4;

struct Constants {
    __m256d delta;
    __m256d inverse_delta;
    __m256d triple_delta;
    __m256d rounding_shift;
    __m256d fast_quantum_limit;
    __m256d fast_tie_limit;
    __m256d neighbour_slack;
    __m256d two;
    __m256d sign_d;
    __m128 sign_f;
    __m128 absolute_error;
    __m128 allowance;
    __m128 one;

    explicit Constants(const StepSize& s)
        : delta(_mm256_set1_pd(s.delta)),
          inverse_delta(_mm256_set1_pd(s.inverse_delta)),
          triple_delta(_mm256_set1_pd(s.triple_delta)),
          rounding_shift(_mm256_set1_pd(kRoundingShift)),
          fast_quantum_limit(_mm256_set1_pd(kFastQuantumLimit)),
          fast_tie_limit(_mm256_set1_pd(kFastTieLimit)),
          neighbour_slack(_mm256_set1_pd(kNeighbourSlack)),
          two(_mm256_set1_pd(2.0)),
          sign_d(_mm256_set1_pd(-0.0)),
          sign_f(_mm_set1_ps(-0.0f)),
          absolute_error(_mm_set1_ps(s.absolute_error)),
          allowance(_mm_set1_ps(kRoundingAllowance)),
          one(_mm_set1_ps(1.0f)) {}
};

// One step of four lanes, computed without being kept.
struct ChainStep {
    __m128 rebuilt;
    __m128i quanta;
    int common;  // bit j set when lane j's step took the common path
};

// Four lanes' loop state.
struct Chain {
    __m128 coefficient;
    __m128 holds_previous;  // all ones in a lane that predicts its previous sample
    __m128 previous;
    __m128 before_previous;

    ORVANE_ALWAYS_INLINE ChainStep step(__m128 sample, const Constants& c) const {
        const __m128 scaled = _mm_mul_ps(coefficient, previous);
        const __m128 extrapolated = _mm_sub_ps(scaled, before_previous);
        const __m128 prediction = _mm_blendv_ps(extrapolated, previous, holds_previous);

        const __m256d sample_wide = _mm256_cvtps_pd(sample);
        const __m256d prediction_wide = _mm256_cvtps_pd(prediction);
        const __m256d residual = _mm256_sub_pd(sample_wide, prediction_wide);
        const __m256d estimate = _mm256_mul_pd(residual, c.inverse_delta);
        const __m256d quantum = _mm256_sub_pd(_mm256_add_pd(estimate, c.rounding_shift), c.rounding_shift);
        const __m256d offset = _mm256_andnot_pd(c.sign_d, _mm256_sub_pd(estimate, quantum));
        const __m256d clear_of_limits =
            _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(c.sign_d, estimate), c.fast_quantum_limit, _CMP_LT_OQ),
                          _mm256_cmp_pd(offset, c.fast_tie_limit, _CMP_LT_OQ));

        const __m256d product = _mm256_mul_pd(quantum, c.delta);
        const __m128 rebuilt = _mm256_cvtpd_ps(_mm256_add_pd(product, prediction_wide));
        const __m128 error = _mm_andnot_ps(c.sign_f, _mm_sub_ps(sample, rebuilt));

        // The rounded quantum is provably the best of its window.
        const __m256d magnitudes =
            _mm256_add_pd(_mm256_andnot_pd(c.sign_d, sample_wide), _mm256_andnot_pd(c.sign_d, prediction_wide));
        const __m256d reach = _mm256_mul_pd(_mm256_add_pd(magnitudes, c.triple_delta), c.neighbour_slack);
        const __m256d gap = _mm256_sub_pd(c.delta, _mm256_mul_pd(c.two, _mm256_cvtps_pd(error)));
        const __m256d unbeaten = _mm256_cmp_pd(gap, reach, _CMP_GT_OQ);

        // The sample's own bound; an error that is not finite fails it.
        const __m128 magnitude = _mm_max_ps(_mm_andnot_ps(c.sign_f, sample), c.one);
        const __m128 bound = _mm_add_ps(c.absolute_error, _mm_mul_ps(magnitude, c.allowance));
        const __m128 within = _mm_cmp_ps(error, bound, _CMP_LE_OQ);

        const int common = _mm256_movemask_pd(_mm256_and_pd(clear_of_limits, unbeaten)) & _mm_movemask_ps(within);
        return ChainStep{rebuilt, _mm256_cvtpd_epi32(quantum), common};
    }

    ORVANE_ALWAYS_INLINE void keep(const ChainStep& s) {
        before_previous = previous;
        previous = s.rebuilt;
    }
};

Chain chain_of(const ErrorBoundedLanes& lanes, size_t first) {
    alignas(16) float holds[kLanesPerChain];
    for (size_t j = 0; j < kLanesPerChain; ++j)
        holds[j] = ((lanes.holds_previous >> (first + j)) & 1u) != 0 ? -0.0f : 0.0f;
    return Chain{_mm_loadu_ps(lanes.coefficient.data() + first), _mm_load_ps(holds),
                 _mm_loadu_ps(lanes.previous.data() + first), _mm_loadu_ps(lanes.before_previous.data() + first)};
}

void store_chain(const Chain& chain, ErrorBoundedLanes& lanes, size_t first) {
    _mm_storeu_ps(lanes.previous.data() + first, chain.previous);
    _mm_storeu_ps(lanes.before_previous.data() + first, chain.before_previous);
}

// rows[k] becomes column k of the 8 × 8 matrix whose rows were rows[0..7].
ORVANE_ALWAYS_INLINE void transpose(__m256 rows[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]);
    const __m256 t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
    const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]);
    const __m256 t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
    const __m256 t4 = _mm256_unpacklo_ps(rows[4], rows[5]);
    const __m256 t5 = _mm256_unpackhi_ps(rows[4], rows[5]);
    const __m256 t6 = _mm256_unpacklo_ps(rows[6], rows[7]);
    const __m256 t7 = _mm256_unpackhi_ps(rows[6], rows[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    rows[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    rows[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    rows[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    rows[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    rows[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    rows[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    rows[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    rows[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

}  // namespace

size_t advance_error_bounded_lanes(ErrorBoundedLanes& lanes, size_t begin, size_t end, const StepSize& step_size) {
    static_assert(kErrorBoundedLanes == 2 * kLanesPerChain && kErrorBoundedLaneChunk == 8);
    const Constants constants(step_size);
    Chain low = chain_of(lanes, 0);
    Chain high = chain_of(lanes, kLanesPerChain);

    size_t i = begin;
    bool stopped = false;
    while (!stopped && end - i >= kErrorBoundedLaneChunk) {
        // Row k holds lane k's samples of the chunk; transposed, row j holds
        // every lane's sample of step i + j.
        __m256 samples[8];
        for (size_t k = 0; k < kErrorBoundedLanes; ++k) samples[k] = _mm256_loadu_ps(lanes.samples[k] + i);
        transpose(samples);

        __m256 quanta[8];
        size_t taken = 0;
        for (; taken < kErrorBoundedLaneChunk; ++taken) {
            const ChainStep low_step = low.step(_mm256_castps256_ps128(samples[taken]), constants);
            const ChainStep high_step = high.step(_mm256_extractf128_ps(samples[taken], 1), constants);
            if ((low_step.common & high_step.common) != 0xF) [[unlikely]] {
                stopped = true;
                break;
            }
            low.keep(low_step);
            high.keep(high_step);
            quanta[taken] = _mm256_castsi256_ps(_mm256_set_m128i(high_step.quanta, low_step.quanta));
        }
        for (size_t j = taken; j < kErrorBoundedLaneChunk; ++j) quanta[j] = _mm256_setzero_ps();

        // Back to one row per lane; the steps not taken are written as
        // zeros, within the chunk.
        transpose(quanta);
        for (size_t k = 0; k < kErrorBoundedLanes; ++k)
            _mm256_storeu_ps(reinterpret_cast<float*>(lanes.quanta[k] + i), quanta[k]);
        i += taken;
    }
    store_chain(low, lanes, 0);
    store_chain(high, lanes, kLanesPerChain);
    return i;
}

}  // namespace orvane::avx2
