// Stream assembly: failure order, header, record framing and alignment, index
// footer, and agreement of indexed slices with whole decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "model/predictor.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/indexed_stream_view.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// Compresses generated signals and checks the resulting bytes against the stream layout: a 64-byte
// header, block records starting at multiples of 64, and an optional index footer. A walker parses
// the records independently of the library's decoder, and the layout, pairing and independence
// tests build on the offsets it returns. Other tests pin which error is reported when several
// could be, compare indexed slices with a whole decode, and run one codec from several threads.
// Blocks hold 2048 samples, and the last one may be shorter.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A mixture of the shapes telemetry takes: a slow oscillation, a ramp, steps
// and noise, so that the blocks pick different predictors.
std::vector<float> telemetry_like(size_t count, uint32_t seed) {
    // A fixed seed makes the samples repeatable within one build. The standard leaves the
    // algorithm of normal_distribution to the library, so the tests compare with values computed
    // in the same run rather than with stored bytes.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(count);
    float level = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        // The level jumps by 2 at samples 1500, 4500, 7500 and so on. As 3000 is no multiple of
        // 2048, the jumps fall at different places within their blocks.
        if (i % 3000 == 1500) level += 2.0f;
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / 97.0;
        // The ramp term climbs to about 0.41 and restarts at each multiple of 4096, that is, every
        // second block.
        samples[i] = static_cast<float>(std::sin(phase)) + level + 1e-4f * static_cast<float>(i % 4096) + noise(rng);
    }
    return samples;
}

// ---------------------------------------------------------------------------
// Failure order

enum class Failure { InvalidArgument, RateBudget };

struct FailureCase {
    const char* name;
    std::vector<float> samples;
    float absolute_error;
    bool enable_index;
    Failure kind;
    const char* message;
};

class CompressFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(CompressFailure, FirstFailingCheckDecides) {
    const FailureCase& c = GetParam();
    // The codec is built outside the checked call, so an exception from its constructor cannot
    // pass for the expected one from compress.
    const OrvaneCodec codec(4.0f, 0.3f, c.absolute_error, c.enable_index);
    const auto call = [&] { (void)codec.compress(c.samples); };
    // The exception type is a template argument and has to be fixed at compile time, hence a
    // branch on the kind instead of a value in the case.
    if (c.kind == Failure::InvalidArgument)
        expect_exact_throw<std::invalid_argument>(call, c.message);
    else
        expect_exact_throw<RateBudgetExceeded>(call, c.message);
}

// The position must be below count, since the write is unchecked.
std::vector<float> with_value_at(size_t count, size_t position, float value) {
    std::vector<float> samples = telemetry_like(count, 3);
    samples[position] = value;
    return samples;
}

constexpr const char* kNonFinite = "input contains a non-finite value";
constexpr const char* kEmptyRate = "an empty stream cannot satisfy a zero-byte rate budget";
constexpr const char* kBadDelta = "absolute error bound is too large or too small";

// A bound of 2e38 is itself finite, but the step is twice the bound, and 4e38 lies beyond the
// float maximum of about 3.4e38. A bound of zero selects rate mode, where empty input is an error
// with or without the index.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompressFailure,
    testing::Values(FailureCase{"nan_first_sample", with_value_at(10, 0, kNaN), 0.01f, false, Failure::InvalidArgument,
                                kNonFinite},
                    FailureCase{"infinity_in_last_sample_of_last_block", with_value_at(5000, 4999, kInf), 0.01f, true,
                                Failure::InvalidArgument, kNonFinite},
                    FailureCase{"negative_infinity_in_rate_mode", with_value_at(3000, 2500, -kInf), 0.0f, false,
                                Failure::InvalidArgument, kNonFinite},
                    // The scan runs before any block is coded, so it wins over a bound
                    // that the first block would reject.
                    FailureCase{"scan_before_block_coding", with_value_at(4096, 4095, kNaN), 2e38f, false,
                                Failure::InvalidArgument, kNonFinite},
                    FailureCase{"empty_rate_mode", {}, 0.0f, false, Failure::RateBudget, kEmptyRate},
                    FailureCase{"empty_rate_mode_indexed", {}, 0.0f, true, Failure::RateBudget, kEmptyRate},
                    FailureCase{"step_overflows_at_first_block", telemetry_like(10, 1), 2e38f, false,
                                Failure::InvalidArgument, kBadDelta}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The same 2e38 bound fails as soon as a block is coded. Empty input has no block, so the step is
// never rejected and the result is the 64-byte header.
TEST(CompressEmpty, OverflowingStepIsHarmlessWithoutBlocks) {
    const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, 2e38f).compress({});
    EXPECT_EQ(stream.size(), 64u);
}

