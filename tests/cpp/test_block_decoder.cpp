// Tests of the block record decoder: framing checks, bodies and rebuilds.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "format/block_decoder.hpp"
#include "model/predictor.hpp"
#include "orvane/errors.hpp"
#include "stream_builder.hpp"

namespace orvane::test {
namespace {

using internal::BlockDecodeResult;
using internal::decode_block_record;

// Decodes the record at offset 64 of `stream` with every byte behind it available.
Outcome decode_first_record(const DamagedStream& stream) {
    return observe([&] {
        std::vector<float> out(2048);
        const BlockDecodeResult result =
            decode_block_record(stream.bytes.data() + 64, stream.bytes.size() - 64, out, 0.0f, 0.0f);
        out.resize(result.sample_count);
        return same_bits(out, stream.first_block);
    });
}

std::vector<DamageCase> block_cases() {
    std::vector<DamageCase> selected;
    for (DamageCase& damage : damaged_stream_cases()) {
        if (damage.block) {
            selected.push_back(std::move(damage));
        }
    }
    return selected;
}

class BlockDecoderDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BlockDecoderDamage, ReportsTheFirstFailingCheck) {
    const DamageCase& damage = GetParam();
    EXPECT_EQ(decode_first_record(damage.make()), *damage.block);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, BlockDecoderDamage, ::testing::ValuesIn(block_cases()),
                         [](const auto& info) { return info.param.name; });

std::vector<uint8_t> record_of(const Block& block) {
    return frame_record(block.body.serialize());
}

BlockDecodeResult decode(const std::vector<uint8_t>& record, std::vector<float>& out) {
    return decode_block_record(record.data(), record.size(), out, 0.0f, 0.0f);
}

// --- rebuilding, per predictor and block kind, against the one-sample-at-a-time reference

struct RebuildCase {
    const char* name;
    PredictorMode mode;
    float parameter;
};

class BlockDecoderRebuild : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(BlockDecoderRebuild, CodebookBlockMatchesReferenceBitForBit) {
    std::mt19937 random(21);
    const Block block = codebook_block(GetParam().mode, GetParam().parameter, synthetic_levels(32, 0.37f),
                                       synthetic_symbols(random, 2048, 32));
    std::vector<float> out(2048);
    const BlockDecodeResult result = decode(record_of(block), out);
    EXPECT_EQ(result.sample_count, 2048u);
    EXPECT_EQ(result.quantization_mode, 0);
    EXPECT_TRUE(same_bits(out, block.samples));
}

TEST_P(BlockDecoderRebuild, ErrorBoundedBlockMatchesReferenceBitForBit) {
    std::mt19937 random(22);
    const Block block =
        error_bounded_block(GetParam().mode, GetParam().parameter, 0.013f, synthetic_quanta(random, 1999));
    std::vector<float> out(2048);
    const BlockDecodeResult result = decode(record_of(block), out);
    EXPECT_EQ(result.sample_count, 1999u);
    EXPECT_EQ(result.quantization_mode, 1);
    out.resize(1999);
    EXPECT_TRUE(same_bits(out, block.samples));
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockDecoderRebuild,
                         ::testing::Values(RebuildCase{"previous", PredictorMode::Previous, 0.0f},
                                           RebuildCase{"harmonic", PredictorMode::Harmonic, -0.73f},
                                           RebuildCase{"linear", PredictorMode::Linear, 0.0f}),
                         [](const auto& info) { return info.param.name; });

TEST(BlockDecoder, OneSampleBlockIsItsLevelOrQuantumAlone) {
    std::vector<float> out(1);
    decode(record_of(codebook_block(PredictorMode::Linear, 0.0f, {0.0f, 1.5f, -2.25f, 4.0f}, {2})), out);
    EXPECT_EQ(out[0], -2.25f);
    decode(record_of(error_bounded_block(PredictorMode::Harmonic, 0.5f, 0.25f, {-7})), out);
    EXPECT_EQ(out[0], -1.75f);
}

TEST(BlockDecoder, ErrorTokenExampleRebuildsQuantaTimesDelta) {
    const std::vector<int32_t> quanta{0, 0, 0, 5, -1};
    EXPECT_EQ(error_tokens(quanta), (std::vector<uint8_t>{0x00, 0x03, 0x01, 0x0A, 0x01, 0x01}));
    std::vector<float> out(5);
    decode(record_of(error_bounded_block(PredictorMode::Previous, 0.0f, 0.5f, quanta)), out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 2.5f, 2.0f}));
}

