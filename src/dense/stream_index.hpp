// A complete stream's validated layout (header, footer, index, frame
// offsets) and the checked decoding of one of its segments: the shared core
// of the one-shot reader and the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dense/dense_format.hpp"

namespace orvane::dense {

// Samples in segment k of a stream (all full but the last).
inline size_t samples_in_segment(uint64_t sample_count, unsigned segment_log2, uint64_t k) {
    const uint64_t size = uint64_t{1} << segment_log2;
    const uint64_t first = k * size;
    return static_cast<size_t>(sample_count - first < size ? sample_count - first : size);
}

struct StreamIndex {
    DenseHeader header;
    uint64_t sample_count = 0;
    std::vector<uint32_t> body_sizes;
    std::vector<uint64_t> frame_offsets;

    // Samples in segment k (all full but the last).
    size_t segment_samples(size_t k) const { return samples_in_segment(sample_count, header.segment_log2, k); }
};

// Every check of the header, footer and index, in the documented order.
StreamIndex read_stream_index(std::span<const uint8_t> stream);

// For a frame the index places inside the stream: frame size against the index, CRC32-C, declared count
// against the expected one, then the samples into out.
void decode_framed_segment(const uint8_t* frame, uint32_t body_size, size_t expected_count, const DenseHeader& header,
                           float* out);

// The frame checks alone, for a frame at `frame` whose body size the index or the frame itself gives.
const uint8_t* checked_body(const uint8_t* frame, uint32_t body_size, size_t varint_bytes);

}  // namespace orvane::dense
