// The error-bounded block coder: token bytes, quantum choice, the bound on
// every decoded sample, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "encoder/error_bounded_coder.hpp"
#include "entropy/rans.hpp"
#include "orvane/codec.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// The decoded error a sample may have: the requested bound plus 2^-21 of its magnitude, which
// leaves room for float rounding. Magnitudes below 1 count as 1, so the allowance never drops
// under 2^-21. At 3e6 it is about 1.43, far more than a requested bound of 0.03, while for samples
// near 1 the requested bound dominates.
float bound_for(float sample, float absolute_error) {
    const float magnitude = std::fmax(std::fabs(sample), 1.0f);
    const float allowance = magnitude * 0x1p-21f;
    return absolute_error + allowance;
}

// ---------------------------------------------------------------------------
// Error tokens

struct TokenCase {
    const char* name;
    std::vector<int32_t> quanta;
    // Expected bytes in full: each token is a tag, 0 for a run of zeros or 1 for a value, followed
    // by a LEB128 number.
    std::vector<uint8_t> tokens;
};

class ErrorTokens : public testing::TestWithParam<TokenCase> {};

TEST_P(ErrorTokens, MatchTheTokenGrammarByteForByte) {
    const TokenCase& c = GetParam();
    // The writer gets a raw pointer, so the buffer is sized for the worst case up front. A value
    // token takes at most six bytes: the tag plus five LEB128 bytes for 32 bits.
    std::vector<uint8_t> tokens(c.quanta.size() * kMaxErrorTokenBytesPerSample);
    const size_t written = write_error_tokens(c.quanta.data(), c.quanta.size(), tokens.data());
    // Cut to the bytes written, otherwise the unused zero bytes of the worst-case buffer would
    // take part in the comparison.
    tokens.resize(written);
    EXPECT_EQ(tokens, c.tokens);
}

