// Tests of the polynomial cell estimator against the exact quantizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_features.hpp"
#include "model/eclm_quantizer.hpp"
#include "model/polynomial_quantizer.hpp"
#include "model/simd.hpp"

namespace orvane::simd {
namespace {

// Checks a piecewise cubic that estimates quantizer cells, from its fit up to the kernels that run
// it. Tests design an exact quantizer with designed() and take the estimator it carries. They
// compare its coefficients bit for bit with a slow fit written out here, and its cell estimates
// with a search through the thresholds. The kernel tests then feed arrays to each backend the
// machine can run, checking argument errors, values at and beyond the limits, and agreement
// between the scalar and AVX2 kernels. Random inputs use fixed seeds, so a failure repeats on the
// same standard library.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Both features are required, because a kernel using an instruction the CPU lacks would kill the
// test process instead of failing one test.
bool cpu_has_avx2_fma() {
    const CpuFeatures& features = cpu_features();
    return features.avx2 && features.fma;
}

// The kernels this machine can run, by name.
std::vector<std::pair<std::string, Backend>> runnable_backends() {
    // Neon is listed without a CPU check, so polynomial_quantize_backend is expected to accept it
    // on whatever machine runs these tests.
    std::vector<std::pair<std::string, Backend>> backends = {{"scalar", Backend::scalar}, {"neon", Backend::neon}};
    if (cpu_has_avx2_fma()) {
        backends.emplace_back("avx2", Backend::avx2);
        backends.emplace_back("avx512", Backend::avx512);  // runs the AVX2 kernel too
    }
    return backends;
}

// Designed with the target rate whose level count is `levels`; such designs keep
// their thresholds increasing.
ECLMQuantizer designed(size_t levels, float alpha, float beta, float peak) {
    // The rate is log2(levels), so 8 levels ask for 3 bits and 12 levels for about 3.585.
    ECLMQuantizer q(levels, std::log2(static_cast<float>(levels)), 0.3f);
    q.design(GedParameters{0.0f, alpha, beta}, 40, 0.0f, peak);
    // This is EXPECT rather than ASSERT because GoogleTest's fatal assertions can only be used in
    // functions returning void. The check accepts equal neighbours; a decreasing pair would break
    // the binary search in the tests below.
    EXPECT_TRUE(std::is_sorted(q.thresholds.begin(), q.thresholds.end()));
    return q;
}

// Standard deviation of a generalized Gaussian with scale alpha and shape beta. With beta 2 the
// gamma ratio is 0.5, giving about 0.707 alpha; with beta 1 it is 2, giving about 1.414 alpha. The
// arithmetic is in double and narrows to float once at the end.
float model_sigma(float alpha, float beta) {
    const double b = static_cast<double>(beta);
    return static_cast<float>(static_cast<double>(alpha) * std::sqrt(std::tgamma(3.0 / b) / std::tgamma(1.0 / b)));
}

// The fit exactly as stated, with nothing precomputed: every segment builds its
// own normal equations from freshly evaluated nodes and powers.
PiecewisePolynomialQuantizer reference_fit(const std::vector<float>& thresholds, size_t zero_cell, float deadzone_width,
                                           float alpha) {
    // There is one more threshold than there are cells. Only indices 1 to n-1 separate two cells,
    // so the two outer entries take no part in the range or the counting.
    const size_t n = thresholds.size() - 1;
    // The range r is the largest of alpha, 1e-12 and the finite inner threshold magnitudes. The
    // floor keeps 1/r finite when alpha is zero.
    float r = alpha;
    if (r < 1e-12f) {
        r = 1e-12f;
    }
    for (size_t i = 1; i < n; ++i) {
        // Infinite thresholds are skipped, since one of them would make r infinite and the scale
        // zero.
        if (std::isfinite(std::fabs(thresholds[i])) && std::fabs(thresholds[i]) > r) {
            r = std::fabs(thresholds[i]);
        }
    }
    PiecewisePolynomialQuantizer p;
    p.scale = 1.0f / r;
    p.zero_limit = deadzone_width;
    p.lower_limit = thresholds[1];
    p.upper_limit = thresholds[n - 1];
    p.cell_count = static_cast<uint32_t>(n);
    p.zero_cell = static_cast<uint32_t>(zero_cell);
    for (int s = 0; s < 6; ++s) {
        // Lower edge of segment s after scaling to [-1, 1]. The six segments are each 1/3 wide: s
        // = 0 starts at -1, s = 3 at 0 and s = 5 at 2/3.
        const double e = s / 3.0 - 1.0;
        double m[4][5] = {};
        for (int k = 0; k <= 64; ++k) {
            // These are 65 Chebyshev nodes moved from (-1, 1) to (0, 1), denser towards the
            // segment ends. k = 32 gives u = 0.5, and k = 0 gives about 0.99985, so no node falls
            // on an edge.
            const double u = (std::cos((2 * k + 1) * std::numbers::pi / 130) + 1) * 0.5;
            // The node is rounded to float before the comparison with the float thresholds, so the
            // rounding can decide which cell a node near a threshold gets. For s = 3 and u = 0.5
            // it is r/6.
            const float x = static_cast<float>((u / 3 + e) * static_cast<double>(r));
            // Counting the inner thresholds at or below x gives the cell index, so a value equal
            // to a threshold belongs to the cell above it. Two equal thresholds raise the count by
            // two at once.
            size_t below = 0;
            for (size_t i = 1; i < n; ++i) {
                below += thresholds[i] <= x ? 1 : 0;
            }
            // The target lies just under the middle of the cell's unit interval: cell 5 aims at
            // 5.499, whose integer part stays 5 for errors of nearly half a unit either way.
            const double y = static_cast<double>(below) + 0.499;
            const double q2 = u * u;
            // The mix of products and std::pow matters. The results are compared bit for bit, and
            // another way of forming a power can round differently in its last bit.
            const double q[7] = {1.0, u, q2, q2 * u, std::pow(u, 4), std::pow(u, 5), std::pow(u, 6)};
            // Accumulates the least squares system for a cubic: entry (i, j) sums u^(i+j), and the
            // fifth column sums y times u^i.
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    m[i][j] += q[i + j];
                }
                m[i][4] += y * q[i];
            }
        }
        // Gauss-Jordan elimination with partial pivoting. Each column is cleared above as well as
        // below its pivot, so the fifth column ends up holding the solution without back
        // substitution. The strict comparison keeps the earlier row on a tie.
        for (int col = 0; col < 4; ++col) {
            int pivot = col;
            for (int row = col + 1; row < 4; ++row) {
                if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) {
                    pivot = row;
                }
            }
            for (int j = col; j < 5; ++j) {
                std::swap(m[pivot][j], m[col][j]);
            }
            // Copied first because the loop overwrites m[col][col] in its first step; dividing by
            // the element itself would leave the rest of the row unscaled.
            const double divisor = m[col][col];
            for (int j = col; j < 5; ++j) {
                m[col][j] /= divisor;
            }
            for (int row = 0; row < 4; ++row) {
                if (row != col) {
                    // Also a copy, since the first subtraction turns m[row][col] into zero.
                    const double factor = m[row][col];
                    for (int j = col; j < 5; ++j) {
                        m[row][j] -= factor * m[col][j];
                    }
                }
            }
        }
        for (int i = 0; i < 4; ++i) {
            // Coefficient i multiplies u^i, where u runs from 0 to 1 inside the segment. Narrowing
            // to float happens only here.
            p.coefficients[s][i] = static_cast<float>(m[i][4]);
        }
    }
    return p;
}

