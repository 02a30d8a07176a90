// Tests of the ECLM quantizer design and its kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_features.hpp"
#include "model/eclm_quantizer.hpp"
#include "model/ged.hpp"
#include "model/simd.hpp"

namespace orvane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using simd::Backend;

// Comparing bit patterns tells -0 from +0, which == treats as equal, and lets a NaN match an
// identical NaN.
uint32_t bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// Lists the backend values to request, which is not the same as what the CPU offers. neon is
// included on every machine, and avx512 needs only AVX2 and FMA, so requests for those two must
// also yield the expected codes where the instructions themselves are absent.
std::vector<std::pair<std::string, Backend>> runnable_backends() {
    std::vector<std::pair<std::string, Backend>> backends = {{"scalar", Backend::scalar}, {"neon", Backend::neon}};
    if (cpu_features().avx2 && cpu_features().fma) {
        backends.emplace_back("avx2", Backend::avx2);
        backends.emplace_back("avx512", Backend::avx512);
    }
    return backends;
}

// Standard deviation of a generalized Gaussian with scale alpha and shape beta. Shape 2 gives
// 0.707 alpha, and shape 0.5 gives sqrt(120) = 10.95 alpha, so the tests state peaks in multiples
// of it to stay comparable across shapes.
double model_sigma(double alpha, double beta) {
    return alpha * std::sqrt(std::tgamma(3.0 / beta) / std::tgamma(1.0 / beta));
}

// The target rate defaults to the one whose level count is `levels`, as the
// two-argument constructor pairs them.
ECLMQuantizer designed(size_t levels, float alpha, float beta, float peak, float rate = -1.0f) {
    // A negative rate stands for "not given", which works because valid rates start at 0. For 8
    // levels it becomes 3, for 12 levels about 3.585.
    if (rate < 0.0f) {
        rate = std::log2(static_cast<float>(levels));
    }
    ECLMQuantizer q(levels, rate, 0.3f);
    // The 40 is the number of design rounds. With 0 in its place, as some tests below use, the
    // starting cells are left as they are.
    q.design(GedParameters{0.0f, alpha, beta}, 40, 0.0f, peak);
    return q;
}

// Bitwise equality of two float arrays, so that -0/+0 and NaN patterns count too.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // The sizes are compared first, since memcmp would otherwise read past the end of the shorter
    // array.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Compares the design results bit for bit. The model, the target rate, the zero cell and the
// dead-zone factor are not covered, so a test that cares about them has to check them itself.
void expect_same_quantizer(const ECLMQuantizer& a, const ECLMQuantizer& b) {
    EXPECT_EQ(a.levels, b.levels);
    EXPECT_EQ(bits(a.deadzone_width), bits(b.deadzone_width));
    EXPECT_EQ(bits(a.lambda), bits(b.lambda));
    EXPECT_EQ(bits(a.tail_start), bits(b.tail_start));
    EXPECT_TRUE(same_bits(a.reconstruction, b.reconstruction));
    EXPECT_TRUE(same_bits(a.codebook, b.codebook));
    EXPECT_TRUE(same_bits(a.thresholds, b.thresholds));
    EXPECT_TRUE(same_bits(a.cell_probabilities, b.cell_probabilities));
    EXPECT_TRUE(same_bits(a.code_probabilities, b.code_probabilities));
    // Compares the whole struct bytewise, including any bytes that the current cell_count does not
    // use.
    EXPECT_EQ(std::memcmp(&a.polynomial, &b.polynomial, sizeof(a.polynomial)), 0);
}

// Cell of x with thresholds[c] < x <= thresholds[c+1] (below) or
// thresholds[c] <= x < thresholds[c+1] (above), over the interior thresholds.
size_t cell_by_search(const ECLMQuantizer& q, float x, bool equal_goes_above) {
    // Only thresholds 1 to levels - 1 are searched, leaving out the two outer ones. The distance
    // from begin is then the cell number itself: for x equal to thresholds[3], upper_bound gives 3
    // and lower_bound gives 2.
    const auto begin = q.thresholds.begin() + 1;
    const auto end = q.thresholds.begin() + static_cast<long>(q.levels);
    const auto found = equal_goes_above ? std::upper_bound(begin, end, x) : std::lower_bound(begin, end, x);
    return static_cast<size_t>(found - begin);
}

// Reference for the code of one value, written as plainly as possible so the fast paths can be
// checked against it. The caller chooses the side on which a value equal to a threshold falls.
uint8_t expected_code(const ECLMQuantizer& q, float x, bool equal_goes_above) {
    // Both edges belong to the dead zone. This test has to come before the search, which would put
    // one of the two edges in a neighbouring cell.
    if (std::fabs(x) <= q.deadzone_width) {
        return 0;
    }
    size_t cell = cell_by_search(q, x, equal_goes_above);
    // Does not apply while the zero cell's thresholds are exactly -deadzone_width and
    // +deadzone_width. If they differ from the width, a value outside the dead zone can still land
    // in the zero cell, and it then moves to the neighbour on its own side so that code 0 stays
    // reserved.
    if (cell == q.zero_cell) {
        cell = x >= 0.0f ? q.zero_cell + 1 : q.zero_cell - 1;
    }
    return q.code_for_cell(cell);
}

// ---------------------------------------------------------------- construction

struct ConstructionCase {
    const char* name;
    // When true, levels is not used and the rows leave it at 0.
    bool rate_only;  // the two-argument constructor
    size_t levels;
    float rate;
    float factor;
    const char* message;
};

class EclmConstruction : public testing::TestWithParam<ConstructionCase> {};

