// Header and footer: one writer and one parser each, shared by the one-shot
// reader, the view and the incremental reader.
#include "dense/dense_format.hpp"

#include <bit>
#include <cmath>

#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "dense/dense_errors.hpp"
#include "orvane/errors.hpp"

namespace orvane::dense {

// Writes and validates the two ends of a stream, which is laid out as header, frames, one zero
// byte, index and footer. The writers append to a vector that may already hold bytes, so their
// checksums start at a remembered position. A complete stream is parsed from the back:
// parse_footer takes the segment count from the last 20 bytes, steps back to the index, lets
// parse_index check it and then checks that the frames fill the gap. parse_index can also be
// called alone by a reader that has counted the frames itself.
void append_header(std::vector<uint8_t>& out, const DenseHeader& header) {
    const size_t start = out.size();
    append_u32(out, kDenseMagic);
    append_u8(out, kDenseVersion);
    append_u8(out, static_cast<uint8_t>(header.segment_log2));
    append_u8(out, kModeErrorBounded);
    append_u8(out, 0);
    append_u64(out, std::bit_cast<uint64_t>(header.error_bound));
    // The fields above add up to exactly 16 bytes (4 + 4 single bytes + 8), which is
    // kHeaderCrcOffset; a field of another size would shift what the checksum covers.
    append_u32(out, crc32c(out.data() + start, kHeaderCrcOffset));
}

void append_footer(std::vector<uint8_t>& out, const std::vector<uint32_t>& body_sizes, uint64_t sample_count) {
    out.push_back(0);  // the terminator: no frame has an empty body
    const size_t index_start = out.size();
    for (uint32_t size : body_sizes) append_u32(out, size);
    append_u64(out, sample_count);
    append_u32(out, static_cast<uint32_t>(body_sizes.size()));
    // Covers the entries and both counts, but not itself or the end magic: with two segments that
    // is 8 + 8 + 4 = 20 bytes.
    append_u32(out, crc32c(out.data() + index_start, out.size() - index_start));
    append_u32(out, kDenseEndMagic);
}

DenseHeader parse_header(const uint8_t* data, size_t size) {
    if (size < sizeof(uint32_t)) throw CorruptedStreamException(kErrorTruncated);
    // Judged from the first four bytes, before the full size check, so short foreign input is
    // reported as not dense instead of truncated.
    if (load_u32(data + kHeaderMagicOffset) != kDenseMagic) throw CorruptedStreamException(kErrorNotDense);
    if (size < kHeaderSize) throw CorruptedStreamException(kErrorTruncated);
    if (load_u32(data + kHeaderCrcOffset) != crc32c(data, kHeaderCrcOffset))
        throw CorruptedStreamException(kErrorHeaderChecksum);
    // Comes after the checksum, so a damaged version byte counts as corruption and this error
    // means an intact header of another version.
    if (data[kHeaderVersionOffset] != kDenseVersion) throw UnsupportedWireFormatException(kErrorVersion);
    DenseHeader header;
    header.segment_log2 = data[kHeaderSegmentLog2Offset];
    header.error_bound = std::bit_cast<double>(load_u64(data + kHeaderBoundOffset));
    const bool valid = header.segment_log2 >= kMinSegmentLog2 && header.segment_log2 <= kMaxSegmentLog2 &&
                       data[kHeaderModeOffset] == kModeErrorBounded && data[kHeaderReservedOffset] == 0 &&
                       std::isfinite(header.error_bound) && header.error_bound > 0.0;
    if (!valid) throw CorruptedStreamException(kErrorHeader);
    return header;
}

// The caller must make sure that all index entries and the 20 footer bytes are readable at index;
// no size is passed in to check against.
DenseFooter parse_index(const uint8_t* index, uint32_t segment_count, const DenseHeader& header,
                        std::vector<uint32_t>& body_sizes) {
    const uint8_t* footer = index + kIndexEntrySize * uint64_t{segment_count};
    DenseFooter result;
    result.sample_count = load_u64(footer);
    result.segment_count = load_u32(footer + 8);
    result.index_crc = load_u32(footer + 12);
    if (load_u32(footer + 16) != kDenseEndMagic) throw CorruptedStreamException(kErrorFooterMissing);
    // From parse_footer this compares a field with itself; from the incremental reader it compares
    // the footer with the number of frames received.
    if (result.segment_count != segment_count) throw CorruptedStreamException(kErrorIndex);
    if (crc32c(index, footer + 12 - index) != result.index_crc) throw CorruptedStreamException(kErrorIndexChecksum);
    // With 8192-sample segments, 20000 samples need two full segments and one of 3616, so the
    // count must be 3.
    if (result.sample_count > kMaxSampleCount ||
        segment_count_for(result.sample_count, header.segment_log2) != segment_count)
        throw CorruptedStreamException(kErrorIndex);
    body_sizes.resize(segment_count);
    const uint64_t limit = max_body_size(header.segment_samples());
    for (uint32_t i = 0; i < segment_count; ++i) {
        body_sizes[i] = load_u32(index + kIndexEntrySize * i);
        // Zero is taken by the terminator, and the upper limit for 8192 samples is 4 * 8192 + 8 =
        // 32776 bytes.
        if (body_sizes[i] == 0 || body_sizes[i] > limit) throw CorruptedStreamException(kErrorIndex);
    }
    return result;
}

DenseFooter parse_footer(const uint8_t* data, size_t size, const DenseHeader& header,
                         std::vector<uint32_t>& body_sizes) {
    // An empty stream is the smallest one: 20 + 1 + 20 = 41 bytes. This check also keeps the
    // subtraction in the index size test below from wrapping.
    if (size < kHeaderSize + kTerminatorSize + kFooterSize) throw CorruptedStreamException(kErrorTruncated);
    const uint8_t* footer = data + size - kFooterSize;
    if (load_u32(footer + 16) != kDenseEndMagic) throw CorruptedStreamException(kErrorFooterMissing);
    const uint32_t segment_count = load_u32(footer + 8);
    const uint64_t index_size = kIndexEntrySize * uint64_t{segment_count};
    // Must precede the pointer step below, which would otherwise leave the buffer when the count
    // is too large.
    if (index_size > size - kHeaderSize - kTerminatorSize - kFooterSize) throw CorruptedStreamException(kErrorIndex);
    const uint8_t* index = footer - index_size;
    const DenseFooter result = parse_index(index, segment_count, header, body_sizes);
    // The frames must fill the space between the header and the terminator exactly.
    uint64_t frames = 0;
    // A 300-byte body takes 2 + 4 + 300 = 306 bytes in its frame.
    for (uint32_t body : body_sizes) frames += varint_size(body) + kFrameCrcSize + body;
    if (frames != static_cast<uint64_t>(index - data) - kHeaderSize - kTerminatorSize || index[-1] != 0)
        throw CorruptedStreamException(kErrorIndex);
    return result;
}

}  // namespace orvane::dense