// In the first case two zeros give 00 02, 5 zigzags to 10 and gives 01 0A, -1 zigzags to 1 and
// gives 01 01, and the last zero is a run of one, 00 01. A run of 2048 has seven low bits of 0,
// hence 80, then 2048 >> 7 = 16, hence 10. INT32_MIN zigzags to 2^32 - 1, the largest value five
// LEB128 bytes have to hold here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTokens,
    testing::Values(
        TokenCase{"run_value_value_run", {0, 0, 5, -1, 0}, {0x00, 0x02, 0x01, 0x0A, 0x01, 0x01, 0x00, 0x01}},
        TokenCase{"run_then_values", {0, 0, 0, 5, -1}, {0x00, 0x03, 0x01, 0x0A, 0x01, 0x01}},
        TokenCase{"full_block_of_zeros", std::vector<int32_t>(2048, 0), {0x00, 0x80, 0x10}},
        TokenCase{"zigzag_small", {-1, 1, -2, 2}, {0x01, 0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04}},
        TokenCase{"two_byte_varint", {64, -65}, {0x01, 0x80, 0x01, 0x01, 0x81, 0x01}},
        TokenCase{"most_negative_quantum", {INT32_MIN}, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        TokenCase{"most_positive_quantum", {INT32_MAX}, {0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        TokenCase{"no_quanta", {}, {}}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// The token grammar written out plainly: a tag, then the LEB128 of the zigzag
// value or of the run length.
std::vector<uint8_t> reference_tokens(const std::vector<int32_t>& quanta) {
    std::vector<uint8_t> out;
    // Emits seven bits at a time, lowest first, with the top bit set on each byte but the last.
    // The cast drops the bits above the byte: 300 gives AC (44 with the top bit set), then 300 >>
    // 7 = 2 gives 02.
    const auto varint = [&](uint32_t value) {
        for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
        out.push_back(static_cast<uint8_t>(value));
    };
    for (size_t i = 0; i < quanta.size();) {
        if (quanta[i] != 0) {
            out.push_back(1);
            // Widened to 64 bits because doubling a quantum can leave the int32_t range. For
            // INT32_MIN, -2 * q - 1 is 4294967295, which still fits the uint32_t passed on.
            const int64_t q = quanta[i];
            varint(static_cast<uint32_t>(q >= 0 ? 2 * q : -2 * q - 1));
            ++i;
            continue;
        }
        // The run extends to the next non-zero quantum or the end of the input. quanta[i] is 0
        // here, so the run has at least one element and the outer loop advances.
        size_t end = i;
        while (end < quanta.size() && quanta[end] == 0) ++end;
        out.push_back(0);
        varint(static_cast<uint32_t>(end - i));
        i = end;
    }
    return out;
}

// One random mix of quanta. The two shares steer which token kinds appear and how long the runs
// get.
struct QuantaFamily {
    const char* name;
    double zero_share;  // chance that a quantum is 0
    int32_t magnitude;  // non-zero quanta are uniform in [-magnitude, magnitude]
    double long_share;  // chance that a non-zero quantum is anywhere in the 32-bit range
    size_t longest;     // lengths 0 ... longest
};

class ErrorTokensAgainstGrammar : public testing::TestWithParam<QuantaFamily> {};

// Every mix of runs, short values and long values, at every length and
// alignment, written into a buffer of exactly six bytes per quantum.
TEST_P(ErrorTokensAgainstGrammar, MatchThePlainWriter) {
    const QuantaFamily& family = GetParam();
    // The fixed seed makes each family produce the same sequences on every run with a given
    // standard library, so a reported trial number can be reproduced.
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int32_t> value(-family.magnitude, family.magnitude);
    std::uniform_int_distribution<int32_t> anything(INT32_MIN, INT32_MAX);
    for (int trial = 0; trial < 300; ++trial) {
        // The modulus is longest + 1, so both the empty input and the full length can occur.
        std::vector<int32_t> quanta(rng() % (family.longest + 1));
        for (int32_t& q : quanta) {
            // Skipping leaves the 0 the vector was initialised with. The uniform draw below can
            // also give 0, so the real share of zeros is slightly above zero_share when magnitude
            // is small.
            if (chance(rng) < family.zero_share) continue;
            q = chance(rng) < family.long_share ? anything(rng) : value(rng);
        }
        std::vector<uint8_t> tokens(quanta.size() * kMaxErrorTokenBytesPerSample);
        // The call reads tokens.data() before the resize shrinks the vector, and the returned
        // length then becomes its size.
        tokens.resize(write_error_tokens(quanta.data(), quanta.size(), tokens.data()));
        ASSERT_EQ(tokens, reference_tokens(quanta)) << "trial " << trial;
    }
}

// The families sit around the step from two to three LEB128 bytes, at 16384. A quantum of 8000
// zigzags to 16000 and fits two bytes; -8192 gives 16383 and just fits; 8192 gives 16384 and needs
// three. In the last family about one quantum in 20000 is non-zero, so with lengths up to 40000
// runs can pass 16384 as well.
INSTANTIATE_TEST_SUITE_P(Families, ErrorTokensAgainstGrammar,
                         testing::Values(QuantaFamily{"short_values", 0.0, 8000, 0.0, 40},
                                         QuantaFamily{"sporadic_zeros", 0.1, 300, 0.0, 70},
                                         QuantaFamily{"even_mix", 0.5, 100, 0.0, 70},
                                         QuantaFamily{"mostly_zeros", 0.95, 60, 0.0, 600},
                                         QuantaFamily{"values_at_the_short_limit", 0.2, 8193, 0.0, 70},
                                         QuantaFamily{"some_long_values", 0.3, 500, 0.05, 70},
                                         QuantaFamily{"runs_beyond_the_short_limit", 0.99995, 5, 0.0, 40000}),
                         [](const testing::TestParamInfo<QuantaFamily>& info) { return std::string(info.param.name); });

// Checks the token bytes as they sit in a compressed stream, by undoing the entropy coding of the
// payload. They have to equal those of the full_block_of_zeros case above, which calls the writer
// directly.
TEST(ErrorTokens, AllZeroBlockPayloadCarriesTheSingleRunToken) {
    const std::vector<float> zeros(2048, 0.0f);
    const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, 0.25f).compress(zeros);
    const uint8_t* body = stream.data() + 64 + 4;
    // The 32-bit payload size is read at offset 24 of the body and the payload itself starts at
    // 28. A change to the layout in front of the payload has to be followed in these offsets.
    const uint32_t payload_size = load_u32(body + 24);
    const std::vector<uint8_t> tokens = InterleavedRansDecoder::decode(body + 28, payload_size, 0, 7 * 2048 + 2);
    EXPECT_EQ(tokens, (std::vector<uint8_t>{0x00, 0x80, 0x10}));
}

// ---------------------------------------------------------------------------
// Quantum choice

struct QuantumCase {
    const char* name;
    float sample;  // the block's only sample: its prediction is 0
    float absolute_error;
    int32_t quantum;
    // Value the decoder side would see, quantum times twice the bound, since the prediction is 0.
    float rebuilt;
};

class ErrorBoundedQuantum : public testing::TestWithParam<QuantumCase> {};

TEST_P(ErrorBoundedQuantum, FollowsRoundingAndTieRules) {
    const QuantumCase& c = GetParam();
    int32_t quantum = 0;
    float rebuilt = 0.0f;
    // With one sample and a prediction of 0, the quantum comes from sample / (2 * absolute_error)
    // alone, so each case below can be worked out by hand.
    quantize_error_bounded(&c.sample, 1, PredictorMode::Previous, 0.0f, c.absolute_error, &quantum, &rebuilt);
    EXPECT_EQ(quantum, c.quantum);
    EXPECT_EQ(rebuilt, c.rebuilt);
}

// The step is twice the bound. For 3.0 with bound 1 that is 3 / 2 = 1.5, which rounds to the even
// 2 and rebuilds 4.0; quantum 1 would rebuild 2.0 and be just as far off, so the first rounding
// stands. For 7.9 with bound 0.5 the step is 1 and 8 is the nearest.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorBoundedQuantum,
                         testing::Values(
                             // 0.5 quanta round to the even 0; quantum 1 would be as close, but the
                             // rounded quantum wins ties.
                             QuantumCase{"half_rounds_to_even_zero", 1.0f, 1.0f, 0, 0.0f},
                             QuantumCase{"one_and_a_half_rounds_to_two", 3.0f, 1.0f, 2, 4.0f},
                             QuantumCase{"minus_half_rounds_to_zero", -1.0f, 1.0f, 0, 0.0f},
                             QuantumCase{"ordinary_rounding", 7.9f, 0.5f, 8, 8.0f},
                             // 1.5 quanta of 2^127 round to 2, whose reconstruction 2^128 is not a
                             // float; the window finds quantum 1, exactly the bound away.
                             QuantumCase{"window_rescues_overflowing_reconstruction", 0x1.8p127f, 0x1p126f, 1,
                                         0x1p127f}),
                         [](const testing::TestParamInfo<QuantumCase>& info) { return std::string(info.param.name); });

// The chosen quantum is the best of the window k0 - 2 ... k0 + 2 around the
// first rounding k0: no candidate is strictly closer, and an equally close
// one loses only to k0 itself or to a smaller quantum.
TEST(ErrorBoundedQuantum, ChoiceIsTheBestOfTheFixedWindow) {
    // Recomputes each choice independently from the same predictions, so the test holds the coder
    // to the exact arithmetic and not merely to the bound.
    std::mt19937_64 rng(77);
    constexpr size_t kCount = 2048;
    std::vector<float> samples(kCount);
    std::vector<int32_t> quanta(kCount);
    std::vector<float> rebuilt(kCount);
    int blocks_checked = 0;
    for (int trial = 0; trial < 300; ++trial) {
        // Down to subnormal samples and steps, up to 2^100.
        const int exponent = static_cast<int>(rng() % 250) - 150;
        // The exponent runs from -150 to 99. At -150 the scale rounds to 0 as a float, which makes
        // the bound 0 and sends the trial to the skip below.
        const float scale = std::ldexp(1.0f, exponent);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (size_t i = 0; i < kCount; ++i) samples[i] = scale * (static_cast<float>(i % 37) + noise(rng));
        // Steps from a few ulps of the scale to many times it.
        const float absolute_error = scale * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 28);
        if (!(absolute_error > 0.0f)) continue;  // underflowed
        const auto mode = static_cast<PredictorMode>(rng() % 3);
        // Only the harmonic predictor is given a non-zero parameter.
        const float parameter = mode == PredictorMode::Harmonic ? 0.9f : 0.0f;
        try {
            quantize_error_bounded(samples.data(), kCount, mode, parameter, absolute_error, quanta.data(),
                                   rebuilt.data());
        } catch (const std::overflow_error&) {
            continue;  // steps too small for this scale: covered by the failure cases
        }
        ++blocks_checked;
        // The addition is done in float and widened afterwards. Doubling a finite float is exact
        // unless it overflows, so no rounding enters the step.
        const double delta = static_cast<double>(absolute_error + absolute_error);
        // Both history values start at 0 and afterwards hold rebuilt samples, not the originals,
        // because a decoder has nothing else to predict from.
        float previous = 0.0f;
        float before_previous = 0.0f;
        for (size_t i = 0; i < kCount; ++i) {
            const float x = samples[i];
            const float p = predict_sample(mode, parameter, i, previous, before_previous);
            // The residual is formed and divided in double. nearbyint follows the current rounding
            // mode, which by default takes halves to the even integer.
            const double k0 = std::nearbyint((static_cast<double>(x) - static_cast<double>(p)) / delta);
            // Product and sum are in double with a single final rounding to float. The equality
            // check against rebuilt[i] below depends on the same order of operations.
            const auto rebuild = [&](double c) { return static_cast<float>(c * delta + static_cast<double>(p)); };
            // An int32_t converts to double exactly, so comparing it with k0 and the candidates
            // loses nothing.
            const double chosen = quanta[i];
            ASSERT_LE(std::fabs(chosen - k0), 2.0) << "sample " << i;
            ASSERT_EQ(rebuild(chosen), rebuilt[i]);
            const float chosen_error = std::fabs(x - rebuilt[i]);
            for (double c = k0 - 2; c <= k0 + 2; ++c) {
                if (c == chosen) continue;
                const float error = std::fabs(x - rebuild(c));
                // Written as a negated comparison so that an infinite error of an overflowing
                // candidate passes as not closer.
                ASSERT_FALSE(error < chosen_error) << "sample " << i << " candidate " << c;
                if (error == chosen_error) {
                    // Example with k0 = 2 and chosen = 1: a tie with 2 is wrong because k0 wins
                    // ties, a tie with 0 is wrong because the smaller quantum wins, and a tie with
                    // 3 is fine.
                    ASSERT_TRUE(chosen == k0 || (c != k0 && c > chosen));
                }
            }
            ASSERT_LE(chosen_error, bound_for(x, absolute_error));
            // The older value has to be saved before previous is overwritten; swapped, both would
            // hold the newest sample and the two-sample predictions would diverge from the
            // coder's.
            before_previous = previous;
            previous = rebuilt[i];
        }
    }
    // Trials are skipped on underflow and on overflow errors. A minimum count keeps the test from
    // passing when nearly all of them were skipped.
    EXPECT_GT(blocks_checked, 100);
}

// ---------------------------------------------------------------------------
// Round trips within the bound

using Generator = std::function<std::vector<float>(size_t, std::mt19937&)>;

struct Shape {
    const char* name;
    // Receives the sample count and the generator to draw from; shapes without randomness ignore
    // the latter.
    Generator generate;
};

// Calls f once per index in rising order, which the random walk relies on, since its function adds
// to a running level. The double result is rounded to float here.
std::vector<float> from_function(size_t n, const std::function<double(size_t)>& f) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(f(i));
    return samples;
}

