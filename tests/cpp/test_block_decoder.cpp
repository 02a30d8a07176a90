// Tests of the block record decoder: framing checks, bodies and rebuilds.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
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
    // Exceptions are caught by observe and become part of the Outcome, so a failing check and a
    // sample mismatch are both reported through the same return value. The output has room for
    // 2048 samples, the longest block used in these tests.
    return observe([&] {
        std::vector<float> out(2048);
        const BlockDecodeResult result =
            decode_block_record(stream.bytes.data() + 64, stream.bytes.size() - 64, out, 0.0f, 0.0f);
        // A block may hold fewer than 2048 samples, so the buffer is cut to the reported count
        // before the comparison. A wrong count then shows up as a difference from first_block too.
        out.resize(result.sample_count);
        return same_bits(out, stream.first_block);
    });
}

// Keeps just the catalogue rows that state an outcome for the block decoder. The parameterized
// test dereferences `block` without asking, so a row where it is empty must not get past this
// filter.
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

// Turns a built block into the bytes the decoder reads: the serialized body wrapped in a record
// frame. The tests that need a decodable record go through here, so framing stays in one place.
std::vector<uint8_t> record_of(const Block& block) {
    return frame_record(block.body.serialize());
}

// Decodes with the size of the whole vector as the available length and zero for both trailing
// float arguments. The length of `out` is the upper bound on the block's sample count, so callers
// must size it before the call.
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
    // Covers a full block of 2048 symbols over 32 levels. The generator has a fixed seed, so a
    // failure repeats with the same symbols on the next run.
    const Block block = codebook_block(GetParam().mode, GetParam().parameter, synthetic_levels(32, 0.37f),
                                       synthetic_symbols(random, 2048, 32));
    std::vector<float> out(2048);
    const BlockDecodeResult result = decode(record_of(block), out);
    EXPECT_EQ(result.sample_count, 2048u);
    // Mode 0 is what the decoder reports for a codebook block, mode 1 for an error-bounded one.
    EXPECT_EQ(result.quantization_mode, 0);
    EXPECT_TRUE(same_bits(out, block.samples));
}

TEST_P(BlockDecoderRebuild, ErrorBoundedBlockMatchesReferenceBitForBit) {
    std::mt19937 random(22);
    // 1999 samples make a partial block. The output still has 2048 places, so the decoder has to
    // take the count from the record and not from the span it is given.
    const Block block =
        error_bounded_block(GetParam().mode, GetParam().parameter, 0.013f, synthetic_quanta(random, 1999));
    std::vector<float> out(2048);
    const BlockDecodeResult result = decode(record_of(block), out);
    EXPECT_EQ(result.sample_count, 1999u);
    EXPECT_EQ(result.quantization_mode, 1);
    // Only the first 1999 floats belong to the block; the rest of the buffer is dropped so that
    // both sides of the bitwise comparison have the same length.
    out.resize(1999);
    EXPECT_TRUE(same_bits(out, block.samples));
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockDecoderRebuild,
                         ::testing::Values(RebuildCase{"previous", PredictorMode::Previous, 0.0f},
                                           RebuildCase{"harmonic", PredictorMode::Harmonic, -0.73f},
                                           RebuildCase{"linear", PredictorMode::Linear, 0.0f}),
                         [](const auto& info) { return info.param.name; });

// --- groups of error-bounded blocks rebuilt at once (by the vector kernel where the processor runs it), against each
// block rebuilt alone

struct GroupCase {
    const char* name;
    std::vector<PredictorMode> modes;  // one block per mode
    uint32_t sample_count;
    double delta;
    float parameter;      // the harmonic blocks' (negated on every other block)
    int32_t magnitude;    // quanta are drawn from [-magnitude, magnitude], a third of them zero
    int overflowing;      // the block whose quantum overflows to infinity, or -1
    bool negative_zeros;  // the block rebuilds must meet negative zeros
};

class BlockDecoderGroup : public ::testing::TestWithParam<GroupCase> {};

