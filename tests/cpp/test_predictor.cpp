// Tests of the predictors' residuals and rebuilds.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/predictor.hpp"

namespace orvane {
namespace {

// Checks sample prediction at three levels: the rule for one sample, the array functions that turn
// samples into residuals and back, and the selector that picks a mode and a coefficient from the
// data. residuals() predicts from the input samples while reconstruct() predicts from its own
// output, so the pair only inverts exactly when the float arithmetic is exact. The selector tests
// use signals whose best rule is known, such as ramps and sines. They also pin that it looks at no
// more than 64 samples and resets its output parameter even when it throws.
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- predict_sample

struct PredictCase {
    const char* name;
    PredictorMode mode;
    // Affects the result in Harmonic mode only; the Linear and Previous rows with 0.5 expect the
    // same result as they would with 0.
    float parameter;
    size_t index;
    float previous;
    float before_previous;
    float expected;
};

class PredictSample : public testing::TestWithParam<PredictCase> {};

// The comparison is on bits, so a result of -0.0 where 0.0 is expected fails.
TEST_P(PredictSample, FollowsTheModeRule) {
    const PredictCase& c = GetParam();
    const float prediction = predict_sample(c.mode, c.parameter, c.index, c.previous, c.before_previous);
    EXPECT_EQ(std::bit_cast<uint32_t>(prediction), std::bit_cast<uint32_t>(c.expected))
        << prediction << " vs " << c.expected;
}

// Index 0 predicts 0 and index 1 repeats the previous sample in every mode. From index 2 on, with
// previous 3 and before-previous 1, Previous gives 3, Linear gives 2*3 - 1 = 5, and Harmonic with
// 0.5 gives 2*0.5*3 - 1 = 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredictSample,
    testing::Values(PredictCase{"previous_index0", PredictorMode::Previous, 0.0f, 0, 3.0f, 1.0f, 0.0f},
                    PredictCase{"harmonic_index0", PredictorMode::Harmonic, 0.7f, 0, 3.0f, 1.0f, 0.0f},
                    PredictCase{"linear_index0", PredictorMode::Linear, 0.0f, 0, 3.0f, 1.0f, 0.0f},
                    PredictCase{"previous_index1", PredictorMode::Previous, 0.0f, 1, 3.0f, 1.0f, 3.0f},
                    PredictCase{"harmonic_index1", PredictorMode::Harmonic, -0.9f, 1, 3.0f, 1.0f, 3.0f},
                    PredictCase{"linear_index1", PredictorMode::Linear, 0.0f, 1, 3.0f, 1.0f, 3.0f},
                    PredictCase{"harmonic_half", PredictorMode::Harmonic, 0.5f, 2, 3.0f, 1.0f, 2.0f},
                    PredictCase{"linear", PredictorMode::Linear, 0.5f, 2, 3.0f, 1.0f, 5.0f},
                    PredictCase{"previous", PredictorMode::Previous, 0.5f, 2, 3.0f, 1.0f, 3.0f},
                    PredictCase{"harmonic_late_index", PredictorMode::Harmonic, 0.5f, 2047, 3.0f, 1.0f, 2.0f},
                    // (2c)*prev rounds to exactly before-previous, so the prediction is 0; a
                    // fused multiply-subtract would keep the low bits of the product instead.
                    PredictCase{"harmonic_unfused", PredictorMode::Harmonic, 0.6f, 5, 1.0000001f, 1.2000002f, 0.0f},
                    // 2 * 3e38 overflows in float; no wider intermediate rescues it.
                    PredictCase{"linear_float_overflow", PredictorMode::Linear, 0.0f, 2, 3e38f, 3e38f, INFINITY}),
    [](const testing::TestParamInfo<PredictCase>& info) { return std::string(info.param.name); });

// Encoder and decoder only stay in step if each computes the same bits, so the prediction must
// equal three separate float operations: double the coefficient, multiply, subtract.
TEST(PredictSampleRounding, HarmonicRoundsEachStepInFloat) {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> sample(-1000.0f, 1000.0f);
    std::uniform_real_distribution<float> coefficient(-0.999f, 0.999f);
    for (int trial = 0; trial < 10000; ++trial) {
        const float c = coefficient(generator);
        const float previous = sample(generator);
        const float before_previous = sample(generator);
        // volatile forces each intermediate through a stored float. Otherwise the compiler could
        // merge the multiply and subtract, or keep extra precision, and the expected value itself
        // would change.
        volatile float twice = c + c;
        volatile float product = twice * previous;
        volatile float expected = product - before_previous;
        const float prediction = predict_sample(PredictorMode::Harmonic, c, 2, previous, before_previous);
        ASSERT_EQ(std::bit_cast<uint32_t>(prediction), std::bit_cast<uint32_t>(static_cast<float>(expected)));
    }
}

// ---------------------------------------------------------------- residuals / reconstruct

TEST(PredictorArrays, ResidualsUseInputSamplesAndReconstructUsesRebuiltOnes) {
    const std::vector<float> samples = {1.0f, 2.0f, 4.0f, 7.0f};
    std::vector<float> residuals(samples.size());
    // The predictions are 0, 1, 2*2 - 1 = 3 and 2*4 - 2 = 6, which leaves a residual of 1 at each
    // position.
    Predictor::residuals(samples.data(), residuals.data(), samples.size(), PredictorMode::Linear, 0.0f);
    EXPECT_EQ(residuals, (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}));