// The list is built on the first call and shared afterwards. Test cases refer to shapes by
// position: index 0 has to remain the zeros, because one case below uses it with the smallest
// bound, and the random seed of a case is derived from the index too, so inserting a shape changes
// the signals after it.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"zeros", [](size_t n, std::mt19937&) { return std::vector<float>(n, 0.0f); }},
        {"constant", [](size_t n, std::mt19937&) { return std::vector<float>(n, 3.25f); }},
        {"ramp", [](size_t n, std::mt19937&) { return from_function(n, [](size_t i) { return 0.5 * i - 7.0; }); }},
        {"sine_period_8",
         [](size_t n, std::mt19937&) {
             return from_function(n, [](size_t i) { return std::sin(2 * std::numbers::pi * i / 8.0); });
         }},
        {"noisy_slow_sine",
         [](size_t n, std::mt19937& rng) {
             std::normal_distribution<double> noise(0.0, 0.01);
             return from_function(n, [&](size_t i) { return 40 * std::sin(i / 300.0) + noise(rng); });
         }},
        {"gaussian_noise",
         [](size_t n, std::mt19937& rng) {
             std::normal_distribution<double> noise(0.0, 1.0);
             return from_function(n, [&](size_t) { return noise(rng); });
         }},
        {"random_walk",
         [](size_t n, std::mt19937& rng) {
             std::normal_distribution<double> step(0.0, 1.0);
             double level = 0.0;
             return from_function(n, [&](size_t) { return level += step(rng); });
         }},
        {"steps", [](size_t n,
                     std::mt19937&) { return from_function(n, [](size_t i) { return (i / 500) % 2 ? 12.0 : -3.0; }); }},
        {"sparse_impulses",
         [](size_t n, std::mt19937& rng) {
             return from_function(n, [&](size_t) { return rng() % 97 == 0 ? 1000.0 : 0.0; });
         }},
        {"alternating",
         [](size_t n, std::mt19937&) { return from_function(n, [](size_t i) { return i % 2 ? 1.0 : -1.0; }); }},
        {"huge_scale",
         [](size_t n, std::mt19937& rng) {
             std::normal_distribution<double> noise(0.0, 1e30);
             return from_function(n, [&](size_t) { return noise(rng); });
         }},
        {"tiny_scale",
         [](size_t n, std::mt19937& rng) {
             std::normal_distribution<double> noise(0.0, 1e-30);
             return from_function(n, [&](size_t) { return noise(rng); });
         }},
        {"mixed_magnitudes",
         [](size_t n, std::mt19937& rng) {
             // Magnitudes run from about 4e-18 to 2e17 within one signal, so a single bound meets
             // samples far below and far above it.
             std::uniform_real_distribution<double> exponent(-40.0, 40.0);
             return from_function(n, [&](size_t) { return (rng() & 1 ? 1.0 : -1.0) * std::exp(exponent(rng)); });
         }},
        {"near_float_max",
         [](size_t n, std::mt19937& rng) {
             // Just under the largest float, about 3.4028e38, so the conversion to float stays
             // finite.
             std::uniform_real_distribution<double> value(-3.4e38, 3.4e38);
             return from_function(n, [&](size_t) { return value(rng); });
         }},
    };
    return all;
}

