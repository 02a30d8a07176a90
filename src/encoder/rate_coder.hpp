// The rate-targeted block coder: holds the whole stream to target_rate bits
// per sample, framing included. Each block gets a byte budget; a bounded
// bisection over the quantizer's dead-zone factor, with a Lagrange multiplier
// that only grows after a miss, looks for the finest quantizer whose padded
// record still fits. Every candidate is run in closed loop, predicting from the
// samples the decoder will rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/block_coder.hpp"
#include "model/ged.hpp"

namespace orvane {

// The bytes one block's record may take, padding included, and where they
// come from.
struct RateBlockBudget {
    uint64_t bytes = 0;
    // False: the block's own share of the rate minus its fixed charge. True:
    // what the earlier blocks left of the stream's cumulative budget.
    bool cumulative = false;
};

// floor(samples × target_rate / 8), the product formed in 80-bit extended
// precision: the bytes a stream (or a prefix of it) may spend.
uint64_t rate_byte_allowance(uint64_t samples, float target_rate);

// The budget of the block of `count` samples starting at stream position
// `first_sample`, given the bytes already committed. Throws RateBudgetExceeded
// when a block that must live on the cumulative budget finds it used up.
RateBlockBudget rate_block_budget(uint64_t first_sample, size_t count, float target_rate, bool enable_index,
                                  uint64_t committed);

// The payload rate handed to the quantizer: target_rate less the framing and
// codebook overhead of a quantizer of lroundf(2^target_rate) levels (clamped to
// [4, 256]) spread over the block's samples, never below 0.
float rate_payload_target(float target_rate, size_t count);

// The padded record size of a codebook block with this codebook and payload.
uint64_t codebook_record_wire_size(size_t level_count, size_t payload_size);

// One search iteration, as seen from outside.
struct RateSearchStep {
    float deadzone_factor = 0.0f;  // t tried
    float lambda = 0.0f;           // initial multiplier handed to the design
    size_t levels = 0;             // of the coded quantizer
    bool heavy_tail = false;       // the design placed geometric tail cells
    bool refined_tail_kept = false;  // the sample-refined tail quantizer won
    int refinement_passes = 0;       // closed-loop refits actually run (at most 3)
    bool repeated = false;           // same factor and lambda as the step before: outcome reused
    uint64_t wire_size = 0;
    bool fits = false;
};

// What the search of one block did. Filled only when asked for; the coder
// itself never needs it.
struct RateSearchTrace {
    RateBlockBudget budget;
    float payload_rate = 0.0f;  // e
    float peak = 0.0f;
    GedParameters model{0.0f, 0.0f, 0.0f};
    std::vector<RateSearchStep> steps;
    uint64_t wire_size = 0;            // of the chosen candidate
    std::vector<float> reconstruction;  // of the chosen candidate: what the decoder rebuilds
};

// The BlockCoder for rate mode (absolute_error == 0). Advances the committed
// bytes by the wire size of the record it returns.
BlockBody code_rate_targeted_block(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed);

// The same coder, also describing its search in `trace` when that is not null.
BlockBody code_rate_targeted_block_traced(const BlockInput& block, const OrvaneCodec& codec,
                                          CommittedBytes& committed, RateSearchTrace* trace);

}  // namespace orvane