// Fills PreparedBlock objects directly, without records or tokens, so that only the rebuild step
// is compared. Each block is first rebuilt alone with rebuild_block, then all of them in one
// rebuild_block_group call, and the two must agree in outcome and in every bit of the samples.
TEST_P(BlockDecoderGroup, RebuildsAsEachBlockAlone) {
    const GroupCase& c = GetParam();
    const size_t count = c.modes.size();
    // The seed comes from the shape of the case, so each case draws the same quanta on every run,
    // whichever other cases are run with it.
    std::mt19937 random(static_cast<uint32_t>(count * 131 + c.sample_count));
    std::uniform_int_distribution<int32_t> quantum(-c.magnitude, c.magnitude);
    std::vector<std::unique_ptr<internal::PreparedBlock>> blocks;
    for (size_t k = 0; k < count; ++k) {
        auto block = std::make_unique<internal::PreparedBlock>();
        block->sample_count = c.sample_count;
        block->quantization_mode = 1;
        block->predictor_mode = c.modes[k];
        // Flipping the sign on odd blocks gives neighbours different parameters: sixteen_harmonic
        // alternates 0.93 and -0.93. A group rebuild that applied one block's parameter to another
        // would no longer match.
        block->predictor_parameter = k % 2 == 0 ? c.parameter : -c.parameter;
        // The overflowing block gets a step of 1e30, and its middle quantum is then set to 1e9.
        // Their product of 1e39 is beyond the largest float, about 3.4e38, while an ordinary
        // quantum of up to 100 gives at most 1e32.
        block->delta = static_cast<int>(k) == c.overflowing ? 1.0e30 : c.delta;
        for (uint32_t i = 0; i < c.sample_count; ++i) block->quanta[i] = random() % 3 == 0 ? 0 : quantum(random);
        // Placed in the middle, at sample 1024 of 2048, the overflow comes after many finite
        // samples, so looking at the start of the block is not enough to find it.
        if (static_cast<int>(k) == c.overflowing) block->quanta[c.sample_count / 2] = 1000000000;
        blocks.push_back(std::move(block));
    }
    // Each block alone, and the first failure of a walk over them.
    std::vector<std::vector<float>> expected(count, std::vector<float>(c.sample_count));
    size_t negative_zeros = 0;
    // The blocks are rebuilt in index order inside a single observe call. A throw ends the walk,
    // so `walk` holds the failure of the lowest failing block, which is what the group call must
    // report as well.
    const Outcome walk = observe([&] {
        for (size_t k = 0; k < count; ++k) {
            // The group call takes no starting values, so the blocks rebuilt alone start from 0.0
            // for both; other values here would make the two results differ by design.
            internal::rebuild_block(*blocks[k], expected[k].data(), 0.0f, 0.0f);
            // -0.0 compares equal to 0.0, so signbit is needed to tell them apart.
            for (const float sample : expected[k]) negative_zeros += sample == 0.0f && std::signbit(sample) ? 1 : 0;
        }
        return true;
    });
    // Checks the case itself: the walk must fail when an overflowing block was asked for and
    // succeed when none was.
    EXPECT_EQ(walk == success(), c.overflowing < 0);
    // Without this count the negative-zero case could pass although no negative zero ever came up,
    // and would then prove nothing about how signs are kept.
    if (c.negative_zeros) {
        EXPECT_GT(negative_zeros, 0u);
    }

    std::vector<std::vector<float>> grouped(count, std::vector<float>(c.sample_count));
    std::vector<const internal::PreparedBlock*> pointers;
    std::vector<float*> outputs;
    for (size_t k = 0; k < count; ++k) {
        pointers.push_back(blocks[k].get());
        outputs.push_back(grouped[k].data());
    }
    const Outcome group = observe([&] {
        internal::rebuild_block_group(pointers.data(), outputs.data(), count);
        return true;
    });
    // Stops the test on a different outcome, since comparing samples is pointless once one side
    // has failed and the other has not.
    ASSERT_EQ(group, walk);
    // After a failure nothing is asked of the outputs: the group may have written some blocks in
    // part, and the walk never reached those behind the failing one.
    if (walk == success()) {
        for (size_t k = 0; k < count; ++k) EXPECT_TRUE(same_bits(grouped[k], expected[k])) << "block " << k;
    }
}

namespace group_modes {
// One-letter names let a case list the mode of each block in a single row.
constexpr PredictorMode P = PredictorMode::Previous;
constexpr PredictorMode H = PredictorMode::Harmonic;
constexpr PredictorMode L = PredictorMode::Linear;
}  // namespace group_modes

