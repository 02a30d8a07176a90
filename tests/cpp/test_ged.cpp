// Tests of the generalised Gaussian model estimates.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "model/ged.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bit patterns makes equality exact: it tells -0.0f from 0.0f, which a plain float
// comparison treats as equal.
uint32_t bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// A fresh estimator is built for each call, so no state can carry over between estimates. Tests
// that need a null pointer or a zero count call the estimator directly instead.
GedParameters estimate(const std::vector<float>& values) {
    return GedEstimator{}.estimate(values.data(), values.size());
}

// ---------------------------------------------------------------- estimator examples

TEST(GedEstimate, ConstantDataIsDegenerate) {
    // With zero spread the ratio of moments would be 0/0, so this input needs a fixed answer:
    // scale 0 and shape 2. The bit comparison also insists on a positive zero.
    const GedParameters p = estimate({3.0f, 3.0f, 3.0f});
    EXPECT_EQ(p.mean, 3.0f);
    EXPECT_EQ(bits(p.alpha), bits(0.0f));
    EXPECT_EQ(p.beta, 2.0f);
}

// Each value lies at distance 1 from the mean 0, so the squared mean distance and the variance are
// both 1 and their ratio is 1. Shape 5 corresponds to a ratio of about 0.72, so the result is held
// at the upper limit.
TEST(GedEstimate, RatioOneGivesTheLargestShape) {
    const GedParameters p = estimate({1.0f, -1.0f, 1.0f, -1.0f});
    EXPECT_EQ(p.mean, 0.0f);
    EXPECT_EQ(p.beta, 5.0f);
    // Var = alpha^2 Gamma(3/5) / Gamma(1/5) = 1.
    EXPECT_FLOAT_EQ(p.alpha, static_cast<float>(std::sqrt(std::tgamma(0.2) / std::tgamma(0.6))));
    // The literal pins the scale independently of the tgamma expression above.
    EXPECT_FLOAT_EQ(p.alpha, 1.7557831f);
}

// The mean is 1, the mean absolute deviation is (99 * 1 + 99) / 100 = 1.98 and the variance is (99
// * 1 + 99^2) / 100 = 99. The ratio 1.98^2 / 99 is about 0.04, below the 0.063 that belongs to
// shape 0.2, so the shape is held at the lower limit.
TEST(GedEstimate, SingleOutlierGivesTheSmallestShape) {
    std::vector<float> values(100, 0.0f);
    values[99] = 100.0f;
    const GedParameters p = estimate(values);
    EXPECT_EQ(p.mean, 1.0f);
    EXPECT_EQ(bits(p.beta), bits(0.2f));
    // The scale is matched with the float shape 0.2f widened, not with 1/5:
    // sqrt(Gamma(1/b) / Gamma(3/b) * 99).
    EXPECT_EQ(bits(p.alpha), 0x392D1BD8u) << p.alpha;
    EXPECT_NEAR(p.alpha, 0.00016508934, 1e-10);
}

TEST(GedEstimate, RatioOneHalfIsTheLaplaceShape) {
    // m1 = 1, var = 2: ratio 0.5, the table value of shape 1.
    const GedParameters p = estimate({0.0f, 0.0f, 2.0f, -2.0f});
    EXPECT_EQ(p.mean, 0.0f);
    EXPECT_NEAR(p.beta, 1.0, 1e-5);
    EXPECT_NEAR(p.alpha, 1.0, 1e-5);  // var = 2 alpha^2 for the Laplace law
}

TEST(GedEstimate, MeanIsSummedInDouble) {
    // In float, 1e8 + 1 == 1e8 and the mean would be 0.
    const GedParameters p = estimate({1e8f, 1.0f, -1e8f});
    EXPECT_EQ(p.mean, static_cast<float>(1.0 / 3.0));
}

// Box-Muller transform: two uniform draws give one normal value with mean 0. The standard leaves
// the distribution's algorithm to the library, so the drawn values may differ between platforms
// even with a fixed seed, and tests need statistical tolerances.
std::vector<float> gaussian(size_t count, double sigma, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        // The draw lies in [0, 1), so subtracting it from 1 gives (0, 1] and keeps the logarithm
        // finite.
        const double u1 = 1.0 - uniform(generator);
        const double u2 = uniform(generator);
        values[i] = static_cast<float>(sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2));
    }
    return values;
}

