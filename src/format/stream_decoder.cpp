// StreamDecoder: frames checked and decoded as their bytes arrive.
#include "orvane/stream_decoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/block_record.hpp"
#include "common/corrupted.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "format/decompress.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

constexpr uint64_t kFrameSampleLimit = uint64_t{1} << 26;

struct MeasuredFrame {
    uint64_t length;
    uint64_t sample_count;
};

// Checks the header of the frame at `frame` and finds where the frame ends, reading only the record length
// prefixes and the index footer. Returns nothing while the frame is still incomplete. `available` is at least 64.
std::optional<MeasuredFrame> measure_frame(const uint8_t* frame, uint64_t available) {
    const StreamHeader header = check_stream_header_prefix(frame, available);
    const uint64_t sample_count = header.sample_count;
    const uint32_t block_count = header.block_count;
    if (header.has_unknown_flags()) {
        throw_corrupted("unsupported incremental stream flags");
    }
    if (block_count != block_count_for(sample_count)) {
        throw_corrupted("inconsistent incremental frame block count");
    }
    if (sample_count > kFrameSampleLimit) {
        throw_corrupted("incremental frame sample limit exceeded");
    }
    uint64_t length = kStreamHeaderSize;
    for (uint32_t block = 0; block < block_count; ++block) {
        if (available - length < kBodySizePrefixBytes) {
            return std::nullopt;
        }
        const uint64_t body_size = read_body_size(frame + length);
        if (!is_valid_body_size(body_size)) {
            throw_corrupted("invalid block body size");
        }
        const uint64_t record_size = record_size_for_body(body_size);
        if (available - length < record_size) {
            return std::nullopt;
        }
        length += record_size;
    }
    if (header.indexed()) {
        const uint64_t footer_size = index_footer_size(block_count);
        if (available - length < footer_size) {
            return std::nullopt;
        }
        const uint8_t* footer = frame + length;
        if (read_index_block_count(footer) != block_count || read_index_magic(footer) != kIndexMagic) {
            throw_corrupted("invalid incremental stream index");
        }
        if (!index_crc_matches(footer, block_count)) {
            throw_corrupted("invalid incremental index footer");
        }
        length += footer_size;
    }
    return MeasuredFrame{length, sample_count};
}

}  // namespace

std::vector<float> StreamDecoder::feed(std::span<const uint8_t> chunk, uint64_t max_samples) {
    if (max_samples == 0) {
        throw std::invalid_argument("maximum sample count must be positive");
    }
    if (buffer_.size() + chunk.size() > kBufferLimit) {
        throw_corrupted("stream decoder buffer limit exceeded");
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());

    // Samples held back by an earlier limit come first; new frames are decoded only once they are all out.
    const uint64_t from_pending = std::min<uint64_t>(pending_.size(), max_samples);
    std::vector<float> samples(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(from_pending));
    std::vector<float> held_back;

    // Frame contents are checked by the whole-stream reader.
    const uint64_t size = buffer_.size();
    uint64_t consumed = 0;
    while (samples.size() < max_samples && size - consumed >= kStreamHeaderSize) {
        const uint8_t* frame = buffer_.data() + consumed;
        const std::optional<MeasuredFrame> measured = measure_frame(frame, size - consumed);
        if (!measured) {
            break;
        }
        const uint64_t first = samples.size();
        if (measured->sample_count > std::numeric_limits<uint64_t>::max() - first) {
            throw_corrupted("decoded sample count overflow");
        }
        const std::span<const uint8_t> frame_bytes(frame, measured->length);
        const uint64_t room = max_samples - first;
        if (measured->sample_count <= room) {
            samples.resize(first + measured->sample_count);
            internal::decompress_stream(frame_bytes, std::span<float>(samples.data() + first, measured->sample_count));
        } else {
            held_back.resize(measured->sample_count);
            internal::decompress_stream(frame_bytes, std::span<float>(held_back));
            samples.insert(samples.end(), held_back.begin(), held_back.begin() + static_cast<std::ptrdiff_t>(room));
            held_back.erase(held_back.begin(), held_back.begin() + static_cast<std::ptrdiff_t>(room));
        }
        consumed += measured->length;
    }
    // Nothing changes before this point, so on a failure above the decoder keeps everything it was given.
    if (from_pending < pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(from_pending));
    } else {
        pending_ = std::move(held_back);
    }
    stopped_at_limit_ = samples.size() == max_samples && size > consumed;
    // One move of the unconsumed tail per call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return samples;
}

void StreamDecoder::flush() {
    if (!pending_.empty() || stopped_at_limit_) {
        throw StreamError("stream decoder holds undelivered samples");
    }
    if (!buffer_.empty()) {
        throw_corrupted("truncated incremental stream");
    }
}

}  // namespace orvane
