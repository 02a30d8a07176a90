// The stream header's reader, writer and the prefix check shared by every reader.
#include "common/stream_header.hpp"

#include <cstdint>
#include <vector>

#include "common/byte_order.hpp"
#include "common/corrupted.hpp"
#include "orvane/errors.hpp"

namespace orvane {

StreamHeader read_stream_header(const uint8_t* data) {
    StreamHeader header;
    header.magic = load_u32(data + kHeaderMagicOffset);
    header.version = load_u16(data + kHeaderVersionOffset);
    header.header_extension = load_u16(data + kHeaderExtensionOffset);
    header.sample_count = load_u64(data + kHeaderSampleCountOffset);
    header.block_count = load_u32(data + kHeaderBlockCountOffset);
    header.flags = load_u32(data + kHeaderFlagsOffset);
    return header;
}

void write_stream_header(std::vector<uint8_t>& out, const StreamHeader& header) {
    append_u32(out, header.magic);
    append_u16(out, header.version);
    append_u16(out, header.header_extension);
    append_u64(out, header.sample_count);
    append_u32(out, header.block_count);
    append_u32(out, header.flags);
    out.insert(out.end(), kStreamHeaderSize - kHeaderReservedOffset, uint8_t{0});
}

StreamHeader check_stream_header_prefix(const uint8_t* data, uint64_t available) {
    require_bytes(available, kHeaderVersionOffset);
    if (load_u32(data + kHeaderMagicOffset) != kStreamMagic) {
        throw_corrupted("invalid OrvaneStream magic");
    }
    require_bytes(available, kHeaderSampleCountOffset);
    if (load_u16(data + kHeaderExtensionOffset) != 0) {
        throw_corrupted("unsupported stream header extension");
    }
    // The version is judged together with the flags, the last field before the reserved bytes.
    require_bytes(available, kHeaderReservedOffset);
    const StreamHeader header = read_stream_header(data);
    if (header.version == kLegacyWireVersion && header.indexed()) {
        throw DeprecatedWireFormatException(kDeprecatedIndexedV5Message);
    }
    if (header.version != kLegacyWireVersion && header.version != kWireVersion) {
        throw UnsupportedWireFormatException("unsupported OrvaneStream wire format version");
    }
    return header;
}

void check_stream_header_padding(const uint8_t* data, uint64_t available) {
    require_bytes(available, kStreamHeaderSize);
    for (uint64_t offset = kHeaderReservedOffset; offset < kStreamHeaderSize; ++offset) {
        if (data[offset] != 0) {
            throw_corrupted("non-zero stream-header padding");
        }
    }
}

StreamHeader check_whole_stream_header(const uint8_t* data, uint64_t available) {
    const StreamHeader header = check_stream_header_prefix(data, available);
    check_stream_header_padding(data, available);
    if (header.has_unknown_flags()) {
        throw_corrupted("unsupported global stream flags");
    }
    return header;
}

}  // namespace orvane
