// Rate-targeted block coder: how the stream's bytes are shared out over its
// blocks, and, over synthetic and real signals and every rate, the stream
// bound, the agreement of the decoder with the encoder's closed loop, the
// error against the signal's range and the rise of quality with rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "encoder/block_coder.hpp"
#include "encoder/rate_coder.hpp"
#include "encoder/rate_quantizer.hpp"
#include "model/ged.hpp"
#include "model/predictor.hpp"
#include "npy_reader.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/stream_encoder.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// The two messages separate the limits: the first means that the header, with its index footer if
// enabled, is over the stream's bytes, the second that the header fits but the smallest records do
// not. The tests match the text exactly, so a reworded message in the coder breaks them.
constexpr const char* kHeaderBudgetMessage = "fixed stream header exceeds requested cumulative rate budget";
constexpr const char* kFramingMessage = "fixed framing cannot satisfy requested rate for this block";
// Passed wherever a test must name the later constructor arguments. A stream encoder built with it
// is compared byte for byte with a codec built from the rate alone, so it has to equal the codec's
// own default.
constexpr float kDefaultDeadzone = 0.3f;

// ---------------------------------------------------------------------------
// Signals

// A slice of one of the real series, or nothing when the data is not there.
std::vector<float> real_series(const std::string& name, size_t offset, size_t count) {
    // The whole series is read and then cut. The slice is all or nothing: a series shorter than
    // offset + count gives an empty vector, never a shorter slice, so callers only test for empty
    // and either drop the case or use a synthetic signal instead.
    const std::vector<float> series = read_real_series(name);
    if (series.size() < offset + count) return {};
    return std::vector<float>(series.begin() + static_cast<std::ptrdiff_t>(offset),
                              series.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// The shapes differ in what they ask of the predictor and the quantizer: noise without memory,
// heavy tails, trends, periods, jumps, rare spikes, and magnitudes from about 1e-15 up to 1e12.
enum class Shape {
    Gaussian,
    StudentT,
    RandomWalk,
    NoisySine,
    NoisyRamp,
    Steps,
    SparseSpikes,
    Constant,
    Zeros,
    Huge,
    Tiny
};

// The generator is seeded per call, so the same shape, count and seed give the same samples within
// one build. The samples must be made in order, since the random draws and the running level carry
// over from one to the next.
std::vector<float> synthetic(Shape shape, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // With 1.5 degrees of freedom the distribution has a mean but no finite variance, so a few
    // samples lie far outside the rest.
    std::student_t_distribution<float> heavy(1.5f);
    std::vector<float> samples(count);
    float level = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i);
        switch (shape) {
            case Shape::Gaussian: samples[i] = normal(rng); break;
            case Shape::StudentT: samples[i] = heavy(rng); break;
            case Shape::RandomWalk:
                // The level is the sum of all draws so far, which makes neighbouring samples close
                // although the signal as a whole drifts.
                level += normal(rng);
                samples[i] = level;
                break;
            case Shape::NoisySine:
                // The sine is computed in double and has a period of 37 samples, which does not
                // divide the block length, so each block starts at another phase.
                samples[i] =
                    50.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * i / 37.0)) + 0.1f * normal(rng);
                break;
            case Shape::NoisyRamp: samples[i] = 0.25f * t + 0.01f * normal(rng); break;
            case Shape::Steps:
                // Index 0 also meets the condition, so the first level is drawn as well. A new
                // level comes every 300 samples, which puts jumps inside the 2048-sample blocks
                // and not just at their edges.
                if (i % 300 == 0) level = std::round(10.0f * normal(rng));
                samples[i] = level + 0.001f * normal(rng);
                break;
            // Spikes fall on samples 5, 406, 807 and so on. The distance of 401 does not divide
            // the block length, so they sit at different places in successive blocks.
            case Shape::SparseSpikes: samples[i] = 0.01f * normal(rng) + (i % 401 == 5 ? 500.0f : 0.0f); break;
            case Shape::Constant: samples[i] = 7.25f; break;
            case Shape::Zeros: samples[i] = 0.0f; break;
            // Floats near 1e12 are 65536 apart, so noise of 1e9 still spans thousands of
            // representable values and the signal does not collapse to a constant.
            case Shape::Huge: samples[i] = 1e12f + 1e9f * normal(rng); break;
            case Shape::Tiny: samples[i] = 1e-15f * normal(rng); break;
        }
    }
    return samples;
}

// ---------------------------------------------------------------------------
// Helpers

