#pragma once

#include <cstdint>
#include <span>

namespace orvane::internal {

// What a caller needs to step to the next record and to cross-check the block against the stream header or the
// index entry that led to it.
struct BlockDecodeResult {
    uint64_t sample_count;
    uint64_t record_size;
    uint8_t quantization_mode;
};

// Validates one framed block record completely and rebuilds its samples into the first `sample_count` elements of
// `out`. `size` is the number of readable bytes from `data` and may run past the record. Every failure is a
// CorruptedStreamException; after a failure `out` holds an unspecified prefix of the block.
BlockDecodeResult decode_block_record(const uint8_t* data, uint64_t size, std::span<float> out, float history1,
                                      float history2);

}  // namespace orvane::internal
