// Cost of the ECLM quantizer design (cached against the straightforward
// evaluation of the distribution functions) and throughput of the quantize
// operations per kernel, beside a memcpy baseline measured in the same run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "model/eclm_quantizer.hpp"
#include "model/simd.hpp"

#include "bench_timing.hpp"

namespace {

// Median seconds of one run of body, over 9 repeats after one warm-up run.
double median_seconds(const std::function<void()>& body, int repeats = 9) {
    return orvane::bench::median_seconds(body, repeats);
}

volatile float sink_float = 0.0f;
volatile unsigned sink_code = 0;

double model_sigma(double alpha, double beta) {
    return alpha * std::sqrt(std::tgamma(3.0 / beta) / std::tgamma(1.0 / beta));
}

}  // namespace

int main() {
    using namespace orvane;

    // ---- designs per second, as the encoder runs them (40 iterations)
    struct DesignCase {
        const char* name;
        float rate;  // the payload rate the encoder hands over; decides the level count
        float beta;
        double peak_in_sigmas;
    };
    const DesignCase designs[] = {
        {"4 levels, ordinary", 1.796875f, 1.2f, 0.0},   {"4 levels, heavy tail", 1.796875f, 0.5f, 100.0},
        {"12 levels, ordinary", 3.609375f, 1.2f, 0.0},  {"12 levels, heavy tail", 3.609375f, 0.5f, 100.0},
        {"15 levels, ordinary", 3.859375f, 1.2f, 0.0},  {"15 levels, heavy tail", 3.859375f, 0.5f, 100.0},
    };
    std::printf("%-24s %14s %18s %8s\n", "design (40 iterations)", "designs/s", "straightforward/s", "ratio");
    for (const DesignCase& c : designs) {
        const GedParameters model{0.0f, 1.7f, c.beta};
        const float peak = static_cast<float>(c.peak_in_sigmas * model_sigma(model.alpha, c.beta));
        constexpr int kDesigns = 40;
        const double cached = median_seconds([&] {
            for (int i = 0; i < kDesigns; ++i) {
                ECLMQuantizer q(c.rate, 0.3f);
                q.design(model, 40, 0.0f, peak);
                sink_float = q.lambda;
            }
        });
        const double straightforward = median_seconds([&] {
            for (int i = 0; i < kDesigns; ++i) {
                ECLMQuantizer q(c.rate, 0.3f);
                q.design_uncached(model, 40, 0.0f, peak);
                sink_float = q.lambda;
            }
        });
        std::printf("%-24s %14.0f %18.0f %7.2fx\n", c.name, kDesigns / cached, kDesigns / straightforward,
                    straightforward / cached);
    }

    // ---- array quantizers: MB/s of float input
    constexpr size_t kCount = size_t{1} << 22;
    std::mt19937 generator(3);
    std::exponential_distribution<float> magnitude(1.0f);
    std::bernoulli_distribution negative(0.5);
    std::vector<float> values(kCount);
    for (float& v : values) {
        const float m = magnitude(generator);
        v = negative(generator) ? -m : m;
    }
    std::vector<float> copy(kCount);
    std::vector<uint8_t> codes(kCount);
    const double megabytes = static_cast<double>(kCount * sizeof(float)) / 1e6;

    const simd::Backend detected = simd::detect_backend();
    std::printf("\nbackend (rule now): %s\n", simd::backend_name(detected));
    const double memcpy_time =
        median_seconds([&] { std::memcpy(copy.data(), values.data(), kCount * sizeof(float)); });
    std::printf("%-40s %10.1f MB/s\n", "memcpy (baseline)", megabytes / memcpy_time);

    for (const float rate : {3.609375f, 8.0f}) {
        ECLMQuantizer q(rate, 0.3f);
        q.design(GedParameters{0.0f, 1.0f, 1.0f}, 40, 0.0f, 0.0f);
        std::printf("%zu levels:\n", q.levels);
        struct Run {
            const char* name;
            simd::Backend backend;
            bool available;
        };
        const bool has_avx2 = detected == simd::Backend::avx2 || detected == simd::Backend::avx512;
        const Run runs[] = {
            {"  quantize_polynomial_backend scalar", simd::Backend::scalar, true},
            {"  quantize_polynomial_backend avx2", simd::Backend::avx2, has_avx2},
            {"  quantize_polynomial_backend avx512", simd::Backend::avx512, detected == simd::Backend::avx512},
        };
        for (const Run& run : runs) {
            if (!run.available) {
                continue;
            }
            const double time = median_seconds(
                [&] { q.quantize_polynomial_backend(values.data(), codes.data(), kCount, run.backend); });
            std::printf("%-40s %10.1f MB/s\n", run.name, megabytes / time);
        }
        const double cached_time = median_seconds([&] { q.quantize(values.data(), codes.data(), kCount); });
        std::printf("%-40s %10.1f MB/s\n", "  quantize (cached backend)", megabytes / cached_time);
        const double exact_time = median_seconds([&] { q.quantize_exact(values.data(), codes.data(), kCount); });
        std::printf("%-40s %10.1f MB/s\n", "  quantize_exact", megabytes / exact_time);
        const double single_time = median_seconds([&] {
            unsigned sum = 0;
            for (size_t i = 0; i < kCount; ++i) {
                sum += q.quantize(values[i]);
            }
            sink_code = sum;
        });
        std::printf("%-40s %10.1f MB/s\n", "  quantize (single value, in a loop)", megabytes / single_time);
    }
    return 0;
}