bool same_bits(float a, float b) {
    // Comparing bit patterns tells 0.0 from -0.0 and lets a NaN match itself, neither of which ==
    // would do.
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Rate is in bits per sample, and the fraction of a byte is dropped: 6844 samples at 2.5 bits are
// 17110 bits or 2138.75 bytes, so the stream may take 2138.
uint64_t stream_budget(size_t sample_count, float rate) {
    const long double bits = static_cast<long double>(sample_count) * static_cast<long double>(rate);
    return static_cast<uint64_t>(bits * 0.125L);
}

// The blocks of a whole stream, coded one by one as compress() does, with the
// search of each block traced.
struct TracedStream {
    // Each block points into the caller's sample vector and copies nothing, so that vector must
    // outlive this struct. The three vectors run in parallel: index b is the same block in all of
    // them.
    std::vector<BlockInput> blocks;
    std::vector<BlockBody> bodies;
    std::vector<RateSearchTrace> traces;
};

TracedStream trace_stream(const std::vector<float>& samples, const OrvaneCodec& codec) {
    TracedStream traced;
    const uint64_t block_count = block_count_for(samples.size());
    // The header and, if enabled, the index footer count as committed before the first block. The
    // same object goes into every call below, so the blocks have to be coded in stream order.
    CommittedBytes committed{kStreamHeaderSize + (codec.enable_index() ? index_footer_size(block_count) : 0)};
    for (uint64_t b = 0; b < block_count; ++b) {
        BlockInput block;
        block.first_sample = b * kSamplesPerBlock;
        block.samples = samples.data() + block.first_sample;
        // Only the last block can be short: 6844 samples give three blocks of 2048 and one of 700.
        block.count = static_cast<size_t>(std::min<uint64_t>(kSamplesPerBlock, samples.size() - block.first_sample));
        block.stream_samples = samples.size();
        block.predictor_mode = select_optimal_predictor(block.samples, block.count, block.predictor_parameter);
        traced.blocks.push_back(block);
        // The empty trace is added first so that the call has an entry to fill. The pointer to it
        // is used for that call alone, as the next emplace_back may move the vector's storage.
        traced.traces.emplace_back();
        traced.bodies.push_back(code_rate_targeted_block_traced(block, codec, committed, &traced.traces.back()));
    }
    return traced;
}

// One block record as read back from a stream.
struct StoredRecord {
    uint32_t sample_count;
    uint8_t predictor_mode;
    uint8_t quantization_mode;
    float predictor_parameter;
    float model_scale;
    float model_shape;
    std::vector<float> codebook;
    std::vector<uint8_t> payload;
};

// Reads the records back with the shared offset constants instead of the decoder, so that stored
// fields can be checked one by one. It expects a well-formed stream, as it checks no offset
// against the stream's size. The walk ends after the block count given in the header, so an index
// footer behind the records is left unread.
std::vector<StoredRecord> stored_records(const std::vector<uint8_t>& stream) {
    std::vector<StoredRecord> records;
    const uint32_t block_count = load_u32(stream.data() + kHeaderBlockCountOffset);
    size_t at = kStreamHeaderSize;
    for (uint32_t b = 0; b < block_count; ++b) {
        const uint8_t* record = stream.data() + at;
        StoredRecord stored;
        stored.sample_count = load_u32(record + kRecordSampleCountOffset);
        stored.predictor_mode = record[kRecordPredictorModeOffset];
        stored.quantization_mode = record[kRecordQuantizationModeOffset];
        stored.predictor_parameter = load_f32(record + kRecordPredictorParameterOffset);
        stored.model_scale = load_f32(record + kRecordModelScaleOffset);
        stored.model_shape = load_f32(record + kRecordModelShapeOffset);
        const uint16_t levels = load_u16(record + kRecordLevelCountOffset);
        const uint32_t payload_size = load_u32(record + kRecordPayloadSizeOffset);
        for (uint16_t k = 0; k < levels; ++k)
            stored.codebook.push_back(load_f32(record + kRecordCodebookOffset + 4 * k));
        // The payload starts right after the codebook, whose length varies with the level count: 4
        // levels of 4 bytes put it 16 bytes past the codebook offset.
        const uint8_t* payload = record + kRecordCodebookOffset + 4 * levels;
        stored.payload.assign(payload, payload + payload_size);
        records.push_back(std::move(stored));
        // The next record is found through the body size stored at the front of this one and not
        // from the end of the payload, because padding may follow the payload.
        at += record_size_for_body(load_u32(record));
    }
    return records;
}

// ---------------------------------------------------------------------------
// Budgets

struct BudgetCase {
    const char* name;
    uint64_t stream_samples;
    uint64_t first_sample;
    size_t count;
    float rate;
    bool enable_index;
    // Bytes taken by the earlier blocks of the same run, not of the whole stream: the case for
    // block 16, which opens the second run, passes 0 here.
    uint64_t spent_in_run;
    uint64_t bytes;
};

class RateBudget : public testing::TestWithParam<BudgetCase> {};

// A block gets its smallest record of 256 bytes plus its share, by samples, of what the run has
// left once all its open blocks have their reserve. For the second of three blocks that is 2034 -
// 832 - 512 = 690 spare bytes, 690 × 2048 / 2148 = 657 rounded down, so 913 in all. For the last
// block the share is the whole rest: 306 = 256 + 50. The second run likewise takes what the first
// one's rounded-down share leaves, 12992 - 12227 = 765.
TEST_P(RateBudget, SmallestRecordsFirstThenSharesBySamples) {
    const BudgetCase& c = GetParam();
    EXPECT_EQ(rate_block_budget(c.stream_samples, c.first_sample, c.count, c.rate, c.enable_index, c.spent_in_run),
              c.bytes);
}

// 2048 samples at rate 4 allow 1024 bytes: 64 for the header, 960 for the block.
// Three blocks of 2048 + 2048 + 100 at rate 4 allow 2098 bytes; after the
// header 2034 remain, 768 of them reserved for three smallest records, the
// other 1266 shared by samples: 1266 × 2048 / 4196 = 617 for the first block.
// Seventeen full blocks at rate 4 allow 17408 bytes; 12992 are spare after the
// header and the smallest records, 12227 of them (by samples) for the first run
// of sixteen blocks and 765 for the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateBudget,
    testing::Values(
        BudgetCase{"one_full_block", 2048, 0, 2048, 4.0f, false, 0, 960},
        BudgetCase{"first_of_three", 4196, 0, 2048, 4.0f, false, 0, 256 + 617},
        // The second block gets what the first left, less the last block's reserve.
        BudgetCase{"second_of_three", 4196, 2048, 2048, 4.0f, false, 832, 256 + (2034 - 832 - 512) * 2048 / 2148},
        BudgetCase{"short_last_block_lives_on_its_reserve", 4196, 4096, 100, 4.0f, false, 1728, 2034 - 1728},
        BudgetCase{"index_footer_is_fixed", 2048, 0, 2048, 8.0f, true, 0, 2048 - 92},
        BudgetCase{"first_block_of_first_run", 17 * 2048, 0, 2048, 4.0f, false, 0, 256 + 12227 * 2048 / 32768},
        BudgetCase{"second_run_keeps_its_own_share", 17 * 2048, 16 * 2048, 2048, 4.0f, false, 0, 256 + 765}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST(MultiplyDivide, ExactBeyondSixtyFourBitProducts) {
    // The quotient is rounded down: 15 / 7 gives 2. Budgets depend on this, since rounding up
    // could hand out more bytes than the stream has.
    EXPECT_EQ(multiply_divide(3, 5, 7), 2u);
    EXPECT_EQ(multiply_divide(0, 12345, 7), 0u);
    const uint64_t big = (uint64_t{1} << 62) + 12345;
    // (big - 1) × big / big = big - 1, although the product needs 124 bits.
    EXPECT_EQ(multiply_divide(big - 1, big, big), big - 1);
    // The exact quotient is 3 - 3 / big, just under 3. Arithmetic in double would round it to 3,
    // so this pins down an exact integer division.
    EXPECT_EQ(multiply_divide(big - 1, 3, big), 2u);
}

struct BudgetFailureCase {
    const char* name;
    uint64_t stream_samples;
    float rate;
    bool enable_index;
    const char* message;
};

class RateBudgetFailure : public testing::TestWithParam<BudgetFailureCase> {};

// The header is checked before the records: 100 samples at rate 2 leave room for neither, and the
// header's message is the one expected.
TEST_P(RateBudgetFailure, NoValidStreamFits) {
    const BudgetFailureCase& c = GetParam();
    // Only the first block's budget is asked for. With 2049 samples it is a full block that could
    // fit alone, yet the call must already fail because the one-sample block after it would have
    // no room.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(c.stream_samples, 2048));
    expect_exact_throw<RateBudgetExceeded>(
        [&] { (void)rate_block_budget(c.stream_samples, 0, count, c.rate, c.enable_index, 0); }, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateBudgetFailure,
    testing::Values(
        // 100 samples at rate 2 allow 25 bytes: not even the header fits.
        BudgetFailureCase{"header_alone_too_large", 100, 2.0f, false, kHeaderBudgetMessage},
        // 360 samples at rate 2 allow 90 bytes: the header fits, not with its 28-byte index footer.
        BudgetFailureCase{"header_and_footer_too_large", 360, 2.0f, true, kHeaderBudgetMessage},
        // 100 samples at rate 8 allow 100 bytes: 36 after the header, no record fits.
        BudgetFailureCase{"record_too_large", 100, 8.0f, false, kFramingMessage},
        // 2049 samples at rate 2 allow 512 bytes: the header and two smallest records need 576.
        BudgetFailureCase{"no_room_for_the_last_block", 2049, 2.0f, false, kFramingMessage}),
    [](const testing::TestParamInfo<BudgetFailureCase>& info) { return std::string(info.param.name); });

TEST(CodebookRecordWireSize, FramingCodebookAndPayloadPaddedTo64) {
    // The sum is 202 bytes, which the next line rounds up to 256.
    EXPECT_EQ(codebook_record_bytes(4, 150), 36u + 16u + 150u);
    EXPECT_EQ(codebook_record_wire_size(4, 150), 256u);
    // 36 + 16 + 140 is exactly 192, a multiple of 64, so no padding is added. The case below does
    // the same with an empty payload: 36 + 28 = 64.
    EXPECT_EQ(codebook_record_wire_size(4, 140), 192u);
    EXPECT_EQ(codebook_record_wire_size(7, 0), 64u);
}

// ---------------------------------------------------------------------------
// Whole streams

TEST(RateModeStream, FailuresOfShortStreams) {
    // These are limits of the block budget seen through compress(), which has to pass on the same
    // exception type and text.
    const std::vector<float> hundred = synthetic(Shape::Gaussian, 100, 1);
    expect_exact_throw<RateBudgetExceeded>([&] { (void)OrvaneCodec(2.0f).compress(hundred); }, kHeaderBudgetMessage);
    expect_exact_throw<RateBudgetExceeded>(
        [&] { (void)OrvaneCodec(2.0f, kDefaultDeadzone, 0.0f, true).compress(hundred); }, kHeaderBudgetMessage);
    expect_exact_throw<RateBudgetExceeded>([&] { (void)OrvaneCodec(8.0f).compress(hundred); }, kFramingMessage);
}

// A short last block no longer depends on what the full blocks happen to leave:
// its smallest record is reserved before any block is coded.
TEST(RateModeStream, ShortTailAfterFullBlocksAlwaysFits) {
    // This makes ten full blocks and one of a single sample. At rate 2 the stream may take 5120
    // bytes; after the header and eleven reserved records of 256 bytes, 2240 are left to share.
    const std::vector<float> samples = synthetic(Shape::RandomWalk, 10 * 2048 + 1, 7);
    for (const float rate : {2.0f, 3.0f, 4.0f}) {
        const std::vector<uint8_t> stream = OrvaneCodec(rate).compress(samples);
        EXPECT_LE(stream.size(), stream_budget(samples.size(), rate));
        // The output must have its full length beforehand, since decompress() writes into the
        // caller's storage.
        std::vector<float> decoded(samples.size());
        OrvaneCodec(rate).decompress(stream, decoded);
        // The one-sample block holds its sample exactly.
        EXPECT_TRUE(same_bits(decoded.back(), samples.back()));
    }
}

struct StreamCase {
    std::string name;
    std::vector<float> samples;
};

std::vector<float> constant(float value, size_t count) {
    return std::vector<float>(count, value);
}

// A clean sine between 95 and 105 with a period of 50 samples. The offset is large against the
// swing, so coding the samples without prediction would waste most of the range.
std::vector<float> offset_sine(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] =
            100.0f + 5.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 50.0));
    return samples;
}

