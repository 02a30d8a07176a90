// StreamEncoder: samples arriving in pieces, written as one-block frames as blocks complete.
#include "orvane/stream_encoder.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/block_record.hpp"

namespace orvane {

StreamEncoder::StreamEncoder(float target_rate, float deadzone, float absolute_error)
    : codec_(target_rate, deadzone, absolute_error, false, true) {
    pending_.reserve(kSamplesPerBlock);
}

std::vector<uint8_t> StreamEncoder::feed(std::span<const float> samples) {
    std::vector<uint8_t> result;
    size_t consumed = 0;
    while (consumed < samples.size()) {
        // With a full block left pending by an earlier failure, take is 0 and
        // the same block is tried again before anything new is accepted.
        const size_t room = kSamplesPerBlock - pending_.size();
        const size_t take = std::min(room, samples.size() - consumed);
        pending_.insert(pending_.end(), samples.begin() + consumed, samples.begin() + consumed + take);
        if (pending_.size() == kSamplesPerBlock) {
            std::vector<uint8_t> frame = codec_.compress(pending_);
            if (result.empty())
                result = std::move(frame);
            else
                result.insert(result.end(), frame.begin(), frame.end());
            pending_.clear();  // keeps the capacity
        }
        consumed += take;
    }
    return result;
}

std::vector<uint8_t> StreamEncoder::flush() {
    if (pending_.empty()) return {};
    std::vector<uint8_t> frame = codec_.compress(pending_);
    pending_.clear();
    return frame;
}

}  // namespace orvane
