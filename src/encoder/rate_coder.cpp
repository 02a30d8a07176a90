// The rate-targeted block coder: the step search that fits each block's record into its share of the budget.
#include "encoder/rate_coder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/block_record.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "encoder/rate_quantizer.hpp"
#include "entropy/rans.hpp"
#include "model/ged.hpp"
#include "model/predictor.hpp"
#include "orvane/errors.hpp"

namespace orvane {

namespace {

// body_size prefix, fixed body part, body_crc.
constexpr uint64_t kFramingBytes = kRecordFramingBytes + kFixedBodySize;
constexpr size_t kFewestLevels = kMinLevelCount;
constexpr size_t kMostLevels = kMaxLevelCount;

// Steps lie on a grid of sixteen per octave around a power of two near the
// residuals' mean magnitude, so every step is formed by exact operations and
// the search takes the same path everywhere.
constexpr int kGridPerOctave = 16;
constexpr int kGridReach = 40 * kGridPerOctave;  // 2^±40 around that power of two
constexpr std::array<double, kGridPerOctave> kGridRoots = {1.0,
                                                           1.0442737824274138,
                                                           1.0905077326652577,
                                                           1.1387886347566916,
                                                           1.189207115002721,
                                                           1.241857812073484,
                                                           1.2968395546510096,
                                                           1.3542555469368927,
                                                           1.4142135623730951,
                                                           1.4768261459394993,
                                                           1.5422108254079407,
                                                           1.6104903319492543,
                                                           1.681792830507429,
                                                           1.7562521603732995,
                                                           1.8340080864093424,
                                                           1.9152065613971474};
// log2(2e): a Laplacian of mean magnitude m quantized with step d has about
// log2(2e m / d) bits of entropy; it places the search's first try.
constexpr double kLaplacianEntropyOffset = 2.4426950408889634;
// How much smaller than the previous sample's open-loop residuals another
// predictor's must be for it to be tried.
constexpr double kOtherPredictorGain = 0.8;
// Finer steps than this are no use to a float signal and would only risk
// overflowing the cell arithmetic.
constexpr float kFinestStep = 1e-30f;
// Record sizes that a real coding may still exceed the estimate by are met by
// stepping one grid point coarser, at most this many times.
constexpr int kCodingRetries = 24;

// How far from a cell's centre a residual still rounds into it: half a step
// without a dead zone, less with one. deadzone d widens the zero cell to
// (1 + d) / 2 steps either side.
float rounding_for(float deadzone) {
    const float half = 0.5f;
    const float shrink = deadzone * 0.5f;
    return std::clamp(half - shrink, 0.0f, half);
}

struct Candidate {
    PredictorMode mode = PredictorMode::Previous;
    float parameter = 0.0f;
    GedParameters model{0.0f, 0.0f, 2.0f};
    bool valid = false;
    RateQuantizer quantizer;
    std::unique_ptr<RatePass> pass = std::make_unique<RatePass>();       // working pass
    std::unique_ptr<RatePass> best_pass = std::make_unique<RatePass>();  // of the candidate kept
    int best_point = 0;
    std::vector<float> codebook;
    std::vector<uint8_t> payload;
    uint64_t wire_size = 0;
    int passes = 0;
    float location = 0.0f;        // mean of the open-loop residuals
    double mean_magnitude = 0.0;  // of the open-loop residuals about their mean
};

// Open-loop residuals of samples 1 ... count-1 (the first is carried by its
// own level) and their GED; false when a residual is not finite.
bool model_residuals(const BlockInput& block, float* residuals, Candidate& candidate) {
    Predictor::residuals(block.samples, residuals, block.count, candidate.mode, candidate.parameter);
    for (size_t i = 1; i < block.count; ++i)
        if (!std::isfinite(residuals[i])) return false;
    if (block.count < 2) {
        candidate.model = GedParameters{0.0f, 0.0f, 2.0f};
        candidate.mean_magnitude = 0.0;
        return true;
    }
    candidate.model = GedEstimator{}.estimate(residuals + 1, block.count - 1);
    // The location is summed here, in sample order, rather than taken from the
    // estimate, whose vector kernels round differently per processor.
    double sum = 0.0;
    for (size_t i = 1; i < block.count; ++i) sum = sum + static_cast<double>(residuals[i]);
    candidate.location = static_cast<float>(sum / static_cast<double>(block.count - 1));
    double magnitude_sum = 0.0;
    const auto mean = static_cast<double>(candidate.location);
    for (size_t i = 1; i < block.count; ++i)
        magnitude_sum = magnitude_sum + std::fabs(static_cast<double>(residuals[i]) - mean);
    candidate.mean_magnitude = magnitude_sum / static_cast<double>(block.count - 1);
    return true;
}

// The grid point at or just below `step`.
int grid_point(double unit, float step) {
    int exponent = 0;
    const double mantissa = std::frexp(static_cast<double>(step) / unit, &exponent) * 2.0;  // [1, 2)
    int within = kGridPerOctave - 1;
    while (within > 0 && kGridRoots[static_cast<size_t>(within)] > mantissa) --within;
    const int point = (exponent - 1) * kGridPerOctave + within;
    return std::clamp(point, -kGridReach, kGridReach);
}

float grid_step(double unit, int point) {
    const int octave = point >= 0 ? point / kGridPerOctave : -((-point + kGridPerOctave - 1) / kGridPerOctave);
    const int within = point - octave * kGridPerOctave;
    const double step = std::ldexp(unit * kGridRoots[static_cast<size_t>(within)], octave);
    return static_cast<float>(step);
}

// Codes in the order of the pass's used cells; codebook levels to match, at
// least four. Returns the record's wire size.
uint64_t code_pass(const BlockInput& block, const RateQuantizer& quantizer, const RatePass& pass,
                   std::vector<float>& codebook, std::vector<uint8_t>& payload) {
    const size_t used = pass.used_cells.size();
    codebook.assign(std::max(used, kFewestLevels), 0.0f);
    std::vector<float> weights(codebook.size(), 0.0f);
    std::array<uint8_t, 2 * kCentroidCells + 1> near_codes{};
    for (size_t code = 0; code < used; ++code) {
        const int32_t cell = pass.used_cells[code];
        codebook[code] = cell == kStartCell ? block.samples[0] : quantizer.level(cell);
        weights[code] = static_cast<float>(pass.used_counts[code]);
        if (cell >= -kCentroidCells && cell <= kCentroidCells)
            near_codes[static_cast<size_t>(cell + kCentroidCells)] = static_cast<uint8_t>(code);
    }
    std::array<uint8_t, kRateBlockCapacity> symbols;
    for (size_t i = 0; i < block.count; ++i) {
        const int32_t cell = pass.cells[i];
        if (cell == kStartCell) {
            symbols[i] = static_cast<uint8_t>(used - 1);
        } else if (cell >= -kCentroidCells && cell <= kCentroidCells) {
            symbols[i] = near_codes[static_cast<size_t>(cell + kCentroidCells)];
        } else {
            const auto last = pass.used_cells.begin() + static_cast<std::ptrdiff_t>(used - 1);
            symbols[i] =
                static_cast<uint8_t>(std::lower_bound(pass.used_cells.begin(), last, cell) - pass.used_cells.begin());
        }
    }
    const InterleavedRansEncoder encoder(weights);
    payload.resize(rans_payload_bound(block.count));
    const size_t payload_size = encoder.encode_block(symbols.data(), block.count, payload.data());
    payload.resize(payload_size);
    return codebook_record_wire_size(codebook.size(), payload_size);
}

// A candidate's search, written as a coroutine: wherever it needs a
// closed-loop pass it names the pass and waits, so that the searches of a
// block's two candidates can have their passes run side by side. The search
// takes every decision exactly as if it ran each pass itself.
class CandidateSearch {
public:
    struct promise_type {
        const RateQuantizer* quantizer = nullptr;  // of the pass waited for
        RatePass* pass = nullptr;
        std::exception_ptr error;