// With 6844 samples the jump from -3 to 40 falls on sample 2281, inside the second block, so a
// predictor has to recover from it in the middle of a block.
std::vector<float> step(size_t count) {
    std::vector<float> samples(count, -3.0f);
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(count / 3), samples.end(), 40.0f);
    return samples;
}

// Multiples of 0.125 on top of 1000 are exact in float at the lengths used here, so the slope is
// the same between all neighbours and no rounding noise enters.
std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = 1000.0f + 0.125f * static_cast<float>(i);
    return samples;
}

// Six plain and eight synthetic signals are built on any machine; the slices of real series join
// them only where the data can be read. The tests therefore need no data files but cover more with
// them.
std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> cases;
    const size_t length = 3 * 2048 + 700;  // full blocks and a short last one
    cases.push_back({"constant_5", constant(5.0f, length)});
    cases.push_back({"constant_100", constant(100.0f, length)});
    cases.push_back({"zeros", constant(0.0f, length)});
    cases.push_back({"offset_sine", offset_sine(length)});
    cases.push_back({"step", step(length)});
    cases.push_back({"ramp", ramp(length)});
    const std::pair<const char*, Shape> shapes[] = {{"gaussian", Shape::Gaussian},
                                                    {"student_t", Shape::StudentT},
                                                    {"random_walk", Shape::RandomWalk},
                                                    {"noisy_sine", Shape::NoisySine},
                                                    {"steps", Shape::Steps},
                                                    {"sparse_spikes", Shape::SparseSpikes},
                                                    {"huge", Shape::Huge},
                                                    {"tiny", Shape::Tiny}};
    // Each shape takes the next seed. Adding or moving a shape changes the signals of those after
    // it, and with them the errors that the tests bound.
    uint32_t seed = 100;
    for (const auto& [name, shape] : shapes) cases.push_back({name, synthetic(shape, length, seed++)});
    const std::pair<const char*, size_t> series[] = {
        {"gas_sensor", 400000}, {"household_power", 250000}, {"ppg_wrist", 300000}, {"machine_temperature", 12000}};
    for (const auto& [name, offset] : series) {
        std::vector<float> slice = real_series(name, offset, length);
        if (!slice.empty()) cases.push_back({name, std::move(slice)});
    }
    // The tail of the machine temperature series after its full blocks.
    std::vector<float> tail = real_series("machine_temperature", 20480, 2215);
    // The 2215 samples are one full block and a short one of 167. At rate 2 they allow only 553
    // bytes, less than the 576 of the header and two smallest records, so this signal also reaches
    // the branch where compress() must fail.
    if (!tail.empty()) cases.push_back({"machine_temperature_tail", std::move(tail)});
    return cases;
}