TEST(BlockDecoder, AllZeroErrorBlockRebuildsThePredictionsAlone) {
    const std::vector<uint8_t> tokens{0x00, 0x80, 0x10};
    EXPECT_EQ(error_tokens(std::vector<int32_t>(2048, 0)), tokens);
    std::vector<float> out(2048, 9.0f);
    decode(record_of(error_bounded_block_from_tokens(PredictorMode::Harmonic, 0.9f, 0.5f, 2048, tokens)), out);
    EXPECT_EQ(out, std::vector<float>(2048, 0.0f));
}

// q × δ is rounded to double, the sum to double and then once to float: rounding the product to float first
// would give -1064647.5 here.
TEST(BlockDecoder, ErrorBoundedSampleIsRoundedToFloatOnce) {
    const float delta = std::bit_cast<float>(uint32_t{1065412621});
    std::vector<float> out(2);
    decode(record_of(error_bounded_block(PredictorMode::Previous, 0.0f, delta, {-158466, -898695})), out);
    EXPECT_EQ(out[0], -159588.203125f);
    EXPECT_EQ(out[1], -1064647.375f);
}

TEST(BlockDecoder, WritesOnlyTheBlockSamplesAndReportsTheRecordSize) {
    const Block block = codebook_block(PredictorMode::Previous, 0.0f, {0.0f, 1.0f, -1.0f, 3.0f}, {1, 1, 3, 2, 0});
    const std::vector<uint8_t> record = record_of(block);
    std::vector<float> out(9, 42.0f);
    const BlockDecodeResult result = decode(record, out);
    EXPECT_EQ(result.sample_count, 5u);
    EXPECT_EQ(result.record_size, record.size());
    EXPECT_EQ(result.record_size % 64, 0u);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 5.0f, 4.0f, 4.0f, 42.0f, 42.0f, 42.0f, 42.0f}));
}

TEST(BlockDecoder, ReadsTheRecordFromTheFrontOfALongerBuffer) {
    const Block block = codebook_block(PredictorMode::Previous, 0.0f, {0.0f, 1.0f, -1.0f, 3.0f}, {3, 2});
    std::vector<uint8_t> buffer = record_of(block);
    const size_t record_size = buffer.size();
    buffer.resize(record_size + 100, 0xEE);
    std::vector<float> out(2);
    EXPECT_EQ(decode(buffer, out).record_size, record_size);
    EXPECT_EQ(out, (std::vector<float>{3.0f, 2.0f}));
}

// --- argument-level failures that no stream row can express

struct ArgumentCase {
    const char* name;
    std::function<Outcome()> run;
    Outcome expected;
};

class BlockDecoderArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(BlockDecoderArguments, Fails) {
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

std::vector<uint8_t> five_sample_record() {
    return record_of(codebook_block(PredictorMode::Previous, 0.0f, {0.0f, 1.0f, -1.0f, 3.0f}, {1, 1, 3, 2, 0}));
}

Outcome decode_with(const uint8_t* data, uint64_t size, size_t out_length) {
    return observe([&] {
        std::vector<float> out(out_length);
        decode_block_record(data, size, out, 0.0f, 0.0f);
        return true;
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockDecoderArguments,
                         ::testing::Values(ArgumentCase{"null_pointer", [] { return decode_with(nullptr, 64, 8); },
                                                        corrupted("null compressed block pointer")},
                                           ArgumentCase{"three_bytes",
                                                        [] { return decode_with(five_sample_record().data(), 3, 8); },
                                                        corrupted("OrvaneStream block buffer overrun")},
                                           ArgumentCase{"size_one_short_of_record",
                                                        [] {
                                                            const std::vector<uint8_t> record = five_sample_record();
                                                            return decode_with(record.data(), record.size() - 1, 8);
                                                        },
                                                        corrupted("truncated block record")},
                                           ArgumentCase{"output_shorter_than_block",
                                                        [] {
                                                            const std::vector<uint8_t> record = five_sample_record();
                                                            return decode_with(record.data(), record.size(), 4);
                                                        },
                                                        corrupted("invalid block sample count")},
                                           ArgumentCase{"output_exactly_block",
                                                        [] {
                                                            const std::vector<uint8_t> record = five_sample_record();
                                                            return decode_with(record.data(), record.size(), 5);
                                                        },
                                                        success()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::test