// Coefficients and scale are compared as bit patterns, which tells 0.0 from -0.0 and reports a
// difference in the last bit. The limits are compared by value.
void expect_same_estimator(const PiecewisePolynomialQuantizer& a, const PiecewisePolynomialQuantizer& b) {
    for (int s = 0; s < 6; ++s) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(std::bit_cast<uint32_t>(a.coefficients[s][i]), std::bit_cast<uint32_t>(b.coefficients[s][i]))
                << "segment " << s << " coefficient " << i;
        }
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(a.scale), std::bit_cast<uint32_t>(b.scale));
    EXPECT_EQ(a.zero_limit, b.zero_limit);
    EXPECT_EQ(a.lower_limit, b.lower_limit);
    EXPECT_EQ(a.upper_limit, b.upper_limit);
    EXPECT_EQ(a.cell_count, b.cell_count);
    EXPECT_EQ(a.zero_cell, b.zero_cell);
}

// ---------------------------------------------------------------- kernel entry checks

struct EntryCase {
    const char* name;
    uint32_t cell_count;
    float scale;
    // Makes both the input and the output pointer null.
    bool null_arrays;
    size_t count;
    const char* message;  // nullptr: accepted
};

class PolynomialEntry : public testing::TestWithParam<EntryCase> {};

// Pins the order of the checks: null arrays are reported before a bad model, and only when count
// is above zero. The model is checked even when count is zero.
TEST_P(PolynomialEntry, ValidatesPointersThenModel) {
    const EntryCase& c = GetParam();
    PiecewisePolynomialQuantizer estimator;
    estimator.cell_count = c.cell_count;
    estimator.scale = c.scale;
    float value = 0.5f;
    // A marker value: a rejected call must leave the output untouched, so it has to read 0xAB
    // afterwards.
    uint8_t cell = 0xAB;
    const float* values = c.null_arrays ? nullptr : &value;
    uint8_t* cells = c.null_arrays ? nullptr : &cell;
    for (const auto& [name, backend] : runnable_backends()) {
        SCOPED_TRACE(name);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(polynomial_quantize_backend(backend, values, estimator, cells, c.count));
            continue;
        }
        try {
            polynomial_quantize_backend(backend, values, estimator, cells, c.count);
            // ADD_FAILURE does not leave the test, so the remaining backends still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(cell, 0xAB);
    }
}

