// How a quantum becomes a sample, and the exact test of the bound. Both
// sides use reconstruct(); only the encoder uses within_bound().
#pragma once

#include <cmath>
#include <cstdint>

namespace orvane::dense {

// The quantum step is twice the bound.
inline double quantum_step(double error_bound) {
    return 2.0 * error_bound;
}

inline float reconstruct(double prediction, int64_t quantum, double step) {
    const double offset = static_cast<double>(quantum) * step;
    const double sum = prediction + offset;
    return static_cast<float>(sum);
}

// |y - x| <= bound, decided on the exact difference: the rounded difference
// and its rounding error (Knuth's two-sum) settle the tie at the bound.
inline bool within_bound(float y, float x, double bound) {
    const double a = static_cast<double>(y);
    const double b = -static_cast<double>(x);
    const double sum = a + b;
    const double magnitude = std::fabs(sum);
    if (magnitude < bound) return true;
    if (!(magnitude == bound)) return false;  // beyond, or not a number
    // |sum| equals the bound: the exact difference exceeds it when the rounding error points away from zero.
    const double b_virtual = sum - a;
    const double a_virtual = sum - b_virtual;
    const double error = (a - a_virtual) + (b - b_virtual);
    return sum > 0 ? error <= 0.0 : error >= 0.0;
}

}  // namespace orvane::dense