using namespace group_modes;

// Group sizes run from 2 to 16 blocks and lengths from 1 to 2048 samples, with odd sizes such as
// 13 blocks or 67 samples to reach leftovers of any fixed stride. The two overflow cases put the
// failing block at index 10, behind ten good ones, and at index 0, where the good blocks after it
// must not hide the failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockDecoderGroup,
    ::testing::Values(
        GroupCase{"sixteen_previous", std::vector<PredictorMode>(16, P), 2048, 0.013, 0.0f, 300, -1, false},
        GroupCase{"sixteen_harmonic", std::vector<PredictorMode>(16, H), 2048, 0.013, 0.93f, 300, -1, false},
        GroupCase{"sixteen_linear", std::vector<PredictorMode>(16, L), 2048, 0.013, 0.0f, 3, -1, false},
        GroupCase{"mixed_thirteen", {P, H, L, H, P, P, L, H, H, L, P, H, L}, 2048, 0.02, 0.61f, 50, -1, false},
        GroupCase{"mixed_short_block", {H, P, L, H, L}, 37, 0.02, 0.8f, 50, -1, false},
        GroupCase{"two_of_three_samples", {L, H}, 3, 0.5, 0.5f, 9, -1, false},
        GroupCase{"two_of_one_sample", {P, H}, 1, 0.5, 0.5f, 9, -1, false},
        GroupCase{"six_of_a_stretch_and_a_bit", {H, H, P, P, L, L}, 67, 0.25, 0.7f, 20, -1, false},
        // A negative step of zero quanta meets a negative harmonic prediction: -0.0 + -0.0 stays -0.0, and the
        // previous-sample rule must pass it on untouched.
        GroupCase{"negative_zeros", {H, P, H, P, H, P, H, P}, 500, -0.25, -0.5f, 0, -1, true},
        GroupCase{"large_quanta", {H, L, P, H, L, P, H, L, P}, 2048, 1.0e-3, 0.999f, 1 << 30, -1, false},
        GroupCase{"overflow_in_the_eleventh", std::vector<PredictorMode>(12, H), 2048, 0.01, 0.9f, 100, 10, false},
        GroupCase{"overflow_in_the_first", {P, L, H, P}, 2048, 0.01, 0.9f, 100, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no earlier samples and zero starting values the prediction is 0, so the sample is the
// residual itself: symbol 2 picks level -2.25, and quantum -7 times 0.25 gives -1.75. The linear
// and harmonic predictors are used because they could go wrong by reaching for history that a
// single sample does not have.
TEST(BlockDecoder, OneSampleBlockIsItsLevelOrQuantumAlone) {
    std::vector<float> out(1);
    decode(record_of(codebook_block(PredictorMode::Linear, 0.0f, {0.0f, 1.5f, -2.25f, 4.0f}, {2})), out);
    EXPECT_EQ(out[0], -2.25f);
    decode(record_of(error_bounded_block(PredictorMode::Harmonic, 0.5f, 0.25f, {-7})), out);
    EXPECT_EQ(out[0], -1.75f);
}

// Pins the token bytes by hand. 0x00 0x03 is a run of three zeros; 5 becomes zigzag code 10 (0x0A)
// and -1 becomes code 1, each behind tag 0x01. With the previous-sample predictor the products add
// up: 5 × 0.5 = 2.5, then 2.5 - 0.5 = 2.0.
TEST(BlockDecoder, ErrorTokenExampleRebuildsQuantaTimesDelta) {
    const std::vector<int32_t> quanta{0, 0, 0, 5, -1};
    EXPECT_EQ(error_tokens(quanta), (std::vector<uint8_t>{0x00, 0x03, 0x01, 0x0A, 0x01, 0x01}));
    std::vector<float> out(5);
    decode(record_of(error_bounded_block(PredictorMode::Previous, 0.0f, 0.5f, quanta)), out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 2.5f, 2.0f}));
}

