// The batched incomplete gamma iterations against the one-at-a-time function:
// every lane of every kernel must give, once its prefactor is applied, the very
// double incomplete_gamma_p returns.
#include <gtest/gtest.h>

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"
#include "model/ged.hpp"
#include "model/incomplete_gamma.hpp"

namespace orvane {
namespace {

using Kernel = std::function<void(const double*, const double*, double*, size_t)>;

// One pair of batched kernels to check against the scalar function. Both take arrays of a and x,
// an output array and a count, so one test body can drive every implementation.
struct KernelCase {
    std::string name;
    Kernel series;
    Kernel fraction;
    // Being compiled in does not mean the processor can run it, so the test reads this at run time
    // and skips.
    bool needs_avx2;
};

std::vector<KernelCase> kernel_cases() {
    return {
        {"dispatched", incomplete_gamma_series, incomplete_gamma_fraction, false},
            {"scalar", simd::incomplete_gamma_series_scalar, simd::incomplete_gamma_fraction_scalar, false},
#if ORVANE_X86
            {"avx2", simd::incomplete_gamma_series_avx2, simd::incomplete_gamma_fraction_avx2, true},
#endif
    };
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here, and a NaN
// equals a NaN with the same payload.
uint64_t bits(double value) {
    return std::bit_cast<uint64_t>(value);
}

// Computes x^a * e^-x / Gamma(a) through logarithms, because Gamma(745) alone would overflow a
// double. Needs a and x above zero. For a = 1, x = 1 the exponent is (0 - 1) - 0, giving about
// 0.3679.
double prefactor(double a, double x) {
    int sign = 0;
    const double log_x_times_a = std::log(x) * a;
    // The grouping decides the rounding, and the results are compared bit for bit, so reordering
    // these terms can break the test. lgamma_r returns the sign through its argument instead of a
    // global.
    const double exponent = (log_x_times_a - x) - ::lgamma_r(a, &sign);
    return std::exp(exponent);
}

// Arguments of the kind the quantizer design produces (shape parameters 1/beta
// and 2/beta for beta in [0.2, 5], powers of the normalised thresholds), plus
// slowly converging ones near x = a + 1 (a series of some 200 steps, a fraction
// of 70), so that lanes of one register stop far apart.
std::vector<std::pair<double, double>> arguments(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> shape(0.2, 5.0);
    std::uniform_real_distribution<double> exponent(-12.0, 6.6);
    std::vector<std::pair<double, double>> pairs;
    const std::pair<double, double> fixed[] = {{1.0, 2.0},  {10.0, 11.0}, {5.0, 5.999},   {0.2, 1e-30},   {0.5, 749.0},
                                               {9.5, 10.5}, {2.0, 3.0},   {200.0, 150.0}, {200.0, 250.0}, {1.0, 1.0},
                                               {0.4, 1.4},  {3.0, 1e-3},  {745.0, 744.0}, {700.0, 701.0}};
    for (const auto& pair : fixed) {
        pairs.push_back(pair);
    }
    while (pairs.size() < count) {
        const double beta = shape(generator);
        // Even positions get 1/beta and odd ones 2/beta, so a lies between 0.2 and 10.
        const double a = (pairs.size() % 2 == 0 ? 1.0 : 2.0) / beta;
        pairs.emplace_back(a, std::exp(exponent(generator)));
    }
    // Matters for counts below the 14 fixed pairs: a count of 5 keeps only the first five.
    pairs.resize(count);
    return pairs;
}

class IncompleteGammaKernels : public testing::TestWithParam<std::tuple<KernelCase, size_t>> {};

TEST_P(IncompleteGammaKernels, EveryLaneMatchesTheOneAtATimeFunction) {
    const auto& [kernel, count] = GetParam();
    const CpuFeatures& features = cpu_features();
    if (kernel.needs_avx2 && !(features.avx2 && features.fma)) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    std::vector<double> series_a, series_x, fraction_a, fraction_x;
    for (const auto& [a, x] : arguments(count, static_cast<uint32_t>(count))) {
        // A tie goes to the fraction: (1, 2) has x equal to a + 1, while (5, 5.999) stays just
        // below and goes to the series.
        if (x < a + 1.0) {
            series_a.push_back(a);
            series_x.push_back(x);
        } else {
            fraction_a.push_back(a);
            fraction_x.push_back(x);
        }
    }
    // The extra last slot holds a marker that must survive the call.
    std::vector<double> sums(series_a.size() + 1, -7.0);
    std::vector<double> fractions(fraction_a.size() + 1, -7.0);
    kernel.series(series_a.data(), series_x.data(), sums.data(), series_a.size());
    kernel.fraction(fraction_a.data(), fraction_x.data(), fractions.data(), fraction_a.size());

    for (size_t k = 0; k < series_a.size(); ++k) {
        const double value = sums[k] * prefactor(series_a[k], series_x[k]);
        EXPECT_EQ(bits(value), bits(incomplete_gamma_p(series_a[k], series_x[k])))
            << "series lane " << k << ": a " << series_a[k] << ", x " << series_x[k];
    }
    for (size_t k = 0; k < fraction_a.size(); ++k) {
        // The fraction yields the upper tail, so it is subtracted from one; the series above
        // yields the lower tail directly.
        const double value = 1.0 - fractions[k] * prefactor(fraction_a[k], fraction_x[k]);
        EXPECT_EQ(bits(value), bits(incomplete_gamma_p(fraction_a[k], fraction_x[k])))
            << "fraction lane " << k << ": a " << fraction_a[k] << ", x " << fraction_x[k];
    }
    // Nothing is written past the lanes asked for.
    EXPECT_EQ(sums.back(), -7.0);
    EXPECT_EQ(fractions.back(), -7.0);
}

// The count is shared between both kernels: 5 gives two series lanes and three fraction lanes.
// Zero calls both with empty input.
INSTANTIATE_TEST_SUITE_P(LaneCounts, IncompleteGammaKernels,
                         testing::Combine(testing::ValuesIn(kernel_cases()),
                                          testing::Values(0u, 1u, 3u, 5u, 12u, 17u, 33u, 200u)),
                         [](const testing::TestParamInfo<IncompleteGammaKernels::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace orvane
