// Vector kernels of the block rebuild, for the block decoder only. They rebuild exactly the samples of the scalar
// steps, with the same IEEE operations in the same order; the decoder tests the samples afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/compiler.hpp"

namespace orvane::internal {

// One error-bounded block of a group: its quanta, its output, its step size, and its prediction rule from index 2
// on, the harmonic one with a doubled parameter (2 for the linear rule) unless it keeps the previous sample.
struct RebuildLane {
    const int32_t* quanta;
    float* out;
    double delta;
    float doubled;
    bool keeps_previous;
};

// The most lanes the vector kernel takes at once: four vectors of four, whose chains of roundings run side by side.
inline constexpr size_t kRebuildLaneLimit = 16;

#if ORVANE_X86
// Rebuilds `count` samples of each of `lane_count` lanes (a multiple of four from 4 to kRebuildLaneLimit) from
// history 0, 0, and returns whether any sample is NaN or infinite; `all_previous` says every lane keeps the previous
// sample. The quanta of every lane must hold `count` values.
bool rebuild_error_bounded_lanes_avx2(const RebuildLane* lanes, size_t lane_count, uint32_t count, bool all_previous);
#endif

}  // namespace orvane::internal
