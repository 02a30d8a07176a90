// The dense encoder and decoder together: the bound holds exactly on every
// sample, non-finite samples survive bit for bit, bytes are deterministic,
// every way of writing or reading a stream agrees with the one-shot forms.
#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense/dense_errors.hpp"
#include "dense/predictors.hpp"
#include "dense_test_support.hpp"
#include "npy_reader.hpp"
#include "orvane/dense.hpp"
#include "orvane/errors.hpp"
#include "test_support.hpp"

namespace orvane::dense::test {
namespace {

// Same float, or both NaN with the same bits.
bool identical_or_within(float y, float x, double bound) {
    // Non-finite samples need this early return: inf minus inf is NaN, and NaN <= bound is false,
    // so the distance test would reject a correct copy. A NaN decoded from a finite sample does
    // reach that test and fails there, as it must.
    if (!std::isfinite(x)) return std::bit_cast<uint32_t>(y) == std::bit_cast<uint32_t>(x);
    // Widening float to double is exact, so the distance is taken without rounding the samples
    // first. Subtracting as floats could round a breach of a tiny bound away.
    return std::fabs(static_cast<double>(y) - static_cast<double>(x)) <= bound;
}

// The size check comes first because the loop indexes y by the positions of x. ASSERT macros
// return only from this helper, so a calling test carries on with its later checks after a failure
// here.
void expect_within_bound(const std::vector<float>& x, const std::vector<float>& y, double bound) {
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_TRUE(identical_or_within(y[i], x[i], bound)) << "sample " << i << ": " << x[i] << " -> " << y[i];
}

// The samples are made when a test runs, not when the cases are registered:
// every start of the test program (one per case under CTest) stays cheap.
struct SignalCase {
    std::string name;
    std::function<std::vector<float>()> make;
    // Absolute limit on the error of a finite sample, in the units of the signal.
    double bound;
    // Samples per segment. Sizes from 256 to 65536 are used here, and DenseWriterArguments shows
    // that the next powers of two on either side are refused.
    size_t segment;
};

// The lengths probe the segment boundary: 255, 256 and 257 samples with segments of 256 give one
// short segment, one exactly full, and a full one followed by a single sample. LargestSegments
// makes two full segments of 65536 and a last one of 8928. The names become test names, so they
// must be unique and hold only letters, digits or underscores.
std::vector<SignalCase> signal_cases() {
    return {
        {"Empty", [] { return std::vector<float>{}; }, 0.1, 4096},
        {"OneSample", [] { return std::vector<float>{3.5f}; }, 0.1, 4096},
        {"SegmentLessOne", [] { return wave(255); }, 0.01, 256},
        {"ExactSegment", [] { return wave(256); }, 0.01, 256},
        {"SegmentPlusOne", [] { return wave(257); }, 0.01, 256},
        {"Constant", [] { return std::vector<float>(10000, 42.0f); }, 1e-3, 4096},
        {"AwkwardValues", [] { return awkward(9000); }, 1e-3, 1024},
        {"TinyBound", [] { return wave(5000); }, 1e-30, 4096},
        {"HugeBound", [] { return wave(5000); }, 1e30, 4096},
        {"NoiseAtFineBound", [] { return wave(3000, 3); }, 1e-9, 512},
        {"LargestSegments", [] { return wave(140000); }, 0.05, 65536},
        {"SteepRamp",
         [] {
             // The ramp climbs to about 6.0e9, where neighbouring floats are 512 apart. With a
             // bound of 0.5, no float but the sample itself is close enough there, so those
             // samples must come back exactly.
             std::vector<float> ramp(6000);
             for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 1.0e6f;
             return ramp;
         },
         0.5, 4096},
    };
}

class DenseRoundTrip : public ::testing::TestWithParam<SignalCase> {};

// Besides the samples, this pins the metadata and the determinism. The bound read back is compared
// with plain equality, so the stream must keep it as a full double, and a second compress call
// must give the same bytes.
TEST_P(DenseRoundTrip, EverySampleWithinTheBound) {
    const SignalCase& c = GetParam();
    const std::vector<float> samples = c.make();
    const std::vector<uint8_t> stream = compress(samples, c.bound, c.segment);
    expect_within_bound(samples, decompress(stream), c.bound);
    EXPECT_EQ(stream_sample_count(stream), samples.size());
    EXPECT_EQ(stream_error_bound(stream), c.bound);
    EXPECT_EQ(compress(samples, c.bound, c.segment), stream);
}

// The bytes returned by successive push calls, followed by those of finish, must join into exactly
// what compress writes. How the caller cuts its input must therefore leave no trace in the stream.
TEST_P(DenseRoundTrip, PiecewiseEncodingWritesTheOneShotBytes) {
    const SignalCase& c = GetParam();
    const std::vector<float> samples = c.make();
    const std::vector<uint8_t> expected = compress(samples, c.bound, c.segment);
    // Single samples, a length that does not divide the segment, exactly one segment, and one
    // sample more. The last makes the cut drift by one sample against the segment boundary with
    // each push.
    for (size_t piece : {size_t{1}, size_t{97}, c.segment, c.segment + 1}) {
        DenseEncoder encoder(c.bound, c.segment);
        std::vector<uint8_t> stream;
        for (size_t at = 0; at < samples.size(); at += piece) {
            // The final piece is shortened to what is left: 257 samples in pieces of 97 are pushed
            // as 97, 97 and 63.
            const size_t count = std::min(piece, samples.size() - at);
            const std::vector<uint8_t> part = encoder.push(std::span(samples).subspan(at, count));
            stream.insert(stream.end(), part.begin(), part.end());
        }
        // finish must be called even when nothing was pushed. For the Empty case the loop above
        // does not run, and the whole stream comes from this call.
        const std::vector<uint8_t> tail = encoder.finish();
        stream.insert(stream.end(), tail.begin(), tail.end());
        EXPECT_EQ(stream, expected) << "pieces of " << piece;
    }
}

// The decoder may hold samples back until it has enough bytes, so single parts are not checked,
// only their concatenation. It is compared with the one-shot decode rather than the input, because
// decoding is lossy but must not depend on the piece size.
TEST_P(DenseRoundTrip, PiecewiseDecodingReturnsTheWholeDecode) {
    const SignalCase& c = GetParam();
    const std::vector<float> samples = c.make();
    const std::vector<uint8_t> stream = compress(samples, c.bound, c.segment);
    const std::vector<float> expected = decompress(stream);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, stream.size()}) {
        DenseDecoder decoder;
        std::vector<float> samples;
        for (size_t at = 0; at < stream.size(); at += piece) {
            // Checked before each feed: while bytes of the stream are still to come, the decoder
            // must not claim to be done.
            EXPECT_FALSE(decoder.finished());
            const std::vector<float> part =
                decoder.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            samples.insert(samples.end(), part.begin(), part.end());
        }
        decoder.finish();
        EXPECT_TRUE(decoder.finished());
        // Fatal on mismatch, because same_bits below reads expected.size() floats from both
        // buffers.
        ASSERT_EQ(samples.size(), expected.size());
        EXPECT_TRUE(same_bits(samples.data(), expected.data(), samples.size())) << "pieces of " << piece;
    }
}

