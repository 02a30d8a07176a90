// The register-kept binning kernel against the plain binning loop: identical
// sums (bit for bit, in sample order) and counts per cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"
#include "model/cell_bins.hpp"

#if ORVANE_X86

namespace orvane {
namespace {

// The kernel tests run only when both AVX2 and FMA are reported; otherwise they are skipped, since
// running unsupported instructions would end the process.
bool avx2_available() {
    const CpuFeatures& features = cpu_features();
    return features.avx2 && features.fma;
}

// `interior_count` thresholds split the number line into one more cell than that, so eleven
// thresholds make twelve cells.
struct BinCase {
    const char* name;
    size_t interior_count;
    size_t sample_count;
};

class CellBinKernel : public testing::TestWithParam<BinCase> {};

TEST_P(CellBinKernel, MatchesThePlainLoop) {
    if (!avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    const BinCase& c = GetParam();
    std::mt19937 generator(static_cast<uint32_t>(c.interior_count * 1000 + c.sample_count));
    std::normal_distribution<float> spread(0.0f, 3.0f);
    std::vector<float> interior(c.interior_count);
    for (float& t : interior) t = spread(generator);
    // upper_bound needs ascending thresholds. The tie made next keeps that order, and leaves cell
    // 2, between the two equal thresholds, always empty.
    std::sort(interior.begin(), interior.end());
    if (c.interior_count >= 3) interior[2] = interior[1];  // a tie
    std::vector<float> samples(c.sample_count);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Every seventh sample sits exactly on a threshold, the others spread
        // widely so that the sums round.
        samples[i] = i % 7 == 0 && !interior.empty() ? interior[i % interior.size()] : spread(generator) * 1e3f;
    }

    std::vector<double> expected_sums(simd::kBinKernelCells, 0.0);
    std::vector<uint64_t> expected_counts(simd::kBinKernelCells, 0);
    // The cell number is the count of thresholds not above the sample, so a sample equal to a
    // threshold goes to the cell above it. Adding in sample order matters, because double sums
    // round differently in another order.
    for (const float value : samples) {
        const size_t cell =
            static_cast<size_t>(std::upper_bound(interior.begin(), interior.end(), value) - interior.begin());
        expected_sums[cell] += static_cast<double>(value);
        ++expected_counts[cell];
    }
    // Starting from -1 and 7 shows that the kernel overwrites every cell, unused ones included,
    // and does not add to what is there. With no samples it must still write zeros.
    std::vector<double> sums(simd::kBinKernelCells, -1.0);
    std::vector<uint64_t> counts(simd::kBinKernelCells, 7);
    ASSERT_TRUE(simd::bin_cells_avx2(samples.data(), samples.size(), interior.data(), interior.size(), sums.data(),
                                     counts.data()));
    // Compares bytes, so even a last-bit rounding difference or a zero of the other sign fails.
    EXPECT_EQ(std::memcmp(sums.data(), expected_sums.data(), sums.size() * sizeof(double)), 0);
    EXPECT_EQ(counts, expected_counts);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CellBinKernel,
                         testing::Values(BinCase{"three_thresholds", 3, 2048}, BinCase{"eleven_thresholds", 11, 2048},
                                         BinCase{"fifteen_thresholds", 15, 2048},
                                         BinCase{"eleven_thresholds_ragged", 11, 1001}, BinCase{"one_sample", 11, 1},
                                         BinCase{"no_samples", 11, 0}),
                         [](const testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

TEST(CellBinKernelRefusal, NonFiniteSampleOrTooManyCellsWriteNothing) {
    if (!avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    const std::vector<float> interior = {-1.0f, 0.0f, 1.0f};
    std::vector<double> sums(simd::kBinKernelCells, -1.0);
    std::vector<uint64_t> counts(simd::kBinKernelCells, 7);
    for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> samples(20, 0.5f);
        // The bad value is at index 17 of 20, so many good samples come before it, and the refusal
        // must still leave the outputs alone.
        samples[17] = bad;
        EXPECT_FALSE(simd::bin_cells_avx2(samples.data(), samples.size(), interior.data(), interior.size(), sums.data(),
                                          counts.data()));
    }
    // Sixteen thresholds are one more than the fifteen accepted above.
    const std::vector<float> many(16, 0.0f);
    const std::vector<float> samples(4, 0.5f);
    EXPECT_FALSE(
        simd::bin_cells_avx2(samples.data(), samples.size(), many.data(), many.size(), sums.data(), counts.data()));
    // Checked after all three refused calls, so a write by any of them would show.
    EXPECT_EQ(sums, std::vector<double>(simd::kBinKernelCells, -1.0));
    EXPECT_EQ(counts, std::vector<uint64_t>(simd::kBinKernelCells, 7));
}

}  // namespace
}  // namespace orvane

#endif
