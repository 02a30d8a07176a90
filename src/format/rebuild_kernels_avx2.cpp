// AVX2 kernel of the error-bounded rebuild: lane k of a vector is block k, four blocks per vector, up to four
// vectors whose chains run side by side.
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "format/rebuild_kernels.hpp"

namespace orvane::internal {
namespace {

// Samples are rebuilt a stretch at a time: first the stretch's products in the lanes' layout, then the chains, their
// samples in the lanes' layout too, then those samples turned back into the blocks'. Only the chains' state stays in
// registers across a step, and the staged values are read and written in L1.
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

    // Samples [first, end), at most kStretch of them.
    void rebuild_stretch(uint32_t first, uint32_t end) {
        stage_products(first, end);
        uint32_t i = first;
        for (; i < end && i < 2; ++i) {
            for (int c = 0; c < C; ++c) {
                const __m128 prediction = i == 0 ? _mm_setzero_ps() : previous_[c];
                samples_[i - first][c] = step(c, products_[i - first][c], prediction);
            }
        }
        for (; i < end; ++i) {
            for (int c = 0; c < C; ++c) samples_[i - first][c] = step(c, products_[i - first][c], predict(c));
        }
        write_samples(first, end);
    }

private:
    // The products of quanta and step sizes, four steps at a time through 4 x 4 transposes of the quanta.
    void stage_products(uint32_t first, uint32_t end) {
        uint32_t i = first;
        for (; end - i >= 4; i += 4) {
            for (int c = 0; c < C; ++c) {
                const int32_t* const* quanta = quanta_ + 4 * c;
                const auto load = [&](int k) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(quanta[k] + i));
                };
                const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
                const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
                const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
                __m256d* staged = &products_[i - first][c];
                staged[0 * C] = product(c, _mm_unpacklo_epi64(t0, t1));
                staged[1 * C] = product(c, _mm_unpackhi_epi64(t0, t1));
                staged[2 * C] = product(c, _mm_unpacklo_epi64(t2, t3));
                staged[3 * C] = product(c, _mm_unpackhi_epi64(t2, t3));
            }
        }
        for (; i < end; ++i) {
            for (int c = 0; c < C; ++c) {
                const int32_t* const* quanta = quanta_ + 4 * c;
                products_[i - first][c] =
                    product(c, _mm_setr_epi32(quanta[0][i], quanta[1][i], quanta[2][i], quanta[3][i]));
            }
        }
    }

    // The samples back into each block: 4 x 4 transposes into a staging row per block, then each row copied out
    // whole. Blocks lie a multiple of 4 KiB apart, so their lines share the cache's sets; written a few bytes at a
    // time across all blocks they would be evicted before they were complete.
    void write_samples(uint32_t first, uint32_t end) {
        const uint32_t length = end - first;
        uint32_t i = 0;
        for (; length - i >= 4; i += 4) {
            for (int c = 0; c < C; ++c) {
                __m128 r0 = samples_[i][c], r1 = samples_[i + 1][c], r2 = samples_[i + 2][c], r3 = samples_[i + 3][c];
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_store_ps(&rows_[4 * c][i], r0);
                _mm_store_ps(&rows_[4 * c + 1][i], r1);
                _mm_store_ps(&rows_[4 * c + 2][i], r2);
                _mm_store_ps(&rows_[4 * c + 3][i], r3);
            }
        }
        for (; i < length; ++i) {
            for (int c = 0; c < C; ++c) {
                alignas(16) float lanes[4];
                _mm_store_ps(lanes, samples_[i][c]);
                for (int k = 0; k < 4; ++k) rows_[4 * c + k][i] = lanes[k];
            }
        }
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

public:
    // Whether any sample written so far is NaN or infinite: an exponent of all ones carries into the top bit.
    bool any_non_finite() const {
        return _mm256_movemask_ps(_mm256_castsi256_ps(carried_)) != 0 || (carried_tail_ >> 31) != 0;
    }

private:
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
    __m256d products_[kStretch][C];
    __m128 samples_[kStretch][C];
    alignas(32) float rows_[4 * C][kStretch];
    __m256i carried_ = _mm256_setzero_si256();
    uint32_t carried_tail_ = 0;
};

template <int C, bool AllPrevious>
bool rebuild_chains(const RebuildLane* lanes, uint32_t count) {
    LaneChains<C, AllPrevious> chains(lanes);
    for (uint32_t first = 0; first < count; first += kStretch) {
        chains.rebuild_stretch(first, count - first < kStretch ? count : first + kStretch);
    }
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
