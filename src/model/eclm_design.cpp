// Model-driven design of the ECLM quantizer: initial cells from the GED model's
// extents, entropy-constrained Lloyd iterations on the model's cell statistics,
// and the geometric tail of heavy-tailed blocks.
//
// The design dominates the encoder's modelling cost: every cell update evaluates
// the distribution function and the partial moment at every threshold, each an
// incomplete gamma function. The cached evaluation below gives bit for bit the
// values of ged_cdf and ged_partial_moment, but computes the shape's gamma
// values once per design, each threshold's values once per update (two
// neighbouring cells share them) and reuses a threshold's values across
// iterations while the threshold does not move.
#include <math.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "model/eclm_quantizer.hpp"
#include "model/incomplete_gamma.hpp"
#include "model/log_gamma.hpp"

namespace orvane {

namespace {

constexpr double kSmallestNormalFloat = 1.1754943508222875e-38;
constexpr size_t kMaximumThresholds = 257;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// ln(2 * 10^9). A GED sample lies beyond alpha * t^(1 / beta) with probability
// of the order of e^-t, so the cells reach alpha * kTailExponent^(1 / beta): past
// them falls about one sample in 2 * 10^9, fewer than a stream of that many
// samples would be expected to hold.
constexpr double kTailExponent = 21.416413017506358;

// The step of the Lagrange multiplier's update: the entropy excess (bits)
// times a step that starts at kLambdaStepScale * alpha^2 (lambda weighs rate
// against squared error, so it scales as the model's amplitude squared) and
// shrinks by kLambdaStepDecay each iteration, so that lambda settles instead of
// oscillating about the target rate.
constexpr float kLambdaStepScale = 0.06f;
constexpr float kLambdaStepDecay = 0.96f;

// ged_cdf and ged_partial_moment of one model at the thresholds of one
// quantizer, remembered per threshold index while the threshold keeps its value.
//
// A refresh gathers every threshold that moved and evaluates all their
// incomplete gamma functions (one for the distribution, one for the partial
// moment) in one batch, since stepping independent evaluations side by side is
// far cheaper than running them one after another. Each value is still exactly
// what ged_cdf and ged_partial_moment return: the same operations on the same
// operands, with log(x), lgamma(a) and the gamma values of the shape computed
// once and handed in.
class ThresholdStatistics {
public:
    explicit ThresholdStatistics(const GedParameters& model)
        : mean_(static_cast<double>(model.mean)),
          alpha_(static_cast<double>(model.alpha)),
          beta_(static_cast<double>(model.beta)),
          cdf_shape_(1.0 / beta_),
          moment_shape_(2.0 / beta_),
          log_gamma_cdf_shape_(log_gamma(cdf_shape_)),
          log_gamma_moment_shape_(log_gamma(moment_shape_)),
          gamma_cdf_shape_(std::tgamma(cdf_shape_)),
          gamma_moment_shape_(std::tgamma(moment_shape_)) {}

    // Brings the values of thresholds[0 ... count) up to date.
    void refresh(const float* thresholds, size_t count) {
        Batch series;
        Batch fraction;
        size_t moved[kMaximumThresholds];
        size_t moved_count = 0;
        for (; prepared_ < count; ++prepared_) {
            entries_[prepared_].valid = false;
        }
        for (size_t index = 0; index < count; ++index) {
            const float threshold = thresholds[index];
            Entry& entry = entries_[index];
            const uint32_t bits = std::bit_cast<uint32_t>(threshold);
            if (entry.valid && entry.bits == bits) {
                continue;
            }
            entry.bits = bits;
            entry.valid = true;
            if (!start_entry(entry, threshold)) {
                continue;
            }
            moved[moved_count++] = index;
            entry.cdf_lane = queue(entry, cdf_shape_, series, fraction);
            entry.moment_lane = queue(entry, moment_shape_, series, fraction);
        }
        if (moved_count == 0) {
            return;
        }
        incomplete_gamma_series(series.a, series.x, series.result, series.count);
        incomplete_gamma_fraction(fraction.a, fraction.x, fraction.result, fraction.count);
        for (size_t k = 0; k < moved_count; ++k) {
            finish_entry(entries_[moved[k]], series, fraction);
        }
    }