std::vector<float> laplace(size_t count, double scale, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        const double u = uniform(generator);
        // Inverse of the Laplace distribution function: the distance of u from 0 sets the
        // magnitude and its sign picks the side. For example, u = 0.25 gives scale * ln 2, about
        // 0.693 * scale, and u = -0.25 gives the negative of that.
        const double magnitude = -scale * std::log(1.0 - 2.0 * std::fabs(u));
        values[i] = static_cast<float>(u < 0.0 ? -magnitude : magnitude);
    }
    return values;
}

TEST(GedEstimate, GaussianDataHasShapeNearTwo) {
    const double sigma = 3.0;
    std::vector<float> values = gaussian(200000, sigma, 17);
    for (float& v : values) {
        v += 10.0f;
    }
    const GedParameters p = estimate(values);
    EXPECT_NEAR(p.mean, 10.0, 0.05);
    EXPECT_NEAR(p.beta, 2.0, 0.05);
    // A shape of 2 has variance alpha^2 / 2, so alpha is sqrt(2) * sigma, here about 4.243,
    // checked to within 2 percent.
    EXPECT_NEAR(p.alpha, std::sqrt(2.0) * sigma, 0.02 * std::sqrt(2.0) * sigma);
}

TEST(GedEstimate, LaplaceDataHasShapeNearOne) {
    const GedParameters p = estimate(laplace(200000, 0.5, 19));
    EXPECT_NEAR(p.mean, 0.0, 0.01);
    EXPECT_NEAR(p.beta, 1.0, 0.05);
    EXPECT_NEAR(p.alpha, 0.5, 0.02);
}

TEST(GedEstimate, ShapeStaysWithinItsRange) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        // Sizes run from 1 to 1394. The first trial has a single value and therefore no spread,
        // which is why the scale check below must allow 0.
        std::vector<float> values(1 + trial * 7);
        for (float& v : values) {
            const float u = uniform(generator);
            // Exponents 1 to 9 pull the values towards zero to a varying degree, and even
            // exponents make them one-sided, so the shapes vary widely. The factor 1 to 5 varies
            // the scale.
            v = std::pow(u, 1 + trial % 9) * static_cast<float>(trial % 5 + 1);
        }
        const GedParameters p = estimate(values);
        EXPECT_GE(p.beta, 0.2f);
        EXPECT_LE(p.beta, 5.0f);
        EXPECT_GE(p.alpha, 0.0f);
    }
}

TEST(GedEstimate, ConcurrentCallsAgree) {
    const std::vector<float> values = laplace(5000, 2.0, 31);
    // The vector gets its full size before the threads start, so each thread writes its own
    // element and nothing is reallocated meanwhile.
    std::vector<GedParameters> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop goes on changing t while the threads
        // run.
        threads.emplace_back([&, t] { results[t] = estimate(values); });
    }
    // Joining first makes the results visible here, and a thread destroyed while still joinable
    // would end the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const GedParameters reference = estimate(values);
    for (const GedParameters& p : results) {
        EXPECT_EQ(bits(p.mean), bits(reference.mean));
        EXPECT_EQ(bits(p.alpha), bits(reference.alpha));
        EXPECT_EQ(bits(p.beta), bits(reference.beta));
    }
}

// ---------------------------------------------------------------- chunking

// 4096 values whose float square sum lies beyond the float range: they form one
// chunk, so the narrowed chunk sum overflows.
TEST(GedChunks, FullChunkSquareSumNarrowsToFloat) {
    // Each square is about 9.1e34 and fits a float, but 4096 of them add up to 1.1 times the
    // largest float.
    const float v = static_cast<float>(std::sqrt(1.1 * 3.4028234663852886e38 / 4096.0));
    std::vector<float> values(4096);
    for (size_t i = 0; i < values.size(); ++i) {
        // Alternating signs keep the mean at 0, so only the square sum becomes large.
        values[i] = (i % 2 == 0) ? v : -v;
    }
    try {
        estimate(values);
        // Without this line the test would pass when no exception is thrown.
        FAIL() << "no overflow";
    } catch (const StreamError& e) {
        // The catch clause also accepts derived classes, so the exact dynamic type is checked
        // separately.
        EXPECT_EQ(typeid(e), typeid(StreamError));
        EXPECT_EQ(std::string(e.what()), "GED parameter estimation overflow");
    }
}

