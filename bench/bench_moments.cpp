// Throughput of the moment kernels and the GED estimator, and the cost of one
// call of the model's distribution functions, beside a memcpy baseline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "model/ged.hpp"
#include "model/simd.hpp"

#include "bench_timing.hpp"

namespace {

// Median seconds of one run of body, over 15 repeats after one warm-up run.
double median_seconds(const std::function<void()>& body, int repeats = 15) {
    return orvane::bench::median_seconds(body, repeats);
}

volatile float sink_float = 0.0f;
volatile double sink_double = 0.0;

}  // namespace

int main() {
    using namespace orvane;
    constexpr size_t kBlock = 2048;
    constexpr size_t kBlocks = 2048;
    std::mt19937 generator(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(kBlock * kBlocks);
    for (float& v : values) {
        v = normal(generator);
    }
    std::vector<float> copy(values.size());
    const double megabytes = static_cast<double>(values.size() * sizeof(float)) / 1e6;

    const double memcpy_time =
        median_seconds([&] { std::memcpy(copy.data(), values.data(), values.size() * sizeof(float)); });
    std::printf("backend (rule now): %s\n", simd::backend_name(simd::detect_backend()));
    std::printf("%-28s %10.1f MB/s\n", "memcpy (baseline)", megabytes / memcpy_time);

    struct Kernel {
        const char* name;
        void (*function)(const float*, size_t, float&, float&);
        bool available;
    };
    const simd::Backend backend = simd::detect_backend();
    const Kernel kernels[] = {
        {"moments scalar", simd::accumulate_moments_scalar, true},
        {"moments avx2", simd::accumulate_moments_avx2,
         backend == simd::Backend::avx2 || backend == simd::Backend::avx512},
        {"moments avx512", simd::accumulate_moments_avx512, backend == simd::Backend::avx512},
    };
    for (const Kernel& kernel : kernels) {
        if (!kernel.available) {
            continue;
        }
        const double time = median_seconds([&] {
            for (size_t b = 0; b < kBlocks; ++b) {
                float s1 = 0.0f, s2 = 0.0f;
                kernel.function(values.data() + b * kBlock, kBlock, s1, s2);
                sink_float = s1 + s2;
            }
        });
        std::printf("%-28s %10.1f MB/s\n", kernel.name, megabytes / time);
    }

    const GedEstimator estimator;
    const double estimate_time = median_seconds([&] {
        for (size_t b = 0; b < kBlocks; ++b) {
            sink_float = estimator.estimate(values.data() + b * kBlock, kBlock).alpha;
        }
    });
    std::printf("%-28s %10.1f MB/s  (%.2f us per 2048-sample block)\n", "GedEstimator::estimate",
                megabytes / estimate_time, estimate_time / kBlocks * 1e6);

    // Distribution functions over a threshold sweep, as a quantizer design uses them.
    constexpr int kPoints = 4096;
    for (float beta : {0.3f, 1.0f, 2.0f, 4.0f}) {
        const GedParameters model{0.0f, 1.0f, beta};
        const double cdf_time = median_seconds([&] {
            double sum = 0.0;
            for (int i = 0; i < kPoints; ++i) {
                sum += ged_cdf(model, -6.0 + 12.0 * i / kPoints);
            }
            sink_double = sum;
        });
        const double moment_time = median_seconds([&] {
            double sum = 0.0;
            for (int i = 0; i < kPoints; ++i) {
                sum += ged_partial_moment(model, -6.0 + 12.0 * i / kPoints);
            }
            sink_double = sum;
        });
        std::printf("beta %.1f: ged_cdf %7.1f ns/call, ged_partial_moment %7.1f ns/call\n", beta,
                    cdf_time / kPoints * 1e9, moment_time / kPoints * 1e9);
    }
    return 0;
}
