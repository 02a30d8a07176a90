// Rate-targeted block coder: block budgets, the quantizer setup of full and
// short blocks, the dead-zone search and its failures, and, over many signals
// and rates, the whole-stream rate bound, the stored model and the agreement
// of the decoder with the encoder's closed loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "encoder/block_coder.hpp"
#include "encoder/rate_coder.hpp"
#include "format/stream_format.hpp"
#include "model/ged.hpp"
#include "model/predictor.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/stream_encoder.hpp"
#include "npy_reader.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

constexpr const char* kHeaderBudgetMessage = "fixed stream header exceeds requested cumulative rate budget";
constexpr const char* kFramingMessage = "fixed framing cannot satisfy requested rate for this block";
constexpr float kDefaultDeadzone = 0.3f;


// ---------------------------------------------------------------------------
// Signals

// A slice of one of the real series, or nothing when the data is not there.
std::vector<float> real_series(const std::string& name, size_t offset, size_t count) {
    const std::vector<float> series = read_real_series(name);
    if (series.size() < offset + count) return {};
    return std::vector<float>(series.begin() + static_cast<std::ptrdiff_t>(offset),
                              series.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

enum class Shape { Gaussian, StudentT, RandomWalk, NoisySine, NoisyRamp, Steps, SparseSpikes, Constant, Zeros, Huge, Tiny };

std::vector<float> synthetic(Shape shape, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::student_t_distribution<float> heavy(1.5f);
    std::vector<float> samples(count);
    float level = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i);
        switch (shape) {
            case Shape::Gaussian:
                samples[i] = normal(rng);
                break;
            case Shape::StudentT:
                samples[i] = heavy(rng);
                break;
            case Shape::RandomWalk:
                level += normal(rng);
                samples[i] = level;
                break;
            case Shape::NoisySine:
                samples[i] = 50.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * i / 37.0)) +
                             0.1f * normal(rng);
                break;
            case Shape::NoisyRamp:
                samples[i] = 0.25f * t + 0.01f * normal(rng);
                break;
            case Shape::Steps:
                if (i % 300 == 0) level = std::round(10.0f * normal(rng));
                samples[i] = level + 0.001f * normal(rng);
                break;
            case Shape::SparseSpikes:
                samples[i] = 0.01f * normal(rng) + (i % 401 == 5 ? 500.0f : 0.0f);
                break;
            case Shape::Constant:
                samples[i] = 7.25f;
                break;
            case Shape::Zeros:
                samples[i] = 0.0f;
                break;
            case Shape::Huge:
                samples[i] = 1e12f + 1e9f * normal(rng);
                break;
            case Shape::Tiny:
                samples[i] = 1e-15f * normal(rng);
                break;
        }
    }
    return samples;
}

// ---------------------------------------------------------------------------
// Block-level helpers

BlockInput block_of(const std::vector<float>& samples, uint64_t first_sample, size_t count) {
    BlockInput block;
    block.samples = samples.data() + first_sample;
    block.count = count;
    block.first_sample = first_sample;
    block.predictor_parameter = 0.0f;
    block.predictor_mode = select_optimal_predictor(block.samples, block.count, block.predictor_parameter);
    return block;
}

GedParameters open_loop_model(const BlockInput& block) {
    std::vector<float> residuals(block.count);
    Predictor::residuals(block.samples, residuals.data(), block.count, block.predictor_mode,
                         block.predictor_parameter);
    return GedEstimator{}.estimate(residuals.data(), block.count);
}

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// The blocks of a whole stream, coded one by one as compress() does, with
// the search of each block traced.
struct TracedStream {
    std::vector<BlockInput> blocks;
    std::vector<BlockBody> bodies;
    std::vector<RateSearchTrace> traces;
};