struct RoundTripCase {
    size_t shape;
    // The bound is relative * (largest magnitude, or 1 for an all-zero signal)
    // unless absolute is set.
    double relative;
    // A value of 0 means unset and selects the relative bound.
    float absolute;
};

class ErrorBoundedRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(ErrorBoundedRoundTrip, EveryDecodedSampleIsWithinTheBound) {
    const RoundTripCase& c = GetParam();
    const Shape& shape = shapes()[c.shape];
    std::mt19937 rng(static_cast<uint32_t>(c.shape * 1000 + 1));
    const std::vector<float> samples = shape.generate(5000, rng);
    // The relative bound is scaled by the peak magnitude. An all-zero signal has peak 0, which
    // would make the bound 0, so 1 takes its place.
    float largest = 0.0f;
    for (const float x : samples) largest = std::max(largest, std::fabs(x));
    // Relative bounds are capped where twice the bound would leave the float range.
    const double relative_bound = std::min(c.relative * (largest > 0.0f ? largest : 1.0f), 1e38);
    // For near_float_max with relative 5 the product is about 1.7e39 and the cap makes it 1e38.
    // The step is then 2e38, still a finite float.
    const float absolute_error = c.absolute > 0.0f ? c.absolute : static_cast<float>(relative_bound);
    ASSERT_GT(absolute_error, 0.0f);
    const OrvaneCodec codec(4.0f, 0.3f, absolute_error);
    std::vector<uint8_t> stream;
    try {
        stream = codec.compress(samples);
    } catch (const std::overflow_error& e) {
        // Only a near-maximal signal may exceed the float range through its
        // linear prediction; nothing else may refuse these bounds.
        ASSERT_STREQ(shape.name, "near_float_max") << e.what();
        // For near_float_max both outcomes pass: a refusal ends the test here, and a stream that
        // was produced has to decode within the bound below.
        return;
    }
    // The destination is given its full length before decompress is called, one element per input
    // sample.
    std::vector<float> decoded(samples.size());
    codec.decompress(stream, decoded);
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_LE(std::fabs(samples[i] - decoded[i]), bound_for(samples[i], absolute_error))
            << "sample " << i << ": " << samples[i] << " decoded as " << decoded[i];
}