constexpr const char* kInvalidModel = "invalid polynomial quantizer model";
constexpr const char* kNullArray = "null polynomial quantizer array";

// Both ends of the cell count are covered. 256 cells use indices 0 to 255, the full range of a
// uint8_t output, so 257 is refused. null_before_model breaks both rules at once and must produce
// the null array message.
INSTANTIATE_TEST_SUITE_P(Cases, PolynomialEntry,
                         testing::Values(EntryCase{"valid_count_zero_null", 8, 1.0f, true, 0, nullptr},
                                         EntryCase{"one_cell", 1, 1.0f, false, 1, nullptr},
                                         EntryCase{"max_cells", 256, 0.25f, false, 1, nullptr},
                                         EntryCase{"new_estimator", 0, 1.0f, true, 0, kInvalidModel},
                                         EntryCase{"cells_257", 257, 1.0f, true, 0, kInvalidModel},
                                         EntryCase{"scale_zero", 8, 0.0f, true, 0, kInvalidModel},
                                         EntryCase{"scale_nan", 8, kNaN, true, 0, kInvalidModel},
                                         EntryCase{"scale_infinite", 8, kInf, false, 1, kInvalidModel},
                                         EntryCase{"scale_negative", 8, -1.0f, false, 1, kInvalidModel},
                                         EntryCase{"null_before_model", 0, 1.0f, true, 1, kNullArray},
                                         EntryCase{"null_valid_model", 8, 1.0f, true, 3, kNullArray}),
                         [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(PolynomialEstimator, NewEstimatorIsZeroWithUnitScale) {
    const PiecewisePolynomialQuantizer estimator;
    EXPECT_EQ(estimator.scale, 1.0f);
    EXPECT_EQ(estimator.cell_count, 0u);
    EXPECT_EQ(estimator.zero_cell, 0u);
    EXPECT_EQ(estimator.zero_limit, 0.0f);
    for (const auto& segment : estimator.coefficients) {
        for (const float c : segment) {
            EXPECT_EQ(c, 0.0f);
        }
    }
    // The unit scale is acceptable by itself; having no cells is what makes a fresh estimator
    // invalid.
    EXPECT_FALSE(estimator.is_valid());
}

// ---------------------------------------------------------------- fit

struct FitCase {
    const char* name;
    size_t levels;
    float alpha;
    float beta;
    // Multiplied by model_sigma to get the peak handed to design(). levels15_heavy has shape 0.5
    // and sigma of about 10.95, so 60 becomes roughly 657.
    float peak_in_sigmas;
};

class PolynomialFit : public testing::TestWithParam<FitCase> {};

TEST_P(PolynomialFit, MatchesTheFitWithNothingPrecomputed) {
    const FitCase& c = GetParam();
    const ECLMQuantizer q = designed(c.levels, c.alpha, c.beta, c.peak_in_sigmas * model_sigma(c.alpha, c.beta));
    // The reference takes its inputs from the designed quantizer, so the two fits can differ only
    // in how they compute.
    expect_same_estimator(q.polynomial, reference_fit(q.thresholds, q.zero_cell, q.deadzone_width, q.model.alpha));
}

TEST_P(PolynomialFit, EstimatesAreCloseToTheExactCell) {
    // The fit targets cell + 0.499 at every node; away from thresholds the
    // scalar estimate should mostly land on the exact cell.
    const FitCase& c = GetParam();
    const ECLMQuantizer q = designed(c.levels, c.alpha, c.beta, c.peak_in_sigmas * model_sigma(c.alpha, c.beta));
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> position(-1.0f, 1.0f);
    // The scale is the reciprocal of the fitted range, so the samples spread over all six
    // segments.
    const float range = 1.0f / q.polynomial.scale;
    size_t exact = 0;
    const size_t trials = 4000;
    for (size_t i = 0; i < trials; ++i) {
        const float x = position(generator) * range;
        // The distance to the first inner threshold above x equals the number at or below it, the
        // same rule reference_fit counts by. With 4 levels, an x between thresholds 2 and 3 gives
        // cell 2.
        const size_t cell = static_cast<size_t>(
            std::upper_bound(q.thresholds.begin() + 1, q.thresholds.begin() + static_cast<long>(q.levels), x) -
            (q.thresholds.begin() + 1));
        const uint32_t estimate = q.polynomial.estimate_cell(x);
        ASSERT_LT(estimate, q.levels);
        exact += estimate == cell ? 1 : 0;
    }
    // Only a majority is required, because a smooth cubic cannot follow the jumps of a staircase
    // near each threshold.
    EXPECT_GT(exact, trials / 2);
}

INSTANTIATE_TEST_SUITE_P(Designs, PolynomialFit,
                         testing::Values(FitCase{"levels4_gauss", 4, 1.0f, 2.0f, 0.0f},
                                         FitCase{"levels8_laplace", 8, 0.01f, 1.0f, 0.0f},
                                         FitCase{"levels12_gauss", 12, 3.0f, 2.0f, 0.0f},
                                         FitCase{"levels15_shape05", 15, 250.0f, 0.5f, 0.0f},
                                         FitCase{"levels15_heavy", 15, 1.0f, 0.5f, 60.0f},
                                         FitCase{"levels64_shape5", 64, 1.0f, 5.0f, 0.0f},
                                         FitCase{"levels256_shape03", 256, 0.5f, 0.3f, 0.0f}),
                         [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// Thresholds with ties (neighbouring cells meeting at one value) are counted
// exactly as the fit states it.
TEST(PolynomialFit, TiedThresholdsMatchTheFitWithNothingPrecomputed) {
    const ECLMQuantizer q = designed(12, 1.0f, 1.0f, 0.0f);
    std::vector<float> tied = q.thresholds;
    // Lifting threshold 2 to threshold 3 empties cell 2, so the count jumps from 1 to 3. The next
    // line empties cell 8 in the same way, with a jump from 7 to 9. The order stays
    // non-decreasing.
    tied[2] = tied[3];
    tied[9] = tied[8];
    const PiecewisePolynomialQuantizer fitted =
        PiecewisePolynomialQuantizer::fit(tied, q.zero_cell, q.deadzone_width, q.model.alpha);
    expect_same_estimator(fitted, reference_fit(tied, q.zero_cell, q.deadzone_width, q.model.alpha));
}

// With alpha zero, the range falls to its 1e-12 floor. The scale must still be finite, and zero
// must still land in cell 4 of 8.
TEST(PolynomialFit, DegenerateDesignUsesTheSmallestRange) {
    const ECLMQuantizer q = designed(8, 0.0f, 2.0f, 0.0f);
    EXPECT_EQ(q.polynomial.scale, 1.0f / 1e-12f);
    EXPECT_EQ(q.polynomial.cell_count, 8u);
    EXPECT_EQ(q.polynomial.zero_cell, 4u);
    expect_same_estimator(q.polynomial, reference_fit(q.thresholds, q.zero_cell, q.deadzone_width, 0.0f));
}

// ---------------------------------------------------------------- kernels

TEST(PolynomialKernels, RangeCasesOnEveryBackend) {
    for (const auto& [alpha, beta, peak] : {std::tuple{1.0f, 2.0f, 0.0f}, std::tuple{2.0f, 0.5f, 400.0f}}) {
        const ECLMQuantizer q = designed(12, alpha, beta, peak);
        const PiecewisePolynomialQuantizer& p = q.polynomial;
        // The limits are inclusive. At exactly lower_limit the kernels must return cell 0,
        // although counting thresholds at or below that value would give 1. The zero cell likewise
        // owns both ends of its interval and both signed zeros.
        const std::vector<std::pair<float, uint32_t>> cases = {
            {p.lower_limit, 0},
            {std::nextafter(p.lower_limit, -kInf), 0},
            {-1e30f, 0},
            {p.upper_limit, p.cell_count - 1},
            {std::nextafter(p.upper_limit, kInf), p.cell_count - 1},
            {1e30f, p.cell_count - 1},
            {p.zero_limit, p.zero_cell},
            {-p.zero_limit, p.zero_cell},
            {0.0f, p.zero_cell},
            {-0.0f, p.zero_cell},
        };
        // Several copies so that the vector part of the AVX2 kernel sees every case.
        std::vector<float> values;
        std::vector<uint32_t> expected;
        // Ten cases repeated three times put each one at different vector lanes: the first sits at
        // 0, 10 and 20, which are lanes 0, 2 and 4 of an eight-float register.
        for (int repeat = 0; repeat < 3; ++repeat) {
            for (const auto& [x, cell] : cases) {
                values.push_back(x);
                expected.push_back(cell);
            }
        }
        for (const auto& [name, backend] : runnable_backends()) {
            SCOPED_TRACE(name);
            std::vector<uint8_t> cells(values.size());
            polynomial_quantize_backend(backend, values.data(), p, cells.data(), values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(cells[i], expected[i]) << "value " << values[i];
            }
        }
    }
}

#if ORVANE_X86
TEST(PolynomialKernels, Avx2AgreesWithScalarAwayFromSegmentEdges) {
    if (!cpu_has_avx2_fma()) {
        GTEST_SKIP() << "no AVX2 and FMA";
    }
    for (const size_t levels : {4u, 12u, 15u, 64u, 256u}) {
        SCOPED_TRACE(levels);
        const ECLMQuantizer q = designed(levels, 1.5f, 0.8f, 0.0f);
        const PiecewisePolynomialQuantizer& p = q.polynomial;
        const float range = 1.0f / p.scale;
        std::mt19937 generator(static_cast<unsigned>(levels));
        std::uniform_real_distribution<float> position(-1.0f, 1.0f);
        std::vector<float> values;
        // 20003 is not a multiple of eight, so three values remain after the last full group of
        // eight floats.
        while (values.size() < 20003) {
            const float s = position(generator);
            // Maps the scaled value so that segment edges become whole numbers. s = 0.5 gives 4.5
            // and is kept; s = -0.3334 gives 1.9998 and is dropped, since rounding could put it in
            // different segments in the two kernels.
            const float third = (s + 1.0f) * 3.0f;
            if (std::fabs(third - std::round(third)) > 1e-3f) {
                values.push_back(s * range);
            }
        }
        std::vector<uint8_t> scalar(values.size());
        std::vector<uint8_t> vector(values.size());
        polynomial_quantize_scalar(values.data(), p, scalar.data(), values.size());
        polynomial_quantize_avx2(values.data(), p, vector.data(), values.size());
        EXPECT_EQ(scalar, vector);
    }
}

// At an edge the kernels may choose neighbouring segments, whose cubics differ slightly, so a
// difference of one cell is tolerated here.
TEST(PolynomialKernels, Avx2StaysWithinOneCellNearSegmentEdges) {
    if (!cpu_has_avx2_fma()) {
        GTEST_SKIP() << "no AVX2 and FMA";
    }
    const ECLMQuantizer q = designed(64, 1.0f, 1.2f, 0.0f);
    const PiecewisePolynomialQuantizer& p = q.polynomial;
    std::vector<float> values;
    // The five inner edges lie at -2/3, -1/3, 0, 1/3 and 2/3 of the range.
    for (int edge = 1; edge <= 5; ++edge) {
        const float s = static_cast<float>(edge) / 3.0f - 1.0f;
        float x = s / p.scale;
        // Walks down from the edge one representable float at a time. The edges are symmetric
        // about zero, so adding -x covers the upper side of the mirrored edge.
        for (int step = 0; step < 64; ++step) {
            values.push_back(x);
            values.push_back(-x);
            x = std::nextafter(x, -kInf);
        }
    }
    std::vector<uint8_t> scalar(values.size());
    std::vector<uint8_t> vector(values.size());
    polynomial_quantize_scalar(values.data(), p, scalar.data(), values.size());
    polynomial_quantize_avx2(values.data(), p, vector.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_LE(std::abs(static_cast<int>(scalar[i]) - static_cast<int>(vector[i])), 1) << values[i];
    }
}
#endif

// The test cannot know which kernel the dispatcher picked, so it accepts output equal to that of
// at least one runnable backend.
TEST(PolynomialKernels, CachedDispatcherRunsOneOfTheKernels) {
    const ECLMQuantizer q = designed(8, 1.0f, 2.0f, 0.0f);
    const std::vector<float> values = {-3.0f, -1.0f, 0.1f, 0.7f, 2.5f, 9.0f, -0.2f, 0.0f, 1.9f};
    std::vector<uint8_t> cached(values.size());
    polynomial_quantize(values.data(), q.polynomial, cached.data(), values.size());
    bool matched = false;
    for (const auto& [name, backend] : runnable_backends()) {
        std::vector<uint8_t> direct(values.size());
        polynomial_quantize_backend(backend, values.data(), q.polynomial, direct.data(), values.size());
        matched = matched || direct == cached;
    }
    EXPECT_TRUE(matched);
    // Null pointers with a zero count pass the array check, so this exception comes from the model
    // without cells.
    EXPECT_THROW(polynomial_quantize(nullptr, PiecewisePolynomialQuantizer{}, nullptr, 0), std::invalid_argument);
}

}  // namespace
}  // namespace orvane::simd