// The message identifies the check that fired. Rows with several bad arguments therefore fix the
// order: levels first, then rate, then factor.
TEST_P(EclmConstruction, RejectsInvalidArgumentsInOrder) {
    const ConstructionCase& c = GetParam();
    try {
        if (c.rate_only) {
            ECLMQuantizer q(c.rate, c.factor);
        } else {
            ECLMQuantizer q(c.levels, c.rate, c.factor);
        }
        // ADD_FAILURE records the failure without returning, unlike FAIL. Here nothing follows it
        // in the block, so the effect is the same.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

constexpr const char* kLevelsMessage = "quantizer levels must be in [4, 256]";
constexpr const char* kRateRangeMessage = "target rate must be finite and in [0, 8]";
constexpr const char* kRateFiniteMessage = "target rate must be finite";
constexpr const char* kFactorMessage = "deadzone factor must be finite and non-negative";

// 3 and 257 lie just outside [4, 256]. The constructor that takes only a rate has a separate
// message for NaN and infinity, whereas the one with levels reports them as out of range. A rate
// of 9 would mean 2^9 = 512 levels, yet the complaint must be about the rate and not about the
// levels.
INSTANTIATE_TEST_SUITE_P(
    Cases, EclmConstruction,
    testing::Values(ConstructionCase{"levels_3", false, 3, 3.0f, 0.3f, kLevelsMessage},
                    ConstructionCase{"levels_257", false, 257, 3.0f, 0.3f, kLevelsMessage},
                    ConstructionCase{"levels_before_rate", false, 0, kNaN, -1.0f, kLevelsMessage},
                    ConstructionCase{"rate_nan", false, 8, kNaN, 0.3f, kRateRangeMessage},
                    ConstructionCase{"rate_negative", false, 8, -0.5f, 0.3f, kRateRangeMessage},
                    ConstructionCase{"rate_above_8", false, 8, 8.5f, 0.3f, kRateRangeMessage},
                    ConstructionCase{"rate_before_factor", false, 8, kInf, kNaN, kRateRangeMessage},
                    ConstructionCase{"factor_negative", false, 8, 3.0f, -0.1f, kFactorMessage},
                    ConstructionCase{"factor_nan", false, 8, 3.0f, kNaN, kFactorMessage},
                    ConstructionCase{"factor_infinite", false, 8, 3.0f, kInf, kFactorMessage},
                    ConstructionCase{"rate_only_infinite", true, 0, kInf, 0.3f, kRateFiniteMessage},
                    ConstructionCase{"rate_only_nan", true, 0, kNaN, 0.3f, kRateFiniteMessage},
                    ConstructionCase{"rate_only_9", true, 0, 9.0f, 0.3f, kRateRangeMessage},
                    ConstructionCase{"rate_only_negative", true, 0, -1.0f, 0.3f, kRateRangeMessage},
                    ConstructionCase{"rate_only_factor", true, 0, 3.0f, -1.0f, kFactorMessage}),
    [](const testing::TestParamInfo<ConstructionCase>& info) { return std::string(info.param.name); });

struct RateLevelsCase {
    const char* name;
    float rate;
    size_t levels;
};

class EclmRateLevels : public testing::TestWithParam<RateLevelsCase> {};

TEST_P(EclmRateLevels, DerivesTheLevelCount) {
    const RateLevelsCase& c = GetParam();
    const ECLMQuantizer q(c.rate, 0.3f);
    EXPECT_EQ(q.levels, c.levels);
    // The zero cell is the middle one, rounded down for odd counts taken from zero: cell 4 of 8
    // and cell 7 of 15.
    EXPECT_EQ(q.zero_cell, c.levels >> 1);
    EXPECT_EQ(q.target_rate, c.rate);
    EXPECT_EQ(q.reconstruction.size(), c.levels);
    EXPECT_EQ(q.codebook.size(), c.levels);
    // One more than the cells, because cell i lies between thresholds i and i + 1.
    EXPECT_EQ(q.thresholds.size(), c.levels + 1);
    EXPECT_EQ(q.cell_probabilities.size(), c.levels);
    EXPECT_EQ(q.code_probabilities.size(), c.levels);
}

INSTANTIATE_TEST_SUITE_P(Rates, EclmRateLevels,
                         testing::Values(RateLevelsCase{"rate_0", 0.0f, 4}, RateLevelsCase{"rate_1_8", 1.796875f, 4},
                                         RateLevelsCase{"rate_2_5", 2.5f, 6}, RateLevelsCase{"rate_3", 3.0f, 8},
                                         RateLevelsCase{"rate_3_61", 3.609375f, 12},
                                         RateLevelsCase{"rate_3_86", 3.859375f, 15}, RateLevelsCase{"rate_4", 4.0f, 16},
                                         RateLevelsCase{"rate_8", 8.0f, 256}),
                         [](const testing::TestParamInfo<RateLevelsCase>& info) {
                             return std::string(info.param.name);
                         });

// State before any design call. The cell_count of 0 matters most: it marks the polynomial model as
// unusable, which UndesignedQuantizerHasNoPolynomialModel relies on. The infinite tail_start means
// that no value counts as lying in the tail.
TEST(EclmQuantizer, ConstructionState) {
    const ECLMQuantizer q(8, 3.0f, 0.3f);
    EXPECT_EQ(q.deadzone_factor, 0.3f);
    EXPECT_EQ(q.deadzone_width, 0.0f);
    EXPECT_EQ(q.lambda, 0.0f);
    EXPECT_EQ(q.tail_start, kInf);
    EXPECT_EQ(q.model.mean, 0.0f);
    EXPECT_EQ(q.model.alpha, 0.0f);
    EXPECT_EQ(q.model.beta, 2.0f);
    EXPECT_EQ(q.thresholds, std::vector<float>(9, 0.0f));
    EXPECT_EQ(q.polynomial.cell_count, 0u);
    EXPECT_EQ(q.polynomial.scale, 1.0f);
}

// ---------------------------------------------------------------- codes

TEST(EclmQuantizer, CodeMappingMovesTheDeadZoneToCodeZero) {
    // Cells below the zero cell get their number plus one, the zero cell gets 0, and the cells
    // above keep their number. With 5 levels the zero cell is 2, so cells 0 to 4 map to 1, 2, 0,
    // 3, 4.
    const std::vector<std::pair<size_t, std::vector<uint8_t>>> cases = {
        {8, {1, 2, 3, 4, 0, 5, 6, 7}}, {5, {1, 2, 0, 3, 4}}, {4, {1, 2, 0, 3}}};
    for (const auto& [levels, codes] : cases) {
        const ECLMQuantizer q(levels, 3.0f, 0.3f);
        for (size_t cell = 0; cell < levels; ++cell) {
            EXPECT_EQ(q.code_for_cell(cell), codes[cell]) << levels << " levels, cell " << cell;
            // Checks the inverse on the same pairs, so the two mappings cannot disagree.
            EXPECT_EQ(q.cell_for_code(codes[cell]), cell) << levels << " levels, cell " << cell;
        }
    }
}

// ---------------------------------------------------------------- design

struct DesignArgumentCase {
    const char* name;
    float alpha;
    float beta;
    float lambda;
    float peak;
};

class EclmDesignArguments : public testing::TestWithParam<DesignArgumentCase> {};

TEST_P(EclmDesignArguments, RejectsWithoutChangingAnything) {
    const DesignArgumentCase& c = GetParam();
    // Starts from a finished design, so that a partial overwrite by the failing call would be
    // visible.
    ECLMQuantizer q = designed(8, 1.0f, 2.0f, 0.0f);
    const ECLMQuantizer before = q;
    try {
        q.design(GedParameters{0.0f, c.alpha, c.beta}, 40, c.lambda, c.peak);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid GED quantizer parameters");
    }
    expect_same_quantizer(q, before);
    // expect_same_quantizer does not look at the model, so the scale is compared here.
    EXPECT_EQ(bits(q.model.alpha), bits(before.model.alpha));
}

// The shape must lie in [0.2, 5]. The two finite shapes in the table are the floats right next to
// those limits, while the limits themselves are used as valid shapes further down. A scale of 0 is
// absent because it is accepted as the degenerate model.
INSTANTIATE_TEST_SUITE_P(Cases, EclmDesignArguments,
                         testing::Values(DesignArgumentCase{"alpha_negative", -1.0f, 2.0f, 0.0f, 0.0f},
                                         DesignArgumentCase{"alpha_nan", kNaN, 2.0f, 0.0f, 0.0f},
                                         DesignArgumentCase{"alpha_infinite", kInf, 2.0f, 0.0f, 0.0f},
                                         DesignArgumentCase{"beta_below", 1.0f, 0.19999999f, 0.0f, 0.0f},
                                         DesignArgumentCase{"beta_above", 1.0f, 5.0000005f, 0.0f, 0.0f},
                                         DesignArgumentCase{"beta_nan", 1.0f, kNaN, 0.0f, 0.0f},
                                         DesignArgumentCase{"lambda_negative", 1.0f, 2.0f, -0.5f, 0.0f},
                                         DesignArgumentCase{"lambda_infinite", 1.0f, 2.0f, kInf, 0.0f},
                                         DesignArgumentCase{"peak_negative", 1.0f, 2.0f, 0.0f, -1.0f},
                                         DesignArgumentCase{"peak_nan", 1.0f, 2.0f, 0.0f, kNaN}),
                         [](const testing::TestParamInfo<DesignArgumentCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EclmDesign, EightLevelGaussianStartingCells) {
    ECLMQuantizer q(8, 3.0f, 0.3f);
    const GedParameters model{0.0f, 1.0f, 2.0f};
    // With 0 rounds the thresholds stay where the design starts them, which makes them predictable
    // by hand.
    q.design(model, 0, 0.0f, 0.0f);
    // Both sides divide the distance from the dead zone to 4.627788 evenly. The negative side has
    // four cells, so its step is 4.327788 / 4 = 1.081947. The positive side has three, with a step
    // of 4.327788 / 3 = 1.442596. The outermost cells are then extended to infinity.
    const std::vector<double> expected = {-3.545840, -2.463894, -1.381947, -0.3, 0.3, 1.742596, 3.185191};
    EXPECT_EQ(q.thresholds[0], -kInf);
    EXPECT_EQ(q.thresholds[8], kInf);
    for (size_t i = 1; i < 8; ++i) {
        EXPECT_NEAR(q.thresholds[i], expected[i - 1], 2e-6) << "threshold " << i;
    }
    EXPECT_EQ(q.thresholds[4], -q.deadzone_width);
    EXPECT_EQ(q.thresholds[5], q.deadzone_width);
    EXPECT_EQ(q.tail_start, kInf);
    EXPECT_EQ(q.lambda, 0.0f);
    // Every reconstruction value is the model centroid of its cell.
    for (size_t i = 0; i < 8; ++i) {
        if (i == 4) {
            // Compared as bits so that a negative zero would fail.
            EXPECT_EQ(bits(q.reconstruction[i]), bits(0.0f));
            continue;
        }
        const double lo = q.thresholds[i];
        const double hi = q.thresholds[i + 1];
        // The centroid is the difference of the partial moments divided by the probability of the
        // cell. For cells 0 and 7 one limit is infinite, so ged_cdf and ged_partial_moment are
        // also used at infinity here.
        const double p = ged_cdf(model, hi) - ged_cdf(model, lo);
        const double centroid = (ged_partial_moment(model, hi) - ged_partial_moment(model, lo)) / p;
        // Computed in double and rounded once at the end. The comparison is exact, so the design
        // has to arrive at the same rounded value.
        EXPECT_EQ(q.reconstruction[i], static_cast<float>(centroid)) << "cell " << i;
        EXPECT_EQ(q.codebook[q.code_for_cell(i)], q.reconstruction[i]);
    }
    double total = 0.0;
    for (const float p : q.cell_probabilities) {
        total += p;
    }
    // The probabilities are rounded to float one by one, so their sum is only close to 1.
    EXPECT_NEAR(total, 1.0, 1e-6);
}

// With four levels the zero cell is 2 and only cell 3 lies above it. That cell runs straight from
// the dead-zone edge to infinity, so the one free threshold is thresholds[1] on the negative side.
TEST(EclmDesign, FourLevelsHaveNoPositiveInteriorThreshold) {
    const ECLMQuantizer q = designed(4, 1.0f, 2.0f, 0.0f);
    EXPECT_EQ(q.zero_cell, 2u);
    EXPECT_EQ(q.thresholds[2], -q.deadzone_width);
    EXPECT_EQ(q.thresholds[3], q.deadzone_width);
    EXPECT_LT(q.thresholds[1], q.thresholds[2]);
    EXPECT_GT(q.reconstruction[3], q.deadzone_width);
}

TEST(EclmDesign, DegenerateModelReconstructsEverythingToZero) {
    // 1e-39 is positive but below the smallest normal float, about 1.18e-38. It has to be treated
    // like a scale of 0.
    for (const float alpha : {0.0f, 1e-39f}) {
        ECLMQuantizer q(8, 3.0f, 0.3f);
        // Distinct values for lambda and tail_start, to show that the degenerate path leaves both
        // alone and ignores the 0.5 passed as the initial lambda.
        q.lambda = 1.25f;
        q.tail_start = 7.0f;
        q.design(GedParameters{5.0f, alpha, 1.5f}, 40, 0.5f, 3.0f);
        EXPECT_EQ(q.lambda, 1.25f);
        EXPECT_EQ(q.tail_start, 7.0f);
        // The mean passed in was 5. The stored model has 0.
        EXPECT_EQ(q.model.mean, 0.0f);
        EXPECT_EQ(q.deadzone_width, 0.3f * alpha);
        EXPECT_EQ(q.thresholds, std::vector<float>(9, 0.0f));
        EXPECT_EQ(q.codebook, std::vector<float>(8, 0.0f));
        // The whole probability sits on code 0, the dead zone.
        EXPECT_EQ(q.code_probabilities[0], 1.0f);
        for (size_t code = 1; code < 8; ++code) {
            EXPECT_EQ(q.code_probabilities[code], 0.0f);
        }
        // The thresholds are all zero here and the dead zone is tiny or empty, so non-zero values
        // may get codes other than 0. What has to hold is that the code is in range, which at()
        // checks, and that it decodes to 0.
        const std::vector<float> values = {-5.0f, -1e-20f, 0.0f, 1e-30f, 2.0f, 1e30f, -3e-38f, 7.0f, 0.5f};
        std::vector<uint8_t> codes(values.size());
        q.quantize(values.data(), codes.data(), codes.size());
        for (const uint8_t code : codes) {
            EXPECT_EQ(q.codebook.at(code), 0.0f);
        }
    }
}

struct HeavyTailCase {
    const char* name;
    float beta;
    double peak_in_sigmas;
    bool heavy;
};

class EclmHeavyTailChoice : public testing::TestWithParam<HeavyTailCase> {};

TEST_P(EclmHeavyTailChoice, FollowsShapeAndPeak) {
    const HeavyTailCase& c = GetParam();
    // The peak is scaled by the standard deviation of the row's own shape. For shape 0.5 and scale
    // 1, 100 sigmas are about 1095.
    const float peak = static_cast<float>(c.peak_in_sigmas * model_sigma(1.0, c.beta));
    const ECLMQuantizer q = designed(15, 1.0f, c.beta, peak);
    // A finite tail_start is the visible sign of the heavy-tail design.
    EXPECT_EQ(std::isfinite(q.tail_start), c.heavy);
}

// The heavy-tail design takes both a low shape and a far peak. Shape 0.79 with a peak of 9 sigmas
// gets it, while shape 0.8 does not even at 100. For shape 0.5 a peak of 7 sigmas is still too
// near.
INSTANTIATE_TEST_SUITE_P(Cases, EclmHeavyTailChoice,
                         testing::Values(HeavyTailCase{"shape05_peak100", 0.5f, 100.0, true},
                                         HeavyTailCase{"shape079_peak9", 0.79f, 9.0, true},
                                         HeavyTailCase{"shape05_peak0", 0.5f, 0.0, false},
                                         HeavyTailCase{"shape05_peak7", 0.5f, 7.0, false},
                                         HeavyTailCase{"shape08_peak100", 0.8f, 100.0, false},
                                         HeavyTailCase{"shape1_peak1000", 1.0f, 1000.0, false}),
                         [](const testing::TestParamInfo<HeavyTailCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EclmDesign, HeavyTailThresholdsGrowGeometricallyAndStay) {
    const double sigma = model_sigma(1.0, 0.5);
    const float peak = static_cast<float>(100.0 * sigma);
    // Same model and peak, but stopped before the first round, as a record of where the tail
    // thresholds began. Its target rate of 3 differs from the 6 that designed derives for 64
    // levels, and the tail thresholds must come out equal all the same.
    ECLMQuantizer start(64, 3.0f, 0.3f);
    start.design(GedParameters{0.0f, 1.0f, 0.5f}, 0, 0.0f, peak);
    const ECLMQuantizer q = designed(64, 1.0f, 0.5f, peak);
    ASSERT_TRUE(std::isfinite(q.tail_start));
    // 3.5 sigma is always the smaller of the two, here about 38.34.
    EXPECT_EQ(q.tail_start, static_cast<float>(std::min(3.5 * sigma, 4.0 * sigma)));
    // 64 levels: 6 tail cells on either side, their thresholds fixed from the start.
    const size_t n = 64;
    for (size_t i = 1; i <= 6; ++i) {
        EXPECT_EQ(q.thresholds[i], start.thresholds[i]) << i;
    }
    // The upper tail cells are 58 to 63. Their lower edges are compared, and those are the
    // thresholds with the same indices.
    for (size_t i = n - 6; i < n; ++i) {
        EXPECT_EQ(q.thresholds[i], start.thresholds[i]) << i;
    }
    // Ratio of the two outermost finite thresholds. The loop below checks that the thresholds from
    // 58 upwards all grow by it. The relative tolerance of 1e-5 allows for their rounding to
    // float.
    const double ratio = static_cast<double>(q.thresholds[n - 1]) / q.thresholds[n - 2];
    EXPECT_GT(ratio, 1.5);
    for (size_t i = n - 5; i < n; ++i) {
        EXPECT_NEAR(static_cast<double>(q.thresholds[i]) / q.thresholds[i - 1], ratio, 1e-5 * ratio) << i;
    }
    EXPECT_LT(q.thresholds[n - 1], 1.05 * peak);
    EXPECT_GT(q.thresholds[n - 1], 0.5 * peak);
    // The outermost cell has no finite upper edge, so it decodes to the geometric mean of its
    // threshold and the peak. The lower cell mirrors this, with the sign taken out before the root
    // because its threshold is negative.
    EXPECT_EQ(q.reconstruction[n - 1], static_cast<float>(std::sqrt(static_cast<double>(peak) * q.thresholds[n - 1])));
    EXPECT_EQ(q.reconstruction[0], static_cast<float>(-std::sqrt(-static_cast<double>(q.thresholds[1]) * peak)));
    // The quantizers locate cells by searching the thresholds, so the fixed tail and the adjusted
    // core must join in ascending order.
    EXPECT_TRUE(std::is_sorted(q.thresholds.begin(), q.thresholds.end()));
}

TEST(EclmDesign, HeavyTailWithFourLevels) {
    const double sigma = model_sigma(1.0, 0.5);
    const float peak = static_cast<float>(100.0 * sigma);
    const ECLMQuantizer q = designed(4, 1.0f, 0.5f, peak);
    ASSERT_TRUE(std::isfinite(q.tail_start));
    EXPECT_EQ(q.thresholds[2], -q.deadzone_width);
    EXPECT_EQ(q.thresholds[3], q.deadzone_width);
    // The outer negative threshold sits at the core extent, 3.5 sigma.
    EXPECT_FLOAT_EQ(q.thresholds[1], static_cast<float>(-3.5 * sigma));
    // The threshold is 3.5 sigma and the peak 100 sigma with sigma squared equal to 120, so the
    // value is -sqrt(350 * 120) = -204.9.
    EXPECT_EQ(q.reconstruction[0], static_cast<float>(-std::sqrt(-static_cast<double>(q.thresholds[1]) * peak)));
    // The single positive cell starts at the dead zone, so its geometric mean uses the dead-zone
    // width: sqrt(1095.4 * 0.3) is about 18.1.
    EXPECT_EQ(q.reconstruction[3], static_cast<float>(std::sqrt(static_cast<double>(peak) * q.deadzone_width)));
}

TEST(EclmDesign, LambdaDecaysToZeroWhenTheRateIsOutOfReach) {
    // Four levels carry at most 2 bits, so a target of 8 bits cannot be reached. The rate penalty
    // that starts at 0.5 has to fall all the way to 0.
    ECLMQuantizer q(4, 8.0f, 0.3f);
    q.design(GedParameters{0.0f, 1.0f, 2.0f}, 40, 0.5f, 0.0f);
    EXPECT_EQ(q.lambda, 0.0f);
    // The opposite case: twelve levels can carry up to about 3.58 bits but the target is only 0.5,
    // so lambda has to rise from its start at 0.
    ECLMQuantizer tight(12, 0.5f, 0.3f);
    tight.design(GedParameters{0.0f, 1.0f, 2.0f}, 40, 0.0f, 0.0f);
    EXPECT_GT(tight.lambda, 0.0f);
}

// ---------------------------------------------------------------- cached evaluation

class EclmCachedDesign : public testing::TestWithParam<float> {};

TEST_P(EclmCachedDesign, IsBitIdenticalToTheStraightforwardDesign) {
    const float beta = GetParam();
    // The loops make 3 * 7 * 2 * 2 = 84 designs per shape. A peak of 150 sigmas leads to the
    // heavy-tail design for the shapes below 0.8 and to the ordinary one for the rest.
    for (const float alpha : {1e-3f, 1.0f, 3000.0f}) {
        for (const size_t levels : {4u, 5u, 8u, 12u, 15u, 64u, 256u}) {
            for (const double peak_in_sigmas : {0.0, 150.0}) {
                for (const float initial_lambda : {0.0f, 0.25f}) {
                    SCOPED_TRACE(testing::Message() << "alpha " << alpha << " levels " << levels << " peak "
                                                    << peak_in_sigmas << " lambda " << initial_lambda);
                    const float peak = static_cast<float>(peak_in_sigmas * model_sigma(alpha, beta));
                    ECLMQuantizer cached(levels, 3.5f, 0.3f);
                    // Copied before either design runs, so both start from the same state and
                    // differ only in the method called.
                    ECLMQuantizer straightforward = cached;
                    cached.design(GedParameters{0.0f, alpha, beta}, 40, initial_lambda, peak);
                    straightforward.design_uncached(GedParameters{0.0f, alpha, beta}, 40, initial_lambda, peak);
                    // Equality is bitwise because the cache may only save work. Reordering the
                    // arithmetic in one of the two paths is enough to break this.
                    expect_same_quantizer(cached, straightforward);
                    EXPECT_GE(cached.lambda, 0.0f);
                }
            }
        }
    }
}

TEST_P(EclmCachedDesign, ManyLevelsAndRefittedCells) {
    const float beta = GetParam();
    // The maximum level count, with a rate and a dead-zone factor that differ from the test above.
    ECLMQuantizer cached(256, 7.0f, 0.1f);
    ECLMQuantizer straightforward = cached;
    const float peak = static_cast<float>(200.0 * model_sigma(2.0, beta));
    cached.design(GedParameters{0.0f, 2.0f, beta}, 40, 0.0f, peak);
    straightforward.design_uncached(GedParameters{0.0f, 2.0f, beta}, 40, 0.0f, peak);
    expect_same_quantizer(cached, straightforward);

    // Thresholds that no design produced: after a sample-driven refit.
    std::mt19937 generator(11);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> samples(3000);
    for (float& s : samples) {
        s = normal(generator);
    }
    cached.fit_samples(samples.data(), samples.size(), 2);
    // Has to be taken after the refit, so that both objects recompute their cells from the same
    // thresholds. What is compared is then only update_cells against update_cells_uncached.
    straightforward = cached;
    cached.update_cells();
    straightforward.update_cells_uncached();
    expect_same_quantizer(cached, straightforward);
}

INSTANTIATE_TEST_SUITE_P(Shapes, EclmCachedDesign,
                         testing::Values(0.2f, 0.35f, 0.5f, 0.79f, 1.0f, 1.7f, 2.0f, 3.3f, 5.0f),
                         [](const testing::TestParamInfo<float>& info) {
                             // Test names may not contain a dot, so the shape is written in
                             // hundredths: 0.35 becomes shape_35. Adding 0.5 rounds to the nearest
                             // integer, because a product such as 0.79 * 100 may fall slightly
                             // short of 79 in float and would be cut to 78.
                             return "shape_" + std::to_string(static_cast<int>(info.param * 100.0f + 0.5f));
                         });

// ---------------------------------------------------------------- quantization

struct QuantizerCase {
    const char* name;
    size_t levels;
    float alpha;
    float beta;
    double peak_in_sigmas;
};

// Shares one designed quantizer and one set of inputs among the tests below. SetUp runs again for
// each test, so no test sees changes made by another.
class EclmArrayQuantizers : public testing::TestWithParam<QuantizerCase> {
protected:
    void SetUp() override {
        const QuantizerCase& c = GetParam();
        peak_ = static_cast<float>(c.peak_in_sigmas * model_sigma(c.alpha, c.beta));
        q_ = designed(c.levels, c.alpha, c.beta, peak_);
        // Exact codes are defined by increasing thresholds.
        ASSERT_TRUE(std::is_sorted(q_.thresholds.begin(), q_.thresholds.end()));
        // Random values over many magnitudes, every threshold and its neighbours,
        // the dead-zone edges and far-out values.
        std::mt19937 generator(static_cast<unsigned>(c.levels * 131 + 7));
        // The exponent is uniform, so magnitudes from alpha / 10000 to 1000 * alpha get equal
        // weight per decade. Uniform magnitudes would nearly all fall in the outer cells.
        std::uniform_real_distribution<double> exponent(-4.0, 3.0);
        std::bernoulli_distribution negative(0.5);
        for (int i = 0; i < 100000; ++i) {
            const float magnitude = static_cast<float>(c.alpha * std::pow(10.0, exponent(generator)));
            values_.push_back(negative(generator) ? -magnitude : magnitude);
        }
        for (size_t i = 1; i < q_.levels; ++i) {
            const float t = q_.thresholds[i];
            // The threshold itself shows which side a tie goes to, and its two neighbouring floats
            // show that the switch happens exactly there.
            values_.insert(values_.end(), {t, std::nextafter(t, -kInf), std::nextafter(t, kInf)});
        }
        const float dz = q_.deadzone_width;
        values_.insert(values_.end(), {dz, -dz, std::nextafter(dz, kInf), -std::nextafter(dz, kInf), 0.0f, -0.0f, 1e30f,
                                       -1e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()});
    }

    // Holds the smallest permitted level count until SetUp assigns the real design.
    ECLMQuantizer q_{4, 0.0f, 0.0f};
    float peak_ = 0.0f;
    std::vector<float> values_;
};

TEST_P(EclmArrayQuantizers, EveryBackendGivesTheSameExactCodes) {
    std::vector<uint8_t> expected(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
        // The array quantizer and the polynomial backends put a value equal to a threshold in the
        // cell below, hence false.
        expected[i] = expected_code(q_, values_[i], false);
    }
    std::vector<uint8_t> cached(values_.size());
    q_.quantize(values_.data(), cached.data(), values_.size());
    EXPECT_EQ(cached, expected);
    for (const auto& [name, backend] : runnable_backends()) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> codes(values_.size());
        q_.quantize_polynomial_backend(values_.data(), codes.data(), values_.size(), backend);
        EXPECT_EQ(codes, expected);
    }
}

// quantize_exact puts ties in the cell above, the array quantizer in the cell below. The test also
// proves that ties are the only values on which the two differ.
TEST_P(EclmArrayQuantizers, ExactSearchPutsThresholdValuesInTheCellAbove) {
    std::vector<uint8_t> exact(values_.size());
    std::vector<uint8_t> array(values_.size());
    q_.quantize_exact(values_.data(), exact.data(), values_.size());
    q_.quantize(values_.data(), array.data(), values_.size());
    size_t differing = 0;
    for (size_t i = 0; i < values_.size(); ++i) {
        ASSERT_EQ(exact[i], expected_code(q_, values_[i], true)) << values_[i];
        if (exact[i] != array[i]) {
            ++differing;
            // Only a value equal to an interior threshold outside the dead zone differs.
            const size_t k = cell_by_search(q_, values_[i], true);
            EXPECT_EQ(values_[i], q_.thresholds[k]);
            EXPECT_EQ(array[i], q_.code_for_cell(k - 1));
        }
    }
    // There are levels - 1 interior thresholds, and the two at the dead-zone edges get code 0 both
    // ways. The other levels - 3 are all among the inputs. Random values may hit a threshold too,
    // so the count can be higher.
    EXPECT_GE(differing, q_.levels - 3);
}

TEST_P(EclmArrayQuantizers, DeadZoneEdgesAndOuterValues) {
    const float dz = q_.deadzone_width;
    // The smallest float outside the dead zone. It has to leave code 0 at once, on either side.
    const float above = std::nextafter(dz, kInf);
    // The outermost cells give the last two codes: the top cell keeps its number, levels - 1, and
    // cell 0 becomes code 1.
    const std::vector<std::pair<float, uint8_t>> cases = {
        {dz, 0},
        {-dz, 0},
        {above, q_.code_for_cell(q_.zero_cell + 1)},
        {-above, q_.code_for_cell(q_.zero_cell - 1)},
        {1e30f, static_cast<uint8_t>(q_.levels - 1)},
        {-1e30f, 1},
    };
    for (const auto& [x, code] : cases) {
        // 0xEE is 238, which is not an expected code in any of these designs, so an output that
        // was not written fails the comparison.
        uint8_t array = 0xEE;
        uint8_t exact = 0xEE;
        q_.quantize(&x, &array, 1);
        q_.quantize_exact(&x, &exact, 1);
        EXPECT_EQ(array, code) << x;
        EXPECT_EQ(exact, code) << x;
    }
    // The overload for one value has to agree with the two array forms on these inputs.
    EXPECT_EQ(q_.quantize(dz), 0);
    EXPECT_EQ(q_.quantize(1e30f), q_.levels - 1);
    EXPECT_EQ(q_.quantize(-1e30f), 1);
}

TEST_P(EclmArrayQuantizers, SingleValueSearchesBeyondTheTailStart) {
    size_t beyond = 0;
    for (const float x : values_) {
        const uint8_t single = q_.quantize(x);
        uint8_t exact = 0;
        q_.quantize_exact(&x, &exact, 1);
        // Beyond tail_start the single-value overload must equal the exact search, ties included.
        // Values nearer to zero are not compared here, because nothing is required of their ties
        // in this test.
        if (std::fabs(x) > q_.tail_start) {
            ++beyond;
            EXPECT_EQ(single, exact) << x;
        }
    }
    // Guards against a loop that compared nothing. A heavy-tail design has to have inputs beyond
    // its finite tail_start, and the others have none, since no value exceeds infinity.
    EXPECT_EQ(beyond > 0, std::isfinite(q_.tail_start));
}

// The two rows with 12 levels share scale and shape and differ only in the peak, so one takes the
// ordinary design and the other the heavy-tail one. Their inputs are also seeded alike, because
// the seed depends on the level count.
INSTANTIATE_TEST_SUITE_P(Designs, EclmArrayQuantizers,
                         testing::Values(QuantizerCase{"levels4_gauss", 4, 1.0f, 2.0f, 0.0},
                                         QuantizerCase{"levels8_laplace", 8, 0.02f, 1.0f, 0.0},
                                         QuantizerCase{"levels12_shape07", 12, 40.0f, 0.7f, 0.0},
                                         QuantizerCase{"levels12_heavy", 12, 40.0f, 0.7f, 80.0},
                                         QuantizerCase{"levels15_heavy", 15, 1.0f, 0.3f, 300.0},
                                         QuantizerCase{"levels64_shape5", 64, 1.0f, 5.0f, 0.0},
                                         QuantizerCase{"levels256_shape03", 256, 0.5f, 0.3f, 0.0}),
                         [](const testing::TestParamInfo<QuantizerCase>& info) {
                             return std::string(info.param.name);
                         });

struct FailureCase {
    const char* name;
    int operation;  // 0: array quantize, 1: quantize_polynomial_backend, 2: quantize_exact
    bool null_values;
    bool null_codes;
    size_t bad_index;  // index of a non-finite value, or SIZE_MAX
    float bad_value;
    const char* message;
};

class EclmQuantizeFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(EclmQuantizeFailures, RejectsAndWritesNothingBeforeTheCheck) {
    const FailureCase& c = GetParam();
    const ECLMQuantizer q = designed(8, 1.0f, 2.0f, 0.0f);
    // Nine values, one more than a group of eight. A bad value at index 8 therefore lies outside
    // the first eight and must still be found.
    std::vector<float> values = {0.5f, -2.0f, 0.1f, 3.0f, -0.7f, 1.1f, 2.2f, -4.0f, 0.9f};
    // kNone is SIZE_MAX and never below the size, so the rows about null pointers leave the values
    // intact.
    if (c.bad_index < values.size()) {
        values[c.bad_index] = c.bad_value;
    }
    // The design has 8 levels and codes up to 7, so 0xEE can only mean that the element was not
    // written.
    std::vector<uint8_t> codes(values.size(), 0xEE);
    const float* in = c.null_values ? nullptr : values.data();
    uint8_t* out = c.null_codes ? nullptr : codes.data();
    try {
        if (c.operation == 0) {
            q.quantize(in, out, values.size());
        } else if (c.operation == 1) {
            q.quantize_polynomial_backend(in, out, values.size(), Backend::scalar);
        } else {
            q.quantize_exact(in, out, values.size());
        }
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    // The exact quantizer has written the codes before the bad value; the others nothing.
    const size_t written = c.operation == 2 && c.bad_index < values.size() ? c.bad_index : 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(codes[i] != 0xEE, i < written) << i;
    }
}

constexpr const char* kNullArrayMessage = "null quantizer array";
constexpr const char* kFiniteMessage = "quantizer input must be finite";
constexpr size_t kNone = SIZE_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cases, EclmQuantizeFailures,
    testing::Values(FailureCase{"array_null_values", 0, true, false, kNone, 0.0f, kNullArrayMessage},
                    FailureCase{"array_null_codes", 0, false, true, kNone, 0.0f, kNullArrayMessage},
                    FailureCase{"array_nan_last", 0, false, false, 8, kNaN, kFiniteMessage},
                    FailureCase{"array_inf_first", 0, false, false, 0, kInf, kFiniteMessage},
                    FailureCase{"backend_null_values", 1, true, false, kNone, 0.0f, kNullArrayMessage},
                    FailureCase{"backend_minus_inf", 1, false, false, 4, -kInf, kFiniteMessage},
                    FailureCase{"exact_null_codes", 2, false, true, kNone, 0.0f, kNullArrayMessage},
                    FailureCase{"exact_nan_middle", 2, false, false, 5, kNaN, kFiniteMessage}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(EclmQuantize, SingleValueRejectsNonFinite) {
    const ECLMQuantizer q = designed(8, 1.0f, 2.0f, 0.0f);
    // The overload for one value has to make its own check, with the same message as the array
    // forms.
    for (const float x : {kNaN, kInf, -kInf}) {
        try {
            (void)q.quantize(x);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), kFiniteMessage);
        }
    }
}

TEST(EclmQuantize, UndesignedQuantizerHasNoPolynomialModel) {
    const ECLMQuantizer q(8, 3.0f, 0.3f);
    for (const auto& [name, backend] : runnable_backends()) {
        try {
            // Null pointers and a count of 0 leave no data to complain about, so the model has to
            // be checked even when there is nothing to quantize.
            q.quantize_polynomial_backend(nullptr, nullptr, 0, backend);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid polynomial quantizer model");
        }
    }
    EXPECT_THROW(q.quantize(nullptr, nullptr, 0), std::invalid_argument);
    const std::vector<float> values = {1.0f, -1.0f, 0.0f};
    std::vector<uint8_t> codes(3);
    q.quantize_exact(values.data(), codes.data(), codes.size());
    // The exact search needs only the thresholds, which are all 0 here, as is the dead-zone width.
    // 1 lies above all of them and lands in cell 7 with code 7. -1 lands in cell 0 with code 1,
    // and 0 is in the dead zone.
    EXPECT_EQ(codes, (std::vector<uint8_t>{7, 1, 0}));
}

// ---------------------------------------------------------------- refits

TEST(EclmRefit, ReconstructionSamplesAreBinnedByThreshold) {
    ECLMQuantizer q = designed(8, 1.0f, 2.0f, 0.0f);
    const ECLMQuantizer before = q;
    // Only dead-zone samples: nothing moves.
    const std::vector<float> dead = {0.0f, 0.1f, -0.2f, std::nextafter(q.deadzone_width, 0.0f)};
    q.fit_reconstruction_samples(dead.data(), dead.size());
    expect_same_quantizer(q, before);

    // A sample equal to a threshold belongs to the cell above it.
    const float t5 = q.thresholds[5];
    const float t6 = q.thresholds[6];
    // Two points inside cell 5, at a quarter and at half of its width, so their mean differs from
    // both edges.
    const float a = t5 + (t6 - t5) * 0.25f;
    const float b = t5 + (t6 - t5) * 0.5f;
    // If t6 were binned below, it would shift the mean of cell 5 and leave cell 6 unchanged, so
    // the two checks that follow would both fail.
    const std::vector<float> samples = {t6, t6, a, b};
    q.fit_reconstruction_samples(samples.data(), samples.size());
    EXPECT_EQ(q.reconstruction[6], t6);
    // Summed in double and rounded to float once, which the exact comparison requires.
    const float mean = static_cast<float>((static_cast<double>(a) + b) / 2.0);
    EXPECT_EQ(q.reconstruction[5], mean);
    EXPECT_EQ(q.codebook[q.code_for_cell(5)], mean);
    // A cell without samples keeps its earlier value.
    EXPECT_EQ(q.reconstruction[7], before.reconstruction[7]);
    // This refit moves reconstruction values and codebook entries only. Thresholds and
    // probabilities still come from the design.
    EXPECT_TRUE(same_bits(q.thresholds, before.thresholds));
    EXPECT_TRUE(same_bits(q.cell_probabilities, before.cell_probabilities));
}

struct RefitCase {
    const char* name;
    size_t levels;
    float alpha;
    float beta;
    float peak;  // in standard deviations of the model
};

class EclmRefitVariants : public testing::TestWithParam<RefitCase> {};

// Samples spread like the model, exact threshold values and their neighbours,
// and far outliers.
std::vector<float> refit_samples(const ECLMQuantizer& q, uint32_t seed) {
    std::mt19937 generator(seed);
    // A normal distribution needs a positive deviation, and the degenerate row has scale 0, so 1
    // is used there.
    std::normal_distribution<float> core(0.0f, q.model.alpha > 0.0f ? q.model.alpha : 1.0f);
    std::vector<float> samples;
    for (int i = 0; i < 1500; ++i) {
        const float value = core(generator);
        // Every seventh value is stretched by 40, which makes 215 of the 1500 and sends many of
        // them into the outer cells.
        samples.push_back(i % 7 == 0 ? value * 40.0f : value);
    }
    for (size_t i = 1; i < q.levels; ++i) {
        const float t = q.thresholds[i];
        samples.insert(samples.end(), {t, std::nextafter(t, -kInf), std::nextafter(t, kInf)});
    }
    return samples;
}

TEST_P(EclmRefitVariants, KeepingTheEstimatorEqualsTheFullRefit) {
    const RefitCase& c = GetParam();
    const float peak = static_cast<float>(c.peak * model_sigma(c.alpha, c.beta));
    ECLMQuantizer full = designed(c.levels, c.alpha, c.beta, peak);
    // Copied once, before the rounds. The refits then build on each other, so a difference left by
    // one round would carry over into the next.
    ECLMQuantizer kept = full;
    for (uint32_t round = 0; round < 3; ++round) {
        // The same samples go to both quantizers. The round number is the seed, so the random part
        // changes from round to round.
        const std::vector<float> samples = refit_samples(full, round);
        full.fit_reconstruction_samples(samples.data(), samples.size());
        kept.fit_reconstruction_samples_keeping_estimator(samples.data(), samples.size());
        expect_same_quantizer(kept, full);
    }
}

// Thresholds out of order (only a caller writing the fields can cause it):
// both refits still bin exactly as the plain search over the thresholds does.
TEST_P(EclmRefitVariants, UnorderedThresholdsAreBinnedByThePlainSearch) {
    const RefitCase& c = GetParam();
    // The peak is fixed at 0 here, so the rows for heavy tails get the ordinary design as well.
    ECLMQuantizer q = designed(c.levels, c.alpha, c.beta, 0.0f);
    // Swaps the lowest and the highest interior threshold. In the degenerate row all thresholds
    // are 0, so the swap has no effect there.
    std::swap(q.thresholds[1], q.thresholds[q.levels - 1]);
    q.rebuild_codebook();
    const std::vector<float> samples = refit_samples(q, 7);
    std::vector<double> sums(q.levels, 0.0);
    std::vector<uint64_t> counts(q.levels, 0);
    for (const float value : samples) {
        // On unordered thresholds the result depends on which elements the binary search looks at.
        // Replacing the search in either refit by another one can therefore change the cells found
        // here.
        const size_t cell = cell_by_search(q, value, true);
        sums[cell] += value;
        ++counts[cell];
    }
    std::vector<float> expected = q.reconstruction;
    for (size_t cell = 0; cell < q.levels; ++cell) {
        // The zero cell and cells without samples keep the reconstruction value they had.
        if (cell != q.zero_cell && counts[cell] > 0) {
            expected[cell] = static_cast<float>(sums[cell] / static_cast<double>(counts[cell]));
        }
    }
    // Copied after the swap and before the first refit, so both methods start from the same
    // disordered state.
    ECLMQuantizer kept = q;
    q.fit_reconstruction_samples(samples.data(), samples.size());
    kept.fit_reconstruction_samples_keeping_estimator(samples.data(), samples.size());
    EXPECT_TRUE(same_bits(q.reconstruction, expected));
    expect_same_quantizer(kept, q);
}

INSTANTIATE_TEST_SUITE_P(Designs, EclmRefitVariants,
                         testing::Values(RefitCase{"four_levels", 4, 1.0f, 2.0f, 0.0f},
                                         RefitCase{"twelve_laplace", 12, 0.7f, 1.0f, 0.0f},
                                         RefitCase{"twelve_heavy_tail", 12, 0.02f, 0.5f, 100.0f},
                                         RefitCase{"fifteen_heavy_tail", 15, 3.0f, 0.3f, 30.0f},
                                         RefitCase{"many_levels", 256, 2.0f, 1.5f, 0.0f},
                                         RefitCase{"degenerate", 12, 0.0f, 2.0f, 0.0f}),
                         [](const testing::TestParamInfo<RefitCase>& info) { return std::string(info.param.name); });

TEST(EclmRefit, RejectsBadTrainingInputWithoutChangingAnything) {
    ECLMQuantizer q = designed(8, 1.0f, 2.0f, 0.0f);
    const ECLMQuantizer before = q;
    // The NaN comes after two valid samples, so anything already summed from those two must not
    // reach the quantizer.
    const std::vector<float> samples = {0.5f, 1.0f, kNaN, 2.0f};
    // The cases act on the same q one after another, so each must leave it intact for the next.
    // The two methods word the error for non-finite samples differently, hence the two messages.
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] { q.fit_reconstruction_samples(nullptr, 3); }, "null quantizer training input"},
        {[&] { q.fit_reconstruction_samples(samples.data(), samples.size()); },
         "quantizer training input must be finite"},
        {[&] { q.fit_samples(nullptr, 3, 2); }, "null quantizer training input"},
        {[&] { q.fit_samples(samples.data(), samples.size(), 2); }, kFiniteMessage},
    };
    for (const auto& [call, message] : cases) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
        expect_same_quantizer(q, before);
    }
    // A null pointer is accepted when the count is 0, and the call then changes nothing.
    q.fit_samples(nullptr, 0, 3);
    q.fit_reconstruction_samples(nullptr, 0);
    expect_same_quantizer(q, before);
}

