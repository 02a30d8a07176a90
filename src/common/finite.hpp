// The one finiteness test of the codec: NaN and both infinities fail a single
// compare of the magnitude with the largest float. It stays in the
// floating-point registers, which keeps the decoder's rebuild loops fast.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane {

inline constexpr uint32_t kFloatExponentMask = 0x7F800000u;

inline bool is_finite_f32(float v) {
    return std::fabs(v) <= std::numeric_limits<float>::max();
}

}  // namespace orvane