    std::vector<float> rebuilt(samples.size());
    Predictor::reconstruct(residuals.data(), rebuilt.data(), residuals.size(), PredictorMode::Linear, 0.0f);
    EXPECT_EQ(rebuilt, samples);

    // A changed residual propagates through every later prediction.
    residuals[1] = 2.0f;
    // The rebuilt values are 1, then 1 + 2 = 3, then 2*3 - 1 + 1 = 6, then 2*6 - 3 + 1 = 10.
    // Predicting from the original samples would have given 4 and 7 at the end.
    Predictor::reconstruct(residuals.data(), rebuilt.data(), residuals.size(), PredictorMode::Linear, 0.0f);
    EXPECT_EQ(rebuilt, (std::vector<float>{1.0f, 3.0f, 6.0f, 10.0f}));
}

struct RoundTripCase {
    const char* name;
    PredictorMode mode;
    float parameter;
};

class PredictorRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// An exact round trip is not a general property of float input. It holds here because each
// prediction and residual is a whole number that float represents exactly.
TEST_P(PredictorRoundTrip, IntegerSamplesComeBackExactly) {
    const RoundTripCase& c = GetParam();
    std::mt19937 generator(11);
    // With samples up to 5000, a linear prediction reaches at most 15000 and a residual 20000, far
    // below 2^24, where floats stop holding every integer. Harmonic with 0.5 has a doubled
    // coefficient of exactly 1, so it stays whole too.
    std::uniform_int_distribution<int> value(-5000, 5000);
    std::vector<float> samples(2048);
    for (float& s : samples) {
        s = static_cast<float>(value(generator));
    }
    std::vector<float> residuals(samples.size());
    std::vector<float> rebuilt(samples.size());
    Predictor::residuals(samples.data(), residuals.data(), samples.size(), c.mode, c.parameter);
    Predictor::reconstruct(residuals.data(), rebuilt.data(), residuals.size(), c.mode, c.parameter);
    EXPECT_EQ(rebuilt, samples);
    // The first two residuals do not depend on the mode, because index 0 predicts 0 and index 1
    // predicts the previous sample.
    EXPECT_EQ(residuals[0], samples[0]);
    EXPECT_EQ(residuals[1], samples[1] - samples[0]);
}

INSTANTIATE_TEST_SUITE_P(Modes, PredictorRoundTrip,
                         testing::Values(RoundTripCase{"previous", PredictorMode::Previous, 0.0f},
                                         RoundTripCase{"linear", PredictorMode::Linear, 0.0f},
                                         RoundTripCase{"harmonic_half", PredictorMode::Harmonic, 0.5f}),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.name);
                         });

struct NullArrayCase {
    const char* name;
    // Selects the function under test: reconstruct() when true, residuals() when false.
    bool reconstruct;
    bool null_input;
    bool null_output;
    const char* message;
};

class PredictorNullArrays : public testing::TestWithParam<NullArrayCase> {};

TEST_P(PredictorNullArrays, RejectNullArraysOnlyWhenThereIsWork) {
    const NullArrayCase& c = GetParam();
    float input[3] = {1.0f, 2.0f, 3.0f};
    float output[3] = {};
    const float* in = c.null_input ? nullptr : input;
    float* out = c.null_output ? nullptr : output;
    // Takes the count as an argument so that the same null pointers can be tried both with no work
    // and with three samples.
    auto run = [&](size_t count) {
        if (c.reconstruct) {
            Predictor::reconstruct(in, out, count, PredictorMode::Linear, 0.0f);
        } else {
            Predictor::residuals(in, out, count, PredictorMode::Linear, 0.0f);
        }
    };
    // A zero count must be accepted even though at least one pointer is null in each case.
    EXPECT_NO_THROW(run(0));
    try {
        run(3);
        FAIL() << "accepted a null array";
    } catch (const std::invalid_argument& e) {
        // Converted to std::string so that the text is compared and not the pointers.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Each function has its own message, whichever of its two arrays is null.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredictorNullArrays,
    testing::Values(NullArrayCase{"residuals_null_samples", false, true, false, "null predictor residual array"},
                    NullArrayCase{"residuals_null_output", false, false, true, "null predictor residual array"},
                    NullArrayCase{"residuals_both_null", false, true, true, "null predictor residual array"},
                    NullArrayCase{"reconstruct_null_residuals", true, true, false,
                                  "null predictor reconstruction array"},
                    NullArrayCase{"reconstruct_null_output", true, false, true, "null predictor reconstruction array"}),
    [](const testing::TestParamInfo<NullArrayCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- select_optimal_predictor

std::vector<float> sine(size_t count, double period, double amplitude = 1.0) {
    // A sampled sine obeys x[n] = 2 cos(2 pi / period) x[n-1] - x[n-2], which is the Harmonic rule
    // with coefficient cos(2 pi / period). Period 8 therefore expects 0.7071068 and period 16
    // expects 0.9238796.
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * static_cast<double>(i) / period));
    }
    return samples;
}

