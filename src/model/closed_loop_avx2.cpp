// The closed-loop step with FMA: prediction, the single-value quantizer (dead
// zone, polynomial cell estimate, exact search beyond the tail start) and the
// rebuild, all inlined into one loop, with the estimate's three fused
// multiply-adds as instructions. Every operation is the one the plain loop
// performs, in the same order and precision, so the records agree bit for bit.
//
// This file alone is built with AVX2 and FMA and is reached only through the
// backend choice. It calls no inline function of the shared headers (not even
// std::fma or std::upper_bound), so no copy of such a function built with
// these instruction sets can stand in for the plain one elsewhere.
#include <immintrin.h>

#include <cstdint>

#include "model/closed_loop.hpp"

namespace orvane::simd {

namespace {

inline bool finite(float value) {
    const uint32_t bits = __builtin_bit_cast(uint32_t, value);
    return (bits & 0x7F800000u) != 0x7F800000u;
}

template <PredictorMode Mode>
inline float predict(float parameter, float previous, float before_previous) {
    if constexpr (Mode == PredictorMode::Harmonic) {
        const float twice_parameter = parameter + parameter;
        const float scaled = twice_parameter * previous;
        return scaled - before_previous;
    } else if constexpr (Mode == PredictorMode::Linear) {
        const float twice_previous = previous + previous;
        return twice_previous - before_previous;
    } else {
        return previous;
    }
}

// The quantizer's fields, copied into locals once per pass.
struct Quantizer {
    const float* codebook;
    size_t code_count;
    const float* interior;  // thresholds[1 ... levels - 1]
    ptrdiff_t interior_count;
    size_t zero_cell;
    float deadzone_width;
    float tail_start;
    // The estimator.
    const float (*coefficients)[4];
    float scale;
    float zero_limit;
    float lower_limit;
    float upper_limit;
    uint32_t estimator_top;
    uint32_t estimator_zero_cell;
    float top;

    explicit Quantizer(const ClosedLoopQuantizer& q)
        : codebook(q.codebook),
          code_count(q.code_count),
          interior(q.thresholds + 1),
          interior_count(static_cast<ptrdiff_t>(q.levels) - 1),
          zero_cell(q.zero_cell),
          deadzone_width(q.deadzone_width),
          tail_start(q.tail_start),
          coefficients(q.estimator->coefficients),
          scale(q.estimator->scale),
          zero_limit(q.estimator->zero_limit),
          lower_limit(q.estimator->lower_limit),
          upper_limit(q.estimator->upper_limit),
          estimator_top(q.estimator->cell_count - 1),
          estimator_zero_cell(q.estimator->zero_cell),
          top(static_cast<float>(q.estimator->cell_count - 1)) {}

    // PiecewisePolynomialQuantizer::estimate_cell.
    [[gnu::always_inline]] inline uint32_t estimate(float x) const {
        if (__builtin_fabsf(x) <= zero_limit) {
            return estimator_zero_cell;
        }
        if (x <= lower_limit) {
            return 0;
        }
        if (x >= upper_limit) {
            return estimator_top;
        }
        float normalised = x * scale;
        normalised = normalised >= -1.0f ? normalised : -1.0f;
        normalised = normalised <= 1.0f ? normalised : 1.0f;
        const float shifted = normalised + 1.0f;
        const float segment_position = shifted * 3.0f;
        uint32_t segment = static_cast<uint32_t>(segment_position);
        segment = segment < 5u ? segment : 5u;
        const float tripled = normalised * 3.0f;
        const float offset = tripled + 3.0f;
        const float u = offset - static_cast<float>(segment);
        const float* c = coefficients[segment];
        const float inner = __builtin_fmaf(u, c[3], c[2]);
        const float middle = __builtin_fmaf(u, inner, c[1]);
        const float y = __builtin_fmaf(u, middle, c[0]);
        const float floored = y > 0.0f ? y : 0.0f;
        const float clamped = floored < top ? floored : top;
        return static_cast<uint32_t>(clamped);
    }

    // upper_bound over the interior thresholds, step for step as the library
    // performs it, so that even thresholds out of order give the same cell.
    inline size_t exact_cell(float value) const {
        const float* first = interior;
        ptrdiff_t length = interior_count;
        while (length > 0) {
            const ptrdiff_t half = length >> 1;
            const float* middle = first + half;
            if (value < *middle) {
                length = half;
            } else {
                first = middle + 1;
                length = length - half - 1;
            }
        }
        return static_cast<size_t>(first - interior);
    }