TEST(BlockDecoder, AllZeroErrorBlockRebuildsThePredictionsAlone) {
    // One zero run covers the whole block. Its length 2048 is 16 × 128, so the low seven bits are
    // 0 with the continuation bit set (0x80), and the next group is 16 (0x10).
    const std::vector<uint8_t> tokens{0x00, 0x80, 0x10};
    EXPECT_EQ(error_tokens(std::vector<int32_t>(2048, 0)), tokens);
    // Filled with 9.0 beforehand, so a sample the decoder leaves unwritten cannot pass for a
    // rebuilt zero.
    std::vector<float> out(2048, 9.0f);
    decode(record_of(error_bounded_block_from_tokens(PredictorMode::Harmonic, 0.9f, 0.5f, 2048, tokens)), out);
    EXPECT_EQ(out, std::vector<float>(2048, 0.0f));
}

// q × δ is rounded to double, the sum to double and then once to float: rounding the product to float first
// would give -1064647.5 here.
TEST(BlockDecoder, ErrorBoundedSampleIsRoundedToFloatOnce) {
    // The step is about 1.0070816, so the second product is about -905059.2235 and the sum about
    // -1064647.4267. Floats of this size are 0.125 apart, and the nearest is -1064647.375. A
    // product rounded to float first would be -905059.25, making the sum -1064647.453125, which
    // lies nearer to -1064647.5.
    const float delta = std::bit_cast<float>(uint32_t{1065412621});
    std::vector<float> out(2);
    decode(record_of(error_bounded_block(PredictorMode::Previous, 0.0f, delta, {-158466, -898695})), out);
    EXPECT_EQ(out[0], -159588.203125f);
    EXPECT_EQ(out[1], -1064647.375f);
}

// Symbols 1, 1, 3, 2, 0 select the levels 1, 1, 3, -1, 0, whose running sum is 1, 2, 5, 4, 4. The
// four places behind them keep the marker 42, which shows that nothing is written past the block's
// own samples.
TEST(BlockDecoder, WritesOnlyTheBlockSamplesAndReportsTheRecordSize) {
    const Block block = codebook_block(PredictorMode::Previous, 0.0f, {0.0f, 1.0f, -1.0f, 3.0f}, {1, 1, 3, 2, 0});
    const std::vector<uint8_t> record = record_of(block);
    std::vector<float> out(9, 42.0f);
    const BlockDecodeResult result = decode(record, out);
    EXPECT_EQ(result.sample_count, 5u);
    EXPECT_EQ(result.record_size, record.size());
    // Records fill whole 64-byte units, so the reported size includes any padding as well as the
    // body.
    EXPECT_EQ(result.record_size % 64, 0u);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 5.0f, 4.0f, 4.0f, 42.0f, 42.0f, 42.0f, 42.0f}));
}

TEST(BlockDecoder, ReadsTheRecordFromTheFrontOfALongerBuffer) {
    const Block block = codebook_block(PredictorMode::Previous, 0.0f, {0.0f, 1.0f, -1.0f, 3.0f}, {3, 2});
    std::vector<uint8_t> buffer = record_of(block);
    const size_t record_size = buffer.size();
    // The 100 extra bytes are counted in the size handed to the decoder. It must find the end of
    // the record from the record itself and report that, or a caller stepping from one record to
    // the next would lose its place.
    buffer.resize(record_size + 100, 0xEE);
    std::vector<float> out(2);
    EXPECT_EQ(decode(buffer, out).record_size, record_size);
    EXPECT_EQ(out, (std::vector<float>{3.0f, 2.0f}));
}

// --- error tokens of one- and two-group values, taken several at a time

// The token grammar read one token at a time, as the reader must report it: the quanta, or the first failure.
struct ExpandedTokens {
    std::vector<int32_t> quanta;
    Outcome outcome;
};