// Five relative bounds and one absolute bound per shape, plus one extra case for the zeros: 14 * 6
// + 1 = 85 cases.
std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    for (size_t s = 0; s < shapes().size(); ++s) {
        for (const double relative : {1e-6, 1e-4, 1e-2, 0.3, 5.0}) cases.push_back({s, relative, 0.0f});
        cases.push_back({s, 0.0, 1e38f});  // the largest step that stays finite (2e38)
    }
    // Residuals of an all-zero signal are 0 whatever the step, so even the smallest positive float
    // works as a bound. A sample of 1 overflows the quantum at the same bound, as a failure case
    // below shows.
    cases.push_back({0, 0.0, std::numeric_limits<float>::denorm_min()});  // zeros at the smallest bound
    return cases;
}

// googletest needs unique names within a suite. The comparisons are exact matches on the literals
// in round_trip_cases, and any other value falls through to the last suffix, so a new bound needs
// its own branch here or its name collides.
std::string round_trip_name(const testing::TestParamInfo<RoundTripCase>& info) {
    std::string name = shapes()[info.param.shape].name;
    if (info.param.absolute == 1e38f) return name + "_bound_1e38";
    if (info.param.absolute > 0.0f) return name + "_bound_denorm_min";
    const double r = info.param.relative;
    const char* suffix = r == 1e-6   ? "_rel_1e_6"
                         : r == 1e-4 ? "_rel_1e_4"
                         : r == 1e-2 ? "_rel_1e_2"
                         : r == 0.3  ? "_rel_0_3"
                                     : "_rel_5";
    return name + suffix;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ErrorBoundedRoundTrip, testing::ValuesIn(round_trip_cases()), round_trip_name);

TEST(ErrorBoundedRoundTrip, DecoderRebuildsExactlyTheEncodersReconstruction) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> samples(2048);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 10.0f * std::sin(static_cast<float>(i) * 0.3f) + noise(rng);
    float parameter = 0.0f;
    // The comparison below holds only if this gives the mode and parameter the codec settles on
    // for the same samples. Predictions feed on rebuilt samples, so another predictor would lead
    // to another reconstruction.
    const PredictorMode mode = select_optimal_predictor(samples.data(), samples.size(), parameter);
    std::vector<int32_t> quanta(samples.size());
    std::vector<float> rebuilt(samples.size());
    // The bound 0.01f has to be the same as the codec's below, since it sets the step.
    quantize_error_bounded(samples.data(), samples.size(), mode, parameter, 0.01f, quanta.data(), rebuilt.data());

    const OrvaneCodec codec(4.0f, 0.3f, 0.01f);
    std::vector<float> decoded(samples.size());
    codec.decompress(codec.compress(samples), decoded);
    // Compares bit patterns, which is stricter than the bound: even -0.0 against 0.0 would count
    // as a difference.
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(decoded[i]), std::bit_cast<uint32_t>(rebuilt[i])) << "sample " << i;
}

// ---------------------------------------------------------------------------
// Failures

struct BoundFailureCase {
    const char* name;
    std::vector<float> samples;
    float absolute_error;
    bool overflow;  // std::overflow_error, else std::invalid_argument
    // Full text expected from what().
    const char* message;
};

