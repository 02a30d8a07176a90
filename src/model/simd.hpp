#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::simd {

enum class Backend : uint8_t {
    scalar = 0,
    neon = 1,
    avx2 = 2,
    avx512 = 3,
};

// Evaluates the selection rule now (ORVANE_SIMD, then CPUID with the OS-enabled
// register state). Not cached: diagnostics want the current answer.
Backend detect_backend();

// "scalar", "neon", "avx2" or "avx512".
const char* backend_name(Backend backend);

// S1 = sum |x[i]| and S2 = sum x[i]^2, narrowed to float. Count may be 0.
// The scalar loop accumulates in double; the vector kernels keep float lanes
// (squares by fused multiply-add), reduce the lanes in double in lane order and
// add the tail in double.
void accumulate_moments_scalar(const float* values, size_t count, float& abs_sum, float& square_sum);
void accumulate_moments_avx2(const float* values, size_t count, float& abs_sum, float& square_sum);
void accumulate_moments_avx512(const float* values, size_t count, float& abs_sum, float& square_sum);

// The vector kernels round differently from the scalar loop, so the choice is
// made once per process and never changes: estimates stay consistent within a run.
inline void accumulate_moments(const float* values, size_t count, float& abs_sum, float& square_sum) {
    static const Backend backend = detect_backend();
    switch (backend) {
        case Backend::avx512:
            accumulate_moments_avx512(values, count, abs_sum, square_sum);
            return;
        case Backend::avx2:
            accumulate_moments_avx2(values, count, abs_sum, square_sum);
            return;
        case Backend::scalar:
        case Backend::neon:
        default:
            accumulate_moments_scalar(values, count, abs_sum, square_sum);
            return;
    }
}

}  // namespace orvane::simd