const std::vector<StreamCase>& all_stream_cases() {
    // Built once, on the first call, and shared by the tests. Since it lives to the end of the
    // program, blocks of a traced stream may keep pointers into its samples.
    static const std::vector<StreamCase> all = stream_cases();
    return all;
}

// Samples are widened to double before the subtraction, so small errors on large values are not
// rounded away. b must be at least as long as a, whose length sets the loop.
double squared_error(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double error = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += error * error;
    }
    return sum;
}

double largest_error(const std::vector<float>& a, const std::vector<float>& b) {
    double largest = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    return largest;
}

// The signal must not be empty, as both iterators are dereferenced. The difference is taken in
// double, where two floats of opposite sign near the float limit do not overflow.
double range_of(const std::vector<float>& samples) {
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    return static_cast<double>(*high) - static_cast<double>(*low);
}

// Whether any valid stream fits the budget: the header, the index footer and
// the smallest record of every block.
bool any_stream_fits(size_t sample_count, float rate, bool enable_index) {
    // This repeats the coder's own rule, so that a test knows beforehand whether compress() must
    // succeed or throw. Four blocks at rate 2 need 64 + 4 × 256 = 1088 bytes, and 6844 samples
    // allow 1711, so they fit.
    const uint64_t blocks = block_count_for(sample_count);
    const uint64_t fixed = kStreamHeaderSize + (enable_index ? index_footer_size(blocks) : 0);
    return stream_budget(sample_count, rate) >= fixed + kSmallestRateRecord * blocks;
}