        CandidateSearch get_return_object() {
            return CandidateSearch(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };

    explicit CandidateSearch(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    CandidateSearch(CandidateSearch&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    CandidateSearch(const CandidateSearch&) = delete;
    CandidateSearch& operator=(const CandidateSearch&) = delete;
    CandidateSearch& operator=(CandidateSearch&&) = delete;
    ~CandidateSearch() {
        if (handle_) handle_.destroy();
    }

    // Runs the search to its next pass (true) or to its end (false).
    bool advance() {
        handle_.resume();
        if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
        return !handle_.done();
    }

    // The pass waited for, as a job for the pass runners.
    RatePassJob job(const Candidate& candidate) const {
        return RatePassJob{candidate.mode, candidate.parameter, handle_.promise().quantizer, handle_.promise().pass};
    }

private:
    std::coroutine_handle<promise_type> handle_;
};

// Awaited by a search for one closed-loop pass with `quantizer` into `pass`.
struct PassWanted {
    const RateQuantizer& quantizer;
    RatePass& pass;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<CandidateSearch::promise_type> search) const noexcept {
        search.promise().quantizer = &quantizer;
        search.promise().pass = &pass;
    }
    void await_resume() const noexcept {}
};

// The finest step on the grid whose estimated record fits the budget (found
// by secant steps on the record size, kept inside the bracket found so far),
// then its centroid refit when that lowers the error, then the real coding,
// one grid point coarser at a time until it fits. A candidate that nothing
// fits stays invalid.
CandidateSearch search_candidate(const BlockInput& block, float rounding, uint64_t budget, float start_step,
                                 Candidate& candidate) {
    const size_t count = block.count;
    RatePass& pass = *candidate.pass;
    int unit_exponent = 0;
    if (candidate.mean_magnitude > 0.0) (void)std::frexp(candidate.mean_magnitude, &unit_exponent);
    const double unit = std::ldexp(1.0, unit_exponent);

    RateQuantizer quantizer;
    quantizer.location = candidate.location;
    quantizer.rounding = rounding;
    // Records pad to a multiple of the alignment, so this is what may be filled.
    const uint64_t fillable = budget / kRecordAlignment * kRecordAlignment;
    constexpr uint64_t kUnusable = std::numeric_limits<uint64_t>::max();
    // A grid point is tried in three parts around its pass: the quantizer
    // set to it (false when its step is out of range), the pass, its size.
    const auto set_point = [&](int point) {
        quantizer.step = grid_step(unit, point);
        quantizer.refitted = false;
        ++candidate.passes;
        return quantizer.step >= kFinestStep;
    };
    const auto pass_size = [&]() -> uint64_t {
        if (!pass.usable || pass.used_cells.size() > kMostLevels) return kUnusable;
        return estimated_record_bytes(pass, count);
    };

    // First try: where the last block ended, else the step whose Laplacian
    // entropy matches the bits left after the fixed costs.
    int point = 0;
    if (start_step > 0.0f) {
        point = grid_point(unit, start_step);
    } else {
        const double fixed_bytes = static_cast<double>(kFramingBytes) + 142.0 + 7.0 * 8.0 + 24.0;
        const double bits = (static_cast<double>(budget) - fixed_bytes) * 8.0 / static_cast<double>(count);
        const double octaves = kLaplacianEntropyOffset + 0.5 - bits;
        point = static_cast<int>(
            std::clamp(octaves * kGridPerOctave, -static_cast<double>(kGridReach), static_cast<double>(kGridReach)));
    }

    // Bracket: `fits` is the finest point known to fit, `too_fine` the
    // coarsest known not to; the record shrinks as the point grows.
    int fits = kGridReach + 1;
    int too_fine = -kGridReach - 1;
    // Bytes per point: about a bit per sample for each octave of step.
    double slope = std::max(1.0, static_cast<double>(count) / 8.0 / kGridPerOctave);
    int last_point = 0;
    uint64_t last_size = kUnusable;
    int width_before = 2 * kGridReach + 2;
    while (true) {
        uint64_t size = kUnusable;
        if (set_point(point)) {
            co_await PassWanted{quantizer, pass};
            size = pass_size();
        }
        if (size <= fillable) {
            fits = point;
            candidate.best_point = point;
            *candidate.best_pass = pass;
        } else {
            too_fine = point;
        }
        if (fits - too_fine <= 1 || fits <= -kGridReach || too_fine >= kGridReach) break;
        if (size != kUnusable && last_size != kUnusable && point != last_point) {
            const double fall =
                (static_cast<double>(last_size) - static_cast<double>(size)) / static_cast<double>(point - last_point);
            slope = std::clamp(fall, 1.0, static_cast<double>(count));
        }
        int next = 0;
        if (size == kUnusable) {
            next = point + std::max(2, (fits - point) / 2);
        } else {
            // Aim half a point under the budget, so the secant lands on the fitting side.
            const double excess = static_cast<double>(size) - static_cast<double>(fillable) + slope * 0.5;
            const double target = static_cast<double>(point) + excess / slope;
            next = static_cast<int>(
                std::clamp(std::round(target), static_cast<double>(point - 64), static_cast<double>(point + 64)));
        }
        // Halve the bracket when the secant stalls.
        const int width = fits - too_fine;
        if (fits <= kGridReach && too_fine >= -kGridReach && width * 2 > width_before) next = too_fine + width / 2;
        width_before = width;
        next = std::clamp(next, std::max(too_fine + 1, -kGridReach), std::min(fits - 1, kGridReach));
        last_point = point;
        last_size = size;
        point = next;
    }
    if (fits > kGridReach) co_return;

    for (int retry = 0; retry <= kCodingRetries; ++retry) {
        if (retry > 0) {
            const int coarser = candidate.best_point + 1;
            if (coarser > kGridReach) co_return;
            if (!set_point(coarser)) continue;
            co_await PassWanted{quantizer, pass};
            if (pass_size() == kUnusable) continue;
            candidate.best_point = coarser;
            *candidate.best_pass = pass;
        }
        quantizer.step = grid_step(unit, candidate.best_point);
        quantizer.refitted = false;
        const RatePass& plain_pass = *candidate.best_pass;
        const RateQuantizer refitted =
            refit_centroids(block.samples, count, candidate.mode, candidate.parameter, quantizer, plain_pass);
        ++candidate.passes;
        co_await PassWanted{refitted, pass};
        const bool refit_helps = pass.usable && pass.used_cells.size() <= kMostLevels &&
                                 pass.squared_error < plain_pass.squared_error &&
                                 estimated_record_bytes(pass, count) <= fillable;
        if (refit_helps) {
            const uint64_t wire = code_pass(block, refitted, pass, candidate.codebook, candidate.payload);
            if (wire <= budget) {
                candidate.quantizer = refitted;
                candidate.wire_size = wire;
                candidate.valid = true;
                *candidate.best_pass = pass;
                co_return;
            }
        }
        const uint64_t wire = code_pass(block, quantizer, plain_pass, candidate.codebook, candidate.payload);
        if (wire <= budget) {
            candidate.quantizer = quantizer;
            candidate.wire_size = wire;
            candidate.valid = true;
            co_return;
        }
    }
}

// A search run to its end from where it stands (`waits`: a pass is asked
// for), each pass as it asks for it.
void finish_search(const BlockInput& block, CandidateSearch& search, const Candidate& candidate, bool waits) {
    while (waits) {
        const RatePassJob job = search.job(candidate);
        run_rate_pass(block.samples, block.count, job.mode, job.parameter, *job.quantizer, *job.pass);
        waits = search.advance();
    }
}

void run_search(const BlockInput& block, CandidateSearch search, const Candidate& candidate) {
    finish_search(block, search, candidate, search.advance());
}

// Two searches of one block run to their ends, their passes side by side
// while both ask for one.
void run_searches_together(const BlockInput& block, CandidateSearch first, const Candidate& first_candidate,
                           CandidateSearch second, const Candidate& second_candidate) {
    bool first_waits = first.advance();
    bool second_waits = second.advance();
    while (first_waits && second_waits) {
        run_rate_pass_pair(block.samples, block.count, first.job(first_candidate), second.job(second_candidate));
        first_waits = first.advance();
        second_waits = second.advance();
    }
    finish_search(block, first, first_candidate, first_waits);
    finish_search(block, second, second_candidate, second_waits);
}

// The record that fits any budget of kSmallestRateRecord: the first sample
// held, every other sample rebuilt as it.
void hold_first_sample(const BlockInput& block, Candidate& candidate) {
    candidate.mode = PredictorMode::Previous;
    candidate.parameter = 0.0f;
    candidate.quantizer = RateQuantizer{};
    candidate.quantizer.step = std::numeric_limits<float>::infinity();
    run_rate_pass(block.samples, block.count, candidate.mode, 0.0f, candidate.quantizer, *candidate.best_pass);
    candidate.wire_size =
        code_pass(block, candidate.quantizer, *candidate.best_pass, candidate.codebook, candidate.payload);
    candidate.valid = true;
}

}  // namespace

uint64_t multiply_divide(uint64_t a, uint64_t b, uint64_t c) {
    // Long multiplication by the bits of b, keeping the running product as
    // quotient and remainder by c; needs a < c < 2^63.
    uint64_t quotient = 0;
    uint64_t remainder = 0;
    for (int bit = 63; bit >= 0; --bit) {
        quotient <<= 1;
        remainder <<= 1;
        if (remainder >= c) {
            remainder -= c;
            ++quotient;
        }
        if (((b >> bit) & 1u) != 0) {
            remainder += a;
            if (remainder >= c) {
                remainder -= c;
                ++quotient;
            }
        }
    }
    return quotient;
}

uint64_t rate_byte_allowance(uint64_t samples, float target_rate) {
    const long double bits = static_cast<long double>(samples) * static_cast<long double>(target_rate);
    const long double bytes = bits * 0.125L;
    return static_cast<uint64_t>(bytes);
}

uint64_t rate_block_budget(uint64_t stream_samples, uint64_t first_sample, size_t count, float target_rate,
                           bool enable_index, uint64_t spent_in_run) {
    const uint64_t total = std::max(stream_samples, first_sample + count);
    const uint64_t allowance = rate_byte_allowance(total, target_rate);
    const uint64_t blocks = block_count_for(total);
    const uint64_t fixed = kStreamHeaderSize + (enable_index ? index_footer_size(blocks) : 0);
    if (fixed >= allowance) throw RateBudgetExceeded("fixed stream header exceeds requested cumulative rate budget");
    if ((allowance - fixed) / kSmallestRateRecord < blocks)
        throw RateBudgetExceeded("fixed framing cannot satisfy requested rate for this block");
    const uint64_t spare = allowance - fixed - kSmallestRateRecord * blocks;

    const uint64_t run_samples = kRateRunBlocks * kSamplesPerBlock;
    const uint64_t run_start = first_sample / run_samples * run_samples;
    const uint64_t run_end = std::min(total, run_start + run_samples);
    const uint64_t run_budget = kSmallestRateRecord * block_count_for(run_end - run_start) +
                                multiply_divide(spare, run_end, total) - multiply_divide(spare, run_start, total);

    const uint64_t later_blocks = block_count_for(run_end - first_sample - count);
    const uint64_t reserved = kSmallestRateRecord * (later_blocks + 1);
    if (spent_in_run > run_budget || run_budget - spent_in_run < reserved)
        throw RateBudgetExceeded("fixed framing cannot satisfy requested rate for this block");
    const uint64_t run_spare = run_budget - spent_in_run - reserved;
    return kSmallestRateRecord + multiply_divide(run_spare, count, run_end - first_sample);
}

uint64_t codebook_record_bytes(size_t level_count, size_t payload_size) {
    return kFramingBytes + kBytesPerLevel * level_count + payload_size;
}

uint64_t codebook_record_wire_size(size_t level_count, size_t payload_size) {
    return record_size_for_body(kFixedBodySize + kBytesPerLevel * level_count + payload_size);
}

BlockBody code_rate_targeted_block(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed) {
    return code_rate_targeted_block_traced(block, codec, committed, nullptr);
}

BlockBody code_rate_targeted_block_traced(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed,
                                          RateSearchTrace* trace) {
    if (block.count == 0 || block.count > kSamplesPerBlock)
        throw std::invalid_argument("block coder input exceeds one block");
    // A run starts afresh: nothing spent, no step to start the searches from.
    if (block.first_sample % (kRateRunBlocks * kSamplesPerBlock) == 0) {
        committed.spent_in_run = 0;
        committed.previous_steps = {};
    }
    const uint64_t budget = rate_block_budget(block.stream_samples, block.first_sample, block.count,
                                              codec.target_rate(), codec.enable_index(), committed.spent_in_run);
    const float rounding = rounding_for(codec.deadzone());

    // The previous-sample predictor first: it is stable in closed loop at any
    // step, so it is the one kept on a tie.
    std::array<Candidate, 2> candidates;
    candidates[0].mode = PredictorMode::Previous;
    candidates[1].mode = block.predictor_mode;
    candidates[1].parameter = block.predictor_parameter;
    const size_t tried = block.predictor_mode == PredictorMode::Previous ? 1 : 2;
    std::array<float, kSamplesPerBlock> residuals;
    std::array<bool, 2> modelled{};
    for (size_t c = 0; c < tried; ++c) modelled[c] = model_residuals(block, residuals.data(), candidates[c]);

    // A predictor that does not shrink the residuals well below the previous
    // sample's gains nothing in closed loop, where it also amplifies the
    // quantization noise; it is searched only when the previous sample's
    // search finds nothing.
    const bool other_gains = tried == 2 && modelled[0] && modelled[1] &&
                             candidates[1].mean_magnitude < kOtherPredictorGain * candidates[0].mean_magnitude;
    // With its own starting step, the other predictor's search needs nothing
    // of the first one's, and their passes run side by side.
    const float other_start = committed.previous_steps[static_cast<size_t>(candidates[1].mode)];
    if (other_gains && other_start != 0.0f) {
        const float first_start = committed.previous_steps[static_cast<size_t>(candidates[0].mode)];
        run_searches_together(block, search_candidate(block, rounding, budget, first_start, candidates[0]),
                              candidates[0], search_candidate(block, rounding, budget, other_start, candidates[1]),
                              candidates[1]);
    } else {
        for (size_t c = 0; c < tried; ++c) {
            Candidate& candidate = candidates[c];
            if (!modelled[c]) continue;
            if (c > 0 && candidates[0].valid && !other_gains) continue;
            float start_step = committed.previous_steps[static_cast<size_t>(candidate.mode)];
            if (start_step == 0.0f && c > 0 && candidates[0].valid) start_step = candidates[0].quantizer.step;
            run_search(block, search_candidate(block, rounding, budget, start_step, candidate), candidate);
        }
    }

    int passes = 0;
    Candidate* kept = nullptr;
    for (size_t c = 0; c < tried; ++c) {
        Candidate& candidate = candidates[c];
        if (candidate.valid && std::isfinite(candidate.quantizer.step))
            committed.previous_steps[static_cast<size_t>(candidate.mode)] = candidate.quantizer.step;
        passes += candidate.passes;
        if (candidate.valid && (kept == nullptr || candidate.best_pass->squared_error < kept->best_pass->squared_error))
            kept = &candidate;
    }
    if (kept == nullptr) {
        // Residuals beyond float range: no predictor can follow the signal.
        if (!modelled[0] && !modelled[1]) throw std::overflow_error("rate-targeted predictor overflow");
        hold_first_sample(block, candidates[0]);
        kept = &candidates[0];
    }

    committed.value += kept->wire_size;
    committed.spent_in_run += kept->wire_size;
    if (trace != nullptr) {
        trace->budget = budget;
        trace->predictor_mode = kept->mode;
        trace->step = kept->quantizer.step;
        trace->refitted = kept->quantizer.refitted;
        trace->passes = passes;
        trace->wire_size = kept->wire_size;
        trace->reconstruction.assign(kept->best_pass->rebuilt.begin(), kept->best_pass->rebuilt.begin() + block.count);
    }

    BlockBody body;
    body.quantization_mode = QuantizationMode::Codebook;
    body.predictor_mode = kept->mode;
    body.predictor_parameter = kept->parameter;
    body.model_scale = kept->model.alpha;
    body.model_shape = kept->model.beta;
    body.codebook = std::move(kept->codebook);
    body.payload = std::move(kept->payload);
    return body;
}

}  // namespace orvane
