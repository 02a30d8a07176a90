// Test-side helpers for the dense format: signals that stress the coder and
// the re-signing of deliberately edited streams (header, segment and index
// checksums), so a test can reach every check behind the checksums.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "dense/dense_format.hpp"

namespace orvane::dense::test {

// A smooth wave plus noise: typical telemetry.
inline std::vector<float> wave(size_t n, uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 3.0 + noise(random));
    return x;
}

// Values the quantizer cannot handle and values at the edges of float32.
inline std::vector<float> awkward(size_t n) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(),
                              -0.0f,
                              1.0e30f,
                              -1.0e-30f,
                              0.0f};
    std::vector<float> x = wave(n, 7);
    for (size_t i = 0; i < n; i += 37) x[i] = specials[(i / 37) % std::size(specials)];
    return x;
}

// Where each part of a stream sits: frames in order, then the terminator and the index.
struct StreamLayout {
    std::vector<size_t> frame_offsets;
    std::vector<uint32_t> body_sizes;
    size_t index_offset = 0;
};

inline StreamLayout layout_of(const std::vector<uint8_t>& stream) {
    StreamLayout layout;
    size_t at = kHeaderSize;
    while (stream[at] != 0) {
        uint32_t body = 0;
        const size_t used = read_varint(stream.data() + at, stream.data() + stream.size(), body);
        layout.frame_offsets.push_back(at);
        layout.body_sizes.push_back(body);
        at += used + kFrameCrcSize + body;
    }
    layout.index_offset = at + kTerminatorSize;
    return layout;
}

// Bit-for-bit equality of `count` samples (NaN payloads included); safe for empty ranges.
inline bool same_bits(const float* a, const float* b, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    return true;
}

inline void resign_header(std::vector<uint8_t>& stream) {
    store_u32(stream.data() + kHeaderCrcOffset, crc32c(stream.data(), kHeaderCrcOffset));
}

inline void resign_segment(std::vector<uint8_t>& stream, size_t frame_offset, uint32_t body_size) {
    const size_t varint_bytes = varint_size(body_size);
    uint8_t* crc = stream.data() + frame_offset + varint_bytes;
    store_u32(crc, crc32c(crc + kFrameCrcSize, body_size));
}

inline void resign_index(std::vector<uint8_t>& stream) {
    const size_t footer = stream.size() - kFooterSize;
    const uint32_t count = load_u32(stream.data() + footer + 8);
    const size_t index = footer - kIndexEntrySize * count;
    store_u32(stream.data() + footer + 12, crc32c(stream.data() + index, footer + 12 - index));
}

}  // namespace orvane::dense::test