    // ECLMQuantizer::quantize(float) after its finiteness check.
    [[gnu::always_inline]] inline uint8_t code(float value) const {
        const float magnitude = __builtin_fabsf(value);
        if (magnitude <= deadzone_width) {
            return 0;
        }
        size_t cell = estimate(value);
        if (magnitude > tail_start) {
            cell = exact_cell(value);
        }
        if (cell == zero_cell) {
            cell = value >= 0.0f ? zero_cell + 1 : zero_cell - 1;
        }
        if (cell == zero_cell) {
            return 0;
        }
        return static_cast<uint8_t>(cell < zero_cell ? cell + 1 : cell);
    }
};

template <PredictorMode Mode>
class Loop {
public:
    Loop(const ClosedLoopQuantizer& quantizer, ClosedLoopTrack& track) : quantizer_(quantizer), track_(track) {}

    // Returns Complete to go on.
    template <bool StopOnOverflow>
    [[gnu::always_inline]] inline ClosedLoopEnd step(size_t i, float sample, float parameter) {
        float prediction = 0.0f;
        if (i >= 2) {
            prediction = predict<Mode>(parameter, previous_, before_previous_);
        } else if (i == 1) {
            prediction = previous_;
        }
        const float residual = sample - prediction;
        if (!finite(residual)) {
            return ClosedLoopEnd::NonFiniteResidual;
        }
        const uint8_t code = quantizer_.code(residual);
        if (code >= quantizer_.code_count) {
            return ClosedLoopEnd::CodeOutsideCodebook;
        }
        const float rebuilt = prediction + quantizer_.codebook[code];
        if (!finite(rebuilt)) {
            if (StopOnOverflow) {
                return ClosedLoopEnd::Overflow;
            }
            track_.non_finite = true;
        }
        track_.residuals[i] = residual;
        track_.reconstruction[i] = rebuilt;
        track_.codes[i] = code;
        ++track_.occurrences[code];
        before_previous_ = previous_;
        previous_ = rebuilt;
        return ClosedLoopEnd::Complete;
    }

private:
    const Quantizer quantizer_;
    ClosedLoopTrack& track_;
    float previous_ = 0.0f;
    float before_previous_ = 0.0f;
};

template <PredictorMode Mode, bool StopOnOverflow>
ClosedLoopEnd single(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer, ClosedLoopTrack& track) {
    Loop<Mode> loop(quantizer, track);
    for (size_t i = 0; i < input.count; ++i) {
        const ClosedLoopEnd end = loop.template step<StopOnOverflow>(i, input.samples[i], input.parameter);
        if (end != ClosedLoopEnd::Complete) {
            return end;
        }
    }
    return ClosedLoopEnd::Complete;
}

template <PredictorMode Mode>
ClosedLoopEnd together(const ClosedLoopInput& input, const ClosedLoopQuantizer& first, ClosedLoopTrack& first_track,
                       const ClosedLoopQuantizer& second, ClosedLoopTrack& second_track) {
    Loop<Mode> first_loop(first, first_track);
    Loop<Mode> second_loop(second, second_track);
    for (size_t i = 0; i < input.count; ++i) {
        const float sample = input.samples[i];
        ClosedLoopEnd end = first_loop.template step<false>(i, sample, input.parameter);
        if (end != ClosedLoopEnd::Complete) {
            return end;
        }
        end = second_loop.template step<false>(i, sample, input.parameter);
        if (end != ClosedLoopEnd::Complete) {
            return end;
        }
    }
    return ClosedLoopEnd::Complete;
}

template <bool StopOnOverflow>
ClosedLoopEnd single_for_mode(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer,
                              ClosedLoopTrack& track) {
    switch (input.mode) {
        case PredictorMode::Harmonic:
            return single<PredictorMode::Harmonic, StopOnOverflow>(input, quantizer, track);
        case PredictorMode::Linear:
            return single<PredictorMode::Linear, StopOnOverflow>(input, quantizer, track);
        case PredictorMode::Previous:
        default:  // any other value predicts as Previous
            return single<PredictorMode::Previous, StopOnOverflow>(input, quantizer, track);
    }
}

}  // namespace

ClosedLoopEnd closed_loop_avx2(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer,
                               ClosedLoopTrack& track, bool stop_on_overflow) {
    if (stop_on_overflow) {
        return single_for_mode<true>(input, quantizer, track);
    }
    return single_for_mode<false>(input, quantizer, track);
}

ClosedLoopEnd closed_loops_together_avx2(const ClosedLoopInput& input, const ClosedLoopQuantizer& first,
                                         ClosedLoopTrack& first_track, const ClosedLoopQuantizer& second,
                                         ClosedLoopTrack& second_track) {
    switch (input.mode) {
        case PredictorMode::Harmonic:
            return together<PredictorMode::Harmonic>(input, first, first_track, second, second_track);
        case PredictorMode::Linear:
            return together<PredictorMode::Linear>(input, first, first_track, second, second_track);
        case PredictorMode::Previous:
        default:
            return together<PredictorMode::Previous>(input, first, first_track, second, second_track);
    }
}

}  // namespace orvane::simd