struct RateCase {
    float rate;
    bool enable_index;
};

class RateModeInvariants : public testing::TestWithParam<RateCase> {};

TEST_P(RateModeInvariants, BoundClosedLoopAndErrorHoldForEverySignal) {
    const RateCase& c = GetParam();
    const OrvaneCodec codec(c.rate, kDefaultDeadzone, 0.0f, c.enable_index);
    // Fourteen is the number of signals built without any data files. The check keeps the loop
    // from passing on a list that is too short.
    ASSERT_GE(all_stream_cases().size(), 14u);
    for (const StreamCase& signal : all_stream_cases()) {
        SCOPED_TRACE(signal.name);
        if (!any_stream_fits(signal.samples.size(), c.rate, c.enable_index)) {
            // The framing message is expected and not the header's, because these signals allow
            // enough bytes for the header and fail on the records.
            expect_exact_throw<RateBudgetExceeded>([&] { (void)codec.compress(signal.samples); }, kFramingMessage);
            continue;
        }
        const std::vector<uint8_t> stream = codec.compress(signal.samples);
        EXPECT_LE(stream.size(), stream_budget(signal.samples.size(), c.rate));
        // Coding the same samples again with the same codec object must give the same bytes, so
        // neither state nor chance may leak between calls.
        EXPECT_EQ(stream, codec.compress(signal.samples));

        // The stream holds exactly the bodies of the traced coder, each within its budget.
        const TracedStream traced = trace_stream(signal.samples, codec);
        const std::vector<StoredRecord> records = stored_records(stream);
        // A fatal check, because the loop below indexes both vectors with the same b.
        ASSERT_EQ(records.size(), traced.bodies.size());
        for (size_t b = 0; b < records.size(); ++b) {
            const StoredRecord& stored = records[b];
            EXPECT_EQ(stored.quantization_mode, 0);
            // The reference is the coded body and not the block's input, because the body carries
            // the predictor mode and parameter that the record was written with.
            EXPECT_EQ(stored.predictor_mode, static_cast<uint8_t>(traced.bodies[b].predictor_mode));
            EXPECT_EQ(stored.codebook, traced.bodies[b].codebook);
            EXPECT_EQ(stored.payload, traced.bodies[b].payload);
            EXPECT_LE(traced.traces[b].wire_size, traced.traces[b].budget);
            // The stored model is the GED of the kept predictor's open-loop
            // residuals after the first sample, which has a level of its own.
            const BlockInput& block = traced.blocks[b];
            // A block of one sample has no residual after its first, so there is nothing to fit a
            // model to.
            if (block.count > 1) {
                std::vector<float> residuals(block.count);
                Predictor::residuals(block.samples, residuals.data(), block.count, traced.bodies[b].predictor_mode,
                                     traced.bodies[b].predictor_parameter);
                // Both pointer and count skip the first residual. Leaving it in would change the
                // fit, and the exact comparison below would fail.
                const GedParameters model = GedEstimator{}.estimate(residuals.data() + 1, block.count - 1);
                EXPECT_TRUE(same_bits(stored.model_scale, model.alpha));
                EXPECT_TRUE(same_bits(stored.model_shape, model.beta));
            }
        }

        // The decoder rebuilds exactly the encoder's closed loop; every block
        // starts on its first sample; no sample is off by the signal's range.
        std::vector<float> decoded(signal.samples.size());
        codec.decompress(stream, decoded);
        for (size_t b = 0; b < traced.traces.size(); ++b) {
            const std::vector<float>& rebuilt = traced.traces[b].reconstruction;
            // Also fatal: the lines below read rebuilt[0] and compare sample by sample. The
            // decoded position is the block number times the full block length, which holds for a
            // short last block too.
            ASSERT_EQ(rebuilt.size(), traced.blocks[b].count);
            EXPECT_TRUE(same_bits(rebuilt[0], traced.blocks[b].samples[0]));
            for (size_t i = 0; i < rebuilt.size(); ++i)
                ASSERT_TRUE(same_bits(decoded[b * kSamplesPerBlock + i], rebuilt[i]))
                    << "block " << b << " sample " << i;
        }
        // A signal without range has to come back exactly. Otherwise the bound is the whole range
        // below rate 3 and 0.4 of it from there on: the step signal, with a range of 43, may be
        // off by at most 17.2 at rate 3.
        const double range = range_of(signal.samples);
        if (range == 0.0)
            EXPECT_EQ(largest_error(signal.samples, decoded), 0.0);
        else
            EXPECT_LE(largest_error(signal.samples, decoded), c.rate >= 3.0f ? 0.4 * range : range);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, RateModeInvariants,
                         testing::Values(RateCase{2.0f, false}, RateCase{2.5f, true}, RateCase{3.0f, false},
                                         RateCase{4.0f, true}, RateCase{6.0f, false}, RateCase{8.0f, true}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             // Test names may not contain a dot, so the rate is written in tenths:
                             // 2.5 with the index becomes rate_25_indexed.
                             std::string name = "rate_" + std::to_string(static_cast<int>(info.param.rate * 10));
                             return name + (info.param.enable_index ? "_indexed" : "");
                         });

// More rate never buys more error, and the largest rate spends what it was given.
TEST(RateModeStream, QualityRisesWithRate) {
    for (const StreamCase& signal : all_stream_cases()) {
        SCOPED_TRACE(signal.name);
        // Starting at infinity lets the first rate that fits pass whatever its error is; the later
        // ones are measured against it.
        double previous_error = std::numeric_limits<double>::infinity();
        for (const float rate : {2.0f, 3.0f, 4.0f, 6.0f, 8.0f}) {
            // Rates that are too small for the signal are skipped here, as the invariants test
            // covers their failure.
            if (!any_stream_fits(signal.samples.size(), rate, false)) continue;
            const OrvaneCodec codec(rate);
            const std::vector<uint8_t> stream = codec.compress(signal.samples);
            std::vector<float> decoded(signal.samples.size());
            codec.decompress(stream, decoded);
            const double error = squared_error(signal.samples, decoded);
            // The slack is 2 percent plus an absolute 1e-30, which matters when the earlier error
            // is zero or nearly so. For the tiny signal it is about the square of one typical
            // sample.
            EXPECT_LE(error, previous_error * 1.02 + 1e-30) << "rate " << rate;
            // Keeping the smallest error so far stops the slack from adding up. Measured against
            // the last error alone, four steps of 2 percent could let quality drift by 8 percent
            // unnoticed.
            previous_error = std::min(previous_error, error);
        }
    }
}

// Signals every block of which fits its smallest record are reproduced exactly.
TEST(RateModeStream, ConstantSignalsAreExact) {
    // The last two values have squares of 1e60 and 1e-60, both outside the float range, so a
    // squared term kept in float would overflow or vanish.
    for (const float value : {5.0f, 100.0f, -1e30f, 1e-30f}) {
        const std::vector<float> samples = constant(value, 10 * 2048 + 3);
        const OrvaneCodec codec(2.0f);
        std::vector<float> decoded(samples.size());
        codec.decompress(codec.compress(samples), decoded);
        EXPECT_EQ(decoded, samples) << value;
    }
}

// Residuals beyond float range cannot be followed by any predictor.
TEST(RateModeStream, ResidualsBeyondFloatRangeOverflow) {
    std::vector<float> samples(3000);
    // Neighbours differ by 6e38, while the largest float is about 3.4e38. The samples themselves
    // are finite; only their differences overflow.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? 3e38f : -3e38f;
    expect_exact_throw<std::overflow_error>([&] { (void)OrvaneCodec(4.0f).compress(samples); },
                                            "rate-targeted predictor overflow");
}

// ---------------------------------------------------------------------------
// Incremental encoder in rate mode

TEST(RateModeStreamEncoder, ShortFrameThatCannotHoldItsHeaderStaysPending) {
    const std::vector<float> samples = synthetic(Shape::RandomWalk, 2048, 31);
    StreamEncoder encoder(2.0f, kDefaultDeadzone, 0.0f);
    // 200 samples do not fill a block, so feed() returns nothing yet. Flushing them at rate 2
    // would allow 50 bytes, less than the header's 64.
    EXPECT_TRUE(encoder.feed(std::span<const float>(samples.data(), 200)).empty());
    expect_exact_throw<RateBudgetExceeded>([&] { (void)encoder.flush(); }, kHeaderBudgetMessage);
    // The failed flush must leave the samples in the encoder. Were they dropped, the next feed
    // could not complete the block.
    EXPECT_EQ(encoder.pending_samples(), 200u);

    // 200 + 1848 samples make exactly one block, so the frame comes out of feed() itself and
    // nothing stays pending. It must equal a plain compress() of all samples, showing that the
    // failed flush left no trace.
    const std::vector<uint8_t> frame = encoder.feed(std::span<const float>(samples.data() + 200, 1848));
    EXPECT_EQ(encoder.pending_samples(), 0u);
    EXPECT_EQ(frame, OrvaneCodec(2.0f).compress(samples));
    EXPECT_LE(frame.size(), 512u);
}

TEST(RateModeStreamEncoder, EveryFrameKeepsItsOwnBudget) {
    std::vector<float> samples = real_series("household_power", 10000, 5 * 2048 + 1700);
    // Without the data file the test still runs, on a synthetic signal of the same length.
    if (samples.empty()) samples = synthetic(Shape::Steps, 5 * 2048 + 1700, 41);
    for (const float rate : {2.0f, 4.0f, 8.0f}) {
        StreamEncoder encoder(rate, kDefaultDeadzone, 0.0f);
        std::vector<uint8_t> frames;
        // Pieces of 1000 samples do not line up with blocks: the third one completes the first
        // block with its first 48 samples and leaves 952 waiting. This tests the carry between
        // calls.
        for (size_t at = 0; at < samples.size(); at += 1000) {
            const size_t take = std::min<size_t>(1000, samples.size() - at);
            const std::vector<uint8_t> part = encoder.feed(std::span<const float>(samples.data() + at, take));
            frames.insert(frames.end(), part.begin(), part.end());
        }
        // The feeds give five full frames; the remaining 1700 samples come out only here.
        const std::vector<uint8_t> last = encoder.flush();
        frames.insert(frames.end(), last.begin(), last.end());

        // Walk the frames: each is a one-block stream within its own budget
        // and decodes to what compress of its samples decodes to.
        size_t at = 0;
        size_t first_sample = 0;
        while (at < frames.size()) {
            const uint64_t count = load_u64(frames.data() + at + kHeaderSampleCountOffset);
            const uint64_t record = record_size_for_body(load_u32(frames.data() + at + kStreamHeaderSize));
            // The encoder was made without an index, so a frame is the header and one record, and
            // the next frame starts right behind it.
            const size_t frame_size = static_cast<size_t>(kStreamHeaderSize + record);
            EXPECT_LE(frame_size, stream_budget(count, rate));
            const std::vector<float> part(samples.begin() + first_sample, samples.begin() + first_sample + count);
            const std::vector<uint8_t> expected = OrvaneCodec(rate).compress(part);
            // The form of std::equal with both end iterators also compares the lengths, so a frame
            // with extra or missing bytes fails.
            EXPECT_TRUE(
                std::equal(expected.begin(), expected.end(), frames.begin() + at, frames.begin() + at + frame_size));
            at += frame_size;
            first_sample += count;
        }
        // The counts in the frame headers must add up to the input, so no sample was lost or coded
        // twice.
        EXPECT_EQ(first_sample, samples.size());
    }
}

// ---------------------------------------------------------------------------
// Two closed-loop passes run side by side come out exactly as each alone

struct PassSetup {
    PredictorMode mode;
    float parameter;
    float step;  // the step of a plain quantizer; 0 for one refitted from a plain pass of step 0.05
};

struct PassPairCase {
    const char* name;
    std::vector<float> samples;
    PassSetup first;
    PassSetup second;
};

// Location and rounding are the same for all setups, so the passes differ only in predictor,
// parameter and step. A step of 0 serves as a marker and never reaches a pass: it is replaced by
// 0.05 before the plain pass runs.
RateQuantizer quantizer_for(const std::vector<float>& samples, const PassSetup& setup) {
    RateQuantizer quantizer;
    quantizer.location = 0.01f;
    quantizer.rounding = 0.35f;
    quantizer.step = setup.step;
    if (setup.step != 0.0f) return quantizer;
    quantizer.step = 0.05f;
    RatePass plain;
    // The plain pass has to run before the refit, which takes its result as input.
    run_rate_pass(samples.data(), samples.size(), setup.mode, setup.parameter, quantizer, plain);
    return refit_centroids(samples.data(), samples.size(), setup.mode, setup.parameter, quantizer, plain);
}

// The totals are compared even when the pass failed, so a paired pass must stop at the same sample
// with the same sums as one run alone. The fatal checks leave this helper only, not the calling
// test, so the second pass of a pair is still compared.
void expect_same_pass(const RatePass& paired, const RatePass& alone, size_t count) {
    ASSERT_EQ(paired.usable, alone.usable);
    EXPECT_EQ(paired.squared_error, alone.squared_error);
    EXPECT_EQ(paired.used_cells, alone.used_cells);
    EXPECT_EQ(paired.used_counts, alone.used_counts);
    // By now both passes have the same usable flag, so checking one of them is enough.
    if (!alone.usable) return;  // the arrays past the failing sample are not defined
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(paired.cells[i], alone.cells[i]) << "sample " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(paired.rebuilt[i]), std::bit_cast<uint32_t>(alone.rebuilt[i]))
            << "sample " << i;
    }
}