TracedStream trace_stream(const std::vector<float>& samples, const OrvaneCodec& codec) {
    TracedStream traced;
    const uint64_t block_count = block_count_for(samples.size());
    CommittedBytes committed{kStreamHeaderSize + (codec.enable_index() ? index_footer_size(block_count) : 0)};
    for (uint64_t b = 0; b < block_count; ++b) {
        const uint64_t first = b * kSamplesPerBlock;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kSamplesPerBlock, samples.size() - first));
        traced.blocks.push_back(block_of(samples, first, count));
        traced.traces.emplace_back();
        traced.bodies.push_back(
            code_rate_targeted_block_traced(traced.blocks.back(), codec, committed, &traced.traces.back()));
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
        for (uint16_t k = 0; k < levels; ++k) stored.codebook.push_back(load_f32(record + kRecordCodebookOffset + 4 * k));
        const uint8_t* payload = record + kRecordCodebookOffset + 4 * levels;
        stored.payload.assign(payload, payload + payload_size);
        records.push_back(std::move(stored));
        at += record_size_for_body(load_u32(record));
    }
    return records;
}

uint64_t stream_budget(size_t sample_count, float rate) {
    const long double bits = static_cast<long double>(sample_count) * static_cast<long double>(rate);
    return static_cast<uint64_t>(bits * 0.125L);
}

// ---------------------------------------------------------------------------
// Budgets

struct BudgetCase {
    const char* name;
    uint64_t first_sample;
    size_t count;
    float rate;
    bool enable_index;
    uint64_t committed;
    uint64_t bytes;
    bool cumulative;
};

class RateBudget : public testing::TestWithParam<BudgetCase> {};

