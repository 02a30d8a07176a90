// Eight error-bounded closed loops, one per block, advanced in vector lanes:
// lane k holds block k's state, so each step of the eight loops is a handful of
// vector operations and the eight chains of dependent steps overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "encoder/error_bounded_step.hpp"

namespace orvane {

inline constexpr size_t kErrorBoundedLanes = 8;

// The lanes advance this many steps between their loads and stores.
inline constexpr size_t kErrorBoundedLaneChunk = 8;

// The lanes' inputs and their loop state. The prediction of a lane is its
// previous sample when its bit of holds_previous is set, and otherwise
// coefficient × previous − before_previous (coefficient from
// previous_sample_weight).
struct ErrorBoundedLanes {
    std::array<const float*, kErrorBoundedLanes> samples;
    std::array<int32_t*, kErrorBoundedLanes> quanta;
    std::array<float, kErrorBoundedLanes> coefficient;
    uint32_t holds_previous;
    std::array<float, kErrorBoundedLanes> previous;
    std::array<float, kErrorBoundedLanes> before_previous;
};

namespace avx2 {

// Advances every lane from step `begin` (at least 2, where the predictors no
// longer depend on the index) towards `end`, in whole chunks, for as long as
// every lane's step takes the common path: the quantum multiplied out by the
// reciprocal is clear of ties and of the 32-bit limits, the rounded quantum is
// provably the best of its window, and its error is within the sample's
// bound. Returns the first step not taken: one where some lane needs the
// exact step, or the start of the last part shorter than a chunk. The state
// is that after the steps taken, whose quanta are written; the quanta from the
// returned step to the end of its chunk (never past end) may be overwritten.
size_t advance_error_bounded_lanes(ErrorBoundedLanes& lanes, size_t begin, size_t end, const StepSize& step_size);

}  // namespace avx2

}  // namespace orvane
