// Diagnostics of the signal modelling that the module exposes: the encoder's
// per-block modelling run over a whole signal without coding it, and the
// named-kernel quantization of a benchmark quantizer. Above the model and the
// block partition; nothing here touches the stream format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/eclm_quantizer.hpp"
#include "model/simd.hpp"

namespace orvane {

// Which blocks of a signal meet the quantizer's heavy-tail criterion: shape
// below 0.8 and a peak residual beyond eight model standard deviations.
struct ImpulsiveBlockReport {
    uint64_t blocks = 0;
    uint64_t triggered_blocks = 0;
    std::vector<uint64_t> triggered_block_indices;
    float minimum_beta = 5.0f;        // smallest estimated shape, starting from 5
    double maximum_peak_sigma = 0.0;  // largest peak / standard deviation over blocks that have one
};

// Per block of kSamplesPerBlock samples: the encoder's predictor choice, its open-loop
// residuals and their GED fit. Fails as a whole with the estimator's errors.
ImpulsiveBlockReport analyze_impulsive_blocks(const float* samples, size_t count);

// A quantizer as the benchmark designs it: rate-derived levels, dead-zone factor
// 0.3, model {0, alpha, beta}, 40 iterations from lambda 0.
ECLMQuantizer design_benchmark_quantizer(float rate, float alpha, float beta, float peak);

// The kernel a diagnostic kernel name selects: the exact threshold search, or the
// polynomial kernel with a backend.
struct QuantizerKernel {
    bool exact;
    simd::Backend backend;
};

// Resolves "exact", "scalar", "native", "avx2", "avx512" or "neon" (compared
// byte for byte) against the backend the selection rule yields now. A name the
// processor cannot run, or any other name, throws std::invalid_argument
// "requested SIMD backend is unavailable".
QuantizerKernel resolve_quantizer_kernel(std::string_view name, simd::Backend detected);

// Resolves the name against detect_backend() evaluated now, then runs the kernel.
void quantize_with_named_kernel(const ECLMQuantizer& quantizer, std::string_view name, const float* values,
                                uint8_t* codes, size_t count);

// out[i] = codebook entry of codes[i], in order; a code beyond the codebook
// throws std::out_of_range after the earlier outputs were written.
void reconstruct_codes(const ECLMQuantizer& quantizer, const uint8_t* codes, float* out, size_t count);

}  // namespace orvane