struct SelectCase {
    const char* name;
    std::vector<float> samples;
    PredictorMode expected_mode;
    double expected_parameter;  // checked within 1e-6 when the mode is Harmonic
};

class SelectPredictor : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectPredictor, ChoosesModeAndParameter) {
    const SelectCase& c = GetParam();
    // A value the selector would not produce, so the checks below also prove that it wrote the
    // parameter.
    float parameter = 123.0f;
    const PredictorMode mode = select_optimal_predictor(c.samples.data(), c.samples.size(), parameter);
    // Cast to int so that a failure prints readable numbers for the two modes.
    EXPECT_EQ(static_cast<int>(mode), static_cast<int>(c.expected_mode));
    if (c.expected_mode == PredictorMode::Harmonic) {
        EXPECT_NEAR(parameter, c.expected_parameter, 1e-6);
        // Harmonic coefficients must stay within 0.999 in magnitude, the same bound the rounding
        // test above draws from.
        EXPECT_LE(std::fabs(parameter), 0.999f);
    } else {
        // The other modes must report exactly 0, not a leftover coefficient.
        EXPECT_EQ(parameter, 0.0f);
    }
}

// On a ramp 2x[n-1] - x[n-2] equals x[n], so from the third sample on Linear predicts without
// error.
std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i);
    }
    return samples;
}

// This signal satisfies the Harmonic rule with coefficient -1, which lies outside the accepted
// bound of 0.999; the table expects Linear for it.
std::vector<float> alternating(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = (i % 2 == 0) ? 1.0f : -1.0f;
    }
    return samples;
}

// The seed fixes the generator's output, but the standard leaves the distribution's algorithm
// open, so the exact samples can differ between standard libraries.
std::vector<float> uniform_noise(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (float& s : samples) {
        s = value(generator);
    }
    return samples;
}

// A damped oscillation 0.8^n cos(n pi/3) has lag correlations well inside the
// autocorrelation branch, so no refinement is needed.
std::vector<float> damped_oscillation(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // The decay restarts every 16 samples, so the signal does not fade to nothing. Each burst
        // begins 1, 0.4, -0.32, -0.512.
        const double n = static_cast<double>(i % 16);
        samples[i] = static_cast<float>(std::pow(0.8, n) * std::cos(n * kPi / 3.0));
    }
    return samples;
}