// ---------------------------------------------------------------------------
// Empty streams, byte for byte

TEST(CompressEmpty, ErrorBoundedWithoutIndexIsTheHeaderAlone) {
    const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, 0.5f).compress({});
    std::vector<uint8_t> expected = {0x4E, 0x56, 0x52, 0x4F, 6, 0, 0, 0};  // magic, version, extension
    expected.resize(16, 0);                                                // sample_count 0
    expected.insert(expected.end(), {0, 0, 0, 0, 1, 0, 0, 0});             // block_count 0, flags 1
    expected.resize(64, 0);
    EXPECT_EQ(stream, expected);
}

TEST(CompressEmpty, ErrorBoundedWithIndexEndsInAnEmptyFooter) {
    const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, 0.5f, true).compress({});
    // 64 header bytes plus a 12-byte footer: block count, magic and checksum at four bytes each,
    // with no entries between them.
    ASSERT_EQ(stream.size(), 76u);
    // Flag value 1 marks an error-bounded stream and 2 an index, so both together give 3.
    EXPECT_EQ(load_u32(stream.data() + kHeaderFlagsOffset), 3u);
    const std::vector<uint8_t> footer_start = {0, 0, 0, 0, 0x58, 0x44, 0x49, 0x4F};
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 64, stream.begin() + 72), footer_start);
    // The checksum covers the footer bytes before it, here just the count and the magic.
    EXPECT_EQ(load_u32(stream.data() + 72), crc32c(footer_start.data(), footer_start.size()));
    EXPECT_EQ(IndexedStreamView(stream).sample_count(), 0u);
}

// ---------------------------------------------------------------------------
// Layout of non-empty streams

struct WalkedRecord {
    uint64_t offset;
    // Counts neither the four-byte length in front of the body nor the four-byte checksum behind
    // it.
    uint32_t body_size;
    uint32_t sample_count;
    uint8_t predictor_mode;
    uint8_t quantization_mode;
    float predictor_parameter;
    float model_scale;
    float model_shape;
    uint16_t level_count;
    uint32_t payload_size;
};

