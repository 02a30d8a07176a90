// AVX-512 kernel: the sums of |x| and x^2 in float lanes.
#include "model/simd.hpp"

#include <immintrin.h>

#include <cmath>

namespace orvane::simd {

// Adds sixteen floats at a time into two float accumulators, then sums their lanes in double
// together with the leftover values, and narrows only the final totals to float. A count of 0
// writes 0 to both outputs.
void accumulate_moments_avx512(const float* values, size_t count, float& abs_sum, float& square_sum) {
    constexpr size_t kLanes = 16;
    __m512 abs_lanes = _mm512_setzero_ps();
    __m512 square_lanes = _mm512_setzero_ps();
    // Rounded down to a multiple of 16: for a count of 37 the vector loop covers indexes 0 to 31
    // and the tail loop the last 5.
    const size_t vector_count = (count / kLanes) * kLanes;
    for (size_t i = 0; i < vector_count; i += kLanes) {
        const __m512 v = _mm512_loadu_ps(values + i);
        abs_lanes = _mm512_add_ps(abs_lanes, _mm512_abs_ps(v));
        square_lanes = _mm512_fmadd_ps(v, v, square_lanes);
    }
    // The aligned stores below fault on an address that is not a multiple of 64.
    alignas(64) float abs_partial[kLanes];
    alignas(64) float square_partial[kLanes];
    _mm512_store_ps(abs_partial, abs_lanes);
    _mm512_store_ps(square_partial, square_lanes);

    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t lane = 0; lane < kLanes; ++lane) {
        s1 += static_cast<double>(abs_partial[lane]);
        s2 += static_cast<double>(square_partial[lane]);
    }
    for (size_t i = vector_count; i < count; ++i) {
        const double v = static_cast<double>(values[i]);
        s1 += std::fabs(v);
        const double square = v * v;
        s2 += square;
    }
    abs_sum = static_cast<float>(s1);
    square_sum = static_cast<float>(s2);
}

}  // namespace orvane::simd
