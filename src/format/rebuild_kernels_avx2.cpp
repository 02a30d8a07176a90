// AVX2 kernel of the error-bounded rebuild: lane k of a vector is block k, four blocks per vector, up to four
// vectors whose chains run side by side.
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "format/rebuild_kernels.hpp"

namespace orvane::internal {
namespace {

// The chains wait on their roundings most of the time, so the work around them runs in those waits, four steps at a
// time: the products of the steps kLead ahead are staged in the lanes' layout, and the samples of the four steps
// before are turned back into the blocks' layout, into a row per block. A stretch's rows are copied out whole, as
// blocks lie a multiple of 4 KiB apart and their lines share the cache's sets: written a few bytes at a time across
// all blocks they would be evicted before they were complete.
constexpr uint32_t kLead = 16;
constexpr uint32_t kProductRing = 32;  // a power of two above kLead + 4
constexpr uint32_t kStretch = 64;

constexpr uint32_t kExponentMask = 0x7F800000u;
constexpr uint32_t kLowestExponentBit = kExponentMask & (0u - kExponentMask);

template <int C, bool AllPrevious>
class LaneChains {
public:
    explicit LaneChains(const RebuildLane* lanes) {
        for (int c = 0; c < C; ++c) {
            const RebuildLane* four = lanes + 4 * c;
            delta_[c] = _mm256_setr_pd(four[0].delta, four[1].delta, four[2].delta, four[3].delta);
            doubled_[c] = _mm_setr_ps(four[0].doubled, four[1].doubled, four[2].doubled, four[3].doubled);
            const auto keeps = [&](int k) { return four[k].keeps_previous ? -1 : 0; };
            keeps_previous_[c] = _mm_castsi128_ps(_mm_setr_epi32(keeps(0), keeps(1), keeps(2), keeps(3)));
            previous_[c] = _mm_setzero_ps();
            before_previous_[c] = _mm_setzero_ps();
            for (int k = 0; k < 4; ++k) {
                quanta_[4 * c + k] = four[k].quanta;
                out_[4 * c + k] = four[k].out;
            }
        }
    }

    void rebuild(uint32_t count) {
        for (uint32_t i = 0; i < kLead && i < count; i += 4) stage_products(i, count);
        for (uint32_t first = 0; first < count; first += kStretch) {
            const uint32_t end = count - first < kStretch ? count : first + kStretch;
            uint32_t i = first;
            for (; i < end; i += 4) {
                if (count - i > kLead) stage_products(i + kLead, count);
                const uint32_t last = end - i < 4 ? end : i + 4;
                for (uint32_t j = i; j < last; ++j) chain_step(j, first);
                if (i != first) turn_samples(i - 4, first, end);
            }
            turn_samples(i - 4, first, end);
            write_rows(first, end);
        }
    }

    // Whether any sample written is NaN or infinite: an exponent of all ones carries into the top bit.
    bool any_non_finite() const {
        return _mm256_movemask_ps(_mm256_castsi256_ps(carried_)) != 0 || (carried_tail_ >> 31) != 0;
    }

private:
    // Step j of every chain, with the rule of its index: 0 for the first sample, the previous sample for the second.
    void chain_step(uint32_t j, uint32_t first) {
        const __m256d* products = products_[j % kProductRing];
        __m128* samples = samples_[j - first];
        if (j >= 2) [[likely]] {
            for (int c = 0; c < C; ++c) samples[c] = step(c, products[c], predict(c));
        } else {
            for (int c = 0; c < C; ++c) samples[c] = step(c, products[c], j == 0 ? _mm_setzero_ps() : previous_[c]);
        }
    }

    // The products of steps [i, i + 4) (those below `count`), through 4 x 4 transposes of the quanta when all four
    // are there.
    void stage_products(uint32_t i, uint32_t count) {
        if (count - i >= 4) {
            for (int c = 0; c < C; ++c) {
                const int32_t* const* quanta = quanta_ + 4 * c;
                const auto load = [&](int k) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(quanta[k] + i));
                };
                const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
                const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
                const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
                products_[i % kProductRing][c] = product(c, _mm_unpacklo_epi64(t0, t1));
                products_[(i + 1) % kProductRing][c] = product(c, _mm_unpackhi_epi64(t0, t1));
                products_[(i + 2) % kProductRing][c] = product(c, _mm_unpacklo_epi64(t2, t3));
                products_[(i + 3) % kProductRing][c] = product(c, _mm_unpackhi_epi64(t2, t3));
            }
            return;
        }
        for (uint32_t j = i; j < count; ++j) {
            for (int c = 0; c < C; ++c) {
                const int32_t* const* quanta = quanta_ + 4 * c;
                products_[j % kProductRing][c] =
                    product(c, _mm_setr_epi32(quanta[0][j], quanta[1][j], quanta[2][j], quanta[3][j]));
            }
        }
    }

