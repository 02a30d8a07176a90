// The dense stream format: constants, the header and footer layouts and the
// small helpers (varints, size rules) shared by the writer and every reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::dense {

// "ODSF" on the wire; the footer closes with "ODSX".
inline constexpr uint32_t kDenseMagic = 0x4653444F;
inline constexpr uint32_t kDenseEndMagic = 0x5853444F;
inline constexpr uint8_t kDenseVersion = 1;

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kHeaderMagicOffset = 0;
inline constexpr size_t kHeaderVersionOffset = 4;
inline constexpr size_t kHeaderSegmentLog2Offset = 5;
inline constexpr size_t kHeaderModeOffset = 6;
inline constexpr size_t kHeaderReservedOffset = 7;
inline constexpr size_t kHeaderBoundOffset = 8;
inline constexpr size_t kHeaderCrcOffset = 16;  // CRC32-C of bytes 0..15

// Footer: sample_count u64, segment_count u32, index CRC u32, end magic u32.
inline constexpr size_t kFooterSize = 20;
inline constexpr size_t kIndexEntrySize = 4;
inline constexpr size_t kTerminatorSize = 1;
inline constexpr size_t kFrameCrcSize = 4;
inline constexpr size_t kMaxVarintSize = 5;

inline constexpr unsigned kMinSegmentLog2 = 8;
inline constexpr unsigned kMaxSegmentLog2 = 16;
inline constexpr unsigned kDefaultSegmentLog2 = 13;

inline constexpr uint8_t kModeErrorBounded = 0;

// Segment body, first byte: predictor id in bits 0-3, partial flag in bit 7.
inline constexpr uint8_t kPredictorMask = 0x0F;
inline constexpr uint8_t kPartialFlag = 0x80;
inline constexpr uint8_t kReservedBodyBits = 0x70;

// A body never exceeds the verbatim form of its samples plus its small header.
inline constexpr uint64_t kBodySlack = 8;
inline constexpr uint64_t max_body_size(uint64_t segment_samples) {
    return 4 * segment_samples + kBodySlack;
}

// The largest stream sample count: keeps every offset and count far from overflow.
inline constexpr uint64_t kMaxSampleCount = uint64_t{1} << 40;

// The validated header of a stream.
struct DenseHeader {
    unsigned segment_log2 = kDefaultSegmentLog2;
    double error_bound = 0.0;

    uint64_t segment_samples() const { return uint64_t{1} << segment_log2; }
};

// The validated footer of a stream.
struct DenseFooter {
    uint64_t sample_count = 0;
    uint32_t segment_count = 0;
    uint32_t index_crc = 0;
};

inline uint64_t segment_count_for(uint64_t sample_count, unsigned segment_log2) {
    const uint64_t size = uint64_t{1} << segment_log2;
    return sample_count / size + (sample_count % size != 0 ? 1 : 0);
}

// Unsigned LEB128.
inline void append_varint(std::vector<uint8_t>& out, uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

inline size_t varint_size(uint32_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Reads a varint of at most five bytes from [p, end). Returns the bytes read,
// or 0 when the varint is cut short, too long or not minimal.
inline size_t read_varint(const uint8_t* p, const uint8_t* end, uint32_t& value) {
    uint64_t result = 0;
    for (size_t i = 0; i < kMaxVarintSize && p + i < end; ++i) {
        const uint8_t byte = p[i];
        result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            if (result > 0xFFFFFFFFu || (i > 0 && byte == 0)) return 0;
            value = static_cast<uint32_t>(result);
            return i + 1;
        }
    }
    return 0;
}

void append_header(std::vector<uint8_t>& out, const DenseHeader& header);
void append_footer(std::vector<uint8_t>& out, const std::vector<uint32_t>& body_sizes, uint64_t sample_count);

// Header checks, in order, on the first `size` bytes of a stream; throws the reader errors.
DenseHeader parse_header(const uint8_t* data, size_t size);

// Footer and index checks for a complete stream of `size` bytes; fills the body size of every segment.
DenseFooter parse_footer(const uint8_t* data, size_t size, const DenseHeader& header,
                         std::vector<uint32_t>& body_sizes);

// Index checks once the segment count is known (shared with the incremental reader): `index` points at the
// first entry, followed by the footer.
DenseFooter parse_index(const uint8_t* index, uint32_t segment_count, const DenseHeader& header,
                        std::vector<uint32_t>& body_sizes);

}  // namespace orvane::dense
