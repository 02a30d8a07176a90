#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// Stored in every block body; the numeric values are part of the wire format.
enum class PredictorMode : uint8_t {
    Previous = 0,
    Harmonic = 1,
    Linear = 2,
};

// Encoder and decoder must agree bit for bit, so every step is a separate float
// operation (the build disables contraction; nothing here may be fused).
// Kept inline: the decoder calls it once per rebuilt sample.
inline float predict_sample(PredictorMode mode, float parameter, size_t index, float previous,
                            float before_previous) {
    if (index == 0) {
        return 0.0f;
    }
    if (index == 1) {
        return previous;
    }
    switch (mode) {
        case PredictorMode::Harmonic: {
            const float twice_parameter = parameter + parameter;
            const float scaled = twice_parameter * previous;
            const float prediction = scaled - before_previous;
            return prediction;
        }
        case PredictorMode::Linear: {
            const float twice_previous = previous + previous;
            const float prediction = twice_previous - before_previous;
            return prediction;
        }
        case PredictorMode::Previous:
        default:
            return previous;
    }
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
