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

    // The settings and the pending samples as bytes, and an encoder rebuilt
    // from them that continues exactly as this one would: the same frames for
    // the same later samples. A state that is not one of these raises
    // std::invalid_argument "invalid stream encoder state"; settings out of
    // range raise the constructor's errors.
    std::vector<uint8_t> save_state() const;
    static StreamEncoder restore_state(std::span<const uint8_t> state);

private:
    OrvaneCodec codec_;
    std::vector<float> pending_;
};

}  // namespace orvane
