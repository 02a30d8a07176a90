// The vector backend choice and the moment kernels it selects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/compiler.hpp"
#include "dispatch/dispatch.hpp"

namespace orvane::simd {

// The backend names and selection rule live in the dispatch registry; the model's
// kernels and diagnostics use them under their old names.
using dispatch::Backend;
using dispatch::backend_name;
using dispatch::detect_backend;

// S1 = sum |x[i]| and S2 = sum x[i]^2, narrowed to float. Count may be 0.
// The scalar loop accumulates in double; the vector kernels keep float lanes
// (squares by fused multiply-add), reduce the lanes in double in lane order and
// add the tail in double.
void accumulate_moments_scalar(const float* values, size_t count, float& abs_sum, float& square_sum);
#if ORVANE_X86
void accumulate_moments_avx2(const float* values, size_t count, float& abs_sum, float& square_sum);
void accumulate_moments_avx512(const float* values, size_t count, float& abs_sum, float& square_sum);
#endif

// The vector kernels round differently from the scalar loop, so the choice is
// made once per process and never changes: estimates stay consistent within a run.
inline void accumulate_moments(const float* values, size_t count, float& abs_sum, float& square_sum) {
    switch (dispatch::active_backend()) {
#if ORVANE_X86
        case Backend::avx512: accumulate_moments_avx512(values, count, abs_sum, square_sum); return;
        case Backend::avx2: accumulate_moments_avx2(values, count, abs_sum, square_sum); return;
#endif
        case Backend::scalar:
        case Backend::neon:
        default: accumulate_moments_scalar(values, count, abs_sum, square_sum); return;
    }
}

}  // namespace orvane::simd