// Reads the records the way the format lays them out, checking framing as it
// goes; returns where the records end.
uint64_t walk_records(const std::vector<uint8_t>& stream, uint64_t block_count, std::vector<WalkedRecord>& records) {
    // The checks here are non-fatal because gtest's ASSERT macros need a function returning void.
    // On a truncated stream the loop stops early and leaves fewer records than asked for, so
    // callers must assert the record count before indexing into the vector.
    uint64_t at = kStreamHeaderSize;
    for (uint64_t b = 0; b < block_count; ++b) {
        EXPECT_EQ(at % 64, 0u) << "block " << b;
        // The length field must lie inside the stream before it can be read; the second bounds
        // check then covers the body, checksum and padding.
        if (at + 4 > stream.size()) {
            ADD_FAILURE() << "stream ends inside block " << b;
            break;
        }
        const uint8_t* record = stream.data() + at;
        WalkedRecord r{};
        r.offset = at;
        r.body_size = load_u32(record);
        const uint64_t record_size = record_size_for_body(r.body_size);
        if (at + record_size > stream.size()) {
            ADD_FAILURE() << "record " << b << " runs past the stream";
            break;
        }
        const uint8_t* body = record + 4;
        EXPECT_EQ(load_u32(body + r.body_size), crc32c(body, r.body_size)) << "block " << b;
        // Eight is the length field plus the checksum, so padding starts right behind the
        // checksum. A 78-byte body in a 128-byte record leaves bytes 86 to 127, which must be
        // zero.
        for (uint64_t p = 8 + r.body_size; p < record_size; ++p) EXPECT_EQ(record[p], 0) << "padding of " << b;
        r.sample_count = load_u32(body + 0);
        r.predictor_mode = body[4];
        r.quantization_mode = body[5];
        EXPECT_EQ(load_u16(body + 6), 0u);  // block_flags
        r.predictor_parameter = load_f32(body + 8);
        r.model_scale = load_f32(body + 12);
        r.model_shape = load_f32(body + 16);
        r.level_count = load_u16(body + 20);
        EXPECT_EQ(load_u16(body + 22), 0u);  // block_extension
        r.payload_size = load_u32(body + 24);
        // The body is 28 fixed bytes, four bytes for each level, then the payload. This ties the
        // three size fields together, so none can be wrong alone.
        EXPECT_EQ(static_cast<uint64_t>(r.body_size), 28u + 4u * r.level_count + r.payload_size);
        records.push_back(r);
        at += record_size;
    }
    return at;
}

struct LayoutCase {
    size_t sample_count;
    bool enable_index;
};

class CompressLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(CompressLayout, HeaderRecordsAndFooterFollowTheFormat) {
    const LayoutCase& c = GetParam();
    const float absolute_error = 0.01f;
    const std::vector<float> samples = telemetry_like(c.sample_count, 11);
    const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, absolute_error, c.enable_index).compress(samples);

    // Rounds up to whole blocks: 2048 samples give 4095 / 2048 = 1, and 2049 give 4096 / 2048 = 2.
    const uint64_t blocks = (c.sample_count + 2047) / 2048;
    ASSERT_GE(stream.size(), 64u);
    EXPECT_EQ(load_u32(stream.data()), kStreamMagic);
    EXPECT_EQ(load_u16(stream.data() + 4), 6u);
    EXPECT_EQ(load_u16(stream.data() + 6), 0u);
    EXPECT_EQ(load_u64(stream.data() + 8), c.sample_count);
    EXPECT_EQ(load_u32(stream.data() + 16), blocks);
    EXPECT_EQ(load_u32(stream.data() + 20), c.enable_index ? 3u : 1u);
    for (size_t i = 24; i < 64; ++i) EXPECT_EQ(stream[i], 0) << "reserved byte " << i;

    std::vector<WalkedRecord> records;
    const uint64_t records_end = walk_records(stream, blocks, records);
    // Must be fatal, because the loops below index records by block number.
    ASSERT_EQ(records.size(), blocks);
    EXPECT_EQ(records_end % 64, 0u);
    // Twelve bytes for count, magic and checksum plus 16 for each block entry: 5000 samples make
    // three blocks and a footer of 60 bytes. The size check that follows also rules out stray
    // bytes at the end.
    const uint64_t footer_size = c.enable_index ? 12 + 16 * blocks : 0;
    ASSERT_EQ(stream.size(), records_end + footer_size);

    // In error-bounded mode the record's scale field carries the quantization step, twice the
    // bound: 0.02 for a bound of 0.01.
    const float delta = absolute_error + absolute_error;
    for (uint64_t b = 0; b < blocks; ++b) {
        const WalkedRecord& r = records[b];
        const size_t first = b * 2048;
        // The last block takes what is left: with 5000 samples, the third starts at 4096 and holds
        // 904.
        const size_t length = std::min<size_t>(2048, c.sample_count - first);
        EXPECT_EQ(r.sample_count, length);
        float parameter = 0.0f;
        // Runs the selection again on the block's original samples, so the test follows the
        // library's choice instead of fixing a mode for each block.
        const PredictorMode mode = select_optimal_predictor(samples.data() + first, length, parameter);
        EXPECT_EQ(r.predictor_mode, static_cast<uint8_t>(mode)) << "block " << b;
        // Comparing bit patterns tells 0.0 from -0.0, which a float comparison would treat as
        // equal.
        EXPECT_EQ(std::bit_cast<uint32_t>(r.predictor_parameter), std::bit_cast<uint32_t>(parameter));
        EXPECT_EQ(r.quantization_mode, 1u);
        EXPECT_EQ(std::bit_cast<uint32_t>(r.model_scale), std::bit_cast<uint32_t>(delta));
        EXPECT_EQ(r.model_shape, 2.0f);
        // Error-bounded records carry no level table, so the payload follows the 28 fixed bytes
        // directly.
        EXPECT_EQ(r.level_count, 0u);
    }

    if (c.enable_index) {
        const uint8_t* footer = stream.data() + records_end;
        EXPECT_EQ(load_u32(footer), blocks);
        EXPECT_EQ(load_u32(footer + 4), kIndexMagic);
        for (uint64_t b = 0; b < blocks; ++b) {
            // An entry holds the record's offset in the stream (eight bytes), its first sample and
            // its sample count (four bytes each).
            const uint8_t* entry = footer + 8 + 16 * b;
            EXPECT_EQ(load_u64(entry), records[b].offset);
            EXPECT_EQ(load_u32(entry + 8), b * 2048);
            EXPECT_EQ(load_u32(entry + 12), records[b].sample_count);
        }
        // The checksum comes last and covers the count, the magic and the entries.
        EXPECT_EQ(load_u32(footer + 8 + 16 * blocks), crc32c(footer, 8 + 16 * blocks));
    }
}