// Serves as the yardstick for the block decoder, so the order of its checks matters. The value is
// read completely before the tag is judged, so a token with both a bad tag and a cut-off value
// reports the varint failure. Tokens are taken strictly from left to right, and the first bad one
// decides the message.
ExpandedTokens expand_one_at_a_time(const std::vector<uint8_t>& tokens, uint32_t count) {
    ExpandedTokens expanded{std::vector<int32_t>(count, 0), success()};
    size_t position = 0;
    uint32_t produced = 0;
    // Stops as soon as the block is full, even with bytes left; the check after the loop then
    // reports those leftovers.
    while (position < tokens.size() && produced < count) {
        const uint8_t tag = tokens[position++];
        uint32_t value = 0;
        for (unsigned group = 0;; ++group) {
            if (position >= tokens.size()) {
                return {{}, corrupted("truncated error token varint")};
            }
            const uint8_t byte = tokens[position++];
            // Four groups hold 28 bits, so the fifth may add only four more. The limit of 0x0F
            // also rules out a continuation bit, which is why the loop, having no bound of its
            // own, cannot go on to a sixth group.
            if (group == 4 && byte > 0x0F) {
                return {{}, corrupted("error token varint overflow")};
            }
            value |= static_cast<uint32_t>(byte & 0x7F) << (7 * group);
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (tag == 0) {
            // The loop condition keeps `produced` below `count`, so the subtraction cannot wrap.
            // Comparing with the remaining room also avoids the overflow that `produced + value`
            // could have with a run length near 2^32.
            if (value == 0 || value > count - produced) {
                return {{}, corrupted("invalid zero-run length")};
            }
            // The vector starts out as zeros, so a run only has to move the position forward.
            produced += value;
        } else if (tag == 1) {
            // Zeros are written as runs only. The test looks at the decoded value, so a longer
            // spelling of zero such as 0x80 0x00 is refused as well.
            if (value == 0) {
                return {{}, corrupted("zero encoded as non-zero quantum")};
            }
            const uint32_t magnitude = value >> 1;
            // Undoes the zigzag code: even codes are half their value, odd ones the complement of
            // that half. Code 10 gives 5, code 1 gives ~0 = -1, and code 133 gives ~66 = -67.
            expanded.quanta[produced++] = static_cast<int32_t>((value & 1) != 0 ? ~magnitude : magnitude);
        } else {
            return {{}, corrupted("invalid error token tag")};
        }
    }
    // Catches both mismatches: tokens that run out before the block is full, and bytes that remain
    // after it is.
    if (produced != count || position != tokens.size()) {
        return {{}, corrupted("inconsistent error token stream")};
    }
    return expanded;
}

// Decodes a block carrying `tokens` and compares with the token-by-token reading: same samples, or same failure.
void expect_same_as_one_at_a_time(const std::vector<uint8_t>& tokens, uint32_t count) {
    const ExpandedTokens expected = expand_one_at_a_time(tokens, count);
    const float delta = 0.01f;
    Block block = error_bounded_block_from_tokens(PredictorMode::Harmonic, 0.5f, delta, count, tokens);
    // Expected samples exist only for a valid stream. For a failing one the expansion has no
    // quanta to rebuild from, and only the failure is compared.
    if (expected.outcome == success()) {
        block.samples = reference_error_bounded_samples(PredictorMode::Harmonic, 0.5f, delta, expected.quanta);
    }
    const Outcome outcome = observe([&] {
        std::vector<float> out(count);
        decode(record_of(block), out);
        return same_bits(out, block.samples);
    });
    EXPECT_EQ(outcome, expected.outcome);
}

// Valid tokens: quanta of one- and two-group zigzag codes (and a few longer ones), zero runs of one- and two-group
// lengths, in a mix set by `two_group_share` (per mille).
std::vector<int32_t> mixed_quanta(std::mt19937& random, uint32_t count, uint32_t two_group_share) {
    std::uniform_int_distribution<uint32_t> per_mille(0, 999);
    // The bounds follow the zigzag code, which doubles the magnitude: 63 gives at most 126, within
    // the 127 of one group, and 8191 gives at most 16382, within the 16383 of two groups. The
    // wider ranges include small values, so a draw from `medium` can still take one group.
    std::uniform_int_distribution<int32_t> small(-63, 63);
    std::uniform_int_distribution<int32_t> medium(-8191, 8191);
    std::uniform_int_distribution<int32_t> large(-1000000, 1000000);
    std::uniform_int_distribution<uint32_t> short_run(1, 127);
    std::uniform_int_distribution<uint32_t> long_run(128, 700);
    std::vector<int32_t> quanta;
    while (quanta.size() < count) {
        const uint32_t pick = per_mille(random);
        const bool two_groups = per_mille(random) < two_group_share;
        // Out of 1000 picks, 150 add a zero run, 10 a large quantum and the remaining 840 a small
        // or medium one.
        if (pick < 150) {
            const uint32_t run = two_groups ? long_run(random) : short_run(random);
            quanta.insert(quanta.end(), run, 0);
        } else if (pick < 160) {
            // Setting the lowest bit makes the value odd, hence never zero.
            quanta.push_back(large(random) | 1);
        } else {
            const int32_t quantum = two_groups ? medium(random) : small(random);
            // A drawn zero becomes 1, so that zeros come from the run branch alone.
            quanta.push_back(quantum == 0 ? 1 : quantum);
        }
    }
    // The last run may go past the end of the block, so the surplus is cut off here.
    quanta.resize(count);
    return quanta;
}

struct TokenMixCase {
    const char* name;
    uint32_t count;
    uint32_t two_group_share;
};

class BlockDecoderTokenMix : public ::testing::TestWithParam<TokenMixCase> {};

TEST_P(BlockDecoderTokenMix, MatchesTheOneAtATimeReading) {
    std::mt19937 random(GetParam().count + GetParam().two_group_share);
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<int32_t> quanta = mixed_quanta(random, GetParam().count, GetParam().two_group_share);
        const std::vector<uint8_t> tokens = error_tokens(quanta);
        // Confirms first that the encoder and the token-by-token reading agree, so that a mismatch
        // on the next line points to the block decoder.
        ASSERT_EQ(expand_one_at_a_time(tokens, GetParam().count).quanta, quanta);
        expect_same_as_one_at_a_time(tokens, GetParam().count);
    }
}