class RatePassPair : public testing::TestWithParam<PassPairCase> {};

TEST_P(RatePassPair, EachPassAsAlone) {
    const PassPairCase& c = GetParam();
    const RateQuantizer first_quantizer = quantizer_for(c.samples, c.first);
    const RateQuantizer second_quantizer = quantizer_for(c.samples, c.second);
    // The single and the paired runs write to separate results, so no value left from one can hide
    // a difference in the other.
    RatePass first_alone;
    RatePass second_alone;
    run_rate_pass(c.samples.data(), c.samples.size(), c.first.mode, c.first.parameter, first_quantizer, first_alone);
    run_rate_pass(c.samples.data(), c.samples.size(), c.second.mode, c.second.parameter, second_quantizer,
                  second_alone);
    RatePass first_paired;
    RatePass second_paired;
    // The jobs hold pointers to the quantizers and results, which therefore must live until the
    // call returns.
    run_rate_pass_pair(c.samples.data(), c.samples.size(),
                       RatePassJob{c.first.mode, c.first.parameter, &first_quantizer, &first_paired},
                       RatePassJob{c.second.mode, c.second.parameter, &second_quantizer, &second_paired});
    expect_same_pass(first_paired, first_alone, c.samples.size());
    expect_same_pass(second_paired, second_alone, c.samples.size());
}