TEST_P(RateBudget, OwnShareOrWhatTheStreamHasLeft) {
    const BudgetCase& c = GetParam();
    const RateBlockBudget budget = rate_block_budget(c.first_sample, c.count, c.rate, c.enable_index, c.committed);
    EXPECT_EQ(budget.bytes, c.bytes);
    EXPECT_EQ(budget.cumulative, c.cumulative);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RateBudget,
    testing::Values(BudgetCase{"full_block_rate_4", 0, 2048, 4.0f, false, 64, 960, false},
                    BudgetCase{"full_block_rate_8", 0, 2048, 8.0f, false, 64, 1984, false},
                    BudgetCase{"full_block_rate_2", 0, 2048, 2.0f, false, 64, 448, false},
                    // The index share: footer fixed part and first entry, then one entry per block.
                    BudgetCase{"indexed_first_block", 0, 2048, 4.0f, true, 92, 1024 - 92, false},
                    BudgetCase{"indexed_later_block", 2048, 2048, 4.0f, true, 1000, 1024 - 80, false},
                    // Own share minus the fixed charge just reaches 256 bytes.
                    BudgetCase{"smallest_own_share", 2048, 640, 4.0f, false, 5000, 256, false},
                    BudgetCase{"just_below_own_share", 2048, 638, 4.0f, false, 1024, 1343 - 1024, true},
                    BudgetCase{"hundred_samples_rate_8", 0, 100, 8.0f, false, 64, 36, true},
                    BudgetCase{"one_sample_last_block", 2048, 1, 4.0f, false, 64 + 512, 1024 - 576, true},
                    BudgetCase{"short_last_block_rate_4", 2048, 100, 4.0f, false, 64 + 960, 1074 - 1024, true}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

struct BudgetFailureCase {
    const char* name;
    uint64_t first_sample;
    size_t count;
    float rate;
    bool enable_index;
    uint64_t committed;
};

class RateBudgetFailure : public testing::TestWithParam<BudgetFailureCase> {};

TEST_P(RateBudgetFailure, CumulativeBudgetUsedUp) {
    const BudgetFailureCase& c = GetParam();
    expect_exact_throw<RateBudgetExceeded>(
        [&] { (void)rate_block_budget(c.first_sample, c.count, c.rate, c.enable_index, c.committed); },
        kHeaderBudgetMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RateBudgetFailure,
    testing::Values(BudgetFailureCase{"hundred_samples_rate_2", 0, 100, 2.0f, false, 64},
                    BudgetFailureCase{"hundred_samples_rate_2_indexed", 0, 100, 2.0f, true, 92},
                    BudgetFailureCase{"committed_equals_budget", 2048, 1, 8.0f, false, 2049},
                    BudgetFailureCase{"committed_beyond_budget", 2048, 1, 8.0f, false, 3000}),
    [](const testing::TestParamInfo<BudgetFailureCase>& info) { return std::string(info.param.name); });

TEST(RateByteAllowance, ProductKeepsSixtyFourBits) {
    // 2^56 + 8 is not a double; the extended product keeps its low bits:
    // (2^56 + 8) × 2.5 / 8 = 2^54 + 2^52 + 2.5.
    const uint64_t samples = (uint64_t{1} << 56) + 8;
    EXPECT_EQ(rate_byte_allowance(samples, 2.5f), (uint64_t{1} << 54) + (uint64_t{1} << 52) + 2);
    EXPECT_EQ(rate_byte_allowance(0, 8.0f), 0u);
    EXPECT_EQ(rate_byte_allowance(1, 8.0f), 1u);
    EXPECT_EQ(rate_byte_allowance(3, 2.0f), 0u);
    EXPECT_EQ(rate_byte_allowance(2049, 4.0f), 1024u);
}

struct PayloadRateCase {
    const char* name;
    float rate;
    size_t count;
    float payload_rate;
};

class RatePayloadTarget : public testing::TestWithParam<PayloadRateCase> {};

TEST_P(RatePayloadTarget, RateLessFramingAndCodebook) {
    const PayloadRateCase& c = GetParam();
    EXPECT_EQ(rate_payload_target(c.rate, c.count), c.payload_rate);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RatePayloadTarget,
    testing::Values(PayloadRateCase{"full_rate_4", 4.0f, 2048, 3.609375f},
                    PayloadRateCase{"full_rate_8", 8.0f, 2048, 3.859375f},
                    PayloadRateCase{"full_rate_2", 2.0f, 2048, 1.796875f},
                    // 2^3.5 = 11.31 rounds to 11 levels: 80 bytes of codebook and framing.
                    PayloadRateCase{"full_rate_3_5", 3.5f, 2048, static_cast<float>(3.5 - 80.0 * 8.0 / 2048.0)},
                    PayloadRateCase{"hundred_samples_rate_4", 4.0f, 100, 0.0f},
                    PayloadRateCase{"one_sample_rate_8", 8.0f, 1, 0.0f}),
    [](const testing::TestParamInfo<PayloadRateCase>& info) { return std::string(info.param.name); });

TEST(CodebookRecordWireSize, FramingCodebookAndPayloadPaddedTo64) {
    EXPECT_EQ(codebook_record_wire_size(4, 12), 64u);    // 36 + 16 + 12 = 64 exactly
    EXPECT_EQ(codebook_record_wire_size(4, 13), 128u);
    EXPECT_EQ(codebook_record_wire_size(4, 145), 256u);  // 197 bytes
    EXPECT_EQ(codebook_record_wire_size(12, 900), 1024u);
    EXPECT_EQ(codebook_record_wire_size(256, 0), 1088u);  // 1060 bytes
}

// ---------------------------------------------------------------------------
// The search of single blocks

struct FullBlockCase {
    const char* name;
    float rate;
    float payload_rate;
    size_t levels;
    uint64_t budget;
};

class FullBlockSetup : public testing::TestWithParam<FullBlockCase> {};

TEST_P(FullBlockSetup, QuantizerAndBudgetOfAFullBlock) {
    const FullBlockCase& c = GetParam();
    const std::vector<float> samples = synthetic(Shape::RandomWalk, 2048, 11);
    const OrvaneCodec codec(c.rate);
    const BlockInput block = block_of(samples, 0, 2048);
    CommittedBytes committed{kStreamHeaderSize};
    RateSearchTrace trace;
    const BlockBody body = code_rate_targeted_block_traced(block, codec, committed, &trace);

    EXPECT_EQ(trace.payload_rate, c.payload_rate);
    EXPECT_EQ(trace.budget.bytes, c.budget);
    EXPECT_FALSE(trace.budget.cumulative);
    ASSERT_FALSE(trace.steps.empty());
    for (const RateSearchStep& step : trace.steps) EXPECT_EQ(step.levels, c.levels);
    EXPECT_EQ(trace.steps.front().deadzone_factor, kDefaultDeadzone);
    EXPECT_EQ(trace.steps.front().lambda, 0.0f);

    EXPECT_EQ(body.quantization_mode, QuantizationMode::Codebook);
    EXPECT_EQ(body.codebook.size(), c.levels);
    EXPECT_EQ(body.codebook[0], 0.0f);  // code 0 is the dead zone
    EXPECT_EQ(trace.wire_size, codebook_record_wire_size(body.codebook.size(), body.payload.size()));
    EXPECT_LE(trace.wire_size, c.budget);
    EXPECT_EQ(committed.value, kStreamHeaderSize + trace.wire_size);
}

INSTANTIATE_TEST_SUITE_P(Rates, FullBlockSetup,
                         testing::Values(FullBlockCase{"rate_2", 2.0f, 1.796875f, 4, 448},
                                         FullBlockCase{"rate_4", 4.0f, 3.609375f, 12, 960},
                                         FullBlockCase{"rate_8", 8.0f, 3.859375f, 15, 1984}),
                         [](const testing::TestParamInfo<FullBlockCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RateCoderSearch, ShortLastBlockGetsTheSmallestQuantizer) {
    // A cheap all-zero first block leaves the short one room to fit.
    std::vector<float> samples(2048, 0.0f);
    const std::vector<float> tail = synthetic(Shape::RandomWalk, 100, 3);
    samples.insert(samples.end(), tail.begin(), tail.end());
    const OrvaneCodec codec(4.0f);
    const TracedStream traced = trace_stream(samples, codec);
    ASSERT_EQ(traced.traces.size(), 2u);
    const RateSearchTrace& last = traced.traces[1];
    EXPECT_EQ(last.payload_rate, 0.0f);
    EXPECT_TRUE(last.budget.cumulative);
    EXPECT_EQ(last.budget.bytes, 1074u - (kStreamHeaderSize + traced.traces[0].wire_size));
    for (const RateSearchStep& step : last.steps) EXPECT_EQ(step.levels, 4u);
    EXPECT_EQ(traced.bodies[1].codebook.size(), 4u);
    EXPECT_LE(OrvaneCodec(4.0f).compress(samples).size(), 1074u);
}

TEST(RateCoderSearch, OneSampleLastBlockLivesOnWhatTheOthersLeft) {
    const std::vector<float> samples = synthetic(Shape::NoisyRamp, 4097, 5);
    const OrvaneCodec codec(8.0f);
    const TracedStream traced = trace_stream(samples, codec);
    ASSERT_EQ(traced.traces.size(), 3u);
    const uint64_t spent = kStreamHeaderSize + traced.traces[0].wire_size + traced.traces[1].wire_size;
    EXPECT_TRUE(traced.traces[2].budget.cumulative);
    EXPECT_EQ(traced.traces[2].budget.bytes, 4097u - spent);
    EXPECT_LE(traced.traces[2].wire_size, traced.traces[2].budget.bytes);
    const std::vector<uint8_t> stream = codec.compress(samples);
    EXPECT_LE(stream.size(), 4097u);
}

TEST(RateCoderSearch, AllZeroBlockHasAnEmptyBracket) {
    const std::vector<float> samples(2048, 0.0f);
    const OrvaneCodec codec(4.0f);
    const BlockInput block = block_of(samples, 0, 2048);
    CommittedBytes committed{kStreamHeaderSize};
    RateSearchTrace trace;
    const BlockBody body = code_rate_targeted_block_traced(block, codec, committed, &trace);

    EXPECT_EQ(trace.model.alpha, 0.0f);
    EXPECT_EQ(body.model_scale, 0.0f);
    EXPECT_EQ(body.model_shape, 2.0f);
    // B = d from the start: the first candidate fits, the bracket is closed
    // and the search stops after the second iteration, which repeats it.
    ASSERT_EQ(trace.steps.size(), 2u);
    for (const RateSearchStep& step : trace.steps) {
        EXPECT_EQ(step.deadzone_factor, kDefaultDeadzone);
        EXPECT_EQ(step.lambda, 0.0f);
        EXPECT_TRUE(step.fits);
    }
    EXPECT_TRUE(trace.steps[1].repeated);
    ASSERT_EQ(trace.reconstruction.size(), 2048u);
    for (const float rebuilt : trace.reconstruction) EXPECT_TRUE(same_bits(rebuilt, 0.0f));
    for (const float level : body.codebook) EXPECT_EQ(level, 0.0f);

    std::vector<float> decoded(2048, 1.0f);
    codec.decompress(codec.compress(samples), decoded);
    for (const float value : decoded) EXPECT_TRUE(same_bits(value, 0.0f));
}

TEST(RateCoderSearch, NothingFitsAfterTwoIterationsAndTheMultiplierGrew) {
    // 100 samples at rate 8: a cumulative budget of 100 - 64 = 36 bytes, below
    // the smallest record of 64 bytes.
    const std::vector<float> samples = synthetic(Shape::Gaussian, 100, 9);
    const OrvaneCodec codec(8.0f);
    const BlockInput block = block_of(samples, 0, 100);
    CommittedBytes committed{kStreamHeaderSize};
    RateSearchTrace trace;
    expect_exact_throw<RateBudgetExceeded>(
        [&] { (void)code_rate_targeted_block_traced(block, codec, committed, &trace); }, kFramingMessage);
    EXPECT_EQ(committed.value, kStreamHeaderSize);
    EXPECT_EQ(trace.budget.bytes, 36u);
    ASSERT_EQ(trace.steps.size(), 2u);
    EXPECT_FALSE(trace.steps[0].fits);
    EXPECT_FALSE(trace.steps[1].fits);
    // After the first miss the try jumps to the top of the bracket, with a
    // raised multiplier; missing there too closes the bracket.
    EXPECT_GT(trace.steps[1].deadzone_factor, trace.steps[0].deadzone_factor);
    EXPECT_GT(trace.steps[1].lambda, 0.0f);
}

TEST(RateCoderSearch, FitsMoveDownMissesMoveUp) {
    // A real block that the first try overshoots, so the bracket is searched.
    std::vector<float> samples = real_series("ppg_wrist", 100000, 40960);
    if (samples.empty()) GTEST_SKIP() << "real series not available";
    const OrvaneCodec codec(4.0f);
    bool searched = false;
    for (size_t first = 0; first + 2048 <= samples.size() && !searched; first += 2048) {
        const BlockInput block = block_of(samples, first, 2048);
        CommittedBytes committed{kStreamHeaderSize};
        RateSearchTrace trace;
        const BlockBody body = code_rate_targeted_block_traced(block, codec, committed, &trace);
        if (trace.steps.front().fits) continue;
        searched = true;
        float lower = kDefaultDeadzone;
        float upper = trace.steps[1].deadzone_factor;
        const RateSearchStep* last_fit = nullptr;
        for (size_t k = 1; k < trace.steps.size(); ++k) {
            const RateSearchStep& step = trace.steps[k];
            EXPECT_GE(step.deadzone_factor, lower);
            EXPECT_LE(step.deadzone_factor, upper);
            EXPECT_GE(step.lambda, trace.steps[k - 1].lambda);  // never decreases
            if (step.fits) {
                upper = step.deadzone_factor;
                last_fit = &step;
            } else {
                lower = step.deadzone_factor;
                EXPECT_GT(step.wire_size, trace.budget.bytes);
            }
        }
        ASSERT_NE(last_fit, nullptr);
        EXPECT_EQ(trace.wire_size, last_fit->wire_size);
        EXPECT_EQ(body.codebook.size(), last_fit->levels);
        EXPECT_LE(trace.wire_size, trace.budget.bytes);
    }
    EXPECT_TRUE(searched) << "no block of the slice needed a search";
}

// ---------------------------------------------------------------------------
// Adaptive tail

struct TailCase {
    const char* name;
    float rate;
    bool adaptive_tail;
    bool peak_used;
};

class AdaptiveTail : public testing::TestWithParam<TailCase> {};

TEST_P(AdaptiveTail, PeakOnlyFromRateThreeWithTheFlag) {
    const TailCase& c = GetParam();
    // Rare large spikes over faint noise: a heavy-tailed block whose largest
    // residual lies far beyond eight standard deviations.
    const std::vector<float> samples = synthetic(Shape::SparseSpikes, 2048, 21);
    const OrvaneCodec codec(c.rate, kDefaultDeadzone, 0.0f, false, c.adaptive_tail);
    const BlockInput block = block_of(samples, 0, 2048);
    CommittedBytes committed{kStreamHeaderSize};
    RateSearchTrace trace;
    const BlockBody body = code_rate_targeted_block_traced(block, codec, committed, &trace);

    std::vector<float> residuals(2048);
    Predictor::residuals(block.samples, residuals.data(), 2048, block.predictor_mode, block.predictor_parameter);
    float largest = 0.0f;
    for (const float r : residuals) largest = std::max(largest, std::fabs(r));
    ASSERT_LT(trace.model.beta, 0.8f);

    EXPECT_EQ(trace.peak, c.peak_used ? largest : 0.0f);
    for (const RateSearchStep& step : trace.steps) {
        EXPECT_EQ(step.heavy_tail, c.peak_used);
        if (!c.peak_used) {
            EXPECT_EQ(step.refinement_passes, 0);
        } else if (!step.repeated) {
            EXPECT_GE(step.refinement_passes, 1);
            EXPECT_LE(step.refinement_passes, 3);
        }
    }

    // Whichever quantizer won, the decoder rebuilds the encoder's loop.
    std::vector<float> decoded(2048);
    codec.decompress(codec.compress(samples), decoded);
    for (size_t i = 0; i < 2048; ++i) ASSERT_TRUE(same_bits(decoded[i], trace.reconstruction[i])) << i;
    EXPECT_EQ(body.model_scale, trace.model.alpha);
}

INSTANTIATE_TEST_SUITE_P(Settings, AdaptiveTail,
                         testing::Values(TailCase{"rate_4_on", 4.0f, true, true},
                                         TailCase{"rate_4_off", 4.0f, false, false},
                                         TailCase{"rate_3_on", 3.0f, true, true},
                                         TailCase{"rate_2_99_on", 2.99f, true, false},
                                         TailCase{"rate_8_off", 8.0f, false, false}),
                         [](const testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Whole streams

TEST(RateModeStream, FailuresOfShortStreams) {
    const std::vector<float> hundred = synthetic(Shape::Gaussian, 100, 1);
    expect_exact_throw<RateBudgetExceeded>([&] { (void)OrvaneCodec(2.0f).compress(hundred); },
                                           kHeaderBudgetMessage);
    expect_exact_throw<RateBudgetExceeded>(
        [&] { (void)OrvaneCodec(2.0f, kDefaultDeadzone, 0.0f, true).compress(hundred); }, kHeaderBudgetMessage);
    expect_exact_throw<RateBudgetExceeded>([&] { (void)OrvaneCodec(8.0f).compress(hundred); }, kFramingMessage);
}

struct StreamCase {
    std::string name;
    std::vector<float> samples;
};

std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> cases;
    const std::pair<const char*, Shape> shapes[] = {
        {"gaussian", Shape::Gaussian},        {"student_t", Shape::StudentT},
        {"random_walk", Shape::RandomWalk},   {"noisy_sine", Shape::NoisySine},
        {"noisy_ramp", Shape::NoisyRamp},     {"steps", Shape::Steps},
        {"sparse_spikes", Shape::SparseSpikes}, {"constant", Shape::Constant},
        {"zeros", Shape::Zeros},              {"huge", Shape::Huge},
        {"tiny", Shape::Tiny}};
    uint32_t seed = 100;
    for (const auto& [name, shape] : shapes) {
        // Two full blocks and a long last block, which keeps its own budget
        // at every rate.
        cases.push_back({name, synthetic(shape, 2 * 2048 + 1500, seed++)});
    }
    const std::pair<const char*, size_t> series[] = {
        {"gas_sensor", 400000}, {"household_power", 250000}, {"ppg_wrist", 300000}, {"machine_temperature", 12000}};
    for (const auto& [name, offset] : series) {
        std::vector<float> slice = real_series(name, offset, 2 * 2048 + 1500);
        if (!slice.empty()) cases.push_back({name, std::move(slice)});
    }
    return cases;
}

struct RateCase {
    float rate;
    bool enable_index;
};

class RateModeInvariants : public testing::TestWithParam<RateCase> {
protected:
    static const std::vector<StreamCase>& cases() {
        static const std::vector<StreamCase> all = stream_cases();
        return all;
    }
};

TEST_P(RateModeInvariants, BoundModelAndClosedLoopHoldForEverySignal) {
    const RateCase& c = GetParam();
    const OrvaneCodec codec(c.rate, kDefaultDeadzone, 0.0f, c.enable_index);
    ASSERT_GE(cases().size(), 11u);
    for (const StreamCase& signal : cases()) {
        SCOPED_TRACE(signal.name);
        const std::vector<uint8_t> stream = codec.compress(signal.samples);
        EXPECT_LE(stream.size(), stream_budget(signal.samples.size(), c.rate));

        // The stream holds exactly the bodies of the traced coder.
        const TracedStream traced = trace_stream(signal.samples, codec);
        const std::vector<StoredRecord> records = stored_records(stream);
        ASSERT_EQ(records.size(), traced.bodies.size());
        for (size_t b = 0; b < records.size(); ++b) {
            const StoredRecord& stored = records[b];
            const BlockInput& block = traced.blocks[b];
            EXPECT_EQ(stored.quantization_mode, 0);
            EXPECT_EQ(stored.codebook, traced.bodies[b].codebook);
            EXPECT_EQ(stored.payload, traced.bodies[b].payload);
            EXPECT_EQ(record_size_for_body(28 + 4 * stored.codebook.size() + stored.payload.size()),
                      traced.traces[b].wire_size);
            EXPECT_LE(traced.traces[b].wire_size, traced.traces[b].budget.bytes);
            // model_scale and model_shape are the GED fit of the open-loop
            // residuals, whatever the search did.
            ASSERT_EQ(stored.predictor_mode, static_cast<uint8_t>(block.predictor_mode));
            ASSERT_TRUE(same_bits(stored.predictor_parameter, block.predictor_parameter));
            const GedParameters model = open_loop_model(block);
            EXPECT_TRUE(same_bits(stored.model_scale, model.alpha));
            EXPECT_TRUE(same_bits(stored.model_shape, model.beta));
        }

        // The decoder rebuilds exactly the encoder's closed loop.
        std::vector<float> decoded(signal.samples.size());
        codec.decompress(stream, decoded);
        for (size_t b = 0; b < traced.traces.size(); ++b) {
            const std::vector<float>& rebuilt = traced.traces[b].reconstruction;
            ASSERT_EQ(rebuilt.size(), traced.blocks[b].count);
            for (size_t i = 0; i < rebuilt.size(); ++i)
                ASSERT_TRUE(same_bits(decoded[b * kSamplesPerBlock + i], rebuilt[i]))
                    << "block " << b << " sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, RateModeInvariants,
                         testing::Values(RateCase{2.0f, false}, RateCase{2.5f, true}, RateCase{3.0f, false},
                                         RateCase{3.5f, true}, RateCase{4.0f, false}, RateCase{5.0f, true},
                                         RateCase{6.0f, false}, RateCase{7.0f, true}, RateCase{8.0f, false}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             std::string name = "rate_" + std::to_string(static_cast<int>(info.param.rate * 10));
                             return name + (info.param.enable_index ? "_indexed" : "");
                         });

// ---------------------------------------------------------------------------
// Incremental encoder in rate mode

TEST(RateModeStreamEncoder, ShortFrameThatCannotHoldItsHeaderStaysPending) {
    const std::vector<float> samples = synthetic(Shape::RandomWalk, 2048, 31);
    StreamEncoder encoder(2.0f, kDefaultDeadzone, 0.0f);
    EXPECT_TRUE(encoder.feed(std::span<const float>(samples.data(), 200)).empty());
    expect_exact_throw<RateBudgetExceeded>([&] { (void)encoder.flush(); }, kHeaderBudgetMessage);
    EXPECT_EQ(encoder.pending_samples(), 200u);

    const std::vector<uint8_t> frame = encoder.feed(std::span<const float>(samples.data() + 200, 1848));
    EXPECT_EQ(encoder.pending_samples(), 0u);
    EXPECT_EQ(frame, OrvaneCodec(2.0f).compress(samples));
    EXPECT_LE(frame.size(), 512u);
}

TEST(RateModeStreamEncoder, EveryFrameKeepsItsOwnBudget) {
    std::vector<float> samples = real_series("household_power", 10000, 5 * 2048 + 1700);
    if (samples.empty()) samples = synthetic(Shape::Steps, 5 * 2048 + 1700, 41);
    for (const float rate : {2.0f, 4.0f, 8.0f}) {
        StreamEncoder encoder(rate, kDefaultDeadzone, 0.0f);
        std::vector<uint8_t> frames;
        for (size_t at = 0; at < samples.size(); at += 1000) {
            const size_t take = std::min<size_t>(1000, samples.size() - at);
            const std::vector<uint8_t> part = encoder.feed(std::span<const float>(samples.data() + at, take));
            frames.insert(frames.end(), part.begin(), part.end());
        }
        const std::vector<uint8_t> last = encoder.flush();
        frames.insert(frames.end(), last.begin(), last.end());

        // Walk the frames: each is a one-block stream within its own budget
        // and decodes to what compress of its samples decodes to.
        size_t at = 0;
        size_t first_sample = 0;
        while (at < frames.size()) {
            const uint64_t count = load_u64(frames.data() + at + kHeaderSampleCountOffset);
            const uint64_t record = record_size_for_body(load_u32(frames.data() + at + kStreamHeaderSize));
            const size_t frame_size = static_cast<size_t>(kStreamHeaderSize + record);
            EXPECT_LE(frame_size, stream_budget(count, rate));
            const std::vector<float> part(samples.begin() + first_sample, samples.begin() + first_sample + count);
            const std::vector<uint8_t> expected = OrvaneCodec(rate).compress(part);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frames.begin() + at,
                                   frames.begin() + at + frame_size));
            at += frame_size;
            first_sample += count;
        }
        EXPECT_EQ(first_sample, samples.size());
    }
}

}  // namespace
}  // namespace orvane
