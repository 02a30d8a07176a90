#include "orvane/stream_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "format/stream_format.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throw_corrupted(const char* message)
{
    throw CorruptedStreamException(message);
}

constexpr uint64_t kBufferLimit = kStreamDecoderBufferLimit;
constexpr uint64_t kFrameSampleLimit = uint64_t{1} << 26;
constexpr uint32_t kIndexFlag = 2;

struct MeasuredFrame {
    uint64_t length;
    uint64_t sample_count;
};

// Checks the header of the frame at `frame` and finds where the frame ends, reading only the record length
// prefixes and the index footer. Returns nothing while the frame is still incomplete. `available` is at least 64.
std::optional<MeasuredFrame> measure_frame(const uint8_t* frame, uint64_t available)
{
    if (load_u32(frame) != kStreamMagic) {
        throw_corrupted("invalid OrvaneStream magic");
    }
    if (load_u16(frame + 6) != 0) {
        throw_corrupted("unsupported stream header extension");
    }
    const uint64_t sample_count = load_u64(frame + 8);
    const uint32_t block_count = load_u32(frame + 16);
    const uint32_t flags = load_u32(frame + 20);
    const uint16_t version = load_u16(frame + 4);
    if ((flags & kIndexFlag) != 0 && version == 5) {
        throw DeprecatedWireFormatException("Wire format v5 indexed footers are deprecated. Re-encode using v6.");
    }
    if (version != 5 && version != 6) {
        throw UnsupportedWireFormatException("unsupported OrvaneStream wire format version");
    }
    if (flags > 3) {
        throw_corrupted("unsupported incremental stream flags");
    }
    if (block_count != block_count_for(sample_count)) {
        throw_corrupted("inconsistent incremental frame block count");
    }
    if (sample_count > kFrameSampleLimit) {
        throw_corrupted("incremental frame sample limit exceeded");
    }
    uint64_t length = 64;
    for (uint32_t block = 0; block < block_count; ++block) {
        if (available - length < 4) {
            return std::nullopt;
        }
        const uint64_t body_size = load_u32(frame + length);
        if (body_size < kMinBodySize || body_size > kMaxBodySize) {
            throw_corrupted("invalid block body size");
        }
        const uint64_t record_size = record_size_for_body(body_size);
        if (available - length < record_size) {
            return std::nullopt;
        }
        length += record_size;
    }
    if ((flags & kIndexFlag) != 0) {
        const uint64_t entries_size = 16 * uint64_t{block_count};
        const uint64_t footer_size = entries_size + 12;
        if (available - length < footer_size) {
            return std::nullopt;
        }
        const uint8_t* footer = frame + length;
        if (load_u32(footer) != block_count || load_u32(footer + 4) != kIndexMagic) {
            throw_corrupted("invalid incremental stream index");
        }
        if (crc32c(footer, entries_size + 8) != load_u32(footer + entries_size + 8)) {
            throw_corrupted("invalid incremental index footer");
        }
        length += footer_size;
    }
    return MeasuredFrame{length, sample_count};
}

}  // namespace

std::vector<float> StreamDecoder::feed(std::span<const uint8_t> chunk)
{
    if (buffer_.size() + chunk.size() > kBufferLimit) {
        throw_corrupted("stream decoder buffer limit exceeded");
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());

    // Frame contents are checked by the whole-stream reader; its result does not depend on the configuration.
    const OrvaneCodec codec;
    std::vector<float> samples;
    const uint64_t size = buffer_.size();
    uint64_t consumed = 0;
    while (size - consumed >= 64) {
        const uint8_t* frame = buffer_.data() + consumed;
        const std::optional<MeasuredFrame> measured = measure_frame(frame, size - consumed);
        if (!measured) {
            break;
        }
        const uint64_t first = samples.size();
        if (measured->sample_count > std::numeric_limits<uint64_t>::max() - first) {
            throw_corrupted("decoded sample count overflow");
        }
        samples.resize(first + measured->sample_count);
        codec.decompress(std::span<const uint8_t>(frame, measured->length),
                         std::span<float>(samples.data() + first, measured->sample_count));
        consumed += measured->length;
    }
    // One move of the unconsumed tail per call; on a failure above the buffer keeps everything it was given.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return samples;
}

void StreamDecoder::flush()
{
    if (!buffer_.empty()) {
        throw_corrupted("truncated incremental stream");
    }
}

}  // namespace orvane
