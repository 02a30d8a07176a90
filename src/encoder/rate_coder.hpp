// The rate-targeted block coder: holds the whole stream to target_rate bits
// per sample, framing included. The stream's bytes are shared out before any
// block is coded: every block first gets the smallest record it can be written
// in, the rest goes by sample count to runs of kRateRunBlocks blocks. Within a
// run, blocks are coded in order and what one leaves unspent passes on to the
// ones after it; runs depend on nothing but the stream's size, so they can be
// coded independently. Within its budget a block tries its chosen predictor
// and the previous-sample predictor, each in closed loop with a centred uniform
// quantizer whose step is searched on a fixed geometric grid for the finest
// record that fits, and keeps the candidate of least squared error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/block_coder.hpp"
#include "model/ged.hpp"

namespace orvane {

// The smallest record any codebook block can be written in: framing, four
// levels and an rANS payload of one symbol, padded.
constexpr uint64_t kSmallestRateRecord = 256;

// floor(samples × target_rate / 8), the product formed in 80-bit extended
// precision: the bytes a stream (or a prefix of it) may spend.
uint64_t rate_byte_allowance(uint64_t samples, float target_rate);

// Blocks per run: the unit within which unspent bytes carry on.
constexpr uint64_t kRateRunBlocks = 16;

// floor(a × b / c) exactly, for a < c < 2^63.
uint64_t multiply_divide(uint64_t a, uint64_t b, uint64_t c);

// The bytes the block of `count` samples starting at `first_sample` may take,
// padding included, in a stream of `stream_samples` samples, given the bytes
// the earlier blocks of its run spent. Throws RateBudgetExceeded when the
// stream cannot hold its header and index footer, or the smallest records of
// its blocks besides.
uint64_t rate_block_budget(uint64_t stream_samples, uint64_t first_sample, size_t count, float target_rate,
                           bool enable_index, uint64_t spent_in_run);

// The record size of a codebook block with this codebook and payload, before
// and after padding.
uint64_t codebook_record_bytes(size_t level_count, size_t payload_size);
uint64_t codebook_record_wire_size(size_t level_count, size_t payload_size);

// What the search of one block did. Filled only when asked for; the coder
// itself never needs it.
struct RateSearchTrace {
    uint64_t budget = 0;
    PredictorMode predictor_mode = PredictorMode::Previous;  // of the candidate kept
    float step = 0.0f;                                       // of the candidate kept
    bool refitted = false;                                   // its levels are cell centroids
    int passes = 0;                                          // closed-loop passes run
    uint64_t wire_size = 0;
    std::vector<float> reconstruction;  // of the candidate kept: what the decoder rebuilds
};

// The BlockCoder for rate mode (absolute_error == 0). Advances the committed
// bytes by the wire size of the record it returns, and may replace the
// block's predictor by the previous-sample predictor.
BlockBody code_rate_targeted_block(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed);

// The same coder, also describing its search in `trace` when that is not null.
BlockBody code_rate_targeted_block_traced(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed,
                                          RateSearchTrace* trace);

}  // namespace orvane
