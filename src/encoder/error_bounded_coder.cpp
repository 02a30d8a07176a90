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

inline double round_half_even(double value) {
    const double shifted = value + kRoundingShift;
    const double rounded = shifted - kRoundingShift;
    return rounded;
}

// What the decoder rebuilds from a quantum: the product and the sum are
// separate double roundings, then one rounding to float.
inline float reconstruct(int64_t quantum, double delta, float prediction) {
    const double product = static_cast<double>(quantum) * delta;
    const double sum = product + static_cast<double>(prediction);
    return static_cast<float>(sum);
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

}  // namespace

void quantize_error_bounded(const float* samples, size_t count, PredictorMode mode, float parameter,
                            float absolute_error, int32_t* quanta, float* reconstruction) {
    const float delta = absolute_error + absolute_error;
    if (!(is_finite_f32(delta) && delta > 0.0f))
        throw std::invalid_argument("absolute error bound is too large or too small");
    const double delta_wide = delta;

    float previous = 0.0f;
    float before_previous = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float sample = samples[i];
        const float prediction = predict_sample(mode, parameter, i, previous, before_previous);
        if (!is_finite_f32(prediction)) throw std::overflow_error("predictor overflow");

        const double residual = static_cast<double>(sample) - static_cast<double>(prediction);
        const double scaled = residual / delta_wide;
        if (!(std::fabs(scaled) < kRoundingLimit))
            throw std::overflow_error("error-bounded residual quantum overflow");
        const double rounded = round_half_even(scaled);
        if (rounded < kSmallestQuantum || rounded > kLargestQuantum)
            throw std::overflow_error("error-bounded residual quantum overflow");

        // The window stays centred on the first rounding; each neighbour must
        // beat the best so far strictly, so the rounded quantum wins every tie
        // and otherwise the smaller candidate does.
        const int64_t first_quantum = static_cast<int64_t>(rounded);
        int64_t quantum = first_quantum;
        float rebuilt = reconstruct(quantum, delta_wide, prediction);
        float error = std::fabs(sample - rebuilt);
        for (const int64_t offset : {-2, -1, 1, 2}) {
            const int64_t candidate = first_quantum + offset;
            if (candidate < INT32_MIN || candidate > INT32_MAX) continue;
            const float candidate_rebuilt = reconstruct(candidate, delta_wide, prediction);
            const float candidate_error = std::fabs(sample - candidate_rebuilt);
            if (error > candidate_error) {
                quantum = candidate;
                rebuilt = candidate_rebuilt;
                error = candidate_error;
            }
        }

        const float magnitude = std::fmax(std::fabs(sample), 1.0f);
        const float allowance = magnitude * kRoundingAllowance;
        const float bound = absolute_error + allowance;
        if (!is_finite_f32(rebuilt) || error > bound)
            throw std::overflow_error("requested error bound is not representable for input scale");

        quanta[i] = static_cast<int32_t>(quantum);
        reconstruction[i] = rebuilt;
        before_previous = previous;
        previous = rebuilt;
    }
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

    std::array<int32_t, kSamplesPerBlock> quanta;
    std::array<float, kSamplesPerBlock> reconstruction;
    std::array<uint8_t, kSamplesPerBlock * kMaxErrorTokenBytesPerSample> tokens;

    const float absolute_error = codec.absolute_error();
    quantize_error_bounded(block.samples, block.count, block.predictor_mode, block.predictor_parameter,
                           absolute_error, quanta.data(), reconstruction.data());
    const size_t token_count = write_error_tokens(quanta.data(), block.count, tokens.data());

    std::array<uint32_t, 256> occurrences{};
    for (size_t i = 0; i < token_count; ++i) ++occurrences[tokens[i]];
    std::vector<float> weights(256);
    for (size_t symbol = 0; symbol < 256; ++symbol) weights[symbol] = static_cast<float>(occurrences[symbol]);

    BlockBody body;
    body.quantization_mode = QuantizationMode::ErrorBounded;
    body.model_scale = absolute_error + absolute_error;
    body.model_shape = 2.0f;
    const InterleavedRansEncoder encoder(weights);
    body.payload = encoder.encode(tokens.data(), token_count);
    return body;
}

}  // namespace orvane
