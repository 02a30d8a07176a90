// The stream header's reader, writer and the prefix check shared by every reader.
#include "common/stream_header.hpp"

#include <cstdint>
#include <vector>

#include "common/byte_order.hpp"
#include "common/corrupted.hpp"
#include "common/wire_fields.hpp"
#include "orvane/errors.hpp"

namespace orvane {

namespace {

// The header's fields in wire order; the reserved bytes follow them.
using HeaderLayout = WireLayout<WireField<&StreamHeader::magic, kHeaderMagicOffset>,
                                WireField<&StreamHeader::version, kHeaderVersionOffset>,
                                WireField<&StreamHeader::header_extension, kHeaderExtensionOffset>,
                                WireField<&StreamHeader::sample_count, kHeaderSampleCountOffset>,
                                WireField<&StreamHeader::block_count, kHeaderBlockCountOffset>,
                                WireField<&StreamHeader::flags, kHeaderFlagsOffset>>;
// The flags end at 20 + 4 = 24, where the reserved bytes begin, so the zeros write_stream_header()
// adds follow without a gap.
static_assert(HeaderLayout::begin == 0 && HeaderLayout::end == kHeaderReservedOffset);

}  // namespace

StreamHeader read_stream_header(const uint8_t* data) {
    StreamHeader header;
    HeaderLayout::read(data, header);
    return header;
}

void write_stream_header(std::vector<uint8_t>& out, const StreamHeader& header) {
    HeaderLayout::append(out, header);
    // 64 - 24 = 40 zeros; check_stream_header_padding() rejects any other value there.
    out.insert(out.end(), kStreamHeaderSize - kHeaderReservedOffset, uint8_t{0});
}

StreamHeader check_stream_header_prefix(const uint8_t* data, uint64_t available) {
    // A field's end is written as the next field's offset: 4 bytes cover the magic, 8 the version
    // and extension, 24 everything up to the flags.
    require_bytes(available, kHeaderVersionOffset);
    if (load_u32(data + kHeaderMagicOffset) != kStreamMagic) {
        throw_corrupted("invalid OrvaneStream magic");
    }
    require_bytes(available, kHeaderSampleCountOffset);
    // Tested before the version, so a stream with both a non-zero extension and an unknown version
    // reports the extension.
    if (load_u16(data + kHeaderExtensionOffset) != 0) {
        throw_corrupted("unsupported stream header extension");
    }
    // The version is judged together with the flags, the last field before the reserved bytes.
    require_bytes(available, kHeaderReservedOffset);
    const StreamHeader header = read_stream_header(data);
    // Version 5 is refused only with the index flag set; without it the header passes the next
    // test too and is returned.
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
    // Covers offsets 24 to 63; the check above has made all of them readable.
    for (uint64_t offset = kHeaderReservedOffset; offset < kStreamHeaderSize; ++offset) {
        if (data[offset] != 0) {
            throw_corrupted("non-zero stream-header padding");
        }
    }
}

StreamHeader check_whole_stream_header(const uint8_t* data, uint64_t available) {
    // The order decides which error a header with several faults raises: non-zero padding is
    // reported ahead of an unknown flag.
    const StreamHeader header = check_stream_header_prefix(data, available);
    check_stream_header_padding(data, available);
    // Flags of 3 pass, as both bits are known; 4 leaves a bit outside the mask and throws.
    if (header.has_unknown_flags()) {
        throw_corrupted("unsupported global stream flags");
    }
    return header;
}

}  // namespace orvane
