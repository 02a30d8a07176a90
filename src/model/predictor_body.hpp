// The predictor's arithmetic, written once and compiled per target: included
// (without an include guard) inside a per-target namespace, orvane::scalar by
// model/predictor.hpp and orvane::avx2 by the closed-loop kernel, so a copy
// built with one instruction set can never stand in for another's at link
// time. The includer has declared PredictorMode, <cstdint> and <cstring>.

// Encoder and decoder must agree bit for bit, so every step is a separate float
// operation (the build disables contraction; nothing here may be fused).
// index >= 2: the prediction from the two samples rebuilt last.
template <PredictorMode Mode>
ORVANE_ALWAYS_INLINE float predict_from_history(float parameter, float previous, float before_previous) {
    if constexpr (Mode == PredictorMode::Harmonic) {
        const float twice_parameter = parameter + parameter;
        const float scaled = twice_parameter * previous;
        const float prediction = scaled - before_previous;
        return prediction;
    } else if constexpr (Mode == PredictorMode::Linear) {
        const float twice_previous = previous + previous;
        const float prediction = twice_previous - before_previous;
        return prediction;
    } else {
        return previous;
    }
}

// Neither NaN nor infinite, from the exponent bits.
ORVANE_ALWAYS_INLINE bool is_finite_float(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) != 0x7F800000u;
}
