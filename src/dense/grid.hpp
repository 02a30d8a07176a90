// Grid segments: samples that sit on a grid k * g (sensors with a fixed
// resolution) are coded as differences of their integer indices k and
// rebuilt exactly. Both sides use grid_value() and grid_index_after_escape().
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace orvane::dense {

inline constexpr uint8_t kPredictorGrid = 4;
// Indices beyond 2^53 are not exact in binary64.
inline constexpr double kLargestGridIndex = 9007199254740992.0;

inline float grid_value(int64_t index, double grid) {
    const double value = static_cast<double>(index) * grid;
    return static_cast<float>(value);
}

// The index an escaped sample leaves for the next prediction: its nearest
// grid index, or the previous index when it has none.
inline int64_t grid_index_after_escape(float sample, double grid, int64_t previous) {
    const double scaled = static_cast<double>(sample) / grid;
    if (!(std::fabs(scaled) <= kLargestGridIndex)) return previous;
    return static_cast<int64_t>(std::nearbyint(scaled));
}

// The grid index of a sample that sits exactly on the grid within one coded
// quantum of the previous index; false when the sample must be escaped.
inline bool grid_index_of(float sample, double grid, int64_t previous, int64_t& index) {
    const double scaled = static_cast<double>(sample) / grid;
    if (!(std::fabs(scaled) <= kLargestGridIndex)) return false;
    index = static_cast<int64_t>(std::nearbyint(scaled));
    const int64_t quantum = index - previous;
    return grid_value(index, grid) == sample && quantum <= 2147483647 && quantum >= -2147483647;
}

// A grid step on which nearly all of x[0, n) sit exactly, or 0 when none is found.
double detect_grid(const float* x, size_t n);

}  // namespace orvane::dense
