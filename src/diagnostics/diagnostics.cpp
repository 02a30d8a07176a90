// The diagnostics the module exposes: per-block modelling and named quantizer kernels.
#include "diagnostics/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/block_record.hpp"
#include "model/ged.hpp"
#include "model/predictor.hpp"

namespace orvane {

ImpulsiveBlockReport analyze_impulsive_blocks(const float* samples, size_t count) {
    ImpulsiveBlockReport report;
    if (count == 0) {
        return report;
    }
    // One buffer for the whole signal; a short last block leaves stale values
    // beyond its count, which nothing reads.
    std::vector<float> residuals(kSamplesPerBlock, 0.0f);
    const GedEstimator estimator;
    const uint64_t block_count = block_count_for(count);
    float minimum_beta = 5.0f;
    double maximum_ratio = 0.0;
    for (uint64_t block = 0; block < block_count; ++block) {
        const uint64_t first = block * kSamplesPerBlock;
        const size_t size = static_cast<size_t>(std::min<uint64_t>(kSamplesPerBlock, count - first));
        const float* values = samples + first;

        // The encoder's own modelling of a block: predictor choice, open-loop residuals, fit.
        float coefficient = 0.0f;
        const PredictorMode mode = select_optimal_predictor(values, size, coefficient);
        Predictor::residuals(values, residuals.data(), size, mode, coefficient);
        const GedParameters model = estimator.estimate(residuals.data(), size);

        float peak = 0.0f;
        for (size_t i = 0; i < size; ++i) {
            const float magnitude = std::fabs(residuals[i]);
            if (magnitude > peak) {
                peak = magnitude;
            }
        }

        // Standard deviation of the model, as the quantizer design computes it.
        const double beta = static_cast<double>(model.beta);
        const double gamma_ratio = std::tgamma(3.0 / beta) / std::tgamma(1.0 / beta);
        double sigma = 0.0;
        if (!(gamma_ratio < 0.0)) {
            const double root = std::sqrt(gamma_ratio);
            sigma = root * static_cast<double>(model.alpha);
        }
        const bool has_sigma = sigma > 0.0;  // false for NaN and for a zero scale

        if (model.beta < minimum_beta) {
            minimum_beta = model.beta;
        }
        if (has_sigma) {
            const double ratio = static_cast<double>(peak) / sigma;
            if (ratio > maximum_ratio) {
                maximum_ratio = ratio;
            }
            if (model.beta < 0.8f && ratio > 8.0) {
                ++report.triggered_blocks;
                report.triggered_block_indices.push_back(block);
            }
        }
    }
    report.blocks = block_count;
    report.minimum_beta = minimum_beta;
    report.maximum_peak_sigma = maximum_ratio;
    return report;
}

ECLMQuantizer design_benchmark_quantizer(float rate, float alpha, float beta, float peak) {
    ECLMQuantizer quantizer(rate, 0.3f);
    const GedParameters model{0.0f, alpha, beta};
    quantizer.design(model, 40, 0.0f, peak);
    return quantizer;
}

QuantizerKernel resolve_quantizer_kernel(std::string_view name, simd::Backend detected) {
    using simd::Backend;
    if (name == "exact") {
        return {true, Backend::scalar};
    }
    if (name == "scalar") {
        return {false, Backend::scalar};
    }
    if (name == "native") {
        return {false, detected};
    }
    // A vector backend is accepted only where the processor (and ORVANE_SIMD)
    // would let the codec itself run it.
    if (name == "avx2" && (detected == Backend::avx2 || detected == Backend::avx512)) {
        return {false, Backend::avx2};
    }
    if (name == "avx512" && detected == Backend::avx512) {
        return {false, Backend::avx512};
    }
    if (name == "neon" && detected == Backend::neon) {
        return {false, Backend::neon};
    }
    throw std::invalid_argument("requested SIMD backend is unavailable");
}

void quantize_with_named_kernel(const ECLMQuantizer& quantizer, std::string_view name, const float* values,
                                uint8_t* codes, size_t count) {
    const QuantizerKernel kernel = resolve_quantizer_kernel(name, simd::detect_backend());
    if (kernel.exact) {
        quantizer.quantize_exact(values, codes, count);
    } else {
        quantizer.quantize_polynomial_backend(values, codes, count, kernel.backend);
    }
}

void reconstruct_codes(const ECLMQuantizer& quantizer, const uint8_t* codes, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = quantizer.codebook.at(codes[i]);
    }
}

}  // namespace orvane
