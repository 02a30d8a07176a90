// Cost of the ECLM quantizer design (cached against the straightforward
// evaluation of the distribution functions) and throughput of the quantize
// operations per kernel, beside a memcpy baseline. Google Benchmark:
// --benchmark_filter picks cases.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/compiler.hpp"
#include "memcpy_baseline.hpp"
#include "model/eclm_quantizer.hpp"
#include "model/simd.hpp"

namespace {

using namespace orvane;

constexpr int kDesignIterations = 40;  // as the encoder runs a design
// 4,194,304 values, or 16 MiB of float32.
constexpr size_t kCount = size_t{1} << 22;
constexpr size_t kBytes = kCount * sizeof(float);

// The standard deviation of a generalized Gaussian with scale alpha and shape beta, which must be
// positive. For alpha = 1 and beta = 1 it is sqrt(2 / 1), about 1.414.
double model_sigma(double alpha, double beta) {
    return alpha * std::sqrt(std::tgamma(3.0 / beta) / std::tgamma(1.0 / beta));
}

struct DesignCase {
    float rate;  // the payload rate the encoder hands over; decides the level count
    float beta;
    // The distance of the peak in standard deviations, so that it scales with the model. Zero
    // marks an ordinary case, both for the peak and for the label.
    double peak_in_sigmas;
};
// 4, 12 and 15 levels, each for an ordinary and a heavy-tailed model.
constexpr DesignCase kDesigns[] = {
    {1.796875f, 1.2f, 0.0},   {1.796875f, 0.5f, 100.0}, {3.609375f, 1.2f, 0.0},
    {3.609375f, 0.5f, 100.0}, {3.859375f, 1.2f, 0.0},   {3.859375f, 0.5f, 100.0},
};

// The argument indexes kDesigns; items are designs.
void design(benchmark::State& state, bool cached) {
    const DesignCase& c = kDesigns[state.range(0)];
    const GedParameters model{0.0f, 1.7f, c.beta};
    // For beta = 0.5 the standard deviation is 1.7 * sqrt(120), about 18.6, so 100 sigmas put the
    // peak near 1862. An ordinary case passes 0.
    const float peak = static_cast<float>(c.peak_in_sigmas * model_sigma(model.alpha, c.beta));
    size_t levels = 0;
    for (auto _ : state) {
        // Each iteration starts from a new quantizer, so no design can build on the result of the
        // one before. The construction is therefore part of the measured time.
        ECLMQuantizer q(c.rate, 0.3f);
        if (cached) {
            q.design(model, kDesignIterations, 0.0f, peak);
        } else {
            q.design_uncached(model, kDesignIterations, 0.0f, peak);
        }
        benchmark::DoNotOptimize(q.lambda);
        // Copied out of the loop because the quantizer is gone by the time the label is written.
        levels = q.levels;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(std::to_string(levels) + " levels, " + (c.peak_in_sigmas > 0.0 ? "heavy tail" : "ordinary"));
}

// An exponential magnitude with a random sign gives a unit Laplacian, the same distribution that
// designed() fits its quantizer to. The values are built once and shared by all quantize cases.
const std::vector<float>& values() {
    static const std::vector<float> built = [] {
        std::mt19937 generator(3);
        std::exponential_distribution<float> magnitude(1.0f);
        std::bernoulli_distribution negative(0.5);
        std::vector<float> v(kCount);
        for (float& x : v) {
            const float m = magnitude(generator);
            x = negative(generator) ? -m : m;
        }
        return v;
    }();
    return built;
}

// A quantizer of the given rate designed for a unit Laplacian.
ECLMQuantizer designed(float rate) {
    ECLMQuantizer q(rate, 0.3f);
    // Shape 1 makes the generalized Gaussian a Laplacian. The last argument, the peak, is 0 as in
    // the ordinary design cases.
    q.design(GedParameters{0.0f, 1.0f, 1.0f}, kDesignIterations, 0.0f, 0.0f);
    return q;
}

// Selects the call that quantize() times. The three polynomial values force a certain kernel,
// while the others leave the backend argument out.
enum class Operation { polynomial_scalar, polynomial_avx2, polynomial_avx512, cached_backend, exact, single_value };

// Only the two vector operations depend on the processor, and one that reports avx512 runs the
// avx2 kernel too.
bool available(Operation operation) {
    const simd::Backend detected = simd::detect_backend();
    if (operation == Operation::polynomial_avx512) return detected == simd::Backend::avx512;
    if (operation == Operation::polynomial_avx2)
        return detected == simd::Backend::avx2 || detected == simd::Backend::avx512;
    return true;
}

// The argument is the rate in 64ths (231 = 3.609375 gives 12 levels, 512 = 8.0).
void quantize(benchmark::State& state, Operation operation) {
    // This check must come before the loop, since the polynomial cases name their backend
    // outright.
    if (!available(operation)) {
        state.SkipWithError("backend not available on this processor");
        return;
    }
    const ECLMQuantizer q = designed(static_cast<float>(state.range(0)) / 64.0f);
    const std::vector<float>& v = values();
    // Codes take one byte per value at any level count. The single_value case leaves this buffer
    // untouched.
    std::vector<uint8_t> codes(kCount);
    for (auto _ : state) {
        // The switch runs once per pass over 4 Mi values, so its cost does not show in the
        // throughput.
        switch (operation) {
            case Operation::polynomial_scalar:
                q.quantize_polynomial_backend(v.data(), codes.data(), kCount, simd::Backend::scalar);
                break;
            case Operation::polynomial_avx2:
                q.quantize_polynomial_backend(v.data(), codes.data(), kCount, simd::Backend::avx2);
                break;
            case Operation::polynomial_avx512:
                q.quantize_polynomial_backend(v.data(), codes.data(), kCount, simd::Backend::avx512);
                break;
            case Operation::cached_backend: q.quantize(v.data(), codes.data(), kCount); break;
            case Operation::exact: q.quantize_exact(v.data(), codes.data(), kCount); break;
            case Operation::single_value: {
                // Adding up the results keeps each call in use. Wrap-around does no harm, as the
                // sum is not read as a number.
                unsigned sum = 0;
                for (size_t i = 0; i < kCount; ++i) sum += q.quantize(v[i]);
                benchmark::DoNotOptimize(sum);
                break;
            }
        }
        benchmark::DoNotOptimize(codes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
    state.SetLabel(std::to_string(q.levels) + " levels");
}

// Registers one run for each entry of kDesigns, at present arguments 0 to 5, so a new entry is
// picked up without a change here.
void design_arguments(benchmark::internal::Benchmark* benchmark) {
    for (size_t i = 0; i < std::size(kDesigns); ++i) benchmark->Arg(static_cast<int64_t>(i));
}

}  // namespace

// Both variants run the same cases with the same settings, so rows with equal arguments can be
// compared directly.
BENCHMARK_CAPTURE(design, cached, true)->Apply(design_arguments);
BENCHMARK_CAPTURE(design, straightforward, false)->Apply(design_arguments);
BENCHMARK(orvane::bench::memcpy_baseline)->Arg(kBytes);
// Every quantize case uses the same two rates, 231 / 64 = 3.609375 and 512 / 64 = 8, so the
// operations can be compared row by row.
BENCHMARK_CAPTURE(quantize, polynomial_scalar, Operation::polynomial_scalar)->Arg(231)->Arg(512);
// The vector kernels exist on x86 alone.
#if ORVANE_X86
BENCHMARK_CAPTURE(quantize, polynomial_avx2, Operation::polynomial_avx2)->Arg(231)->Arg(512);
BENCHMARK_CAPTURE(quantize, polynomial_avx512, Operation::polynomial_avx512)->Arg(231)->Arg(512);
#endif
BENCHMARK_CAPTURE(quantize, cached_backend, Operation::cached_backend)->Arg(231)->Arg(512);
BENCHMARK_CAPTURE(quantize, exact, Operation::exact)->Arg(231)->Arg(512);
BENCHMARK_CAPTURE(quantize, single_value, Operation::single_value)->Arg(231)->Arg(512);
