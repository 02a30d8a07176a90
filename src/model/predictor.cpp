// The predictors: residuals and rebuilds by the exact float steps the decoder repeats.
#include "model/predictor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane {

// Turns samples into residuals and back by running one prediction recurrence over the last two
// samples, and picks the mode and parameter for it from a block's statistics. Both directions must
// be given the same mode and parameter, since neither stores them. Each loop reads an element
// before writing that index, so input and output may be the same array. In Linear mode the samples
// 1, 3, 5 give the residuals 1, 2, 0.
void Predictor::residuals(const float* samples, float* residuals_out, size_t count, PredictorMode mode,
                          float parameter) {
    if (count == 0) {
        return;
    }
    if (samples == nullptr || residuals_out == nullptr) {
        throw std::invalid_argument("null predictor residual array");
    }
    float previous = 0.0f;
    float before_previous = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float sample = samples[i];
        const float prediction = predict_sample(mode, parameter, i, previous, before_previous);
        residuals_out[i] = sample - prediction;
        before_previous = previous;
        previous = sample;
    }
}

// The history here holds rebuilt samples, so a rounding difference in one sample carries into the
// predictions after it.
void Predictor::reconstruct(const float* residuals, float* samples_out, size_t count, PredictorMode mode,
                            float parameter) {
    if (count == 0) {
        return;
    }
    if (residuals == nullptr || samples_out == nullptr) {
        throw std::invalid_argument("null predictor reconstruction array");
    }
    float previous = 0.0f;
    float before_previous = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float prediction = predict_sample(mode, parameter, i, previous, before_previous);
        const float sample = prediction + residuals[i];
        samples_out[i] = sample;
        before_previous = previous;
        previous = sample;
    }
}

namespace {

constexpr size_t kAnalysisWindow = 64;
constexpr double kMaximumCoefficient = 0.999;
// The float nearest 0.9989 (0x3F7FB7E9): beyond it the autocorrelation estimate
// is too coarse and the coefficient is refitted by least squares.
constexpr float kRefinementThreshold = 0.9989f;

double clamp_coefficient(double value) {
    if (value < -kMaximumCoefficient) {
        return -kMaximumCoefficient;
    }
    if (value > kMaximumCoefficient) {
        return kMaximumCoefficient;
    }
    return value;
}

}  // namespace

// Tests run from cheap to costly, and each early return before the harmonic estimate leaves the
// parameter at 0.
PredictorMode select_optimal_predictor(const float* samples, size_t count, float& parameter) {
    parameter = 0.0f;
    if (count == 0) {
        return PredictorMode::Previous;
    }
    if (samples == nullptr) {
        throw std::invalid_argument("null predictor input");
    }

    const size_t m = std::min(count, kAnalysisWindow);
    const double window = static_cast<double>(m);

    double sum = 0.0;
    for (size_t i = 0; i < m; ++i) {
        sum += static_cast<double>(samples[i]);
    }
    const double mean = sum / window;

    double c0 = 0.0;
    double c1 = 0.0;
    double c2 = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double d = static_cast<double>(samples[i]) - mean;
        // The three sums have m, m - 1 and m - 2 terms but share the divisor c0 later, which pulls
        // the ratios of short blocks towards zero.
        c0 += d * d;
        if (i >= 1) {
            const double d_previous = static_cast<double>(samples[i - 1]) - mean;
            c1 += d_previous * d;
        }
        if (i >= 2) {
            const double d_before_previous = static_cast<double>(samples[i - 2]) - mean;
            c2 += d * d_before_previous;
        }
    }

    const double variance = c0 / window;
    // Returning here for a constant block also keeps the divisions by c0 below from being 0 / 0.
    if (variance < 1e-9) {
        return PredictorMode::Previous;
    }
    const double r1 = c1 / c0;
    if (std::fabs(r1) < 0.25) {
        return PredictorMode::Previous;
    }
    const double r1_squared = r1 * r1;
    const double one_minus_r1_squared = 1.0 - r1_squared;
    const double curvature = 2.0 * one_minus_r1_squared;
    if (curvature <= 1e-4) {
        return PredictorMode::Linear;
    }
    const double r2 = c2 / c0;
    const double damped_r1 = 0.95 * r1;
    // Negated so that NaN statistics, which fail every comparison above, end in Linear instead of
    // yielding a NaN parameter.
    if (!(damped_r1 > r2)) {
        return PredictorMode::Linear;
    }

    const double r2_plus_one = r2 + 1.0;
    const double numerator = r2_plus_one * r1;
    const double twice_r2 = 2.0 * r2;
    const double denominator = twice_r2 + 1e-5;
    // With r1 = 0.6 and r2 = 0.5 this is 0.9 / 1.00001, just under 0.9. A tiny denominator gives a
    // huge quotient, which the clamp holds to 0.999 in magnitude.
    const double coefficient = clamp_coefficient(numerator / denominator);
    parameter = static_cast<float>(coefficient);
    // A clamped estimate lies above this threshold, so it always goes on to the refit.
    if (std::fabs(parameter) < kRefinementThreshold) {
        return PredictorMode::Harmonic;
    }

    // Near +-1 the oscillator is close to linear extrapolation; fit c directly to
    // x[j] + x[j-2] = 2c x[j-1] on the raw samples.
    double num = 0.0;
    double den = 0.0;
    for (size_t j = 2; j < m; ++j) {
        const float outer_sum = samples[j] + samples[j - 2];
        const double s = static_cast<double>(outer_sum);
        const double x_previous = static_cast<double>(samples[j - 1]);
        num += s * x_previous;
        const double twice_previous = x_previous + x_previous;
        den += twice_previous * x_previous;
    }
    // When the middle samples are all close to zero there is nothing to fit, and the parameter
    // keeps the first estimate.
    if (den <= 1e-20) {
        return PredictorMode::Harmonic;
    }
    // The samples 1, 2, 3 would give 8 / 8 = 1, clamped to 0.999.
    const double refined = clamp_coefficient(num / den);
    parameter = static_cast<float>(refined);
    return PredictorMode::Harmonic;
}

}  // namespace orvane
