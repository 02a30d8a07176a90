// The block record decoder's interface, shared by every reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "common/block_record.hpp"
#include "common/error_tokens.hpp"
#include "model/predictor.hpp"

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

// decode_block_record in two phases, for readers that rebuild several blocks at once: a block's samples depend on
// each other in a chain of rounding steps, so one block alone leaves the processor waiting on latency, while
// independent chains run side by side for nearly the price of one.
//
// prepare_block_record runs every check up to the rebuild and decodes the payload (symbols, or quanta from the
// error tokens). rebuild_block then fails exactly where decode_block_record would. Together they are
// decode_block_record.
struct PreparedBlock {
    uint32_t sample_count = 0;
    uint64_t record_size = 0;
    uint8_t quantization_mode = 0;
    PredictorMode predictor_mode = PredictorMode::Previous;
    float predictor_parameter = 0.0f;
    // Codebook blocks.
    uint32_t level_count = 0;
    uint32_t symbols_inside_codebook = 0;  // samples before the first symbol outside the codebook
    std::array<float, kMaxLevelCount> levels;
    std::vector<uint8_t> symbols;
    // Error-bounded blocks.
    double delta = 0.0;
    std::array<int32_t, kSamplesPerBlock> quanta;
    // The error tokens, decoded into room that is not cleared first.
    std::array<uint8_t, error_token_limit(kSamplesPerBlock)> tokens;
};

void prepare_block_record(const uint8_t* data, uint64_t size, uint64_t output_length, PreparedBlock& block);

// prepare_block_record of two records in a row, the second starting where the first ends and taking
// `second_length` as its output length: their payloads are decoded side by side where both can be. The first
// block's failure is thrown, exactly as prepare_block_record throws it; the second's is kept in `second_failure`
// (null when it was prepared), for the reader to throw when it reaches that block.
void prepare_block_pair(const uint8_t* data, uint64_t size, uint64_t first_length, uint64_t second_length,
                        PreparedBlock& first, PreparedBlock& second, std::exception_ptr& second_failure);

void rebuild_block(const PreparedBlock& block, float* out, float history1, float history2);

// The most blocks rebuild_block_group takes at once.
inline constexpr size_t kRebuildGroupLimit = 16;

// Whether `other` can be rebuilt in one group with `first` (and so with any block `first` can): same kind, same
// length, no symbol outside a codebook.
bool can_rebuild_together(const PreparedBlock& first, const PreparedBlock& other);

// Rebuilds `count` (at most kRebuildGroupLimit) blocks that can be rebuilt together, each from history 0, 0, with
// the samples rebuild_block gives. On failure it reports the failure of the first failing block in the given
// order; the outputs are then unspecified.
void rebuild_block_group(const PreparedBlock* const* blocks, float* const* out, size_t count);

}  // namespace orvane::internal
