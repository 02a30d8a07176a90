// Throughput of the moment kernels and the GED estimator, and the cost of one
// call of the model's distribution functions, beside a memcpy baseline.
// Google Benchmark: --benchmark_filter picks cases.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/compiler.hpp"
#include "memcpy_baseline.hpp"
#include "model/ged.hpp"
#include "model/simd.hpp"

namespace {

using namespace orvane;

constexpr size_t kBlock = 2048;
constexpr size_t kBlocks = 2048;
// 2048 blocks of 2048 floats make 16 MiB.
constexpr size_t kBytes = kBlock * kBlocks * sizeof(float);
constexpr int kPoints = 4096;  // threshold sweep of a quantizer design

// The data is built on the first call and shared by all cases after that. Cases fetch it before
// their timing loop, so generating it is not measured.
const std::vector<float>& values() {
    static const std::vector<float> built = [] {
        std::mt19937 generator(1);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> v(kBlock * kBlocks);
        for (float& x : v) x = normal(generator);
        return v;
    }();
    return built;
}

// Reports kBytes for each iteration, so a case that calls this must go through the whole data set
// once per iteration.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

// The kernel for a backend, when this processor runs it.
using MomentKernel = void (*)(const float*, size_t, float&, float&);
// Returns null when the processor can't run the requested kernel, and the caller must check for
// that before calling it.
MomentKernel moment_kernel(simd::Backend backend) {
    if (backend == simd::Backend::scalar) return simd::accumulate_moments_scalar;
#if ORVANE_X86
    const simd::Backend detected = simd::detect_backend();
    // detect_backend reports a single backend, so a processor reported as avx512 must be accepted
    // for the avx2 kernel as well.
    const bool has_avx2 = detected == simd::Backend::avx2 || detected == simd::Backend::avx512;
    if (backend == simd::Backend::avx2 && has_avx2) return simd::accumulate_moments_avx2;
    if (backend == simd::Backend::avx512 && detected == simd::Backend::avx512) return simd::accumulate_moments_avx512;
#endif
    return nullptr;
}

void moments(benchmark::State& state, simd::Backend backend) {
    const MomentKernel kernel = moment_kernel(backend);
    if (kernel == nullptr) {
        // The return has to follow, because SkipWithError only marks the run as failed and does
        // not leave the function.
        state.SkipWithError("backend not available on this processor");
        return;
    }
    const std::vector<float>& v = values();
    for (auto _ : state) {
        for (size_t b = 0; b < kBlocks; ++b) {
            // The sums start from zero for each block, so every kernel call stands for one
            // independent block. Both are then handed to DoNotOptimize, which keeps the call from
            // being removed.
            float s1 = 0.0f, s2 = 0.0f;
            kernel(v.data() + b * kBlock, kBlock, s1, s2);
            benchmark::DoNotOptimize(s1);
            benchmark::DoNotOptimize(s2);
        }
    }
    set_bytes(state);
    // The label names the backend found on this processor, which may differ from the one the case
    // asks for.
    state.SetLabel(std::string("detected ") + simd::backend_name(simd::detect_backend()));
}

void ged_estimate(benchmark::State& state) {
    // One estimator serves all blocks and is built outside the loop, so only the estimate calls
    // are timed.
    const GedEstimator estimator;
    const std::vector<float>& v = values();
    for (auto _ : state) {
        for (size_t b = 0; b < kBlocks; ++b)
            benchmark::DoNotOptimize(estimator.estimate(v.data() + b * kBlock, kBlock));
    }
    set_bytes(state);
}

// The argument is the shape beta in tenths; items are calls.
template <double (*Function)(const GedParameters&, double)>
void distribution_function(benchmark::State& state) {
    // Location 0 and scale 1 are fixed and only the shape changes: an argument of 3 gives 0.3 and
    // 20 gives 2.0.
    const GedParameters model{0.0f, 1.0f, static_cast<float>(state.range(0)) / 10.0f};
    for (auto _ : state) {
        double sum = 0.0;
        // The points run from -6 to just below 6 in steps of 12 / 4096, about 0.003, with i = 2048
        // landing on 0. Summing the results keeps every call in use.
        for (int i = 0; i < kPoints; ++i) sum += Function(model, -6.0 + 12.0 * i / kPoints);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
}

}  // namespace

// The baseline copies as many bytes as the moment cases read per iteration, so the rates can be
// set side by side.
BENCHMARK(orvane::bench::memcpy_baseline)->Arg(kBytes);
BENCHMARK_CAPTURE(moments, scalar, simd::Backend::scalar);
// The vector kernels exist on x86 alone.
#if ORVANE_X86
BENCHMARK_CAPTURE(moments, avx2, simd::Backend::avx2);
BENCHMARK_CAPTURE(moments, avx512, simd::Backend::avx512);
#endif
BENCHMARK(ged_estimate);
// The shapes are 0.3, 1, 2 and 4. Shape 1 is the Laplacian and shape 2 the Gaussian; 0.3 has
// heavier tails than either and 4 has lighter ones.
BENCHMARK(distribution_function<ged_cdf>)->Name("ged_cdf")->Arg(3)->Arg(10)->Arg(20)->Arg(40);
BENCHMARK(distribution_function<ged_partial_moment>)->Name("ged_partial_moment")->Arg(3)->Arg(10)->Arg(20)->Arg(40);
