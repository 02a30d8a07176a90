#include "format/block_decoder.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "entropy/rans.hpp"
#include "format/stream_format.hpp"
#include "model/predictor.hpp"
#include "orvane/errors.hpp"

namespace orvane::internal {
namespace {

// Kept out of line and cold so that the rebuild loops keep only a predictable branch per check.
[[noreturn, gnu::cold, gnu::noinline]] void throw_corrupted(const char* message)
{
    throw CorruptedStreamException(message);
}

// NaN fails the comparison, so one test covers both NaN and the infinities.
inline bool is_finite(float value)
{
    return std::fabs(value) <= std::numeric_limits<float>::max();
}

constexpr uint64_t kSamplesPerBlockLimit = 2048;
// The largest harmonic coefficient a record may carry: 0.999 plus room for the encoder's float rounding.
const float kHarmonicParameterLimit = std::bit_cast<float>(uint32_t{0x3F7FBE88});
constexpr size_t kCodebookSymbolLimit = size_t{1} << 30;

// Fixed body fields, as record offsets (the body starts after the 4-byte length prefix).
constexpr uint64_t kSampleCountOffset = 4;
constexpr uint64_t kPredictorModeOffset = 8;
constexpr uint64_t kQuantizationModeOffset = 9;
constexpr uint64_t kBlockFlagsOffset = 10;
constexpr uint64_t kPredictorParameterOffset = 12;
constexpr uint64_t kModelScaleOffset = 16;
constexpr uint64_t kModelShapeOffset = 20;
constexpr uint64_t kLevelCountOffset = 24;
constexpr uint64_t kBlockExtensionOffset = 26;
constexpr uint64_t kPayloadSizeOffset = 28;
constexpr uint64_t kCodebookOffset = 32;
constexpr uint64_t kFixedBodySize = 28;

// The rebuild loops are instantiated once per predictor so that the mode switch inside predict_sample folds away
// at compile time; the arithmetic per sample is exactly the shared prediction rule followed by one reconstruction
// step.
template <PredictorMode Mode>
void rebuild_codebook_samples(const uint8_t* symbols, const float* levels, uint32_t level_count, uint32_t count,
                              float parameter, float history1, float history2, float* out)
{
    float previous = history1;
    float before_previous = history2;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t symbol = symbols[i];
        if (symbol >= level_count) {
            throw_corrupted("symbol exceeds codebook");
        }
        const float prediction = predict_sample(Mode, parameter, i, previous, before_previous);
        const float sample = prediction + levels[symbol];
        if (!is_finite(sample)) {
            throw_corrupted("non-finite reconstruction");
        }
        out[i] = sample;
        before_previous = previous;
        previous = sample;
    }
}

template <PredictorMode Mode>
void rebuild_error_bounded_samples(const int32_t* quanta, double delta, uint32_t count, float parameter,
                                   float history1, float history2, float* out)
{
    float previous = history1;
    float before_previous = history2;
    for (uint32_t i = 0; i < count; ++i) {
        const float prediction = predict_sample(Mode, parameter, i, previous, before_previous);
        // Separate multiply and add in double, then a single rounding to float: the encoder's closed loop made
        // exactly these roundings.
        const double product = static_cast<double>(quanta[i]) * delta;
        const double sum = product + static_cast<double>(prediction);
        const float sample = static_cast<float>(sum);
        if (!is_finite(sample)) {
            throw_corrupted("non-finite reconstruction");
        }
        out[i] = sample;
        before_previous = previous;
        previous = sample;
    }
}

// Expands the error token string into exactly `count` quanta, validating all of it before anything is rebuilt.
void expand_error_tokens(const std::vector<uint8_t>& tokens, uint32_t count, int32_t* quanta)
{
    const size_t length = tokens.size();
    size_t position = 0;
    uint32_t produced = 0;
    while (position < length && produced < count) {
        const uint8_t tag = tokens[position];
        size_t cursor = position + 1;
        uint32_t value = 0;
        for (unsigned group = 0;; ++group) {
            if (cursor >= length) {
                throw_corrupted("truncated error token varint");
            }
            const uint8_t byte = tokens[cursor];
            ++cursor;
            if (group == 4 && byte > 0x0F) {
                throw_corrupted("error token varint overflow");
            }
            value |= static_cast<uint32_t>(byte & 0x7F) << (7 * group);
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (tag == 0) {
            if (value == 0 || value > count - produced) {
                throw_corrupted("invalid zero-run length");
            }
            std::fill_n(quanta + produced, value, int32_t{0});
            produced += value;
        } else if (tag == 1) {
            if (value == 0) {
                throw_corrupted("zero encoded as non-zero quantum");
            }
            const uint32_t magnitude = value >> 1;
            const uint32_t sign_mask = 0u - (value & 1u);
            quanta[produced] = static_cast<int32_t>(magnitude ^ sign_mask);
            ++produced;
        } else {
            throw_corrupted("invalid error token tag");
        }
        position = cursor;
    }
    if (produced != count || position != length) {
        throw_corrupted("inconsistent error token stream");
    }
}

void decode_error_bounded_body(const uint8_t* data, uint64_t body_size, uint32_t sample_count,
                               PredictorMode predictor_mode, float parameter, float model_scale,
                               uint16_t level_count, uint32_t payload_size, float history1, float history2,
                               float* out)
{
    if (level_count != 0) {
        throw_corrupted("error mode cannot contain a codebook");
    }
    if (payload_size != body_size - kFixedBodySize) {
        throw_corrupted("invalid compressed payload length");
    }
    if (!(model_scale > 0.0f)) {
        throw_corrupted("invalid error-bounded delta");
    }
    const size_t token_limit = size_t{7} * sample_count + 2;
    std::vector<uint8_t> tokens;
    try {
        tokens = InterleavedRansDecoder::decode(data + kCodebookOffset, payload_size, 0, token_limit);
    } catch (const CorruptedStreamException& error) {
        throw CorruptedStreamException(std::string("invalid error rANS payload: ") + error.what());
    }
    if (tokens.size() > token_limit) {
        throw_corrupted("oversized error token stream");
    }
    std::array<int32_t, kSamplesPerBlockLimit> quanta;
    expand_error_tokens(tokens, sample_count, quanta.data());

    const double delta = static_cast<double>(model_scale);
    switch (predictor_mode) {
    case PredictorMode::Previous:
        rebuild_error_bounded_samples<PredictorMode::Previous>(quanta.data(), delta, sample_count, parameter,
                                                               history1, history2, out);
        break;
    case PredictorMode::Harmonic:
        rebuild_error_bounded_samples<PredictorMode::Harmonic>(quanta.data(), delta, sample_count, parameter,
                                                               history1, history2, out);
        break;
    case PredictorMode::Linear:
        rebuild_error_bounded_samples<PredictorMode::Linear>(quanta.data(), delta, sample_count, parameter,
                                                             history1, history2, out);
        break;
    }
}

void decode_codebook_body(const uint8_t* data, uint64_t body_size, uint32_t sample_count,
                          PredictorMode predictor_mode, float parameter, float model_scale, float model_shape,
                          uint16_t level_count, uint32_t payload_size, float history1, float history2, float* out)
{
    if (model_scale < 0.0f || model_shape < 0.2f || model_shape > 5.0f) {
        throw_corrupted("invalid GED parameters");
    }
    if (level_count < 4 || level_count > 256) {
        throw_corrupted("invalid quantizer codebook size");
    }
    std::array<float, 256> levels;
    for (uint32_t k = 0; k < level_count; ++k) {
        if (kFixedBodySize + 4 * (uint64_t{k} + 1) > body_size) {
            throw_corrupted("OrvaneStream block buffer overrun");
        }
        const float level = load_f32(data + kCodebookOffset + 4 * uint64_t{k});
        if (!is_finite(level)) {
            throw_corrupted("non-finite codebook level");
        }
        levels[k] = level;
    }
    // Every level fitted in the body, so this subtraction cannot wrap.
    if (payload_size != body_size - kFixedBodySize - 4 * uint64_t{level_count}) {
        throw_corrupted("invalid compressed payload length");
    }
    std::vector<uint8_t> symbols;
    try {
        symbols = InterleavedRansDecoder::decode(data + kCodebookOffset + 4 * uint64_t{level_count}, payload_size,
                                                 sample_count, kCodebookSymbolLimit);
    } catch (const CorruptedStreamException& error) {
        throw CorruptedStreamException(std::string("invalid rANS payload: ") + error.what());
    }
    // The decoder enforces the expected count; this guards the loop below against reading past the symbols.
    if (symbols.size() != sample_count) {
        throw_corrupted("invalid rANS payload: rANS symbol count mismatch");
    }

    switch (predictor_mode) {
    case PredictorMode::Previous:
        rebuild_codebook_samples<PredictorMode::Previous>(symbols.data(), levels.data(), level_count, sample_count,
                                                          parameter, history1, history2, out);
        break;
    case PredictorMode::Harmonic:
        rebuild_codebook_samples<PredictorMode::Harmonic>(symbols.data(), levels.data(), level_count, sample_count,
                                                          parameter, history1, history2, out);
        break;
    case PredictorMode::Linear:
        rebuild_codebook_samples<PredictorMode::Linear>(symbols.data(), levels.data(), level_count, sample_count,
                                                        parameter, history1, history2, out);
        break;
    }
}

}  // namespace

BlockDecodeResult decode_block_record(const uint8_t* data, uint64_t size, std::span<float> out, float history1,
                                      float history2)
{
    if (data == nullptr) {
        throw_corrupted("null compressed block pointer");
    }
    if (size < 4) {
        throw_corrupted("OrvaneStream block buffer overrun");
    }
    const uint64_t body_size = load_u32(data);
    if (body_size < kFixedBodySize || body_size > 16777216) {
        throw_corrupted("invalid block body size");
    }
    const uint64_t record_size = record_size_for_body(body_size);
    if (size < record_size) {
        throw_corrupted("truncated block record");
    }
    const uint32_t stored_crc = load_u32(data + 4 + body_size);
    for (uint64_t offset = 8 + body_size; offset < record_size; ++offset) {
        if (data[offset] != 0) {
            throw_corrupted("non-zero block padding");
        }
    }
    if (crc32c(data + 4, body_size) != stored_crc) {
        throw_corrupted("block CRC32-C mismatch");
    }

    const uint32_t sample_count = load_u32(data + kSampleCountOffset);
    const uint8_t predictor_byte = data[kPredictorModeOffset];
    const uint8_t quantization_byte = data[kQuantizationModeOffset];
    if (load_u16(data + kBlockFlagsOffset) != 0) {
        throw_corrupted("unsupported block flags");
    }
    if (predictor_byte > 2) {
        throw_corrupted("invalid predictor mode");
    }
    if (quantization_byte > 1) {
        throw_corrupted("invalid quantization mode");
    }
    if (sample_count == 0 || sample_count > kSamplesPerBlockLimit || sample_count > out.size()) {
        throw_corrupted("invalid block sample count");
    }
    const float parameter = load_f32(data + kPredictorParameterOffset);
    if (load_u16(data + kBlockExtensionOffset) != 0) {
        throw_corrupted("unsupported block extension");
    }
    const auto predictor_mode = static_cast<PredictorMode>(predictor_byte);
    if (!is_finite(parameter) ||
        (predictor_mode == PredictorMode::Harmonic && std::fabs(parameter) > kHarmonicParameterLimit)) {
        throw_corrupted("invalid harmonic predictor parameter");
    }
    const float model_scale = load_f32(data + kModelScaleOffset);
    const float model_shape = load_f32(data + kModelShapeOffset);
    const uint16_t level_count = load_u16(data + kLevelCountOffset);
    const uint32_t payload_size = load_u32(data + kPayloadSizeOffset);
    if (!is_finite(model_scale) || !is_finite(model_shape)) {
        throw_corrupted("non-finite block model parameter");
    }

    if (quantization_byte == static_cast<uint8_t>(QuantizationMode::ErrorBounded)) {
        decode_error_bounded_body(data, body_size, sample_count, predictor_mode, parameter, model_scale,
                                  level_count, payload_size, history1, history2, out.data());
    } else {
        decode_codebook_body(data, body_size, sample_count, predictor_mode, parameter, model_scale, model_shape,
                             level_count, payload_size, history1, history2, out.data());
    }
    return BlockDecodeResult{sample_count, record_size, quantization_byte};
}

}  // namespace orvane::internal
