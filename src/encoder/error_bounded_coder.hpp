// The error-bounded block coder: every sample becomes a whole number of quanta
// of twice the error bound, predicted in closed loop from the samples the
// decoder will rebuild, and the quanta travel as rANS-coded error tokens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/block_coder.hpp"
#include "model/predictor.hpp"

namespace orvane {

// Largest number of token bytes one sample can produce: a tag and a five-byte
// varint. Zero runs are shorter per sample, so count × this bounds a block.
inline constexpr size_t kMaxErrorTokenBytesPerSample = 6;

// Closed-loop quantization of count samples under the bound absolute_error.
// Writes count quanta and the count reconstructions that the decoder will
// produce from them. Throws std::invalid_argument when twice the bound is not a
// positive finite float, std::overflow_error when a prediction, a quantum or the
// best reconstruction cannot be represented.
void quantize_error_bounded(const float* samples, size_t count, PredictorMode mode, float parameter,
                            float absolute_error, int32_t* quanta, float* reconstruction);

// The error token stream of the quanta: one zero-run token per maximal run of
// zeros, one value token per non-zero quantum. tokens needs room for
// kMaxErrorTokenBytesPerSample × count bytes; returns the bytes written.
size_t write_error_tokens(const int32_t* quanta, size_t count, uint8_t* tokens);

// The BlockCoder for error-bounded mode (absolute_error > 0). Leaves the
// committed bytes untouched: no byte budget applies in this mode.
BlockBody code_error_bounded_block(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed);

// Why a block could not be quantized, in the order the checks run.
enum class QuantizationFailure : uint8_t {
    None,
    InvalidStep,        // twice the bound is not a positive finite float
    PredictorOverflow,  // a prediction is not finite
    QuantumOverflow,    // a rounded quantum leaves the 32-bit range
    NotRepresentable,   // the best reconstruction is not finite or breaks the bound
};

// Throws the exception (class and message) that stands for the failure.
[[noreturn]] void raise_quantization_failure(QuantizationFailure failure);

struct ErrorBoundedResult {
    BlockBody body;
    QuantizationFailure failure = QuantizationFailure::None;
};

// The most blocks code_error_bounded_group codes at once.
inline constexpr size_t kErrorBoundedGroupLimit = 8;

// Codes up to kErrorBoundedGroupLimit blocks with their closed loops
// interleaved (in vector lanes where the processor has them), which hides
// most of the latency of each sample's dependency on the one before. Every result is exactly that of
// code_error_bounded_block on each block; failures come back in the results instead of being thrown, so that the caller
// reports them in stream order. The blocks after a failing one are not coded (their results are left empty and without
// failure).
void code_error_bounded_group(const BlockInput* blocks, size_t count, const OrvaneCodec& codec,
                              ErrorBoundedResult* results);

}  // namespace orvane