// The sizes sit on and around the block boundary: a single sample, one short of a block, exactly
// full, and one over, which leaves a final block of one sample.
INSTANTIATE_TEST_SUITE_P(Sizes, CompressLayout,
                         testing::Values(LayoutCase{1, false}, LayoutCase{1, true}, LayoutCase{2047, false},
                                         LayoutCase{2048, true}, LayoutCase{2049, false}, LayoutCase{2049, true},
                                         LayoutCase{4096, true}, LayoutCase{5000, false}, LayoutCase{5000, true},
                                         LayoutCase{20000, true}),
                         [](const testing::TestParamInfo<LayoutCase>& info) {
                             return std::to_string(info.param.sample_count) +
                                    (info.param.enable_index ? "_indexed" : "_plain");
                         });

TEST(CompressLayout, IndexFlagOnlyAddsTheFooter) {
    const std::vector<float> samples = telemetry_like(5000, 4);
    const std::vector<uint8_t> plain = OrvaneCodec(4.0f, 0.3f, 0.001f, false).compress(samples);
    const std::vector<uint8_t> indexed = OrvaneCodec(4.0f, 0.3f, 0.001f, true).compress(samples);
    ASSERT_EQ(indexed.size(), plain.size() + 12 + 16 * 3);
    // The flags end at byte 24, so comparison starts there; the rest of the plain stream must
    // reappear unchanged. The size assertion above guarantees that the indexed stream is long
    // enough for this three-iterator comparison.
    EXPECT_TRUE(std::equal(plain.begin() + 24, plain.end(), indexed.begin() + 24));  // all but the flags
}

// ---------------------------------------------------------------------------
// Failure order across paired blocks

// Error-bounded blocks are coded two at a time; whichever fails first in
// time, the failure reported is that of the earliest block in the stream.
// With a bound of 1e38 a ramp towards the float maximum makes the linear
// prediction overflow some 35 samples in, and a leading 3.4e38 cannot be
// rebuilt within the bound at sample 0.
enum class BlockFate { Fine, PredictionOverflowsLate, NotRepresentableAtOnce };

