// Validation of a complete stream before any segment is trusted.
#include "dense/stream_index.hpp"

#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "dense/dense_errors.hpp"
#include "dense/segment_decoder.hpp"
#include "orvane/errors.hpp"

namespace orvane::dense {

// Lays out a complete stream and decodes its segments one at a time. The header is parsed first
// because the footer parser needs it; the footer yields the body sizes, and a running sum turns
// those into frame offsets. A frame then passes its size, checksum and sample count checks, in
// that order, before its body is decoded.
StreamIndex read_stream_index(std::span<const uint8_t> stream) {
    StreamIndex index;
    index.header = parse_header(stream.data(), stream.size());
    const DenseFooter footer = parse_footer(stream.data(), stream.size(), index.header, index.body_sizes);
    index.sample_count = footer.sample_count;
    index.frame_offsets.resize(index.body_sizes.size());
    uint64_t offset = kHeaderSize;
    for (size_t k = 0; k < index.body_sizes.size(); ++k) {
        index.frame_offsets[k] = offset;
        // A frame is the size varint, the checksum and the body, packed without gaps.
        offset += varint_size(index.body_sizes[k]) + kFrameCrcSize + index.body_sizes[k];
    }
    return index;
}

const uint8_t* checked_body(const uint8_t* frame, uint32_t body_size, size_t varint_bytes) {
    const uint8_t* body = frame + varint_bytes + kFrameCrcSize;
    // The checksum covers the body alone, so the size varint needs its own comparison with the
    // index.
    if (load_u32(frame + varint_bytes) != crc32c(body, body_size))
        throw CorruptedStreamException(kErrorSegmentChecksum);
    return body;
}

void decode_framed_segment(const uint8_t* frame, uint32_t body_size, size_t expected_count, const DenseHeader& header,
                           float* out) {
    const size_t varint_bytes = varint_size(body_size);
    uint32_t framed_size = 0;
    // The index has placed the whole frame inside the stream, so the varint's bytes are there.
    if (read_varint(frame, frame + varint_bytes, framed_size) != varint_bytes || framed_size != body_size)
        throw CorruptedStreamException(kErrorFrame);
    const uint8_t* body = checked_body(frame, body_size, varint_bytes);
    const size_t segment = static_cast<size_t>(header.segment_samples());
    // The declared count decides how many floats get written, so a mismatch must throw before out
    // is touched.
    if (segment_body_count(body, body_size, segment) != expected_count) throw CorruptedStreamException(kErrorSegment);
    decode_segment(body, body_size, segment, header.error_bound, out);
}

}  // namespace orvane::dense
