// Entropy-constrained Lloyd-Max quantizer of codebook blocks: cells designed from
// the block's GED model, codes with the dead zone moved to code 0, and the
// polynomial cell estimator kept fitted to the thresholds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/ged.hpp"
#include "model/polynomial_quantizer.hpp"
#include "model/simd.hpp"

namespace orvane {

// All fields are public: the rate-targeted block coder reads them directly.
// Cell i lies between thresholds[i] and thresholds[i + 1]; cell zero_cell is the
// dead zone and always reconstructs to 0.
struct ECLMQuantizer {
    size_t levels;
    size_t zero_cell;
    float target_rate;
    float deadzone_factor;
    float deadzone_width = 0.0f;
    float lambda = 0.0f;
    float tail_start = std::numeric_limits<float>::infinity();
    GedParameters model{0.0f, 0.0f, 2.0f};
    std::vector<float> reconstruction;      // per cell
    std::vector<float> codebook;            // per code: what streams carry
    std::vector<float> thresholds;          // levels + 1 boundaries
    std::vector<float> cell_probabilities;  // per cell
    std::vector<float> code_probabilities;  // per code
    simd::PiecewisePolynomialQuantizer polynomial;

    // levels 4 ... 256, target rate finite in [0, 8], dead-zone factor finite and >= 0.
    ECLMQuantizer(size_t levels, float target_rate, float deadzone_factor);
    // Level count lround(2^rate), rate clamped into [0, 8] for that only, result in [4, 256].
    ECLMQuantizer(float target_rate, float deadzone_factor);

    // The level count the two-argument constructor derives; throws for a non-finite rate.
    static size_t levels_for_rate(float target_rate);

    // Designs every cell for the model. peak is the magnitude the outermost cells must
    // reach in a heavy-tail design (shape below 0.8, peak beyond eight standard
    // deviations), 0 when not used.
    void design(const GedParameters& model, unsigned iterations, float initial_lambda, float peak);

    // Cell probabilities and model centroids from thresholds and model.
    void update_cells();
    // Per-cell values to per-code values, then rebuild_polynomial.
    void rebuild_codebook();
    // Replaces the reconstruction value of every cell that receives samples by their mean.
    void fit_reconstruction_samples(const float* samples, size_t count);
    // The same refit for a quantizer whose estimator is fitted to its current
    // thresholds, as after a design or a refit: the refit moves no threshold, so
    // refitting the estimator would reproduce it; only the per-code views are
    // rebuilt.
    void fit_reconstruction_samples_keeping_estimator(const float* samples, size_t count);
    // The same refit from samples already binned: per cell, the sum in sample
    // order (double) and the count of the samples whose cell it is, as
    // fit_reconstruction_samples bins them; sample_count 0 does nothing.
    void fit_reconstruction_binned_keeping_estimator(const double* sums, const uint64_t* counts, size_t sample_count);
    // Refits the polynomial cell estimator to the current thresholds.
    void rebuild_polynomial();

    uint8_t code_for_cell(size_t cell) const {
        if (cell == zero_cell) {
            return 0;
        }
        return static_cast<uint8_t>(cell < zero_cell ? cell + 1 : cell);
    }
    size_t cell_for_code(uint8_t code) const {
        if (code == 0) {
            return zero_cell;
        }
        return code <= zero_cell ? static_cast<size_t>(code) - 1 : static_cast<size_t>(code);
    }

    // The closed-loop quantizer: the polynomial estimate as it is in the core,
    // an exact threshold search beyond tail_start.
    uint8_t quantize(float value) const;
    // Array quantizers: estimate with the polynomial kernel, then correct against the
    // thresholds, so the codes are exact whatever the backend (a value equal to a
    // threshold goes to the cell below). The first uses the cached kernel backend.
    void quantize(const float* values, uint8_t* codes, size_t count) const;
    void quantize_polynomial_backend(const float* values, uint8_t* codes, size_t count, simd::Backend backend) const;
    // Threshold search only (a value equal to a threshold goes to the cell above).
    void quantize_exact(const float* values, uint8_t* codes, size_t count) const;

    // Lloyd iterations driven by samples, then cell probabilities from the samples.
    void fit_samples(const float* samples, size_t count, unsigned iterations);

    // Verification forms: identical results to design / update_cells, but every
    // distribution value is evaluated on its own through ged_cdf and
    // ged_partial_moment, without sharing anything between cells or iterations.
    void design_uncached(const GedParameters& model, unsigned iterations, float initial_lambda, float peak);
    void update_cells_uncached();

private:
    // The binning of fit_reconstruction_samples; false when there was nothing to bin.
    bool bin_reconstruction_samples(const float* samples, size_t count);
    // The means of the binned cells become their reconstruction values.
    void take_bin_means(const double* sums, const uint64_t* counts);
    // codebook and code_probabilities from the per-cell values.
    void rebuild_code_views();
    void correct_estimates(const float* values, uint8_t* codes, size_t count) const;
    size_t exact_cell(float value) const;
};

}  // namespace orvane