// All values stay finite: the ramp peaks at 63 * 3e36 = 1.89e38, and 3.4e38 is just under the
// float maximum. The scan for non-finite input therefore passes, and the failure arises while the
// block is coded.
std::vector<float> block_with(BlockFate fate) {
    std::vector<float> block(2048, 0.0f);
    if (fate == BlockFate::PredictionOverflowsLate)
        for (size_t i = 0; i < 64; ++i) block[i] = 3e36f * static_cast<float>(i);
    if (fate == BlockFate::NotRepresentableAtOnce) block[0] = 3.4e38f;
    return block;
}

struct OrderCase {
    const char* name;
    std::vector<BlockFate> blocks;
    const char* message;
};

class CompressFailureOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(CompressFailureOrder, EarliestBlockInTheStreamDecides) {
    const OrderCase& c = GetParam();
    std::vector<float> samples;
    for (const BlockFate fate : c.blocks) {
        const std::vector<float> block = block_with(fate);
        samples.insert(samples.end(), block.begin(), block.end());
    }
    for (const bool indexed : {false, true}) {
        // Doubling 1e38 gives 2e38, still a finite step, so the bound itself is not rejected and
        // coding gets as far as the failing block.
        const OrvaneCodec codec(4.0f, 0.3f, 1e38f, indexed);
        expect_exact_throw<std::overflow_error>([&] { (void)codec.compress(samples); }, c.message);
    }
}

// Both failures throw std::overflow_error, so the message is what shows which block was reported.
constexpr const char* kPredictorOverflow = "predictor overflow";
constexpr const char* kNotRepresentable = "requested error bound is not representable for input scale";
using enum BlockFate;