TEST(EclmRefit, FitSamplesKeepsTheViewsConsistent) {
    // Rate 3.6 fits twelve levels, since 2^3.6 is about 12.1.
    ECLMQuantizer q = designed(12, 1.0f, 1.0f, 0.0f, 3.6f);
    std::mt19937 generator(5);
    std::normal_distribution<float> normal(0.0f, 1.4f);
    std::vector<float> samples(5000);
    for (float& s : samples) {
        s = normal(generator);
    }
    q.fit_samples(samples.data(), samples.size(), 4);
    double total = 0.0;
    for (size_t cell = 0; cell < q.levels; ++cell) {
        // The codebook and the code probabilities hold the same numbers as the arrays by cell,
        // only in code order. A refit has to update both forms.
        EXPECT_EQ(q.codebook[q.code_for_cell(cell)], q.reconstruction[cell]);
        EXPECT_EQ(q.code_probabilities[q.code_for_cell(cell)], q.cell_probabilities[cell]);
        total += q.cell_probabilities[cell];
        // Skips the outer threshold 0 and the two dead-zone edges at 6 and 7, which are not
        // midpoints. Thresholds 1 to 5 and 8 to 11 remain.
        if (cell >= 1 && cell != q.zero_cell && cell != q.zero_cell + 1) {
            // Exact equality means that the thresholds were set from the final reconstruction
            // values, after the last update of the cell means.
            EXPECT_EQ(q.thresholds[cell], (q.reconstruction[cell - 1] + q.reconstruction[cell]) * 0.5f);
        }
    }
    EXPECT_EQ(q.reconstruction[q.zero_cell], 0.0f);
    EXPECT_NEAR(total, 1.0, 1e-5);
    ECLMQuantizer refitted = q;
    // Rebuilding must change no byte, which shows that fit_samples leaves the polynomial in step
    // with the thresholds it ended on.
    refitted.rebuild_polynomial();
    EXPECT_EQ(std::memcmp(&q.polynomial, &refitted.polynomial, sizeof(q.polynomial)), 0);
}

}  // namespace
}  // namespace orvane
