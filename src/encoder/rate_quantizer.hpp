// The residual quantizer of rate-mode blocks and its closed loop: a uniform
// threshold quantizer with a dead zone, centred on the residuals' location,
// whose cells carry their centroids once refitted (the entropy-constrained
// Lloyd-Max optimum at the rates a block can afford). The first sample of a
// block is predicted as 0, so it gets a level of its own that holds it exactly.
//
// A pass records, per sample, the cell index of its residual; the codebook
// is formed afterwards from the cells actually used, so a block pays for no
// level it never needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/block_record.hpp"
#include "model/predictor.hpp"

namespace orvane {

constexpr size_t kRateBlockCapacity = kSamplesPerBlock;
// Cells -kCentroidCells ... +kCentroidCells can carry refitted centroids;
// cells further out always reconstruct at their index times the step.
constexpr int32_t kCentroidCells = 127;
// The cell index of a block's first sample: its own level, the sample itself.
constexpr int32_t kStartCell = INT32_MIN;

struct RateQuantizer {
    float location = 0.0f;  // added to every level: the residuals' centre
    float step = 0.0f;      // cell width; +infinity puts every residual in cell 0
    // Residuals within (1 - rounding) steps of the location fall into cell 0.
    float rounding = 0.5f;
    // Per cell -kCentroidCells ... +kCentroidCells: the level (location
    // included) when refitted, else not used.
    bool refitted = false;
    std::array<float, 2 * kCentroidCells + 1> centroid_levels{};

    // The level a cell index reconstructs, location included. Inline: the
    // closed loop asks it once per sample, on the chain from one sample to
    // the next. Cell 0 is the location itself (no offset is added, which
    // keeps a location of -0 and needs no product with an infinite step);
    // both results are worked out and one is picked, as a select rather than
    // a branch on the data.
    float level(int32_t cell) const {
        if (refitted && cell >= -kCentroidCells && cell <= kCentroidCells)
            return centroid_levels[static_cast<size_t>(cell + kCentroidCells)];
        const float offset = static_cast<float>(cell) * step;
        const float shifted = location + offset;
        return cell == 0 ? location : shifted;
    }
};

// Everything one closed-loop pass produces.
struct RatePass {
    std::array<int32_t, kRateBlockCapacity> cells;
    std::array<float, kRateBlockCapacity> rebuilt;  // what the decoder rebuilds
    long double squared_error = 0.0L;
    // Every residual had a cell and every rebuilt sample is finite; a pass
    // that is not usable stops where that failed.
    bool usable = true;
    // Distinct cells used (the start cell included) and their counts, in
    // increasing cell order with the start cell last.
    std::vector<int32_t> used_cells;
    std::vector<uint32_t> used_counts;
};

// One pass over the block x[0 .. count): every prediction from the samples
// already rebuilt, exactly as the decoder will rebuild them.
void run_rate_pass(const float* samples, size_t count, PredictorMode mode, float parameter,
                   const RateQuantizer& quantizer, RatePass& pass);

// One pass of run_rate_pass_pair: its predictor and quantizer, and where it goes.
struct RatePassJob {
    PredictorMode mode;
    float parameter;
    const RateQuantizer* quantizer;
    RatePass* pass;
};

// Two passes over the same block, their closed loops interleaved; each pass
// comes out exactly as run_rate_pass makes it.
void run_rate_pass_pair(const float* samples, size_t count, const RatePassJob& first, const RatePassJob& second);

// The quantizer with every cell within reach refitted to the mean of the
// residuals that fell into it in `pass` (run with `quantizer`).
RateQuantizer refit_centroids(const float* samples, size_t count, PredictorMode mode, float parameter,
                              const RateQuantizer& quantizer, const RatePass& pass);

// Record size, before padding, the pass would take once coded: framing, one
// codebook level per used cell (at least four), and an rANS payload whose
// coded part is estimated from the cells' empirical entropy.
uint64_t estimated_record_bytes(const RatePass& pass, size_t count);

}  // namespace orvane
