// OrvaneCodec's configuration: the checks of its settings and its accessors.
#include "orvane/codec.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>

#include "common/finite.hpp"
#include "format/decompress.hpp"

namespace orvane {

namespace {

constexpr float kMinTargetRate = 2.0f;
constexpr float kMaxTargetRate = 8.0f;

}  // namespace

OrvaneCodec::OrvaneCodec(float target_rate, float deadzone, float absolute_error, bool enable_index, bool adaptive_tail)
    : target_rate_(target_rate),
      deadzone_(deadzone),
      absolute_error_(absolute_error),
      enable_index_(enable_index),
      adaptive_tail_(adaptive_tail) {
    // Written so that NaN fails every test.
    if (!(is_finite_f32(target_rate) && target_rate >= kMinTargetRate && target_rate <= kMaxTargetRate))
        throw std::invalid_argument("target rate must be finite and in [2, 8]");
    if (!(is_finite_f32(deadzone) && deadzone >= 0.0f))
        throw std::invalid_argument("deadzone factor must be finite and non-negative");
    if (!(is_finite_f32(absolute_error) && absolute_error >= 0.0f))
        throw std::invalid_argument("absolute error bound must be finite and non-negative");
}

// Reading takes nothing of the configuration: every stream says how it was coded.
void OrvaneCodec::decompress(std::span<const uint8_t> stream, std::span<float> out) const {
    internal::decompress_stream(stream, out);
}

}  // namespace orvane
