// Tests of the diagnostics the module exposes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "model/simd.hpp"

namespace orvane {
namespace {

using simd::Backend;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Positions must be below count, because operator[] does not check them. Repeating a position
// changes nothing, since the sample is set to 1 and not added to.
std::vector<float> impulses(size_t count, std::vector<size_t> positions) {
    std::vector<float> samples(count, 0.0f);
    for (const size_t position : positions) samples[position] = 1.0f;
    return samples;
}

// ---------------------------------------------------------------- impulsive blocks

struct ImpulsiveCase {
    std::string name;
    // Kept as a function so that the input is built when the test body calls it, not when the
    // suite is registered.
    std::function<std::vector<float>()> samples;
    uint64_t blocks;
    // Indices of the blocks expected to trigger, in ascending order. The length of this list also
    // serves as the expected triggered_blocks.
    std::vector<uint64_t> triggered;
    // Compared without a tolerance. The rows use 5 for empty input, 2 when the blocks are all
    // degenerate and 0.2 when a block holds an impulse.
    float minimum_beta;
    double peak_sigma;  // expected maximum_peak_sigma
    double tolerance;   // 0: exact
};

class ImpulsiveBlocks : public ::testing::TestWithParam<ImpulsiveCase> {};

// The Empty row hands over the data() of an empty vector, which may be null, so the call has to
// accept that together with a count of 0.
TEST_P(ImpulsiveBlocks, ReportsBlocksShapeAndPeakRatio) {
    const ImpulsiveCase& c = GetParam();
    const std::vector<float> samples = c.samples();
    const ImpulsiveBlockReport report = analyze_impulsive_blocks(samples.data(), samples.size());
    EXPECT_EQ(report.blocks, c.blocks);
    // The count and the index list are separate fields of the report. Both are compared with the
    // same list, so they cannot drift apart.
    EXPECT_EQ(report.triggered_blocks, c.triggered.size());
    EXPECT_EQ(report.triggered_block_indices, c.triggered);
    EXPECT_EQ(report.minimum_beta, c.minimum_beta);
    if (c.tolerance == 0.0) {
        EXPECT_EQ(report.maximum_peak_sigma, c.peak_sigma);
    } else {
        EXPECT_NEAR(report.maximum_peak_sigma, c.peak_sigma, c.tolerance);
    }
}

// A single unit impulse in c zeros: previous-sample residuals 1 and -1, shape
// 0.2, model standard deviation sqrt(2 / c), so the ratio is sqrt(c / 2).
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, ImpulsiveBlocks,
    ::testing::Values(
        ImpulsiveCase{"Empty", [] { return std::vector<float>{}; }, 0, {}, 5.0f, 0.0, 0.0},
        // Every block degenerate: scale 0, shape 2, no standard deviation.
        ImpulsiveCase{"ZerosTwoBlocks", [] { return std::vector<float>(4096, 0.0f); }, 2, {}, 2.0f, 0.0, 0.0},
        // 31.999998 rather than 32: the scale is carried in single precision.
        ImpulsiveCase{"ImpulseInOneBlock", [] { return impulses(2048, {1000}); }, 1, {0}, 0.2f, 31.999998, 1e-6},
        // The second block holds 952 samples: ratio sqrt(476).
        ImpulsiveCase{
            "ShortLastBlock", [] { return impulses(3000, {2048 + 500}); }, 2, {1}, 0.2f, std::sqrt(476.0), 1e-4},
        ImpulsiveCase{"ImpulsesInFirstAndLastBlocks",
                      [] {
                          // Three full blocks of 2048. Position 100 lies in block 0, and 2 * 2048
                          // + 7 = 4103 lies in block 2, which covers 4096 to 6143.
                          std::vector<float> samples = impulses(3 * 2048, {100, 2 * 2048 + 7});
                          std::mt19937 generator(11);
                          std::normal_distribution<float> noise(0.0f, 1.0f);
                          // Fills samples 2048 to 4095, so the middle block has a spread of its
                          // own and still must not trigger. The expected shape 0.2 and ratio
                          // 31.999998 then have to come from the impulse blocks around it.
                          for (size_t i = 2048; i < 2 * 2048; ++i) samples[i] = noise(generator);
                          return samples;
                      },
                      3,
                      {0, 2},
                      0.2f,
                      31.999998,
                      1e-6}),
    [](const auto& info) { return info.param.name; });

// The bounds are loose on purpose: the algorithm behind std::normal_distribution is left to the
// library, so the same seed can give different samples elsewhere. Exact results, as in the table
// above, would tie the test to one standard library.
TEST(ImpulsiveBlocksNoise, GaussianNoiseTriggersNothing) {
    std::mt19937 generator(5);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    std::vector<float> samples(5000);
    for (float& sample : samples) sample = noise(generator);
    const ImpulsiveBlockReport report = analyze_impulsive_blocks(samples.data(), samples.size());
    // 5000 samples split into 2048 + 2048 + 904, so the short remainder counts as a block.
    EXPECT_EQ(report.blocks, 3u);
    EXPECT_EQ(report.triggered_blocks, 0u);
    EXPECT_GT(report.minimum_beta, 0.8f);
    EXPECT_GT(report.maximum_peak_sigma, 1.0);
    EXPECT_LT(report.maximum_peak_sigma, 8.0);
}

// Describes an input of count ones in which the sample at position is replaced by value. The
// position must be below count.
struct ImpulsiveFailure {
    std::string name;
    size_t count;
    size_t position;
    float value;
};

class ImpulsiveBlocksFailure : public ::testing::TestWithParam<ImpulsiveFailure> {};

// A residual is a difference from the previous sample, and a NaN or infinite sample makes that
// difference non-finite too. That is why the message speaks of a residual. One bad sample must
// fail the call, even when the other blocks are finite.
TEST_P(ImpulsiveBlocksFailure, NonFiniteSampleFailsTheWholeCall) {
    const ImpulsiveFailure& c = GetParam();
    std::vector<float> samples(c.count, 1.0f);
    samples[c.position] = c.value;
    try {
        (void)analyze_impulsive_blocks(samples.data(), samples.size());
        // FAIL returns from the test body, so a missing exception is reported here and the handler
        // below is not entered. An exception of another type is not caught either and fails the
        // test by itself.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "non-finite residual");
    }
}

// With 3000 samples the blocks hold 2048 and 952. The rows put the bad value early in the first
// block, on the very last sample of the short block, and on a lone sample that has no predecessor
// to subtract.
INSTANTIATE_TEST_SUITE_P(Diagnostics, ImpulsiveBlocksFailure,
                         ::testing::Values(ImpulsiveFailure{"NaNFirstBlock", 3000, 10, kNaN},
                                           ImpulsiveFailure{"InfinityLastSample", 3000, 2999, kInf},
                                           ImpulsiveFailure{"NegativeInfinityAlone", 1, 0, -kInf}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- kernel names

struct KernelCase {
    std::string name;
    // The rows build these views from string literals, which live as long as the program, so
    // storing a view in the case is enough. A view also carries its length, which the row with the
    // NUL character needs.
    std::string_view kernel;
    // Passed in rather than read from the machine, so the rows for AVX-512 and NEON give the same
    // answer on any host.
    Backend detected;
    std::optional<QuantizerKernel> expected;  // nullopt: unavailable
};

class KernelNames : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelNames, ResolveAgainstTheDetectedBackend) {
    const KernelCase& c = GetParam();
    if (!c.expected) {
        try {
            (void)resolve_quantizer_kernel(c.kernel, c.detected);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "requested SIMD backend is unavailable");
        }
        // Needed because expected is empty in this branch, and the code below dereferences it.
        return;
    }
    const QuantizerKernel kernel = resolve_quantizer_kernel(c.kernel, c.detected);
    EXPECT_EQ(kernel.exact, c.expected->exact);
    // The backend has no bearing on the exact kernel, so it is compared only for the polynomial
    // ones. The scalar in kExact merely fills the field.
    if (!kernel.exact) {
        EXPECT_EQ(kernel.backend, c.expected->backend);
    }
}

constexpr QuantizerKernel kExact{true, Backend::scalar};
constexpr QuantizerKernel polynomial(Backend backend) {
    return {false, backend};
}

// The rows fix these rules: "exact" and "scalar" resolve under a wider backend, and "native"
// follows the detected one. "avx2" is also served by avx512, but not the reverse, and "neon" is
// refused on avx512. Names must match in full, so capitals, a trailing blank or an empty name
// fail. The NUL row passes the length 6 explicitly, since a view built from the bare literal would
// stop at the NUL and become the valid name "exact".
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, KernelNames,
    ::testing::Values(KernelCase{"ExactOnScalar", "exact", Backend::scalar, kExact},
                      KernelCase{"ExactOnAvx512", "exact", Backend::avx512, kExact},
                      KernelCase{"ScalarOnAvx512", "scalar", Backend::avx512, polynomial(Backend::scalar)},
                      KernelCase{"NativeOnScalar", "native", Backend::scalar, polynomial(Backend::scalar)},
                      KernelCase{"NativeOnAvx2", "native", Backend::avx2, polynomial(Backend::avx2)},
                      KernelCase{"NativeOnAvx512", "native", Backend::avx512, polynomial(Backend::avx512)},
                      KernelCase{"Avx2OnAvx2", "avx2", Backend::avx2, polynomial(Backend::avx2)},
                      KernelCase{"Avx2OnAvx512", "avx2", Backend::avx512, polynomial(Backend::avx2)},
                      KernelCase{"Avx2OnScalar", "avx2", Backend::scalar, std::nullopt},
                      KernelCase{"Avx512OnAvx512", "avx512", Backend::avx512, polynomial(Backend::avx512)},
                      KernelCase{"Avx512OnAvx2", "avx512", Backend::avx2, std::nullopt},
                      KernelCase{"Avx512OnScalar", "avx512", Backend::scalar, std::nullopt},
                      KernelCase{"NeonOnNeon", "neon", Backend::neon, polynomial(Backend::neon)},
                      KernelCase{"NeonOnAvx512", "neon", Backend::avx512, std::nullopt},
                      KernelCase{"CapitalisedName", "AVX2", Backend::avx512, std::nullopt},
                      KernelCase{"TrailingBlank", "scalar ", Backend::avx512, std::nullopt},
                      KernelCase{"EmbeddedNul", std::string_view("exact\0", 6), Backend::avx512, std::nullopt},
                      KernelCase{"Empty", "", Backend::avx512, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- benchmark quantizer

struct DesignFailure {
    std::string name;
    // In the order in which design_benchmark_quantizer takes them.
    float rate, alpha, beta, peak;
    std::string message;
};

class BenchmarkDesignFailure : public ::testing::TestWithParam<DesignFailure> {};

TEST_P(BenchmarkDesignFailure, RejectsInvalidArguments) {
    const DesignFailure& c = GetParam();
    try {
        (void)design_benchmark_quantizer(c.rate, c.alpha, c.beta, c.peak);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Apart from the argument under test, the values in a row are valid, so the message can come from
// one cause only. A NaN or infinite rate gets the short message, while a finite rate outside [0,
// 8] gets the one that names the range.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, BenchmarkDesignFailure,
    ::testing::Values(DesignFailure{"RateNaN", kNaN, 1, 2, 0, "target rate must be finite"},
                      DesignFailure{"RateInfinite", kInf, 1, 2, 0, "target rate must be finite"},
                      DesignFailure{"RateAboveEight", 9, 1, 2, 0, "target rate must be finite and in [0, 8]"},
                      DesignFailure{"RateNegative", -1, 1, 2, 0, "target rate must be finite and in [0, 8]"},
                      DesignFailure{"ShapeTooSmall", 3, 1, 0.1f, 0, "invalid GED quantizer parameters"},
                      DesignFailure{"ShapeTooLarge", 3, 1, 5.5f, 0, "invalid GED quantizer parameters"},
                      DesignFailure{"ScaleNegative", 3, -1, 2, 0, "invalid GED quantizer parameters"},
                      DesignFailure{"PeakNaN", 3, 1, 2, kNaN, "invalid GED quantizer parameters"}),
    [](const auto& info) { return info.param.name; });

// A rate of 3 gives 2^3 = 8 levels. The factor 0.3 is not an argument here, so it is the
// function's own choice, and with scale 1 the dead-zone width is 0.3 as well. A peak of 0 keeps
// the ordinary design, recognised by an infinite tail_start.
TEST(BenchmarkQuantizer, RateThreeGivesEightLevels) {
    const ECLMQuantizer quantizer = design_benchmark_quantizer(3.0f, 1.0f, 2.0f, 0.0f);
    EXPECT_EQ(quantizer.levels, 8u);
    EXPECT_EQ(quantizer.deadzone_factor, 0.3f);
    EXPECT_EQ(quantizer.deadzone_width, 0.3f);
    EXPECT_EQ(quantizer.codebook.size(), 8u);
    EXPECT_TRUE(std::isinf(quantizer.tail_start));
}

TEST(BenchmarkQuantizer, FarPeakWithHeavyTailSelectsTheHeavyTailDesign) {
    // Shape 0.5: sigma = sqrt(Gamma(6) / Gamma(2)) = sqrt(120).
    const float peak = static_cast<float>(100.0 * std::sqrt(120.0));
    // The peak is about 1095, which is 100 standard deviations for scale 1. Together with the low
    // shape 0.5 this makes tail_start finite, the sign of the heavy-tail design.
    const ECLMQuantizer quantizer = design_benchmark_quantizer(4.0f, 1.0f, 0.5f, peak);
    EXPECT_TRUE(std::isfinite(quantizer.tail_start));
}

std::vector<float> noise_samples(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> noise(0.0f, 1.2f);
    std::vector<float> samples(count);
    for (float& sample : samples) sample = noise(generator);
    return samples;
}

// Lists the names that resolve on the running machine, following the table above: avx2 is added
// for an avx512 machine too. "exact" is left out because it treats values on a threshold
// differently, so tests that want it add it themselves.
std::vector<std::string_view> available_polynomial_names() {
    std::vector<std::string_view> names{"scalar", "native"};
    const Backend detected = simd::detect_backend();
    if (detected == Backend::avx2 || detected == Backend::avx512) names.push_back("avx2");
    if (detected == Backend::avx512) names.push_back("avx512");
    return names;
}

std::vector<uint8_t> quantize_named(const ECLMQuantizer& quantizer, std::string_view name,
                                    const std::vector<float>& values) {
    // 0xFF is not a code of the quantizers used here, which have 8 or 32 levels. An output that a
    // kernel skips therefore shows up as a mismatch.
    std::vector<uint8_t> codes(values.size(), 0xFF);
    quantize_with_named_kernel(quantizer, name, values.data(), codes.data(), codes.size());
    return codes;
}

TEST(BenchmarkQuantizer, EveryAvailableKernelGivesTheSameCodes) {
    const ECLMQuantizer quantizer = design_benchmark_quantizer(5.0f, 1.0f, 1.3f, 0.0f);
    // 4099 is 3 more than a multiple of 16, so kernels that work on 8 or 16 floats at a time also
    // have a remainder to handle.
    const std::vector<float> values = noise_samples(4099, 3);
    // The exact codes can serve as the reference because random samples hardly ever hit a
    // threshold, the one place where the kernels disagree. The next test covers that place.
    const std::vector<uint8_t> exact = quantize_named(quantizer, "exact", values);
    for (const std::string_view name : available_polynomial_names()) {
        EXPECT_EQ(quantize_named(quantizer, name, values), exact) << name;
    }
}

TEST(BenchmarkQuantizer, ThresholdValuesSplitExactFromPolynomialKernels) {
    const ECLMQuantizer quantizer = design_benchmark_quantizer(3.0f, 1.0f, 2.0f, 0.0f);
    const size_t h = quantizer.zero_cell;
    std::vector<float> values;
    std::vector<uint8_t> below;
    std::vector<uint8_t> above;
    for (size_t k = 1; k < quantizer.levels; ++k) {
        // Thresholds h and h + 1 are the dead-zone edges, which get code 0 from both kinds of
        // kernel, so they cannot show the difference. With 8 levels h is 4, which leaves k = 1, 2,
        // 3, 6 and 7.
        if (k == h || k == h + 1) continue;
        values.push_back(quantizer.thresholds[k]);
        // A value equal to threshold k goes to cell k - 1 in the polynomial kernels and to cell k
        // in the exact one. For k = 3 that means code 3 against code 4, and for k = 6 code 5
        // against code 6.
        below.push_back(quantizer.code_for_cell(k - 1));
        above.push_back(quantizer.code_for_cell(k));
    }
    EXPECT_EQ(quantize_named(quantizer, "exact", values), above);
    for (const std::string_view name : available_polynomial_names()) {
        EXPECT_EQ(quantize_named(quantizer, name, values), below) << name;
    }
}

TEST(BenchmarkQuantizer, NonFiniteInputFailsForEveryKernelName) {
    const ECLMQuantizer quantizer = design_benchmark_quantizer(3.0f, 1.0f, 2.0f, 0.0f);
    std::vector<std::string_view> names = available_polynomial_names();
    // Added here because available_polynomial_names leaves it out.
    names.push_back("exact");
    for (const std::string_view name : names) {
        try {
            (void)quantize_named(quantizer, name, {0.5f, kNaN});
            FAIL() << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "quantizer input must be finite") << name;
        }
    }
}

// Both the name and the input are bad, so the message tells which check comes first. With a valid
// name the same NaN would give the message about finite input.
TEST(BenchmarkQuantizer, UnknownNameFailsBeforeTheInputIsExamined) {
    const ECLMQuantizer quantizer = design_benchmark_quantizer(3.0f, 1.0f, 2.0f, 0.0f);
    try {
        (void)quantize_named(quantizer, "sse", {kNaN});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "requested SIMD backend is unavailable");
    }
}

TEST(BenchmarkQuantizer, ReconstructLooksUpTheCodebookAndChecksTheCode) {
    const ECLMQuantizer quantizer = design_benchmark_quantizer(3.0f, 1.0f, 2.0f, 0.0f);
    // With 8 levels the valid codes are 0 to 7, so the 8 in fourth place is the first bad one. The
    // valid 2 after it shows that the loop stops there and does not skip the bad code.
    const std::vector<uint8_t> codes{7, 0, 1, 8, 2};
    // -99 marks the outputs that were not written.
    std::vector<float> out(codes.size(), -99.0f);
    EXPECT_THROW(reconstruct_codes(quantizer, codes.data(), out.data(), codes.size()), std::out_of_range);
    // The outputs before the bad code are written, the ones after it are not.
    EXPECT_EQ(out, (std::vector<float>{quantizer.codebook[7], 0.0f, quantizer.codebook[1], -99.0f, -99.0f}));
}

}  // namespace
}  // namespace orvane
