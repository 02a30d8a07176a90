// The one finiteness test of the codec: a float is finite when its exponent is
// not all ones, so NaN and both infinities fail with a single mask and compare.
#pragma once

#include <bit>
#include <cstdint>

namespace orvane {

inline constexpr uint32_t kFloatExponentMask = 0x7F800000u;

inline bool is_finite_f32(float v) {
    return (std::bit_cast<uint32_t>(v) & kFloatExponentMask) != kFloatExponentMask;
}

}  // namespace orvane