// The sine rows follow the coefficient cos(2 pi / period) up to period 32. At period 64 it would
// be about 0.995, and the selector is expected to settle on Linear instead. The last row has
// amplitude 2e38, which doubles to 4e38, above the float maximum of about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectPredictor,
    testing::Values(SelectCase{"constant", std::vector<float>(64, 5.0f), PredictorMode::Previous, 0.0},
                    SelectCase{"single_sample", {42.0f}, PredictorMode::Previous, 0.0},
                    SelectCase{"ramp_64", ramp(64), PredictorMode::Linear, 0.0},
                    SelectCase{"two_samples", {1.0f, 2.0f}, PredictorMode::Linear, 0.0},
                    SelectCase{"uniform_noise", uniform_noise(2048, 3), PredictorMode::Previous, 0.0},
                    SelectCase{"alternating", alternating(2048), PredictorMode::Linear, 0.0},
                    SelectCase{"sine_period_8", sine(128, 8.0), PredictorMode::Harmonic, 0.7071068},
                    SelectCase{"sine_period_16", sine(128, 16.0), PredictorMode::Harmonic, 0.9238796},
                    SelectCase{"sine_period_32", sine(128, 32.0), PredictorMode::Harmonic, 0.9807853},
                    SelectCase{"sine_period_64", sine(128, 64.0), PredictorMode::Linear, 0.0},
                    // Doubling x[j-1] in float would overflow here; the refinement keeps it in double.
                    SelectCase{"sine_period_8_near_float_range", sine(128, 8.0, 2.0e38), PredictorMode::Harmonic,
                               0.7071068}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

TEST(SelectPredictorAutocorrelation, DampedOscillationKeepsTheUnrefinedCoefficient) {
    const std::vector<float> samples = damped_oscillation(64);
    // Recompute r1, r2 independently of the selector to derive the coefficient.
    double mean = 0.0;
    for (float s : samples) {
        mean += s;
    }
    // The buffer holds exactly the 64 samples the selector examines, so this mean covers the same
    // data.
    mean /= 64.0;
    // Sums of mean-removed products at lags 0, 1 and 2. They are accumulated in double and in
    // index order, since the final comparison is exact and a different summation order could
    // change the last bits.
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    for (size_t i = 0; i < 64; ++i) {
        const double d = samples[i] - mean;
        c0 += d * d;
        if (i >= 1) c1 += (samples[i - 1] - mean) * d;
        if (i >= 2) c2 += d * (samples[i - 2] - mean);
    }
    const double r1 = c1 / c0;
    const double r2 = c2 / c0;
    // These three assertions check the input and not the selector. They confirm that the signal
    // reaches the autocorrelation branch and that its coefficient stays below the refinement
    // threshold; if the signal were changed, they would stop the test before a misleading failure.
    ASSERT_GE(std::fabs(r1), 0.25);
    ASSERT_GT(0.95 * r1, r2);
    // The 1e-5 keeps an r2 of zero from dividing by zero. As an example, r1 = 0.5 and r2 = -0.5
    // give 0.25 / -0.99999, about -0.25.
    const double a = (r2 + 1.0) * r1 / (2.0 * r2 + 1e-5);
    ASSERT_LT(std::fabs(a), 0.9989);

    float parameter = 0.0f;
    EXPECT_EQ(select_optimal_predictor(samples.data(), samples.size(), parameter), PredictorMode::Harmonic);
    // Exact equality is intended: the coefficient must be the double result narrowed once to
    // float, and a refinement step would move it.
    EXPECT_EQ(parameter, static_cast<float>(a));
}

// 0.9989 times 2^24 is about 16758761.06, so the nearest float is 16758761 / 2^24, which has this
// bit pattern.
TEST(SelectPredictorRefinement, ThresholdIsTheFloatNearest09989) {
    EXPECT_EQ(std::bit_cast<uint32_t>(0.9989f), 0x3F7FB7E9u);
}

TEST(SelectPredictorWindow, SamplesAfterTheFirst64AreIgnored) {
    // The bases are chosen to lead to different modes, so the window is checked along more than
    // one path through the selector.
    const std::vector<std::vector<float>> bases = {sine(2048, 16.0), uniform_noise(2048, 5), ramp(2048),
                                                   damped_oscillation(2048)};
    for (const std::vector<float>& base : bases) {
        float expected_parameter = 0.0f;
        const PredictorMode expected_mode = select_optimal_predictor(base.data(), base.size(), expected_parameter);
        std::vector<float> changed = base;
        std::mt19937 generator(9);
        std::uniform_real_distribution<float> value(-1e6f, 1e6f);
        // Index 63 is the last sample that may matter. The replacements reach a million in size,
        // so including even one would be likely to disturb the result.
        for (size_t i = 64; i < changed.size(); ++i) {
            changed[i] = value(generator);
        }
        // 65 is the smallest count with a sample past the window; the others show that the amount
        // of ignored data makes no difference.
        for (size_t count : {size_t{65}, size_t{200}, changed.size()}) {
            float parameter = 0.0f;
            EXPECT_EQ(select_optimal_predictor(changed.data(), count, parameter), expected_mode);
            EXPECT_EQ(std::bit_cast<uint32_t>(parameter), std::bit_cast<uint32_t>(expected_parameter));
        }
    }
}

TEST(SelectPredictorArguments, EmptyNullInputIsPreviousWithoutError) {
    float parameter = 7.0f;
    // With no samples the pointer is not an error, but the parameter must still go from 7 to 0.
    EXPECT_EQ(select_optimal_predictor(nullptr, 0, parameter), PredictorMode::Previous);
    EXPECT_EQ(parameter, 0.0f);
}

TEST(SelectPredictorArguments, NullInputWithSamplesIsRejectedAfterResettingTheParameter) {
    float parameter = 7.0f;
    try {
        select_optimal_predictor(nullptr, 5, parameter);
        FAIL() << "accepted a null pointer";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "null predictor input");
    }
    // Checked after the exception: the parameter must be reset before the pointer is validated, so
    // a caller that catches the error does not keep an old coefficient.
    EXPECT_EQ(parameter, 0.0f);
}

}  // namespace
}  // namespace orvane
