// The predictors and their wire codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/compiler.hpp"

namespace orvane {

// Stored in every block body; the numeric values are part of the wire format.
enum class PredictorMode : uint8_t {
    Previous = 0,
    Harmonic = 1,
    Linear = 2,
};

}  // namespace orvane

// The predictor's arithmetic compiled for the baseline target.
namespace orvane::scalar {
#include "model/predictor_body.hpp"
}  // namespace orvane::scalar

namespace orvane {

// Kept inline: the decoder calls it once per rebuilt sample.
inline float predict_sample(PredictorMode mode, float parameter, size_t index, float previous, float before_previous) {
    if (index == 0) {
        return 0.0f;
    }
    if (index == 1) {
        return previous;
    }
    switch (mode) {
        case PredictorMode::Harmonic:
            return scalar::predict_from_history<PredictorMode::Harmonic>(parameter, previous, before_previous);
        case PredictorMode::Linear:
            return scalar::predict_from_history<PredictorMode::Linear>(parameter, previous, before_previous);
        case PredictorMode::Previous:
        default: return previous;
    }
}

// The weight of the previous sample in the two-sample rules from index 2 on,
// which then both read weight × previous − before_previous: the doubled
// parameter for the harmonic rule, 2 for linear extrapolation (2 × x rounds
// exactly as x + x does). The vector loops use it to run blocks of either
// rule side by side; the previous-sample rule is picked separately.
inline float previous_sample_weight(PredictorMode mode, float parameter) {
    return mode == PredictorMode::Linear ? 2.0f : parameter + parameter;
}

struct Predictor {
    // Open-loop residuals: predictions come from the input samples themselves.
    static void residuals(const float* samples, float* residuals_out, size_t count, PredictorMode mode,
                          float parameter);
    // Inverse of residuals(): predictions come from the samples just rebuilt.
    static void reconstruct(const float* residuals, float* samples_out, size_t count, PredictorMode mode,
                            float parameter);
};

// Chooses a block's predictor from its first 64 samples. The parameter is written
// (0 unless the result is Harmonic) before any argument is checked.
PredictorMode select_optimal_predictor(const float* samples, size_t count, float& parameter);

}  // namespace orvane