// Random access must give the same bits as the full decode, not merely values within the bound.
TEST_P(DenseRoundTrip, ViewReadsEveryRangeAsTheWholeDecode) {
    const SignalCase& c = GetParam();
    const std::vector<float> samples = c.make();
    const std::vector<uint8_t> stream = compress(samples, c.bound, c.segment);
    const std::vector<float> expected = decompress(stream);
    const DenseView view(stream);
    EXPECT_EQ(view.sample_count(), samples.size());
    const uint64_t n = samples.size();
    // Starts at the beginning, around the first segment boundary, in the middle and at the very
    // end. A start of n is legal and leaves only zero-length reads, which must succeed.
    const uint64_t starts[] = {0, 1, c.segment - 1, c.segment, n / 2, n};
    for (uint64_t start : starts) {
        // This test must stay ahead of the inner loop, whose n - start is unsigned and would wrap
        // for a start past the end. With one sample and segments of 4096, start 4095 is dropped
        // here while 0 and 1 remain.
        if (start > n) continue;
        for (uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{c.segment}, n - start}) {
            if (count > n - start) continue;
            std::vector<float> out(count);
            view.read(start, count, out);
            EXPECT_TRUE(same_bits(out.data(), expected.data() + start, count)) << start << "+" << count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, DenseRoundTrip, ::testing::ValuesIn(signal_cases()),
                         [](const auto& info) { return info.param.name; });

class DenseRealSeries : public ::testing::TestWithParam<std::tuple<std::string, double>> {};

TEST_P(DenseRealSeries, EverySampleWithinTheRelativeBound) {
    const auto& [name, relative] = GetParam();
    const std::vector<float> x = read_real_series(name);
    // Leaving here when the data is absent also protects the next lines, which dereference the
    // iterators of minmax_element and need at least one sample.
    if (x.empty()) GTEST_SKIP() << "shared data not present";
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    // The parameter is a fraction of the range of the series: a range of 50 with 1e-3 gives an
    // absolute bound of 0.05. The subtraction is done in double so that the bound is not rounded
    // to float.
    const double bound = relative * (static_cast<double>(*hi) - static_cast<double>(*lo));
    const std::vector<uint8_t> stream = compress(x, bound);
    expect_within_bound(x, decompress(stream), bound);
    // Smaller than a quantize-to-the-grid stream at one byte per sample, the crudest usable form.
    EXPECT_LT(stream.size(), x.size());
}

INSTANTIATE_TEST_SUITE_P(Shared, DenseRealSeries,
                         ::testing::Combine(::testing::Values("gas_sensor", "household_power", "ppg_wrist",
                                                              "machine_temperature"),
                                            ::testing::Values(1e-2, 1e-3, 1e-4)));

TEST(DenseWriter, BoundAtTheQuantumEdgeHoldsExactly) {
    // Samples exactly halfway between grid points put every rounding at the bound.
    std::vector<float> x(5000);
    // The values run from 0.125 to 12.125 and are exact in binary. On a grid of step 0.25, twice
    // the bound 0.125, the sample 0.875 sits at 3.5 steps, a tie. The bounds 0.1 and 1/3 have no
    // exact binary form, so they test the edge with a rounded bound as well.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 17) * 0.75f + 0.125f;
    for (double bound : {0.125, 0.0625, 0.1, 1.0 / 3.0})
        expect_within_bound(x, decompress(compress(x, bound, 256)), bound);
}

TEST(DenseWriter, IncompressibleSegmentsCostTheirVerbatimSize) {
    std::vector<float> x(4096);
    std::mt19937 random(5);
    // The mask clears the sign bit and the lowest exponent bit. The exponent can then never be all
    // ones, so the samples are random in size and mantissa but always finite and non-negative.
    for (float& v : x) v = std::bit_cast<float>(static_cast<uint32_t>(random() & 0x7F7FFFFFu));
    const std::vector<uint8_t> stream = compress(x, 1e-30);
    // The limit is the sum of a stream with a single frame and a single index entry, so it relies
    // on the default segment size holding all 4096 samples.
    EXPECT_LE(stream.size(), kHeaderSize + kMaxVarintSize + kFrameCrcSize + max_body_size(4096) + kTerminatorSize +
                                 kIndexEntrySize + kFooterSize);
    expect_within_bound(x, decompress(stream), 1e-30);
}

struct ArgumentCase {
    std::string name;
    double bound;
    size_t segment;
    std::string message;
};

class DenseWriterArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Both ways of writing must refuse the same arguments with the same message. The encoder has to do
// so in its constructor, before any sample is pushed.
TEST_P(DenseWriterArguments, AreRejected) {
    const ArgumentCase& c = GetParam();
    const std::vector<float> x = wave(10);
    expect_exact_throw<std::invalid_argument>([&] { compress(x, c.bound, c.segment); }, c.message);
    expect_exact_throw<std::invalid_argument>([&] { DenseEncoder(c.bound, c.segment); }, c.message);
}

// 1000 lies within the accepted range but is not a power of two, while 128 and 131072 are powers
// of two just outside it. This tells the two conditions apart although they share one message.
INSTANTIATE_TEST_SUITE_P(Catalogue, DenseWriterArguments,
                         ::testing::Values(ArgumentCase{"ZeroBound", 0.0, 4096, kErrorBound},
                                           ArgumentCase{"NegativeBound", -1.0, 4096, kErrorBound},
                                           ArgumentCase{"NaNBound", std::nan(""), 4096, kErrorBound},
                                           ArgumentCase{"InfiniteBound", INFINITY, 4096, kErrorBound},
                                           ArgumentCase{"SegmentNotPowerOfTwo", 0.1, 1000, kErrorSegmentSize},
                                           ArgumentCase{"SegmentTooSmall", 0.1, 128, kErrorSegmentSize},
                                           ArgumentCase{"SegmentTooLarge", 0.1, 131072, kErrorSegmentSize}),
                         [](const auto& info) { return info.param.name; });

// Finishing without any push is allowed. After that both push and a second finish are errors of
// use, hence logic_error rather than invalid_argument.
TEST(DenseEncoder, RefusesWorkOnceFinished) {
    DenseEncoder encoder(0.1);
    encoder.finish();
    const std::vector<float> x = wave(10);
    expect_exact_throw<std::logic_error>([&] { encoder.push(x); }, kErrorFinished);
    expect_exact_throw<std::logic_error>([&] { encoder.finish(); }, kErrorFinished);
}

TEST(DenseRate, StaysWithinTheBudgetAndGainsWithRate) {
    const std::vector<float> x = wave(20000);
    double previous_error = INFINITY;
    for (double rate : {2.0, 3.0, 4.0, 6.0, 8.0}) {
        const std::vector<uint8_t> stream = compress_to_rate(x, rate);
        // The rate is in bits per sample: 20000 samples at 3.0 bits allow 7500 bytes for the
        // entire stream, header and footer included.
        EXPECT_LE(stream.size(), static_cast<size_t>(x.size() * rate / 8.0)) << rate;
        const std::vector<float> y = decompress(stream);
        double squared = 0.0;
        for (size_t i = 0; i < x.size(); ++i) squared += std::pow(static_cast<double>(y[i]) - x[i], 2);
        // Strictly less, so a higher rate that brings no gain fails too. The first rate is
        // compared with infinity and passes with any finite error.
        EXPECT_LT(squared, previous_error) << rate;
        previous_error = squared;
    }
}

TEST(DenseRate, RejectsBudgetsNoBoundMeetsAndBadRates) {
    const std::vector<float> x = wave(100);
    // 100 samples at 0.01 bits make an eighth of a byte, less than any stream needs. The rate
    // itself is valid, so the failure has its own class, unlike the zero and NaN rates below.
    expect_exact_throw<RateBudgetExceeded>([&] { compress_to_rate(x, 0.01); }, kErrorBudget);
    expect_exact_throw<std::invalid_argument>([&] { compress_to_rate(x, 0.0); }, kErrorRate);
    expect_exact_throw<std::invalid_argument>([&] { compress_to_rate(x, NAN); }, kErrorRate);
}

}  // namespace
}  // namespace orvane::dense::test

