#include "encoder/rate_coder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "entropy/rans.hpp"
#include "format/stream_format.hpp"
#include "model/closed_loop.hpp"
#include "model/eclm_quantizer.hpp"
#include "model/ged.hpp"
#include "model/predictor.hpp"
#include "orvane/errors.hpp"

namespace orvane {

namespace {

// A block's own share first pays for a stream header, since a block may be a
// whole stream by itself (the incremental encoder's frames), and in an indexed
// stream for its index entry, the first block also for the footer's fixed part.
constexpr uint64_t kFixedBlockCharge = 64;
constexpr uint64_t kFirstBlockIndexShare = kIndexFooterFixedSize + kIndexEntrySize;
constexpr uint64_t kIndexShare = kIndexEntrySize;
// Below this a block's own share is too small to spend on its own; it draws on
// the stream's running budget instead.
constexpr uint64_t kSmallestOwnBudget = 256;
// body_size prefix, fixed body part, body_crc.
constexpr uint64_t kFramingBytes = 36;
constexpr uint64_t kBytesPerLevel = 4;

constexpr long kFewestLevels = 4;
constexpr long kMostLevels = 256;

constexpr unsigned kDesignIterations = 40;
constexpr int kSearchIterations = 10;
constexpr int kTailRefinementPasses = 3;
constexpr float kSmallestTailRate = 3.0f;

constexpr float kSmallestNormal = 1.1754944e-38f;
constexpr float kScaleSquareFloor = 1e-12f;
constexpr float kMultiplierStepBase = 1e-4f;
constexpr float kBracketTolerance = 1e-4f;

using Samples = std::array<float, kSamplesPerBlock>;

ClosedLoopInput closed_loop_input(const BlockInput& block) {
    return ClosedLoopInput{block.samples, block.count, block.predictor_mode, block.predictor_parameter};
}

// Sum of (x[i] - rebuilt[i])^2 in index order, each value widened to extended
// precision before the subtraction. Kept out of the closed loop itself, where
// the extended accumulator would have to be spilled around every quantizer call.
long double squared_error(const BlockInput& block, const ClosedLoopRecord& record) {
    long double sum = 0.0L;
    for (size_t i = 0; i < block.count; ++i) {
        const long double sample = static_cast<long double>(block.samples[i]);
        const long double rebuilt = static_cast<long double>(record.reconstruction[i]);
        const long double error = sample - rebuilt;
        const long double square = error * error;
        sum = sum + square;
    }
    return sum;
}

bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Working buffers of one block, allocated once per block rather than per
// iteration.
struct Workspace {
    Samples residuals{};  // open loop
    ClosedLoopRecord tail_record;
    ClosedLoopRecord plain_record;
    std::array<uint8_t, rans_payload_bound(kSamplesPerBlock)> payload;
};

// A heavy-tail design places its tail reconstruction values by rule of thumb.
// Refit them to where the block's residuals actually fall, first open loop,
// then three times to the residuals of the closed loop itself; keep the
// result only if its squared error beats a plain design of the same settings.
// Returns the record of the quantizer kept, which is then the coding pass.
//
// A refit that leaves every reconstruction value as it was leaves the whole
// quantizer as it was (thresholds and estimator never move here), so the
// passes and refits still to come would only repeat the last one bit for bit,
// and the squared-error pass of the refined quantizer would repeat it once
// more. They are skipped; the last pass's record stands for all of them.
//
// The quantizer arrives freshly designed, so its estimator fits its thresholds,
// and the refits move no threshold: they keep the estimator as it is.
const ClosedLoopRecord& refine_heavy_tail(const BlockInput& block, const GedParameters& model, float rate,
                                    float deadzone_factor, float lambda, ECLMQuantizer& quantizer,
                                    Workspace& work, RateSearchStep& step) {
    quantizer.fit_reconstruction_samples_keeping_estimator(work.residuals.data(), block.count);

    // The plain design does not depend on the refinement, so its error pass
    // rides along with the first refinement pass.
    ECLMQuantizer plain(rate, deadzone_factor);
    plain.design(model, kDesignIterations, lambda, 0.0f);

    bool settled = false;
    std::vector<float> before;
    for (int pass = 0; pass < kTailRefinementPasses && !settled; ++pass) {
        if (pass == 0)
            run_closed_loops_together(closed_loop_input(block), quantizer, work.tail_record, plain,
                                      work.plain_record, ResidualBins::Fill);
        else
            run_closed_loop(closed_loop_input(block), quantizer, work.tail_record, OverflowStop::None,
                            ResidualBins::Fill);
        before = quantizer.reconstruction;
        // The pass usually bins its residuals on the way; the refit then only
        // takes the means.
        const ClosedLoopRecord& record = work.tail_record;
        if (record.binned)
            quantizer.fit_reconstruction_binned_keeping_estimator(record.cell_sums.data(), record.cell_counts.data(),
                                                                  block.count);
        else
            quantizer.fit_reconstruction_samples_keeping_estimator(record.residuals.data(), block.count);
        settled = same_values(before, quantizer.reconstruction);
        ++step.refinement_passes;
    }
    if (!settled) run_closed_loop(closed_loop_input(block), quantizer, work.tail_record, OverflowStop::None);

    const long double plain_error = squared_error(block, work.plain_record);
    const long double refined_error = squared_error(block, work.tail_record);
    step.refined_tail_kept = refined_error < plain_error;
    if (step.refined_tail_kept) return work.tail_record;
    quantizer = std::move(plain);
    return work.plain_record;
}

// The multiplier for the designs after a miss: at least a small fraction of
// the model's variance scale, grown by the relative overshoot.
float raised_lambda(float scale, float lambda, uint64_t wire_size, uint64_t budget) {
    const float scale_square = scale * scale;
    const float floored_square = std::max(scale_square, kScaleSquareFloor);
    const float base = floored_square * kMultiplierStepBase;
    const float start = std::max(base, lambda);
    const double overshoot = static_cast<double>(wire_size - budget);
    const double reference = static_cast<double>(std::max<uint64_t>(budget, 1));
    const double relative = overshoot / reference;
    const double factor = 1.0 + relative;
    const double product = static_cast<double>(start) * factor;
    return static_cast<float>(product);
}

}  // namespace

uint64_t rate_byte_allowance(uint64_t samples, float target_rate) {
    const long double bits = static_cast<long double>(samples) * static_cast<long double>(target_rate);
    const long double bytes = bits * 0.125L;
    return static_cast<uint64_t>(bytes);
}

RateBlockBudget rate_block_budget(uint64_t first_sample, size_t count, float target_rate, bool enable_index,
                                  uint64_t committed) {
    const uint64_t own_share = rate_byte_allowance(count, target_rate);
    uint64_t fixed = kFixedBlockCharge;
    if (enable_index) fixed += first_sample == 0 ? kFirstBlockIndexShare : kIndexShare;
    if (fixed < own_share && own_share - fixed >= kSmallestOwnBudget) return {own_share - fixed, false};

    const uint64_t cumulative = rate_byte_allowance(first_sample + count, target_rate);
    if (committed >= cumulative)
        throw RateBudgetExceeded("fixed stream header exceeds requested cumulative rate budget");
    return {cumulative - committed, true};
}

float rate_payload_target(float target_rate, size_t count) {
    const long level_guess = std::lroundf(std::exp2f(target_rate));
    const long levels = std::clamp(level_guess, kFewestLevels, kMostLevels);
    const double overhead_bits = static_cast<double>((static_cast<uint64_t>(levels) * kBytesPerLevel + kFramingBytes) * 8);
    const double overhead_rate = overhead_bits / static_cast<double>(count);
    const double rate = static_cast<double>(target_rate) - overhead_rate;
    const double payload_rate = std::max(0.0, rate);
    return static_cast<float>(payload_rate);
}

uint64_t codebook_record_wire_size(size_t level_count, size_t payload_size) {
    const uint64_t record = kFramingBytes + kBytesPerLevel * level_count + payload_size;
    return (record + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;
}

BlockBody code_rate_targeted_block(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed) {
    return code_rate_targeted_block_traced(block, codec, committed, nullptr);
}

BlockBody code_rate_targeted_block_traced(const BlockInput& block, const OrvaneCodec& codec,
                                          CommittedBytes& committed, RateSearchTrace* trace) {
    if (block.count > kSamplesPerBlock) throw std::invalid_argument("block coder input exceeds one block");
    const size_t count = block.count;
    const float target_rate = codec.target_rate();
    const float deadzone = codec.deadzone();
    const auto work = std::make_unique_for_overwrite<Workspace>();

    Predictor::residuals(block.samples, work->residuals.data(), count, block.predictor_mode,
                         block.predictor_parameter);
    const GedParameters model = GedEstimator{}.estimate(work->residuals.data(), count);
    const float scale = model.alpha;

    const RateBlockBudget budget =
        rate_block_budget(block.first_sample, count, target_rate, codec.enable_index(), committed.value);
    const float rate = rate_payload_target(target_rate, count);

    float largest_residual = 0.0f;
    float largest_sample = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        largest_residual = std::max(largest_residual, std::fabs(work->residuals[i]));
        largest_sample = std::max(largest_sample, std::fabs(block.samples[i]));
    }
    const float largest_magnitude = std::max(largest_residual, largest_sample);
    const float peak = codec.adaptive_tail() && target_rate >= kSmallestTailRate ? largest_residual : 0.0f;

    // The bracket: too_fine (A) is the last factor whose record was too large,
    // fitted (B) the last one that fitted, at first an upper end coarse enough
    // that nearly every residual falls in the dead zone.
    float too_fine = deadzone;
    float fitted = deadzone;
    if (scale > kSmallestNormal) {
        const float ratio = largest_magnitude / scale;
        const float above_peak = ratio + 2.0f;
        const float above_floor = deadzone + 1.0f;
        fitted = std::max(above_peak, above_floor);
    }
    float factor = deadzone;
    float lambda = 0.0f;

    if (trace != nullptr) {
        trace->budget = budget;
        trace->payload_rate = rate;
        trace->peak = peak;
        trace->model = model;
        trace->steps.clear();
        trace->wire_size = 0;
        trace->reconstruction.clear();
    }

    bool any_fitted = false;
    std::vector<float> best_codebook;
    std::vector<uint8_t> best_payload;
    uint64_t best_wire_size = 0;
    // Everything else being fixed for the block, a candidate is a function of
    // (factor, lambda): when both repeat bit for bit, so does the outcome. That
    // happens whenever the first try fits, since the bracket then collapses
    // onto it and the next iteration tries it again.
    bool have_previous = false;
    RateSearchStep previous;

    for (int iteration = 0; iteration < kSearchIterations; ++iteration) {
        RateSearchStep step;
        if (have_previous && std::bit_cast<uint32_t>(factor) == std::bit_cast<uint32_t>(previous.deadzone_factor) &&
            std::bit_cast<uint32_t>(lambda) == std::bit_cast<uint32_t>(previous.lambda)) {
            // Its candidate, if it fitted, is the one already kept as best.
            step = previous;
            step.repeated = true;
        } else {
            step.deadzone_factor = factor;
            step.lambda = lambda;
            ECLMQuantizer quantizer(rate, factor);
            quantizer.design(model, kDesignIterations, lambda, peak);
            step.heavy_tail = std::isfinite(quantizer.tail_start);
            const ClosedLoopRecord* record = &work->tail_record;
            if (step.heavy_tail) {
                record = &refine_heavy_tail(block, model, rate, factor, lambda, quantizer, *work, step);
                if (record->non_finite) throw std::overflow_error("rate-targeted predictor overflow");
            } else {
                run_closed_loop(closed_loop_input(block), quantizer, work->tail_record, OverflowStop::Stop);
            }

            std::vector<float> weights(quantizer.codebook.size());
            for (size_t code = 0; code < weights.size(); ++code)
                weights[code] = static_cast<float>(record->occurrences[code]);
            const InterleavedRansEncoder encoder(weights);
            const size_t payload_size = encoder.encode_block(record->codes.data(), count, work->payload.data());
            step.levels = quantizer.codebook.size();
            step.wire_size = codebook_record_wire_size(step.levels, payload_size);
            step.fits = step.wire_size <= budget.bytes;
            if (step.fits) {
                best_codebook = quantizer.codebook;
                best_payload.assign(work->payload.begin(), work->payload.begin() + payload_size);
                best_wire_size = step.wire_size;
                if (trace != nullptr)
                    trace->reconstruction.assign(record->reconstruction.begin(), record->reconstruction.begin() + count);
            }
        }
        previous = step;
        have_previous = true;
        if (trace != nullptr) trace->steps.push_back(step);

        if (step.fits) {
            any_fitted = true;
            fitted = factor;
            const float sum = factor + too_fine;
            factor = sum * 0.5f;
        } else {
            lambda = raised_lambda(scale, lambda, step.wire_size, budget.bytes);
            too_fine = factor;
            if (iteration == 0) {
                factor = fitted;
            } else {
                const float sum = factor + fitted;
                factor = sum * 0.5f;
            }
        }

        if (iteration > 0) {
            const float width = fitted - too_fine;
            const float tolerance = std::max(fitted, 1.0f) * kBracketTolerance;
            if (tolerance >= width) break;
        }
    }

    if (!any_fitted) throw RateBudgetExceeded("fixed framing cannot satisfy requested rate for this block");

    committed.value += best_wire_size;
    if (trace != nullptr) trace->wire_size = best_wire_size;

    BlockBody body;
    body.quantization_mode = QuantizationMode::Codebook;
    body.model_scale = model.alpha;
    body.model_shape = model.beta;
    body.codebook = std::move(best_codebook);
    body.payload = std::move(best_payload);
    return body;
}

}  // namespace orvane