    // The samples of steps [i, i + 4) (those below `end`) into the rows, through 4 x 4 transposes when all four are
    // there.
    void turn_samples(uint32_t i, uint32_t first, uint32_t end) {
        const uint32_t at = i - first;
        if (end - i >= 4) {
            for (int c = 0; c < C; ++c) {
                __m128 r0 = samples_[at][c], r1 = samples_[at + 1][c], r2 = samples_[at + 2][c];
                __m128 r3 = samples_[at + 3][c];
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_store_ps(&rows_[4 * c][at], r0);
                _mm_store_ps(&rows_[4 * c + 1][at], r1);
                _mm_store_ps(&rows_[4 * c + 2][at], r2);
                _mm_store_ps(&rows_[4 * c + 3][at], r3);
            }
            return;
        }
        for (uint32_t j = at; j < end - first; ++j) {
            for (int c = 0; c < C; ++c) {
                alignas(16) float lanes[4];
                _mm_store_ps(lanes, samples_[j][c]);
                for (int k = 0; k < 4; ++k) rows_[4 * c + k][j] = lanes[k];
            }
        }
    }

    // Each block's row of the stretch copied out whole, its exponents tested on the way.
    void write_rows(uint32_t first, uint32_t end) {
        const uint32_t length = end - first;
        const __m256i exponent = _mm256_set1_epi32(static_cast<int>(kExponentMask));
        const __m256i lowest_exponent_bit = _mm256_set1_epi32(static_cast<int>(kLowestExponentBit));
        for (int lane = 0; lane < 4 * C; ++lane) {
            float* const out = out_[lane] + first;
            uint32_t j = 0;
            for (; length - j >= 8; j += 8) {
                const __m256 samples = _mm256_load_ps(&rows_[lane][j]);
                _mm256_storeu_ps(out + j, samples);
                const __m256i exponents = _mm256_and_si256(_mm256_castps_si256(samples), exponent);
                carried_ = _mm256_or_si256(carried_, _mm256_add_epi32(exponents, lowest_exponent_bit));
            }
            for (; j < length; ++j) {
                out[j] = rows_[lane][j];
                carried_tail_ |= (std::bit_cast<uint32_t>(rows_[lane][j]) & kExponentMask) + kLowestExponentBit;
            }
        }
    }

    __m256d product(int c, __m128i quanta) const { return _mm256_mul_pd(_mm256_cvtepi32_pd(quanta), delta_[c]); }

    // The rule from index 2 on: the harmonic prediction, or the previous sample itself where a lane keeps it (a
    // blend, so that the sample's bits, a signed zero's included, pass through untouched).
    __m128 predict(int c) const {
        if constexpr (AllPrevious) {
            return previous_[c];
        } else {
            const __m128 scaled = _mm_mul_ps(doubled_[c], previous_[c]);
            const __m128 harmonic = _mm_sub_ps(scaled, before_previous_[c]);
            return _mm_blendv_ps(harmonic, previous_[c], keeps_previous_[c]);
        }
    }

    // The scalar step's roundings: the product and the prediction added in double, then one rounding to float.
    __m128 step(int c, __m256d product, __m128 prediction) {
        const __m128 sample = _mm256_cvtpd_ps(_mm256_add_pd(product, _mm256_cvtps_pd(prediction)));
        before_previous_[c] = previous_[c];
        previous_[c] = sample;
        return sample;
    }

    __m256d delta_[C];
    __m128 doubled_[C];
    __m128 keeps_previous_[C];
    __m128 previous_[C];
    __m128 before_previous_[C];
    const int32_t* quanta_[4 * C];
    float* out_[4 * C];
    __m256d products_[kProductRing][C];
    __m128 samples_[kStretch][C];
    alignas(32) float rows_[4 * C][kStretch];
    __m256i carried_ = _mm256_setzero_si256();
    uint32_t carried_tail_ = 0;
};

template <int C, bool AllPrevious>
bool rebuild_chains(const RebuildLane* lanes, uint32_t count) {
    LaneChains<C, AllPrevious> chains(lanes);
    chains.rebuild(count);
    return chains.any_non_finite();
}

template <int C>
bool rebuild_chains(const RebuildLane* lanes, uint32_t count, bool all_previous) {
    return all_previous ? rebuild_chains<C, true>(lanes, count) : rebuild_chains<C, false>(lanes, count);
}

}  // namespace

bool rebuild_error_bounded_lanes_avx2(const RebuildLane* lanes, size_t lane_count, uint32_t count, bool all_previous) {
    switch (lane_count / 4) {
        case 1: return rebuild_chains<1>(lanes, count, all_previous);
        case 2: return rebuild_chains<2>(lanes, count, all_previous);
        case 3: return rebuild_chains<3>(lanes, count, all_previous);
        default: return rebuild_chains<4>(lanes, count, all_previous);
    }
}

}  // namespace orvane::internal