class ErrorBoundedFailure : public testing::TestWithParam<BoundFailureCase> {};

TEST_P(ErrorBoundedFailure, CompressRaisesTheCodersError) {
    const BoundFailureCase& c = GetParam();
    // Built outside the checked call, so even a bound that can't be used has to be accepted by the
    // constructor and reported by compress.
    const OrvaneCodec codec(4.0f, 0.3f, c.absolute_error);
    const auto call = [&] { (void)codec.compress(c.samples); };
    if (c.overflow)
        expect_exact_throw<std::overflow_error>(call, c.message);
    else
        expect_exact_throw<std::invalid_argument>(call, c.message);
}

std::vector<float> steep_ramp() {
    // A ramp selects linear extrapolation, whose doubled previous sample leaves
    // the float range once the ramp passes half the largest float.
    std::vector<float> samples(64);
    // The last value is 63 * 5e36 = 3.15e38, so each input is finite. Sample 35 is 1.75e38, and
    // doubling it to predict sample 36 gives 3.5e38, above the largest float.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 5e36f * static_cast<float>(i);
    return samples;
}

constexpr const char* kQuantumOverflow = "error-bounded residual quantum overflow";
constexpr const char* kNotRepresentable = "requested error bound is not representable for input scale";

// A bound of 2e38 doubles to 4e38, which is infinite as a float. A sample of 1 at bound 1e-30
// needs 5e29 steps, far beyond 32 bits. For 3.4e38 at bound 1e38 the step is 2e38: quantum 2 would
// rebuild 4e38, not a float, and quantum 1 rebuilds 2e38, which is 1.4e38 off, so no choice is
// within the bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorBoundedFailure,
    testing::Values(
        BoundFailureCase{"step_infinite", {1.0f, 2.0f}, 2e38f, false, "absolute error bound is too large or too small"},
        BoundFailureCase{"step_infinite_at_largest_bound",
                         {0.0f},
                         std::numeric_limits<float>::max(),
                         false,
                         "absolute error bound is too large or too small"},
        BoundFailureCase{"tiny_bound_overflows_the_quantum", {1.0f}, 1e-30f, true, kQuantumOverflow},
        BoundFailureCase{"allowance_does_not_rescue_the_quantum", {1e30f}, 1e-10f, true, kQuantumOverflow},
        BoundFailureCase{"smallest_bound_against_one",
                         {0.0f, 0.0f, 1.0f},
                         std::numeric_limits<float>::denorm_min(),
                         true,
                         kQuantumOverflow},
        BoundFailureCase{"best_reconstruction_outside_the_bound", {3.4e38f}, 1e38f, true, kNotRepresentable},
        BoundFailureCase{"linear_prediction_overflows", steep_ramp(), 1e35f, true, "predictor overflow"}),
    [](const testing::TestParamInfo<BoundFailureCase>& info) { return std::string(info.param.name); });

TEST(ErrorBoundedFailure, PredictionFromRebuiltSamplesOverflows) {
    // The second sample is predicted as 0 and needs 3e38 / 2e30 = 1.5e8 steps, which fits. The
    // third prediction is then about 2 * 3e38 - 0, beyond the float range.
    const std::vector<float> samples = {0.0f, 3e38f, 3e38f};
    BlockInput block;
    block.samples = samples.data();
    block.count = samples.size();
    // The mode is set by hand because the block coder is called directly, without a predictor
    // being selected first.
    block.predictor_mode = PredictorMode::Linear;
    CommittedBytes committed{1234};
    const OrvaneCodec codec(4.0f, 0.3f, 1e30f);
    expect_exact_throw<std::overflow_error>([&] { (void)code_error_bounded_block(block, codec, committed); },
                                            "predictor overflow");
}

// ---------------------------------------------------------------------------
// The body handed back

TEST(ErrorBoundedBody, CarriesTheStepAndLeavesTheCommittedBytesAlone) {
    const std::vector<float> samples = {1.0f, 2.0f, 2.5f, -4.0f};
    // At 1e38 the step dwarfs the samples and all four quanta are 0, yet the payload may not be
    // empty, because the zero run still takes a token.
    for (const float absolute_error : {0.1f, 1e-7f, 3.3f, 1e38f}) {
        BlockInput block;
        block.samples = samples.data();
        block.count = samples.size();
        CommittedBytes committed{777};
        const BlockBody body = code_error_bounded_block(block, OrvaneCodec(4.0f, 0.3f, absolute_error), committed);
        // The body has to carry the step, twice the bound, bit for bit, since a decoder multiplies
        // the quanta by it.
        const float delta = absolute_error + absolute_error;
        EXPECT_EQ(body.quantization_mode, QuantizationMode::ErrorBounded);
        EXPECT_EQ(std::bit_cast<uint32_t>(body.model_scale), std::bit_cast<uint32_t>(delta));
        EXPECT_EQ(body.model_shape, 2.0f);
        EXPECT_TRUE(body.codebook.empty());
        EXPECT_FALSE(body.payload.empty());
        // The caller's counter was set to 777 and has to come back unchanged.
        EXPECT_EQ(committed.value, 777u);
    }
}

