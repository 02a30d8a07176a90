// OrvaneCodec: the immutable codec configuration with whole-stream
// compression and decompression.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

class OrvaneCodec {
public:
    // Validates and stores the configuration; throws std::invalid_argument.
    explicit OrvaneCodec(float target_rate = 4.0f, float deadzone = 0.3f, float absolute_error = 0.0f,
                         bool enable_index = false, bool adaptive_tail = true);

    float target_rate() const { return target_rate_; }
    float deadzone() const { return deadzone_; }
    float absolute_error() const { return absolute_error_; }
    bool enable_index() const { return enable_index_; }
    bool adaptive_tail() const { return adaptive_tail_; }
    bool error_bounded() const { return absolute_error_ > 0.0f; }

    // One complete stream (wire format version 6) for the samples.
    std::vector<uint8_t> compress(std::span<const float> samples) const;

    // Decodes exactly one complete stream into out, whose length must equal
    // the stream's sample count. Reads none of the configuration.
    void decompress(std::span<const uint8_t> stream, std::span<float> out) const;

private:
    float target_rate_;
    float deadzone_;
    float absolute_error_;
    bool enable_index_;
    bool adaptive_tail_;
};

}  // namespace orvane