// The first case is the telling one: the second block fails at sample 0, long before the first
// block's overflow, yet the first block's message must win. The last case asks the same across a
// pair and the single block after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompressFailureOrder,
    testing::Values(
        OrderCase{
            "first_of_pair_fails_after_second", {PredictionOverflowsLate, NotRepresentableAtOnce}, kPredictorOverflow},
        OrderCase{"first_of_pair_fails_first", {NotRepresentableAtOnce, PredictionOverflowsLate}, kNotRepresentable},
        OrderCase{"second_of_pair_alone", {Fine, NotRepresentableAtOnce}, kNotRepresentable},
        OrderCase{"second_pair_after_a_good_one",
                  {Fine, Fine, PredictionOverflowsLate, NotRepresentableAtOnce},
                  kPredictorOverflow},
        OrderCase{"unpaired_last_block", {Fine, Fine, NotRepresentableAtOnce}, kNotRepresentable},
        OrderCase{"pair_before_a_failing_unpaired_block",
                  {Fine, PredictionOverflowsLate, NotRepresentableAtOnce},
                  kPredictorOverflow}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(CompressPairs, PairedAndSingleCodingWriteTheSameRecords) {
    // Three blocks: two coded as a pair, the last alone. Each record must be
    // exactly what a one-block stream of its samples holds.
    const std::vector<float> samples = telemetry_like(3 * 2048, 31);
    // Without an index the stream ends with its last record, which lets the loop use the stream
    // size as the end of the third one.
    const OrvaneCodec codec(4.0f, 0.3f, 0.002f);
    const std::vector<uint8_t> stream = codec.compress(samples);
    std::vector<WalkedRecord> records;
    walk_records(stream, 3, records);
    ASSERT_EQ(records.size(), 3u);
    for (size_t b = 0; b < 3; ++b) {
        const std::vector<uint8_t> alone = codec.compress(std::span<const float>(samples).subspan(2048 * b, 2048));
        const uint64_t end = b + 1 < 3 ? records[b + 1].offset : stream.size();
        // Skips the 64-byte header of the single-block stream, whose sample and block counts
        // differ. With both end iterators given, std::equal also fails on a difference in length.
        EXPECT_TRUE(
            std::equal(alone.begin() + 64, alone.end(), stream.begin() + records[b].offset, stream.begin() + end))
            << "block " << b;
    }
}

// ---------------------------------------------------------------------------
// Readers accept what the assembly writes

class CompressIndexedSlices : public testing::TestWithParam<size_t> {};

TEST_P(CompressIndexedSlices, SlicesAgreeWithTheWholeDecode) {
    const size_t n = GetParam();
    const std::vector<float> samples = telemetry_like(n, 21);
    const OrvaneCodec codec(4.0f, 0.3f, 0.002f, true);
    const std::vector<uint8_t> stream = codec.compress(samples);
    // Coding is lossy, so slices are held against the whole decode and not against the input
    // samples.
    std::vector<float> whole(n);
    codec.decompress(stream, whole);

    const IndexedStreamView view(stream);
    EXPECT_EQ(view.sample_count(), n);
    EXPECT_EQ(view.block_count(), (n + 2047) / 2048);

    std::mt19937 rng(static_cast<uint32_t>(n));
    // The empty ranges at 0 and at n are valid requests; n is one past the last sample and is
    // allowed only with a count of zero.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, n}, {0, 1}, {n - 1, 1}, {0, 0}, {n, 0}};
    if (n > 2049) ranges.push_back({2047, 2});  // straddles a block boundary
    for (int i = 0; i < 30; ++i) {
        // The start may equal n, and the count is drawn from what remains after it, so start +
        // count never exceeds n.
        const uint64_t start = std::uniform_int_distribution<uint64_t>(0, n)(rng);
        const uint64_t count = std::uniform_int_distribution<uint64_t>(0, n - start)(rng);
        ranges.push_back({start, count});
    }
    for (const auto& [start, count] : ranges) {
        std::vector<float> slice(count);
        view.decompress_slice(start, count, slice);
        for (uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(slice[i]), std::bit_cast<uint32_t>(whole[start + i]))
                << "slice " << start << "+" << count << " at " << i;
        std::vector<float> free_slice(count);
        decompress_slice(stream, start, count, free_slice);
        // The free function, which takes the raw stream, must give the same samples as the view.
        EXPECT_EQ(free_slice, slice);
    }
}

// The sizes cover one sample, a full block, one sample over, and longer streams with a partial
// end: 70001 samples make 34 full blocks and one of 369.
INSTANTIATE_TEST_SUITE_P(Sizes, CompressIndexedSlices, testing::Values(1u, 2048u, 2049u, 5000u, 70001u));

// ---------------------------------------------------------------------------
// Determinism

TEST(CompressDeterminism, OneCodecServesManyThreadsWithIdenticalBytes) {
    const std::vector<float> samples = telemetry_like(50000, 8);
    const OrvaneCodec codec(4.0f, 0.3f, 0.003f, true);
    const std::vector<uint8_t> reference = codec.compress(samples);
    // Sized before the threads start, so the elements do not move while each thread writes to its
    // own one.
    std::vector<std::vector<uint8_t>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = codec.compress(samples); });
    // Joining comes before the comparison: until a thread has finished, reading its result would
    // be a data race.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, reference);
}

TEST(CompressDeterminism, BlocksAreCodedIndependently) {
    // A block's record depends only on its own samples: the second block of
    // a two-block stream equals the only block of a stream of those samples.
    const std::vector<float> samples = telemetry_like(4096, 13);
    const OrvaneCodec codec(4.0f, 0.3f, 0.004f);
    const std::vector<uint8_t> both = codec.compress(samples);
    // Here the block is coded alone, while in the longer stream it is the second of a pair, so the
    // comparison covers both ways of coding.
    const std::vector<uint8_t> second = codec.compress(std::span<const float>(samples).subspan(2048));
    std::vector<WalkedRecord> records;
    walk_records(both, 2, records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(std::equal(second.begin() + 64, second.end(), both.begin() + records[1].offset));
    // The comparison above stops at the end of the shorter stream's record; equal lengths show
    // that nothing follows it in the longer one.
    EXPECT_EQ(both.size() - records[1].offset, second.size() - 64);
}

}  // namespace
}  // namespace orvane