// ---------------------------------------------------------------------------
// Groups: blocks coded together (in vector lanes where the processor has
// them) give exactly the bodies and the first failure of coding them one by one

struct GroupBlock {
    PredictorMode mode;
    float parameter;
    // Owned here; the BlockInput built from it in the test only points at this storage.
    std::vector<float> samples;
};

struct GroupCase {
    const char* name;
    float absolute_error;
    std::vector<GroupBlock> blocks;
};

// Draws one noise value per index, used or not, and calls shape in rising order, so a shape may
// keep running state. The same count, seed and shape give the same block each time.
std::vector<float> group_signal(size_t count, uint32_t seed, const std::function<float(size_t, float)>& shape) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = shape(i, noise(random));
    return samples;
}

std::vector<float> sine_block(uint32_t seed) {
    return group_signal(kSamplesPerBlock, seed, [](size_t i, float noise) {
        return 3.0f * std::sin(0.05f * static_cast<float>(i)) + 0.01f * noise;
    });
}
std::vector<float> walk_block(uint32_t seed) {
    // Captured by reference, which works because group_signal has finished with the function
    // before this one returns.
    float level = 0.0f;
    return group_signal(kSamplesPerBlock, seed, [&](size_t, float noise) { return level += noise; });
}
// The count is a parameter so that blocks shorter than kSamplesPerBlock can be made. Values are
// multiples of 0.25 and exact as floats.
std::vector<float> ramp_block(size_t count) {
    return group_signal(count, 1, [](size_t i, float) { return 0.25f * static_cast<float>(i) - 100.0f; });
}
// Every residual of the previous-sample predictor lands on a tie, or within a
// hair of one, for a quantum step of 1.
std::vector<float> tie_block() {
    return group_signal(kSamplesPerBlock, 2, [](size_t i, float) {
        // At step 1 the rebuilt samples are whole numbers, so residuals keep their half. Sample 0
        // is just under 0.5 and gives quantum 0; sample 1 is 1.5 and rounds to 2; sample 2 is 2.5,
        // 0.5 above the rebuilt 2, and rounds to 0; sample 3 is just under 3.5 and gives 1.
        const float half = static_cast<float>(i % 5) + 0.5f;
        return i % 3 == 0 ? std::nextafter(half, 0.0f) : half;
    });
}
// Large magnitudes, so the float rounding of each reconstruction is a good
// share of a small bound and the allowance decides.
std::vector<float> large_block(uint32_t seed) {
    // Floats near 3e6 are 0.25 apart, so at a bound of 0.03 the step of 0.06 is finer than the
    // samples themselves can resolve.
    return group_signal(kSamplesPerBlock, seed, [](size_t, float noise) { return 3.0e6f + 50.0f * noise; });
}
std::vector<float> signed_zero_block() {
    // The two zeros compare equal but differ in their sign bit, so lane code and single-block code
    // could part ways here without any numeric difference.
    return group_signal(kSamplesPerBlock, 3, [](size_t i, float) { return i % 2 == 0 ? -0.0f : 0.0f; });
}
// A block that is fine until one sample far beyond what the step can count.
std::vector<float> block_failing_at(size_t position) {
    std::vector<float> samples = walk_block(9);
    // The position has to lie below kSamplesPerBlock. At bound 0.01 the residual is about 1.5e40
    // steps, far outside 32 bits.
    samples[position] = 3.0e38f;
    return samples;
}

class ErrorBoundedGroup : public testing::TestWithParam<GroupCase> {};

TEST_P(ErrorBoundedGroup, MatchesCodingEachBlockAlone) {
    const GroupCase& c = GetParam();
    const OrvaneCodec codec(4.0f, 0.3f, c.absolute_error);
    std::vector<BlockInput> blocks;
    // Iterates by reference: the inputs keep pointers into these sample vectors, and a copy of the
    // block would be gone after each pass.
    for (const GroupBlock& block : c.blocks) {
        BlockInput input;
        input.samples = block.samples.data();
        input.count = block.samples.size();
        input.predictor_mode = block.mode;
        input.predictor_parameter = block.parameter;
        blocks.push_back(input);
    }
    std::vector<ErrorBoundedResult> results(blocks.size());
    code_error_bounded_group(blocks.data(), blocks.size(), codec, results.data());

    // Set once a block fails when coded alone. Later blocks must then show no failure and an empty
    // payload in the group's results, as the group reports only its first failure.
    bool failed = false;
    for (size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        if (failed) {
            EXPECT_EQ(results[k].failure, QuantizationFailure::None);
            EXPECT_TRUE(results[k].body.payload.empty());
            continue;
        }
        CommittedBytes committed;
        try {
            // Coding the block alone provides the expected result. If it throws, the handler below
            // checks that the group recorded the matching failure for the same block.
            const BlockBody alone = code_error_bounded_block(blocks[k], codec, committed);
            ASSERT_EQ(results[k].failure, QuantizationFailure::None);
            EXPECT_EQ(results[k].body.predictor_mode, alone.predictor_mode);
            EXPECT_EQ(std::bit_cast<uint32_t>(results[k].body.predictor_parameter),
                      std::bit_cast<uint32_t>(alone.predictor_parameter));
            EXPECT_EQ(results[k].body.payload, alone.payload);
        } catch (const std::exception& error) {
            failed = true;
            ASSERT_NE(results[k].failure, QuantizationFailure::None);
            try {
                // The group stores a failure code instead of throwing, so the code is turned back
                // into an exception to compare it with the one from the single block.
                raise_quantization_failure(results[k].failure);
            } catch (const std::exception& reported) {
                // typeid on a reference to a polymorphic class gives the dynamic type, so the
                // concrete exception types are compared and not std::exception with itself.
                EXPECT_EQ(typeid(reported), typeid(error));
                EXPECT_STREQ(reported.what(), error.what());
            }
        }
    }
}