namespace orvane::dense::test {
namespace {

struct PredictorCase {
    std::string name;
    std::vector<float> samples;
    double bound;
    // Predictor number expected in the first body byte of the first segment, after masking with
    // kPredictorMask.
    uint8_t expected;
};

std::vector<PredictorCase> predictor_cases() {
    std::vector<float> sine(8192), walk(8192), grid(8192);
    std::mt19937 random(3);
    // The standard does not fix the algorithm of normal_distribution, so the fixed seed gives the
    // same walk only with the same standard library.
    std::normal_distribution<double> step(0.0, 1.0);
    double position = 0.0;
    for (size_t i = 0; i < sine.size(); ++i) {
        // Neighbouring samples differ by up to about 50, against a bound of 1e-3, so repeating the
        // previous value predicts this signal poorly.
        sine[i] = static_cast<float>(1000.0 * std::sin(static_cast<double>(i) * 0.05));
        // The walk and the grid are built from the same position. At position 1.2345 the walk
        // stores that value, while the grid stores nearbyint(61.725) * 0.002 = 0.124.
        position += step(random);
        walk[i] = static_cast<float>(position);
        // A meter with a resolution of 0.002: float32 roundings of multiples of 0.002.
        grid[i] = static_cast<float>(std::nearbyint(position * 50.0) * 0.002);
    }
    return {{"SineByAutoregression", sine, 1e-3, 3},
            {"RandomWalkByPreviousValue", walk, 1e-3, 0},
            {"ResolutionGridByGrid", grid, 1e-6, 4}};
}

class DensePredictorChoice : public ::testing::TestWithParam<PredictorCase> {};

TEST_P(DensePredictorChoice, FitsTheSignal) {
    const PredictorCase& c = GetParam();
    // The segment size equals the signal length, so there is one frame and its predictor stands
    // for the whole signal.
    const std::vector<uint8_t> stream = compress(c.samples, c.bound, 8192);
    const StreamLayout layout = layout_of(stream);
    // A frame is its body size as a varint, then a checksum, then the body, so the body begins
    // after both.
    const size_t body = layout.frame_offsets[0] + varint_size(layout.body_sizes[0]) + kFrameCrcSize;
    EXPECT_EQ(stream[body] & kPredictorMask, c.expected);
    expect_within_bound(c.samples, decompress(stream), c.bound);
}

TEST(DenseGrid, SamplesOnTheGridComeBackExactly) {
    const std::vector<float> x = read_real_series("household_power");
    if (x.empty()) GTEST_SKIP() << "shared data not present";
    const std::vector<uint8_t> stream = compress(x, 1e-6);
    const std::vector<float> y = decompress(stream);
    ASSERT_EQ(y.size(), x.size());
    // Equality is far stricter than the bound of 1e-6 asks for. It holds only if the decoder
    // rebuilds the very float that a multiple of the grid step rounds to.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << i;
    EXPECT_LT(stream.size(), x.size() * 2);  // about a byte per sample, where the bound alone would need three
}

INSTANTIATE_TEST_SUITE_P(Signals, DensePredictorChoice, ::testing::ValuesIn(predictor_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::dense::test
