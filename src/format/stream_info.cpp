#include "orvane/stream_info.hpp"

#include <cstdint>
#include <span>

#include "format/stream_format.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throw_corrupted(const char* message)
{
    throw CorruptedStreamException(message);
}

void require_bytes(uint64_t available, uint64_t needed)
{
    if (available < needed) {
        throw_corrupted("OrvaneStream buffer overrun");
    }
}

// The stream's length from its header on: each record's length follows from its body_size prefix. The walk is
// bounded by the data: every record takes at least 64 bytes.
uint64_t measure_stream(const uint8_t* data, uint64_t size, uint32_t block_count, bool indexed)
{
    uint64_t position = kStreamHeaderSize;
    for (uint32_t block = 0; block < block_count; ++block) {
        if (size - position < 4) {
            throw_corrupted("OrvaneStream block buffer overrun");
        }
        const uint64_t body_size = load_u32(data + position);
        if (body_size < kMinBodySize || body_size > kMaxBodySize) {
            throw_corrupted("invalid block body size");
        }
        const uint64_t record_size = record_size_for_body(body_size);
        if (size - position < record_size) {
            throw_corrupted("truncated block record");
        }
        position += record_size;
    }
    if (indexed) {
        require_bytes(size - position, index_footer_size(block_count));
        position += index_footer_size(block_count);
    }
    return position;
}

}  // namespace

StreamInfo read_stream_info(std::span<const uint8_t> stream)
{
    const uint8_t* data = stream.data();
    const uint64_t size = stream.size();

    require_bytes(size, 4);
    if (load_u32(data + kHeaderMagicOffset) != kStreamMagic) {
        throw_corrupted("invalid OrvaneStream magic");
    }
    require_bytes(size, 8);
    if (load_u16(data + kHeaderExtensionOffset) != 0) {
        throw_corrupted("unsupported stream header extension");
    }
    require_bytes(size, 16);
    const uint64_t sample_count = load_u64(data + kHeaderSampleCountOffset);
    require_bytes(size, 24);
    const uint32_t flags = load_u32(data + kHeaderFlagsOffset);
    const uint16_t version = load_u16(data + kHeaderVersionOffset);
    if (version == kLegacyWireVersion && (flags & kFlagIndexed) != 0) {
        throw DeprecatedWireFormatException("Wire format v5 indexed footers are deprecated. Re-encode using v6.");
    }
    if (version != kLegacyWireVersion && version != kWireVersion) {
        throw UnsupportedWireFormatException("unsupported OrvaneStream wire format version");
    }
    require_bytes(size, kStreamHeaderSize);
    for (uint64_t offset = kHeaderReservedOffset; offset < kStreamHeaderSize; ++offset) {
        if (data[offset] != 0) {
            throw_corrupted("non-zero stream-header padding");
        }
    }
    const uint32_t block_count = load_u32(data + kHeaderBlockCountOffset);
    if (flags > kKnownFlags) {
        throw_corrupted("unsupported global stream flags");
    }
    if (block_count != block_count_for(sample_count)) {
        throw_corrupted("inconsistent block count");
    }

    StreamInfo info;
    info.version = version;
    info.error_bounded = (flags & kFlagErrorBounded) != 0;
    info.sample_count = sample_count;
    info.block_count = block_count;
    info.indexed = (flags & kFlagIndexed) != 0;
    info.byte_length = measure_stream(data, size, block_count, info.indexed);
    return info;
}

}  // namespace orvane