// All three predictors and both short and large magnitudes side by side, so neighbouring blocks in
// a group need different arithmetic. The cases below replace blocks by index, so the order matters
// to them.
std::vector<GroupBlock> eight_mixed_blocks() {
    return {{PredictorMode::Harmonic, 0.9987f, sine_block(1)},
            {PredictorMode::Previous, 0.0f, walk_block(2)},
            {PredictorMode::Linear, 0.0f, ramp_block(kSamplesPerBlock)},
            {PredictorMode::Harmonic, -0.5f, walk_block(3)},
            {PredictorMode::Previous, 0.0f, tie_block()},
            {PredictorMode::Linear, 0.0f, sine_block(4)},
            {PredictorMode::Previous, 0.0f, large_block(5)},
            {PredictorMode::Harmonic, 0.25f, large_block(6)}};
}

// Takes the list by value and returns the changed copy, so calls can be nested to replace several
// blocks. The index k has to be below the size.
std::vector<GroupBlock> with_block(std::vector<GroupBlock> blocks, size_t k, GroupBlock block) {
    blocks[k] = std::move(block);
    return blocks;
}

// Meant for a count up to the size of the list; a larger one would append empty blocks.
std::vector<GroupBlock> first_blocks(std::vector<GroupBlock> blocks, size_t count) {
    blocks.resize(count);
    return blocks;
}

// In the last case block 6 goes wrong at sample 7 and block 2 only at sample 1500. A group
// advancing all blocks together meets block 6 first, yet block 2 has to be the one reported, since
// coding one by one would stop there. In failure_inside_a_chunk, blocks 0 to 4 must match their
// single results, block 5 carries the failure, and 6 and 7 stay empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorBoundedGroup,
    testing::Values(
        GroupCase{"mixed_predictors", 0.01f, eight_mixed_blocks()},
        GroupCase{"ties_at_step_one", 0.5f, eight_mixed_blocks()},
        GroupCase{"allowance_decides", 0.03f, eight_mixed_blocks()},
        GroupCase{"signed_zeros", 0.25f,
                  with_block(eight_mixed_blocks(), 2, {PredictorMode::Previous, 0.0f, signed_zero_block()})},
        GroupCase{"short_last_block", 0.01f,
                  with_block(eight_mixed_blocks(), 7, {PredictorMode::Linear, 0.0f, ramp_block(1000)})},
        GroupCase{"last_block_shorter_than_a_chunk", 0.01f,
                  with_block(eight_mixed_blocks(), 7, {PredictorMode::Linear, 0.0f, ramp_block(9)})},
        GroupCase{"four_blocks", 0.01f, first_blocks(eight_mixed_blocks(), 4)},
        GroupCase{"five_blocks", 0.02f, first_blocks(eight_mixed_blocks(), 5)},
        GroupCase{"three_blocks", 0.01f, first_blocks(eight_mixed_blocks(), 3)},
        GroupCase{"failure_inside_a_chunk", 0.01f,
                  with_block(eight_mixed_blocks(), 5, {PredictorMode::Previous, 0.0f, block_failing_at(1001)})},
        GroupCase{"failure_in_the_first_steps", 0.01f,
                  with_block(eight_mixed_blocks(), 3, {PredictorMode::Previous, 0.0f, block_failing_at(1)})},
        GroupCase{"failure_in_the_tail", 0.01f,
                  with_block(eight_mixed_blocks(), 6, {PredictorMode::Previous, 0.0f, block_failing_at(2046)})},
        GroupCase{"two_failures_the_first_reported", 0.01f,
                  with_block(with_block(eight_mixed_blocks(), 6, {PredictorMode::Previous, 0.0f, block_failing_at(7)}),
                             2, {PredictorMode::Linear, 0.0f, block_failing_at(1500)})}),
    [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
