// Grid detection: the smallest step between neighbours is the grid step or a
// float32 rounding of it (a step of 0.002 shows as 0.001999855); the step
// itself and its roundings to one and two significant decimals are tried, and
// the first on which nearly every sample sits exactly is kept.
#include "dense/grid.hpp"

#include <array>

namespace orvane::dense {

namespace {

// Share of samples that must sit exactly on the grid (the rest are escaped).
constexpr double kRequiredShare = 0.99;

bool on_grid(float sample, double grid) {
    const double scaled = static_cast<double>(sample) / grid;
    if (!(std::fabs(scaled) <= kLargestGridIndex)) return false;
    return grid_value(static_cast<int64_t>(std::nearbyint(scaled)), grid) == sample;
}

double rounded_to_significant(double value, int digits) {
    const double scale = std::pow(10.0, std::floor(std::log10(value)) - (digits - 1));
    return std::nearbyint(value / scale) * scale;
}

}  // namespace

double detect_grid(const float* x, size_t n) {
    double smallest = INFINITY;
    for (size_t i = 1; i < n; ++i) {
        const double gap = std::fabs(static_cast<double>(x[i]) - static_cast<double>(x[i - 1]));
        if (gap > 0.0 && gap < smallest) smallest = gap;
    }
    if (!std::isfinite(smallest)) return 0.0;
    const std::array<double, 3> candidates = {rounded_to_significant(smallest, 2), rounded_to_significant(smallest, 1),
                                              smallest};
    for (double grid : candidates) {
        if (!(grid > 0.0) || !std::isfinite(grid)) continue;
        const double allowed_misses = (1.0 - kRequiredShare) * static_cast<double>(n);
        size_t misses = 0;
        for (size_t i = 0; i < n && static_cast<double>(misses) <= allowed_misses; ++i)
            misses += on_grid(x[i], grid) ? 0 : 1;
        if (static_cast<double>(misses) <= allowed_misses) return grid;
    }
    return 0.0;
}

}  // namespace orvane::dense