// The fixed seed makes every call give the same samples, and a shorter signal is the start of a
// longer one. The sine has a period of about 209 samples, and its noise of 0.02 is below the usual
// step of 0.05.
std::vector<float> pair_signal(size_t count) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = std::sin(0.03f * static_cast<float>(i)) + noise(random);
    return samples;
}

// Far outliers (beyond the refitted cells) from sample 300 on.
std::vector<float> with_outliers() {
    std::vector<float> samples = pair_signal(kSamplesPerBlock);
    // Every 97th sample is raised by 40, or 800 steps of 0.05, which makes 19 outliers in a full
    // block, the last at sample 2046.
    for (size_t i = 300; i < samples.size(); i += 97) samples[i] += 40.0f;
    return samples;
}

// From sample 700 on no residual has a cell at a finite step, and linear
// extrapolation leaves the float range.
std::vector<float> overflowing_ramp() {
    std::vector<float> samples = pair_signal(kSamplesPerBlock);
    // Extrapolating a line through 3e38 and -3e38 gives 2 × -3e38 - 3e38 = -9e38, which no float
    // can hold. The samples before 700 stay ordinary, so a pass has to fail in the middle and not
    // at the start.
    for (size_t i = 700; i < samples.size(); ++i) samples[i] = 3e38f * (i % 2 == 0 ? 1.0f : -1.0f);
    return samples;
}

