// The vector backend choice and the scalar moment kernel.
#include "model/simd.hpp"

#include <cmath>

namespace orvane::simd {

void accumulate_moments_scalar(const float* values, size_t count, float& abs_sum, float& square_sum) {
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(values[i]);
        s1 += std::fabs(v);
        const double square = v * v;
        s2 += square;
    }
    abs_sum = static_cast<float>(s1);
    square_sum = static_cast<float>(s2);
}

}  // namespace orvane::simd