// Damaged copies: a byte replaced by one that changes a token's tag, ends or extends a varint, or zeroes a value.
TEST_P(BlockDecoderTokenMix, DamagedTokensFailAsTheOneAtATimeReading) {
    std::mt19937 random(7 * GetParam().count + GetParam().two_group_share);
    const std::array<uint8_t, 10> replacements{0x00, 0x01, 0x02, 0x05, 0x7F, 0x80, 0x81, 0x8F, 0xFF, 0x10};
    std::uniform_int_distribution<size_t> pick(0, replacements.size() - 1);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<uint8_t> tokens = error_tokens(mixed_quanta(random, GetParam().count, GetParam().two_group_share));
        std::uniform_int_distribution<size_t> where(0, tokens.size() - 1);
        // Replaces one to three bytes, depending on the trial. The same position may be hit twice,
        // or a byte replaced by its own value, so some copies stay valid; that is fine, since the
        // expected outcome is worked out from the damaged bytes and not assumed to be a failure.
        for (int damage = 0; damage <= trial % 3; ++damage) {
            tokens[where(random)] = replacements[pick(random)];
        }
        expect_same_as_one_at_a_time(tokens, GetParam().count);
    }
}

INSTANTIATE_TEST_SUITE_P(Mixes, BlockDecoderTokenMix,
                         ::testing::Values(TokenMixCase{"one_group", 2048, 0}, TokenMixCase{"few_two_group", 2048, 70},
                                           TokenMixCase{"half_two_group", 2048, 500},
                                           TokenMixCase{"all_two_group", 2048, 1000},
                                           TokenMixCase{"short_block", 37, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hand-made streams with the interesting token inside a group the reader takes at once: eight or more bytes left,
// after and before tokens of two-group values.
struct TokenStreamCase {
    const char* name;
    uint32_t count;
    std::vector<uint8_t> tokens;
    Outcome expected;
};

class BlockDecoderTokenStream : public ::testing::TestWithParam<TokenStreamCase> {};

TEST_P(BlockDecoderTokenStream, DecodesOrFailsAsTheOneAtATimeReading) {
    const TokenStreamCase& example = GetParam();
    // Holds the token-by-token reading to the hand-written verdict before it is used to judge the
    // decoder; an error common to both readers would otherwise go unnoticed.
    EXPECT_EQ(expand_one_at_a_time(example.tokens, example.count).outcome, example.expected);
    expect_same_as_one_at_a_time(example.tokens, example.count);
}

// A quantum of zigzag code 0x85 | 0x01 << 7 = 133 (two groups) and one of code 4 (one group).
#define TWO_GROUP_QUANTUM 0x01, 0x85, 0x01
// The macros expand to bare bytes, so they can be mixed with literal ones in a token list. Code
// 133 stands for quantum -67 and code 4 for quantum 2.
#define ONE_GROUP_QUANTUM 0x01, 0x04

// 0xC8 0x01 is 72 + 128 = 200, so after three quanta the run exactly fills 203 samples and is one
// too long for 202. 0x82 0x01 is 130, which with one quantum fills 131 and leaves three tokens
// over. 0x85 0x00 is a longer spelling of 5 and is accepted as quantum -3. Where a bad value comes
// before a bad tag, the value's error must win, even if a reader looks at both tokens together.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockDecoderTokenStream,
    ::testing::Values(TokenStreamCase{"two_group_values_then_one_group",
                                      6,
                                      {TWO_GROUP_QUANTUM, TWO_GROUP_QUANTUM, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM,
                                       ONE_GROUP_QUANTUM, ONE_GROUP_QUANTUM},
                                      success()},
                      TokenStreamCase{"two_group_run_ends_the_block",
                                      203,
                                      {TWO_GROUP_QUANTUM, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM, 0x00, 0xC8, 0x01},
                                      success()},
                      TokenStreamCase{"two_group_run_one_past_the_block",
                                      202,
                                      {TWO_GROUP_QUANTUM, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM, 0x00, 0xC8, 0x01},
                                      corrupted("invalid zero-run length")},
                      TokenStreamCase{"run_fills_the_block_inside_a_pair",
                                      131,
                                      {ONE_GROUP_QUANTUM, 0x00, 0x82, 0x01, ONE_GROUP_QUANTUM, ONE_GROUP_QUANTUM,
                                       ONE_GROUP_QUANTUM},
                                      corrupted("inconsistent error token stream")},
                      TokenStreamCase{"non_canonical_two_group_value",
                                      4,
                                      {TWO_GROUP_QUANTUM, 0x01, 0x85, 0x00, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM},
                                      success()},
                      TokenStreamCase{"two_group_zero_quantum",
                                      4,
                                      {TWO_GROUP_QUANTUM, 0x01, 0x80, 0x00, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM},
                                      corrupted("zero encoded as non-zero quantum")},
                      TokenStreamCase{"two_group_zero_run",
                                      4,
                                      {TWO_GROUP_QUANTUM, 0x00, 0x80, 0x00, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM},
                                      corrupted("invalid zero-run length")},
                      TokenStreamCase{"bad_tag_second_in_a_pair",
                                      4,
                                      {TWO_GROUP_QUANTUM, 0x02, 0x85, 0x01, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM},
                                      corrupted("invalid error token tag")},
                      TokenStreamCase{"bad_tag_after_a_bad_value",
                                      4,
                                      {TWO_GROUP_QUANTUM, 0x01, 0x80, 0x00, 0x02, 0x04, TWO_GROUP_QUANTUM},
                                      corrupted("zero encoded as non-zero quantum")},
                      TokenStreamCase{"three_group_value_after_two_group",
                                      4,
                                      {TWO_GROUP_QUANTUM, 0x01, 0x81, 0x81, 0x01, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM},
                                      success()},
                      TokenStreamCase{"five_group_overflow_after_two_group",
                                      3,
                                      {TWO_GROUP_QUANTUM, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, TWO_GROUP_QUANTUM},
                                      corrupted("error token varint overflow")},
                      TokenStreamCase{"truncated_two_group_value_at_the_end",
                                      4,
                                      {TWO_GROUP_QUANTUM, ONE_GROUP_QUANTUM, TWO_GROUP_QUANTUM, 0x01, 0x85},
                                      corrupted("truncated error token varint")},
                      TokenStreamCase{"tokens_after_the_block_is_full",
                                      3,
                                      {TWO_GROUP_QUANTUM, TWO_GROUP_QUANTUM, TWO_GROUP_QUANTUM, TWO_GROUP_QUANTUM},
                                      corrupted("inconsistent error token stream")}),
    [](const auto& info) { return std::string(info.param.name); });

#undef TWO_GROUP_QUANTUM
#undef ONE_GROUP_QUANTUM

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

// Takes pointer, size and output length separately, so that a case can state a size that does not
// match the buffer or an output too short for the block.
Outcome decode_with(const uint8_t* data, uint64_t size, size_t out_length) {
    return observe([&] {
        std::vector<float> out(out_length);
        decode_block_record(data, size, out, 0.0f, 0.0f);
        return true;
    });
}

// The last two cases enclose the output limit: the block has five samples, so four places fail and
// exactly five succeed. In the three-byte case the temporary record lives until the full return
// expression is done, so the pointer stays valid during the call.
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
