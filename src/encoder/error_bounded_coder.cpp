#include "encoder/error_bounded_coder.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "entropy/rans.hpp"
#include "format/stream_format.hpp"

namespace orvane {

namespace {

constexpr double kSmallestQuantum = -2147483648.0;
constexpr double kLargestQuantum = 2147483647.0;

// 2^-21: the single-precision slack allowed on top of the bound, relative to
// the sample's magnitude (at least 1).
constexpr float kRoundingAllowance = 0x1p-21f;

// Ties-to-even rounding without a library call (baseline x86-64 has no
// rounding instruction): adding and removing 1.5 × 2^52 leaves the nearest
// integer under the default rounding mode. Valid for |value| < 2^51, which
// the caller has already ensured.
constexpr double kRoundingShift = 6755399441055744.0;
// Anything at least this large cannot round into the 32-bit range.
constexpr double kRoundingLimit = 0x1p40;

// The quotient residual / δ is specified as a correctly rounded division.
// Multiplying by a rounded reciprocal instead differs from it by less than
// 3 units in the last place (2^-53 relative each: the reciprocal, the
// product, the quotient itself), so whenever the product lies farther than
// 2^-50 × |product| from a half-integer, both round to the same integer. Only
// the rare quotient near a tie pays for the division, which keeps it off the
// chain that links each sample to the next.
constexpr double kQuotientSlack = 0x1p-50;

// Bound on how far two reconstructions may stray from their exact values,
// relative to |x| + |p| + 3δ; see no_candidate_can_win.
constexpr double kNeighbourSlack = 0x1p-21;

inline double round_half_even(double value) {
    const double shifted = value + kRoundingShift;
    const double rounded = shifted - kRoundingShift;
    return rounded;
}

// What the decoder rebuilds from a quantum (an integer held in a double):
// the product and the sum are separate double roundings, then one rounding
// to float.
inline float reconstruct(double quantum, double delta, float prediction) {
    const double product = quantum * delta;
    const double sum = product + static_cast<double>(prediction);
    return static_cast<float>(sum);
}

// Nearest integer, ties to even, of residual / delta, into `rounded`; false
// when it lies outside the 32-bit range.
inline bool rounded_quantum(double residual, double delta, double inverse_delta, double& rounded) {
    const double estimate = residual * inverse_delta;
    const double magnitude = std::fabs(estimate);
    if (magnitude < kRoundingLimit) [[likely]] {
        const double nearest = round_half_even(estimate);
        const double distance_to_tie = std::fabs(std::fabs(estimate - nearest) - 0.5);
        if (distance_to_tie > magnitude * kQuotientSlack && nearest >= kSmallestQuantum && nearest <= kLargestQuantum)
            [[likely]] {
            rounded = nearest;
            return true;
        }
    }
    const double scaled = residual / delta;
    if (!(std::fabs(scaled) < kRoundingLimit)) return false;
    rounded = round_half_even(scaled);
    return rounded >= kSmallestQuantum && rounded <= kLargestQuantum;
}

inline uint32_t zigzag(int32_t quantum) {
    const uint32_t bits = static_cast<uint32_t>(quantum);
    return quantum >= 0 ? bits << 1 : ~(bits << 1);
}

inline size_t write_varint(uint32_t value, uint8_t* out) {
    size_t written = 0;
    while (value >= 0x80) {
        out[written++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[written++] = static_cast<uint8_t>(value);
    return written;
}

constexpr uint8_t kZeroRunTag = 0;
constexpr uint8_t kQuantumTag = 1;

// The quantum step and what the loop derives from it once per block.
struct StepSize {
    float absolute_error;
    double delta;
    double inverse_delta;
    double triple_delta;
};

StepSize step_size_for(float absolute_error) {
    const float delta = absolute_error + absolute_error;
    const double delta_wide = delta;
    return StepSize{absolute_error, delta_wide, 1.0 / delta_wide, 3.0 * delta_wide};
}

bool step_is_valid(float absolute_error) {
    const float delta = absolute_error + absolute_error;
    return is_finite_f32(delta) && delta > 0.0f;
}

// A quantum with its reconstruction and that reconstruction's distance from
// the sample, both in float as the decoder will see them.
struct Candidate {
    double quantum;
    float rebuilt;
    float error;
};

// Whether the window search can be skipped: true only when no neighbour of
// the rounded quantum k0 can come strictly closer to the sample. A neighbour
// lies at least δ from the exact value k0·δ + p, and each reconstruction
// strays from its exact value by its double roundings (relative to the
// operands k·δ and p, which may cancel) and one float rounding, together far
// less than (|x| + |p| + 3δ) × 2^-21 for both. If δ exceeds twice the current
// error by more than that, every neighbour is farther away; the final float
// rounding of the errors is monotonic and cannot reverse the order. All
// terms are exact or off by a relative 2^-53, negligible against the margin.
inline bool no_candidate_can_win(float sample, float prediction, float error, const StepSize& step_size) {
    const double reach = (std::fabs(static_cast<double>(sample)) + std::fabs(static_cast<double>(prediction)) +
                          step_size.triple_delta) *
                         kNeighbourSlack;
    const double gap = step_size.delta - 2.0 * static_cast<double>(error);
    return gap > reach;
}

// The candidates k0 - 2, k0 - 1, k0 + 1, k0 + 2 in this order; each must be
// strictly closer than the best so far, so the rounded quantum wins every tie
// and otherwise the smaller candidate does. The window stays centred on k0
// whichever candidate wins. Quanta are whole numbers far below 2^53, so
// doubles hold them exactly.
[[gnu::noinline]] Candidate search_window(float sample, float prediction, Candidate rounded,
                                          const StepSize& step_size) {
    Candidate best = rounded;
    for (const double offset : {-2.0, -1.0, 1.0, 2.0}) {
        const double quantum = rounded.quantum + offset;
        if (quantum < kSmallestQuantum || quantum > kLargestQuantum) continue;
        const float rebuilt = reconstruct(quantum, step_size.delta, prediction);
        const float error = std::fabs(sample - rebuilt);
        if (best.error > error) best = Candidate{quantum, rebuilt, error};
    }
    return best;
}

// One block's closed loop, advanced one sample at a time so that two blocks
// can run interleaved: each sample depends on the one before through a chain
// of some thirty cycles of latency, and a second independent chain fills them.
struct ClosedLoop {
    const float* samples;
    PredictorMode mode;
    float parameter;
    int32_t* quanta;
    float* reconstruction;
    float previous = 0.0f;
    float before_previous = 0.0f;

    [[gnu::always_inline]] inline QuantizationFailure step(size_t i, const StepSize& step_size) {
        const float sample = samples[i];
        const float prediction = predict_sample(mode, parameter, i, previous, before_previous);
        if (!is_finite_f32(prediction)) [[unlikely]]
            return QuantizationFailure::PredictorOverflow;

        const double residual = static_cast<double>(sample) - static_cast<double>(prediction);
        double first_quantum = 0.0;
        if (!rounded_quantum(residual, step_size.delta, step_size.inverse_delta, first_quantum)) [[unlikely]]
            return QuantizationFailure::QuantumOverflow;

        // Usually the rounded quantum is provably the best of its window and
        // the neighbours need not be rebuilt at all.
        Candidate best{first_quantum, reconstruct(first_quantum, step_size.delta, prediction), 0.0f};
        best.error = std::fabs(sample - best.rebuilt);
        if (!no_candidate_can_win(sample, prediction, best.error, step_size)) [[unlikely]]
            best = search_window(sample, prediction, best, step_size);
        const double quantum = best.quantum;
        const float rebuilt = best.rebuilt;
        const float error = best.error;

        const float magnitude = std::fabs(sample) > 1.0f ? std::fabs(sample) : 1.0f;
        const float allowance = magnitude * kRoundingAllowance;
        const float bound = step_size.absolute_error + allowance;
        if (!is_finite_f32(rebuilt) || error > bound) [[unlikely]]
            return QuantizationFailure::NotRepresentable;

        quanta[i] = static_cast<int32_t>(quantum);
        reconstruction[i] = rebuilt;
        before_previous = previous;
        previous = rebuilt;
        return QuantizationFailure::None;
    }

    QuantizationFailure run(size_t begin, size_t end, const StepSize& step_size) {
        for (size_t i = begin; i < end; ++i) {
            const QuantizationFailure failure = step(i, step_size);
            if (failure != QuantizationFailure::None) [[unlikely]]
                return failure;
        }
        return QuantizationFailure::None;
    }
};

ClosedLoop closed_loop_for(const BlockInput& block, int32_t* quanta, float* reconstruction) {
    return ClosedLoop{block.samples, block.predictor_mode, block.predictor_parameter, quanta, reconstruction};
}

// Tokens, their byte counts and the rANS payload of one quantized block.
BlockBody body_from_quanta(const int32_t* quanta, size_t count, float absolute_error) {
    std::array<uint8_t, kSamplesPerBlock * kMaxErrorTokenBytesPerSample> tokens;
    const size_t token_count = write_error_tokens(quanta, count, tokens.data());

    // Four interleaved tables: runs of one byte value (tags, mostly) would
    // otherwise wait on their own previous increment.
    std::array<std::array<uint32_t, 256>, 4> occurrences{};
    size_t i = 0;
    for (; i + 4 <= token_count; i += 4) {
        ++occurrences[0][tokens[i]];
        ++occurrences[1][tokens[i + 1]];
        ++occurrences[2][tokens[i + 2]];
        ++occurrences[3][tokens[i + 3]];
    }
    for (; i < token_count; ++i) ++occurrences[0][tokens[i]];
    std::vector<float> weights(256);
    for (size_t symbol = 0; symbol < 256; ++symbol) {
        const uint32_t total =
            occurrences[0][symbol] + occurrences[1][symbol] + occurrences[2][symbol] + occurrences[3][symbol];
        weights[symbol] = static_cast<float>(total);
    }

    BlockBody body;
    body.quantization_mode = QuantizationMode::ErrorBounded;
    body.model_scale = absolute_error + absolute_error;
    body.model_shape = 2.0f;
    const InterleavedRansEncoder encoder(weights);
    body.payload = encoder.encode(tokens.data(), token_count);
    return body;
}

}  // namespace

[[noreturn]] void raise_quantization_failure(QuantizationFailure failure) {
    switch (failure) {
        case QuantizationFailure::InvalidStep:
            throw std::invalid_argument("absolute error bound is too large or too small");
        case QuantizationFailure::PredictorOverflow:
            throw std::overflow_error("predictor overflow");
        case QuantizationFailure::QuantumOverflow:
            throw std::overflow_error("error-bounded residual quantum overflow");
        case QuantizationFailure::NotRepresentable:
        case QuantizationFailure::None:
        default:
            throw std::overflow_error("requested error bound is not representable for input scale");
    }
}

void quantize_error_bounded(const float* samples, size_t count, PredictorMode mode, float parameter,
                            float absolute_error, int32_t* quanta, float* reconstruction) {
    if (!step_is_valid(absolute_error)) raise_quantization_failure(QuantizationFailure::InvalidStep);
    ClosedLoop loop{samples, mode, parameter, quanta, reconstruction};
    const QuantizationFailure failure = loop.run(0, count, step_size_for(absolute_error));
    if (failure != QuantizationFailure::None) raise_quantization_failure(failure);
}

size_t write_error_tokens(const int32_t* quanta, size_t count, uint8_t* tokens) {
    size_t written = 0;
    size_t i = 0;
    while (i < count) {
        if (quanta[i] != 0) {
            tokens[written++] = kQuantumTag;
            written += write_varint(zigzag(quanta[i]), tokens + written);
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < count && quanta[end] == 0) ++end;
        tokens[written++] = kZeroRunTag;
        written += write_varint(static_cast<uint32_t>(end - i), tokens + written);
        i = end;
    }
    return written;
}

BlockBody code_error_bounded_block(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed) {
    (void)committed;
    if (block.count > kSamplesPerBlock) throw std::invalid_argument("block coder input exceeds one block");
    const float absolute_error = codec.absolute_error();
    if (!step_is_valid(absolute_error)) raise_quantization_failure(QuantizationFailure::InvalidStep);

    std::array<int32_t, kSamplesPerBlock> quanta;
    std::array<float, kSamplesPerBlock> reconstruction;
    ClosedLoop loop = closed_loop_for(block, quanta.data(), reconstruction.data());
    const QuantizationFailure failure = loop.run(0, block.count, step_size_for(absolute_error));
    if (failure != QuantizationFailure::None) raise_quantization_failure(failure);
    return body_from_quanta(quanta.data(), block.count, absolute_error);
}

void code_error_bounded_pair(const BlockInput& first, const BlockInput& second, const OrvaneCodec& codec,
                             ErrorBoundedResult& first_result, ErrorBoundedResult& second_result) {
    if (first.count > kSamplesPerBlock || second.count > kSamplesPerBlock)
        throw std::invalid_argument("block coder input exceeds one block");
    first_result = ErrorBoundedResult{};
    second_result = ErrorBoundedResult{};
    const float absolute_error = codec.absolute_error();
    if (!step_is_valid(absolute_error)) {
        first_result.failure = QuantizationFailure::InvalidStep;
        return;
    }
    const StepSize step_size = step_size_for(absolute_error);

    std::array<int32_t, kSamplesPerBlock> first_quanta;
    std::array<int32_t, kSamplesPerBlock> second_quanta;
    std::array<float, kSamplesPerBlock> first_reconstruction;
    std::array<float, kSamplesPerBlock> second_reconstruction;
    ClosedLoop first_loop = closed_loop_for(first, first_quanta.data(), first_reconstruction.data());
    ClosedLoop second_loop = closed_loop_for(second, second_quanta.data(), second_reconstruction.data());

    // Both chains advance together while both have samples. A failure of the
    // first ends everything (it is reported first whatever the second does);
    // a failure of the second only ends the second.
    QuantizationFailure second_failure = QuantizationFailure::None;
    const size_t common = first.count < second.count ? first.count : second.count;
    size_t i = 0;
    for (; i < common; ++i) {
        const QuantizationFailure first_step = first_loop.step(i, step_size);
        const QuantizationFailure second_step = second_loop.step(i, step_size);
        if (first_step != QuantizationFailure::None || second_step != QuantizationFailure::None) [[unlikely]] {
            if (first_step != QuantizationFailure::None) {
                first_result.failure = first_step;
                return;
            }
            second_failure = second_step;
            ++i;
            break;
        }
    }
    const QuantizationFailure first_failure = first_loop.run(i, first.count, step_size);
    if (first_failure != QuantizationFailure::None) {
        first_result.failure = first_failure;
        return;
    }
    if (second_failure == QuantizationFailure::None) second_failure = second_loop.run(i, second.count, step_size);

    first_result.body = body_from_quanta(first_quanta.data(), first.count, absolute_error);
    if (second_failure != QuantizationFailure::None)
        second_result.failure = second_failure;
    else
        second_result.body = body_from_quanta(second_quanta.data(), second.count, absolute_error);
}

}  // namespace orvane
