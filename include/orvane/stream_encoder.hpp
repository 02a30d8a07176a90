// StreamEncoder: compresses a signal that arrives in pieces, one frame (a
// complete single-block stream) per 2048 samples, the remainder on flush.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/codec.hpp"

namespace orvane {

class StreamEncoder {
public:
    // Validates the settings exactly as OrvaneCodec does; frames carry no index.
    StreamEncoder(float target_rate, float deadzone, float absolute_error);

    // The frames completed by these samples, concatenated; empty if none. When a
    // frame fails to compress the exception propagates, the frames completed
    // earlier in the same call are lost with the result, and the failed block
    // stays pending, so every later non-empty feed and every flush retry it.
    std::vector<uint8_t> feed(std::span<const float> samples);

    // One frame of all pending samples, or empty when nothing is pending. The
    // pending samples survive a failure; the encoder accepts samples afterwards.
    std::vector<uint8_t> flush();

    // Samples received but not yet compressed (0 to 2048).
    size_t pending_samples() const { return pending_.size(); }

private:
    OrvaneCodec codec_;
    std::vector<float> pending_;
};

}  // namespace orvane