    double cdf(size_t index) const { return entries_[index].cdf; }
    double partial_moment(size_t index) const { return entries_[index].moment; }

private:
    // Where a lane's incomplete gamma value comes from.
    struct Lane {
        enum class Source : uint8_t { Zero, One, Series, Fraction } source;
        uint16_t slot;
    };

    // Plain data, so that a new table costs nothing until it is used.
    struct Entry {
        uint32_t bits;
        bool valid;
        double z;
        double power;
        double log_power;
        double cdf;
        double moment;
        Lane cdf_lane;
        Lane moment_lane;
    };

    struct Batch {
        double a[2 * kMaximumThresholds];
        double x[2 * kMaximumThresholds];
        double result[2 * kMaximumThresholds];
        size_t count = 0;
    };

    // Settles the thresholds whose values need no incomplete gamma function;
    // returns true for the others, with z, the power and its logarithm set.
    bool start_entry(Entry& entry, float threshold) {
        const double x = static_cast<double>(threshold);
        if (x == -HUGE_VAL) {
            entry.cdf = 0.0;
            entry.moment = 0.0;
            return false;
        }
        if (x == HUGE_VAL) {
            entry.cdf = 1.0;
            entry.moment = mean_;
            return false;
        }
        if (alpha_ <= 0.0) {
            entry.cdf = x >= mean_ ? 1.0 : 0.0;
            entry.moment = mean_ * entry.cdf;
            return false;
        }
        entry.z = (x - mean_) / alpha_;
        entry.power = std::pow(std::fabs(entry.z), beta_);
        const bool series_range = entry.power > 0.0 && entry.power <= kIncompleteGammaSaturation;
        entry.log_power = series_range ? std::log(entry.power) : 0.0;
        return true;
    }

    // The early returns of the incomplete gamma function, else a lane of the
    // series (x < a + 1) or of the continued fraction.
    static Lane queue(const Entry& entry, double a, Batch& series, Batch& fraction) {
        const double x = entry.power;
        Lane lane{Lane::Source::Zero, 0};
        if (x <= 0.0) {
            lane.source = Lane::Source::Zero;
            return lane;
        }
        if (!std::isfinite(x) || x > kIncompleteGammaSaturation) {
            lane.source = Lane::Source::One;
            return lane;
        }
        Batch& batch = x < a + 1.0 ? series : fraction;
        lane.source = &batch == &series ? Lane::Source::Series : Lane::Source::Fraction;
        lane.slot = static_cast<uint16_t>(batch.count);
        batch.a[batch.count] = a;
        batch.x[batch.count] = x;
        ++batch.count;
        return lane;
    }

    static double incomplete_gamma_value(const Entry& entry, const Lane& lane, double a, double log_gamma_a,
                                         const Batch& series, const Batch& fraction) {
        if (lane.source == Lane::Source::Zero) {
            return 0.0;
        }
        if (lane.source == Lane::Source::One) {
            return 1.0;
        }
        const double log_x_times_a = entry.log_power * a;
        const double exponent = (log_x_times_a - entry.power) - log_gamma_a;
        const double prefactor = std::exp(exponent);
        if (lane.source == Lane::Source::Series) {
            return series.result[lane.slot] * prefactor;
        }
        const double upper = fraction.result[lane.slot] * prefactor;
        return 1.0 - upper;
    }

    void finish_entry(Entry& entry, const Batch& series, const Batch& fraction) const {
        double q = incomplete_gamma_value(entry, entry.cdf_lane, cdf_shape_, log_gamma_cdf_shape_, series, fraction);
        if (q < 0.0) {
            q = 0.0;
        }
        if (q > 1.0) {
            q = 1.0;
        }
        if (entry.z < 0.0) {
            const double lower = 1.0 - q;
            entry.cdf = lower * 0.5;
        } else {
            const double upper = 1.0 + q;
            entry.cdf = upper * 0.5;
        }

        const double mean_times_cdf = mean_ * entry.cdf;
        const double moment_q =
            incomplete_gamma_value(entry, entry.moment_lane, moment_shape_, log_gamma_moment_shape_, series, fraction);
        double t = 0.0;
        if (entry.z < 0.0) {
            const double half_alpha = alpha_ * -0.5;
            const double scaled = half_alpha * gamma_moment_shape_;
            const double weighted = scaled * (1.0 - moment_q);
            t = weighted / gamma_cdf_shape_;
        } else {
            const double half_alpha = alpha_ * 0.5;
            const double scaled = half_alpha * gamma_moment_shape_;
            const double weighted = scaled * (moment_q - 1.0);
            t = weighted / gamma_cdf_shape_;
        }
        entry.moment = mean_times_cdf + t;
    }