constexpr PassSetup kPrevious{PredictorMode::Previous, 0.0f, 0.05f};
constexpr PassSetup kHarmonic{PredictorMode::Harmonic, 0.9995f, 0.05f};
constexpr PassSetup kLinear{PredictorMode::Linear, 0.0f, 0.02f};
// Same predictor and parameter as kHarmonic; the step of 0 asks for the refitted quantizer.
constexpr PassSetup kRefittedHarmonic{PredictorMode::Harmonic, 0.9995f, 0.0f};
// A residual of 0.02 would lie 2e28 steps away, more than a 64-bit integer can count.
constexpr PassSetup kTooFine{PredictorMode::Linear, 0.0f, 1e-30f};  // no residual has a cell
constexpr PassSetup kEverySampleHeld{PredictorMode::Previous, 0.0f, std::numeric_limits<float>::infinity()};

// Failures are placed in either slot, at once and midway, since the pass that goes on must not
// notice that its partner has stopped. The lengths of 1, 5, 300 and 1000 samples cover signals
// shorter than a block, down to one where nothing follows the first sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, RatePassPair,
    testing::Values(PassPairCase{"previous_harmonic", pair_signal(kSamplesPerBlock), kPrevious, kHarmonic},
                    PassPairCase{"previous_linear", pair_signal(kSamplesPerBlock), kPrevious, kLinear},
                    PassPairCase{"harmonic_previous", pair_signal(1000), kHarmonic, kPrevious},
                    PassPairCase{"linear_linear", pair_signal(5), kLinear, kLinear},
                    PassPairCase{"refitted_with_far_cells", with_outliers(), kRefittedHarmonic, kPrevious},
                    PassPairCase{"infinite_step", pair_signal(300), kEverySampleHeld, kLinear},
                    PassPairCase{"first_fails_at_once", pair_signal(kSamplesPerBlock), kTooFine, kHarmonic},
                    PassPairCase{"second_fails_at_once", pair_signal(kSamplesPerBlock), kPrevious, kTooFine},
                    PassPairCase{"first_fails_midway", overflowing_ramp(), kLinear, kEverySampleHeld},
                    PassPairCase{"second_fails_midway", overflowing_ramp(), kEverySampleHeld, kLinear},
                    PassPairCase{"both_fail", overflowing_ramp(), kLinear, kTooFine},
                    PassPairCase{"one_sample", {2.5f}, kPrevious, kHarmonic}),
    [](const testing::TestParamInfo<PassPairCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