// The 4097th value is a chunk of its own whose sums join the first chunk's in
// double: together they exceed the float range without overflowing.
TEST(GedChunks, ValueAfterAFullChunkIsAddedInDouble) {
    const float v = static_cast<float>(std::sqrt(0.9 * 3.4028234663852886e38 / 4096.0));
    // The first chunk's square sum is 0.9 of the largest float and this value's square is 0.3 of
    // it. Each fits a float alone, but their sum of 1.2 does not.
    const float w = static_cast<float>(std::sqrt(0.3 * 3.4028234663852886e38));
    std::vector<float> values(4097);
    for (size_t i = 0; i < 4096; ++i) {
        values[i] = (i % 2 == 0) ? v : -v;
    }
    values[4096] = w;
    const GedParameters p = estimate(values);
    EXPECT_TRUE(std::isfinite(p.alpha));
    EXPECT_GT(p.alpha, 0.0f);
    // Total square sum ~1.2 FLT_MAX spread over 4097 values.
    const double variance = (0.9 + 0.3) * 3.4028234663852886e38 / 4097.0;
    const double beta = p.beta;
    // Uses the estimated shape, so this checks that the scale matches the variance for that shape,
    // not the shape itself.
    const double expected_alpha = std::sqrt(std::tgamma(1.0 / beta) / std::tgamma(3.0 / beta) * variance);
    EXPECT_NEAR(p.alpha / expected_alpha, 1.0, 1e-3);
}

TEST(GedChunks, LongInputsMatchTheirStatistics) {
    // Several chunks and a short last one.
    const std::vector<float> values = gaussian(3 * 4096 + 123, 0.25, 23);
    const GedParameters p = estimate(values);
    // There are 12411 values here, far fewer than in the 200000-value test, so the sampling error
    // is larger and the tolerance wider.
    EXPECT_NEAR(p.beta, 2.0, 0.15);
    EXPECT_NEAR(p.alpha, std::sqrt(2.0) * 0.25, 0.02);
}

// ---------------------------------------------------------------- failures

struct FailureCase {
    // Becomes part of the test name, so it must be unique within the suite and use only letters,
    // digits and underscores.
    const char* name;
    std::vector<float> values;
    // When set, the values are ignored and a null pointer is passed.
    bool null_pointer;
    const char* message;
};

class GedEstimateFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(GedEstimateFailure, RaisesInvalidArgument) {
    const FailureCase& c = GetParam();
    const float* data = c.null_pointer ? nullptr : c.values.data();
    // The null case passes a non-zero count, so that the pointer alone is the reason for
    // rejection.
    const size_t count = c.null_pointer ? 5 : c.values.size();
    try {
        GedEstimator{}.estimate(data, count);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        // Converting to std::string compares the text; two plain C strings would be compared by
        // address.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

const char* const kRequires = "GED estimation requires residuals";
const char* const kNonFinite = "non-finite residual";

INSTANTIATE_TEST_SUITE_P(Cases, GedEstimateFailure,
                         testing::Values(FailureCase{"null_pointer", {}, true, kRequires},
                                         FailureCase{"nan_first", {kNaN, 1.0f, 2.0f}, false, kNonFinite},
                                         FailureCase{"nan_last", {1.0f, 2.0f, kNaN}, false, kNonFinite},
                                         FailureCase{"positive_infinity", {1.0f, kInf, 2.0f}, false, kNonFinite},
                                         FailureCase{"negative_infinity", {-kInf}, false, kNonFinite},
                                         FailureCase{"negative_nan", {1.0f, -kNaN}, false, kNonFinite}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Kept out of the table because an empty vector may itself return a null pointer, which would not
// test the zero count alone.
TEST(GedEstimateFailureEmpty, CountZeroWithValidPointer) {
    const float value = 1.0f;
    try {
        GedEstimator{}.estimate(&value, 0);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kRequires);
    }
}

TEST(GedEstimateFailureNaN, LateNaNAmongManyValues) {
    std::vector<float> values = gaussian(10000, 1.0, 29);
    // With chunks of 4096 values, the last of 10000 falls in the third, so the check must reach
    // beyond the first chunk.
    values.back() = kNaN;
    EXPECT_THROW(estimate(values), std::invalid_argument);
}

TEST(GedEstimateOverflow, HugeResidualsOverflowTheScale) {
    try {
        // Each value is finite and passes the input check, but 1e20 squared is 1e40, beyond the
        // float limit of about 3.4e38. The failure is thus a StreamError, not an invalid argument.
        estimate({1e20f, -1e20f, 3e19f});
        FAIL() << "no overflow";
    } catch (const StreamError& e) {
        EXPECT_EQ(typeid(e), typeid(StreamError));
        EXPECT_EQ(std::string(e.what()), "GED parameter estimation overflow");
    }
}

// ---------------------------------------------------------------- incomplete gamma

TEST(IncompleteGamma, LimitsHoldForAnyShapeParameter) {
    for (double a : {0.2, 0.5, 1.0, 2.5, 5.0, 10.0}) {
        EXPECT_EQ(incomplete_gamma_p(a, 0.0), 0.0) << a;
        EXPECT_EQ(incomplete_gamma_p(a, -1.0), 0.0) << a;
        EXPECT_EQ(incomplete_gamma_p(a, 1000.0), 1.0) << a;
        EXPECT_EQ(incomplete_gamma_p(a, 750.5), 1.0) << a;
        EXPECT_EQ(incomplete_gamma_p(a, HUGE_VAL), 1.0) << a;
        // NaN is expected to give 1, so a NaN argument does not show up in the result.
        EXPECT_EQ(incomplete_gamma_p(a, std::numeric_limits<double>::quiet_NaN()), 1.0) << a;
    }
}

struct GammaCase {
    const char* name;
    double a;
    double x;
    double expected;
};

class IncompleteGammaValue : public testing::TestWithParam<GammaCase> {};

TEST_P(IncompleteGammaValue, MatchesClosedForms) {
    const GammaCase& c = GetParam();
    // In the table, "two_series" has x = 1.5 below a + 1 = 3, and "two_fraction" has x = 7 above
    // it. For "tiny_x" the true value is about x^5 / 120, near 1e-32, so 0 serves as the expected
    // result.
    EXPECT_NEAR(incomplete_gamma_p(c.a, c.x), c.expected, 1e-12);
}

// P(1, x) = 1 - e^-x, P(1/2, x) = erf(sqrt(x)), P(2, x) = 1 - (1 + x) e^-x:
// x < a + 1 takes the series, larger x the continued fraction.
INSTANTIATE_TEST_SUITE_P(Cases, IncompleteGammaValue,
                         testing::Values(GammaCase{"a1_series", 1.0, 0.5, 1.0 - std::exp(-0.5)},
                                         GammaCase{"a1_fraction", 1.0, 3.0, 1.0 - std::exp(-3.0)},
                                         GammaCase{"a1_far", 1.0, 40.0, 1.0 - std::exp(-40.0)},
                                         GammaCase{"half_series", 0.5, 0.2, std::erf(std::sqrt(0.2))},
                                         GammaCase{"half_fraction", 0.5, 4.0, std::erf(2.0)},
                                         GammaCase{"two_series", 2.0, 1.5, 1.0 - 2.5 * std::exp(-1.5)},
                                         GammaCase{"two_fraction", 2.0, 7.0, 1.0 - 8.0 * std::exp(-7.0)},
                                         GammaCase{"tiny_x", 5.0, 1e-6, 0.0}),
                         [](const testing::TestParamInfo<GammaCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- distribution functions

TEST(GedCdf, IsOneHalfAtTheMean) {
    for (const GedParameters& p :
         {GedParameters{0.0f, 1.0f, 2.0f}, GedParameters{-3.5f, 0.25f, 0.2f}, GedParameters{12.0f, 7.0f, 5.0f}}) {
        EXPECT_EQ(ged_cdf(p, p.mean), 0.5);
    }
}

TEST(GedCdf, InfinitiesAndTheDegenerateStep) {
    const GedParameters p{1.0f, 2.0f, 1.5f};
    EXPECT_EQ(ged_cdf(p, -HUGE_VAL), 0.0);
    EXPECT_EQ(ged_cdf(p, HUGE_VAL), 1.0);
    // With scale 0 all the mass sits at the mean, so the function jumps from 0 to 1 there, and the
    // mean itself already counts as 1.
    const GedParameters step{1.0f, 0.0f, 2.0f};
    EXPECT_EQ(ged_cdf(step, 0.999999), 0.0);
    EXPECT_EQ(ged_cdf(step, 1.0), 1.0);
    EXPECT_EQ(ged_cdf(step, 5.0), 1.0);
    EXPECT_EQ(ged_cdf(step, -HUGE_VAL), 0.0);
}

TEST(GedCdf, GaussianAndLaplaceClosedForms) {
    // These parameters are exact in float, so narrowing adds no error that would break the 1e-12
    // tolerance.
    const GedParameters gauss{0.5f, 2.0f, 2.0f};
    const GedParameters laplace{0.5f, 2.0f, 1.0f};
    for (double x = -8.0; x <= 8.0; x += 0.37) {
        const double z = (x - 0.5) / 2.0;
        // Shape 2 has a density proportional to exp(-z^2), without the usual factor 1/2, so erf
        // takes z directly and not z / sqrt(2).
        EXPECT_NEAR(ged_cdf(gauss, x), 0.5 * (1.0 + std::erf(z)), 1e-12) << x;
        const double laplace_cdf = z < 0.0 ? 0.5 * std::exp(z) : 1.0 - 0.5 * std::exp(-z);
        EXPECT_NEAR(ged_cdf(laplace, x), laplace_cdf, 1e-12) << x;
    }
}

TEST(GedPartialMoment, InfinitiesAndTheDegenerateCase) {
    const GedParameters p{2.5f, 1.0f, 0.7f};
    EXPECT_EQ(ged_partial_moment(p, -HUGE_VAL), 0.0);
    // Over the whole line the partial moment is the mean itself.
    EXPECT_EQ(ged_partial_moment(p, HUGE_VAL), 2.5);
    const GedParameters step{2.5f, 0.0f, 2.0f};
    // The point mass lies at 2.5: a limit of 2.0 leaves it out and gives 0, while 3.0 takes it in
    // and gives the full mean.
    EXPECT_EQ(ged_partial_moment(step, 2.0), 0.0);
    EXPECT_EQ(ged_partial_moment(step, 3.0), 2.5);
}

TEST(GedPartialMoment, LaplaceClosedForm) {
    const double mu = 0.5;
    const double alpha = 2.0;
    const GedParameters laplace{0.5f, 2.0f, 1.0f};
    for (double x = -10.0; x <= 10.0; x += 0.41) {
        const double z = (x - mu) / alpha;
        // Integral of t f(t) up to x for the Laplace law with scale alpha.
        const double centred =
            z < 0.0 ? 0.5 * alpha * std::exp(z) * (z - 1.0) : -0.5 * alpha * std::exp(-z) * (z + 1.0);
        const double cdf = z < 0.0 ? 0.5 * std::exp(z) : 1.0 - 0.5 * std::exp(-z);
        // Shifting the law by mu adds mu times the distribution function to the centred integral.
        // At x = mu that would be 0.5 * 0.5 - 1 = -0.75, and both branches of the centred part
        // agree there.
        EXPECT_NEAR(ged_partial_moment(laplace, x), mu * cdf + centred, 1e-12) << x;
    }
}

TEST(GedPartialMoment, ApproachesTheMeanFarInTheUpperTail) {
    const GedParameters p{-1.25f, 0.5f, 0.5f};
    // The scaled distance is about 20000, and its power 0.5 is about 141, so the remaining tail is
    // of the order of exp(-141), far below the tolerance.
    EXPECT_NEAR(ged_partial_moment(p, 1e4), -1.25, 1e-12);
    EXPECT_NEAR(ged_partial_moment(p, -1e4), 0.0, 1e-12);
}

}  // namespace
}  // namespace orvane