    double mean_;
    double alpha_;
    double beta_;
    double cdf_shape_;
    double moment_shape_;
    double log_gamma_cdf_shape_;
    double log_gamma_moment_shape_;
    double gamma_cdf_shape_;
    double gamma_moment_shape_;
    // Entries [0, prepared_) have been marked unknown; the rest are not touched
    // until a quantizer with that many thresholds asks for them.
    std::array<Entry, kMaximumThresholds> entries_;
    size_t prepared_ = 0;
};

// Shared tail of both cell updates: floor, dead zone, normalisation.
struct CellAccumulator {
    double total = 0.0;

    // Returns whether the cell's centroid may be taken.
    bool add(ECLMQuantizer& q, size_t cell, double probability) {
        const float floored = static_cast<float>(std::max(probability, 1e-15));
        q.cell_probabilities[cell] = floored;
        total += static_cast<double>(floored);
        return cell != q.zero_cell && probability > 1e-14;
    }

    void finish(ECLMQuantizer& q) const {
        q.reconstruction[q.zero_cell] = 0.0f;
        for (float& probability : q.cell_probabilities) {
            const double normalised = static_cast<double>(probability) / total;
            probability = static_cast<float>(normalised);
        }
    }
};

void update_cells_cached(ECLMQuantizer& q, ThresholdStatistics& statistics) {
    const size_t levels = q.levels;
    statistics.refresh(q.thresholds.data(), levels + 1);
    CellAccumulator accumulator;
    for (size_t cell = 0; cell < levels; ++cell) {
        const double probability = statistics.cdf(cell + 1) - statistics.cdf(cell);
        if (accumulator.add(q, cell, probability)) {
            const double upper = statistics.partial_moment(cell + 1);
            const double lower = statistics.partial_moment(cell);
            const double centroid = (upper - lower) / probability;
            q.reconstruction[cell] = static_cast<float>(centroid);
        }
    }
    accumulator.finish(q);
}

void check_design_arguments(const GedParameters& model, float initial_lambda, float peak) {
    const bool valid_alpha = std::isfinite(model.alpha) && model.alpha >= 0.0f;
    const bool valid_beta = std::isfinite(model.beta) && model.beta >= 0.2f && model.beta <= 5.0f;
    const bool valid_lambda = std::isfinite(initial_lambda) && initial_lambda >= 0.0f;
    const bool valid_peak = std::isfinite(peak) && peak >= 0.0f;
    if (!(valid_alpha && valid_beta && valid_lambda && valid_peak)) {
        throw std::invalid_argument("invalid GED quantizer parameters");
    }
}

// Steps after the argument check; update_cells is the cell-statistics update in use.
template <class UpdateCells>
void run_design(ECLMQuantizer& q, unsigned iterations, float initial_lambda, float peak, UpdateCells&& update_cells) {
    const size_t levels = q.levels;
    const size_t zero_cell = q.zero_cell;
    const size_t positive_cells = levels - 1 - zero_cell;
    std::vector<float>& thresholds = q.thresholds;
    std::vector<float>& reconstruction = q.reconstruction;

    const float model_alpha = q.model.alpha;
    if (static_cast<double>(model_alpha) <= kSmallestNormalFloat) {
        std::fill(reconstruction.begin(), reconstruction.end(), 0.0f);
        std::fill(thresholds.begin(), thresholds.end(), 0.0f);
        std::fill(q.cell_probabilities.begin(), q.cell_probabilities.end(), 0.0f);
        q.cell_probabilities[zero_cell] = 1.0f;
        q.rebuild_codebook();
        return;
    }

    // Extents.
    const double alpha = static_cast<double>(model_alpha);
    const double beta = static_cast<double>(q.model.beta);
    const double tail_exponent = 1.0 / std::max(beta, 0.2);
    const double tail_extent = alpha * std::pow(kTailExponent, tail_exponent);
    const double variance_ratio = std::tgamma(3.0 / beta) / std::tgamma(1.0 / beta);
    const double sigma = alpha * std::sqrt(variance_ratio);
    const double wide_peak = static_cast<double>(peak);
    const bool heavy_tail = q.model.beta < 0.8f && wide_peak > 8.0 * sigma;
    const double peak_extent = heavy_tail ? 1.05 * wide_peak : 0.0;
    const double dz = static_cast<double>(q.deadzone_width);
    const double deadzone_extent = 1.01 * dz;
    double outer = tail_extent >= peak_extent ? tail_extent : peak_extent;
    if (deadzone_extent > outer) {
        outer = deadzone_extent;
    }
    const double core = std::min(outer, std::max(deadzone_extent, 3.5 * sigma));
    q.tail_start = heavy_tail ? static_cast<float>(std::min(core, 4.0 * sigma)) : kInfinity;

    // Fixed thresholds and tail cell counts.
    thresholds[0] = -kInfinity;
    thresholds[levels] = kInfinity;
    thresholds[zero_cell] = -q.deadzone_width;
    thresholds[zero_cell + 1] = q.deadzone_width;
    long negative_tail = std::lround(0.2 * static_cast<double>(zero_cell));
    if (negative_tail == 0) {
        negative_tail = 1;
    }
    long positive_tail = std::lround(0.2 * static_cast<double>(positive_cells));
    if (positive_tail == 0) {
        positive_tail = 1;
    }
    const long negative_core = static_cast<long>(zero_cell) - negative_tail;
    const long positive_core = static_cast<long>(positive_cells) - positive_tail;

    // Initial thresholds.
    const double span = outer - dz;
    const double core_span = core - dz;
    const double outer_over_core = outer / core;
    for (size_t i = 1; i < zero_cell; ++i) {
        double magnitude = 0.0;
        if (!heavy_tail) {
            const double fraction = static_cast<double>(i) / static_cast<double>(zero_cell);
            const double position = fraction * span - outer;
            thresholds[i] = static_cast<float>(position);
            continue;
        }
        const long index = static_cast<long>(i);
        if (index < negative_tail || negative_core == 0) {
            const double exponent = static_cast<double>(negative_tail - index) / static_cast<double>(negative_tail);
            magnitude = core * std::pow(outer_over_core, exponent);
        } else {
            const double distance = static_cast<double>(static_cast<long>(zero_cell) - index);
            magnitude = (distance / static_cast<double>(negative_core)) * core_span + dz;
        }
        thresholds[i] = static_cast<float>(-magnitude);
    }
    for (size_t j = 1; j < positive_cells; ++j) {
        double position = 0.0;
        const long index = static_cast<long>(j);
        if (!heavy_tail) {
            const double fraction = static_cast<double>(j) / static_cast<double>(positive_cells);
            position = fraction * span + dz;
        } else if (index > positive_core || positive_core == 0) {
            const double exponent = static_cast<double>(index - positive_core) / static_cast<double>(positive_tail);
            position = core * std::pow(outer_over_core, exponent);
        } else {
            const double fraction = static_cast<double>(j) / static_cast<double>(positive_core);
            position = fraction * core_span + dz;
        }
        thresholds[zero_cell + 1 + j] = static_cast<float>(position);
    }

    // Initial reconstruction: cell midpoints, the infinite ends cut at the outer extent.
    const float outer_float = static_cast<float>(outer);
    for (size_t cell = 0; cell < levels; ++cell) {
        float lower = thresholds[cell];
        float upper = thresholds[cell + 1];
        if (std::isinf(lower)) {
            lower = -outer_float;
        }
        if (std::isinf(upper)) {
            upper = outer_float;
        }
        const float sum = lower + upper;
        reconstruction[cell] = sum * 0.5f;
    }
    update_cells();

    q.lambda = initial_lambda;

    // Entropy-constrained Lloyd iterations. The geometric tail thresholds of a
    // heavy-tail design stay where they were put.
    const size_t first_moving = heavy_tail ? static_cast<size_t>(negative_tail) + 1 : 1;
    const size_t end_moving = heavy_tail ? zero_cell + 1 + static_cast<size_t>(positive_core) : levels;
    const double gap_limit = alpha * 1e-7;
    float step = (model_alpha * kLambdaStepScale) * model_alpha;
    std::vector<float> next(thresholds);
    for (unsigned iteration = 0; iteration < iterations; ++iteration) {
        std::copy(thresholds.begin(), thresholds.end(), next.begin());
        for (size_t i = first_moving; i < end_moving; ++i) {
            if (i == zero_cell || i == zero_cell + 1) {
                continue;
            }
            const float y0 = reconstruction[i - 1];
            const float y1 = reconstruction[i];
            const float difference = y1 - y0;
            const double d = static_cast<double>(difference);
            if (d <= 1e-12) {
                continue;
            }
            const float probability_ratio = q.cell_probabilities[i - 1] / q.cell_probabilities[i];
            const float rate_shift = std::log2f(probability_ratio);
            const double gap = std::min(0.25 * d, gap_limit);
            const float pair_sum = y1 + y0;
            const double midpoint = static_cast<double>(pair_sum) * 0.5;
            const double lagrange_weight = static_cast<double>(q.lambda) / (2.0 * d);
            const double moved = midpoint + static_cast<double>(rate_shift) * lagrange_weight;
            const double low_bound = static_cast<double>(y0) + gap;
            const double high_bound = static_cast<double>(y1) - gap;
            const double bounded = std::min(high_bound, std::max(low_bound, moved));
            next[i] = static_cast<float>(bounded);
        }
        std::copy(next.begin(), next.end(), thresholds.begin());
        update_cells();

        double entropy = 0.0;
        for (const float probability : q.cell_probabilities) {
            if (probability > 0.0f) {
                const double p = static_cast<double>(probability);
                entropy -= p * std::log2(p);
            }
        }
        const float excess = static_cast<float>(entropy) - q.target_rate;
        const float change = excess * step;
        const float moved_lambda = q.lambda + change;
        q.lambda = moved_lambda > 0.0f ? moved_lambda : 0.0f;
        step = step * kLambdaStepDecay;
    }

    // Heavy-tail finish: geometric-mean reconstruction in the tail cells, the
    // outermost reaching towards the observed peak.
    if (heavy_tail) {
        update_cells();
        for (size_t cell = levels - static_cast<size_t>(positive_tail); cell < levels; ++cell) {
            const double lower = static_cast<double>(thresholds[cell]);
            const double upper = static_cast<double>(thresholds[cell + 1]);
            const double product = std::isinf(upper) ? wide_peak * lower : upper * lower;
            reconstruction[cell] = static_cast<float>(std::sqrt(product));
        }
        for (size_t cell = 0; cell < static_cast<size_t>(negative_tail); ++cell) {
            const double lower = static_cast<double>(thresholds[cell]);
            const double upper = static_cast<double>(thresholds[cell + 1]);
            const double product = std::isinf(lower) ? -upper * wide_peak : lower * upper;
            reconstruction[cell] = static_cast<float>(-std::sqrt(product));
        }
    }
    q.rebuild_codebook();
}

}  // namespace

void ECLMQuantizer::update_cells() {
    ThresholdStatistics statistics(model);
    update_cells_cached(*this, statistics);
}

void ECLMQuantizer::update_cells_uncached() {
    CellAccumulator accumulator;
    for (size_t cell = 0; cell < levels; ++cell) {
        const double lower = static_cast<double>(thresholds[cell]);
        const double upper = static_cast<double>(thresholds[cell + 1]);
        const double probability = ged_cdf(model, upper) - ged_cdf(model, lower);
        if (accumulator.add(*this, cell, probability)) {
            const double moment = ged_partial_moment(model, upper) - ged_partial_moment(model, lower);
            reconstruction[cell] = static_cast<float>(moment / probability);
        }
    }
    accumulator.finish(*this);
}

void ECLMQuantizer::design(const GedParameters& new_model, unsigned iterations, float initial_lambda, float peak) {
    check_design_arguments(new_model, initial_lambda, peak);
    model = GedParameters{0.0f, new_model.alpha, new_model.beta};
    deadzone_width = deadzone_factor * new_model.alpha;
    ThresholdStatistics statistics(model);
    run_design(*this, iterations, initial_lambda, peak, [&] { update_cells_cached(*this, statistics); });
}

void ECLMQuantizer::design_uncached(const GedParameters& new_model, unsigned iterations, float initial_lambda,
                                    float peak) {
    check_design_arguments(new_model, initial_lambda, peak);
    model = GedParameters{0.0f, new_model.alpha, new_model.beta};
    deadzone_width = deadzone_factor * new_model.alpha;
    run_design(*this, iterations, initial_lambda, peak, [&] { update_cells_uncached(); });
}

}  // namespace orvane
