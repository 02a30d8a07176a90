// Tests of whole-stream decompression: header checks, records and damaged streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "format/block_decoder.hpp"
#include "npy_reader.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/indexed_stream_view.hpp"
#include "orvane/stream_decoder.hpp"
#include "stream_builder.hpp"

namespace orvane::test {
namespace {

Outcome decompress_whole(const DamagedStream& stream) {
    return observe([&] {
        std::vector<float> out(stream.sample_count);
        const OrvaneCodec codec;
        codec.decompress(stream.bytes, out);
        return same_bits(out, stream.samples);
    });
}

std::vector<DamageCase> whole_cases() {
    std::vector<DamageCase> selected;
    for (DamageCase& damage : damaged_stream_cases()) {
        if (damage.whole) {
            selected.push_back(std::move(damage));
        }
    }
    return selected;
}

class DecompressDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DecompressDamage, ReportsTheFirstFailingCheck) {
    const DamageCase& damage = GetParam();
    EXPECT_EQ(decompress_whole(damage.make()), *damage.whole);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DecompressDamage, ::testing::ValuesIn(whole_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Decompress, OutputLengthIsCheckedBeforeAnyBlock) {
    const StreamBuilder builder = catalogue::codebook_base(false);
    std::vector<uint8_t> bytes = builder.build();
    bytes[64 + field::codebook + 7] ^= 1;  // a CRC mismatch that must not be reached
    std::vector<float> out(builder.sample_count() - 1);
    EXPECT_EQ(observe([&] {
                  OrvaneCodec().decompress(bytes, out);
                  return true;
              }),
              corrupted("output length does not match stream"));
}

TEST(Decompress, DecodesEveryBlockOfAMixedStreamInOrder) {
    std::mt19937 random(5);
    StreamBuilder builder;
    builder.indexed = true;
    const PredictorMode modes[] = {PredictorMode::Previous, PredictorMode::Harmonic, PredictorMode::Linear};
    for (int block = 0; block < 7; ++block) {
        const PredictorMode mode = modes[block % 3];
        const size_t count = block == 6 ? 1 : 2048;
        builder.add(codebook_block(mode, block == 4 ? -0.999f : 0.31f * static_cast<float>(block % 3 == 1),
                                   synthetic_levels(4 + 40 * block, 0.05f),
                                   synthetic_symbols(random, count, 4 + 40 * block)));
    }
    ASSERT_EQ(builder.sample_count(), 6u * 2048 + 1);
    std::vector<float> out(builder.sample_count());
    OrvaneCodec().decompress(builder.build(), out);
    EXPECT_TRUE(same_bits(out, builder.samples()));
}

TEST(Decompress, DecodesEveryBlockOfAMixedErrorBoundedStreamInOrder) {
    std::mt19937 random(6);
    StreamBuilder builder;
    builder.error_bounded = true;
    const PredictorMode modes[] = {PredictorMode::Linear,   PredictorMode::Previous, PredictorMode::Harmonic,
                                   PredictorMode::Harmonic, PredictorMode::Previous, PredictorMode::Linear,
                                   PredictorMode::Previous};
    for (int block = 0; block < 7; ++block) {
        const float delta = block == 3 ? 1.0e-3f : 0.25f * static_cast<float>(block + 1);
        builder.add(error_bounded_block(modes[block], modes[block] == PredictorMode::Harmonic ? 0.97f : 0.0f, delta,
                                        synthetic_quanta(random, block == 6 ? 100 : 2048)));
    }
    std::vector<float> out(builder.sample_count());
    OrvaneCodec().decompress(builder.build(), out);
    EXPECT_TRUE(same_bits(out, builder.samples()));
}

// What decoding the first `blocks` records one by one meets first, and what
// decoding the whole stream reports.
std::pair<Outcome, Outcome> walk_and_whole(const StreamBuilder& builder, const std::vector<uint8_t>& bytes,
                                           size_t blocks) {
    const Outcome walk = observe([&] {
        std::vector<float> out(2048);
        for (size_t block = 0; block < blocks; ++block) {
            const uint64_t offset = builder.record_offset(block);
            internal::decode_block_record(bytes.data() + offset, bytes.size() - offset, out, 0.0f, 0.0f);
        }
        return true;
    });
    std::vector<float> out(builder.sample_count());
    const Outcome whole = observe([&] {
        OrvaneCodec().decompress(bytes, out);
        return true;
    });
    return {walk, whole};
}

// Blocks are rebuilt two at a time; whatever fails, the reported failure must be the one a plain block-by-block
// walk meets first. Streams of four full blocks, each at random valid, overflowing, holding a symbol outside its
// codebook, or failing its CRC, are compared with such a walk.
TEST(Decompress, ReportsTheFailureABlockByBlockWalkMeetsFirst) {
    std::mt19937 random(31);
    for (int trial = 0; trial < 300; ++trial) {
        StreamBuilder builder;
        std::vector<uint32_t> faults;
        for (int block = 0; block < 4; ++block) {
            const uint32_t fault = random() % 4;
            faults.push_back(fault);
            const auto mode = static_cast<PredictorMode>(random() % 3);
            std::vector<float> levels = synthetic_levels(8, 0.5f);
            std::vector<uint8_t> symbols = synthetic_symbols(random, 2048, 8);
            if (fault == 1) {
                levels[symbols[random() % 2048]] = 3.0e38f;
            } else if (fault == 2) {
                symbols[random() % 2048] = 8;
            }
            builder.add(codebook_block(mode, mode == PredictorMode::Harmonic ? 0.9f : 0.0f, levels, symbols));
        }
        std::vector<uint8_t> bytes = builder.build();
        for (size_t block = 0; block < faults.size(); ++block) {
            if (faults[block] == 3) {
                bytes[builder.record_offset(block) + field::codebook + 3] ^= 0x08;
            }
        }
        const auto [walk, whole] = walk_and_whole(builder, bytes, faults.size());
        ASSERT_EQ(whole, walk) << "trial " << trial;
    }
}

// Error-bounded blocks are prepared two at a time, their token payloads decoded side by side; the failure reported
// must still be the one a block-by-block walk meets first, whichever of the two blocks holds it and whatever the
// other holds. Streams of five blocks (two pairs and a last one alone, the last one short), each at random valid,
// overflowing to a non-finite sample, with a damaged token payload, failing its CRC, or with a bad field.
TEST(Decompress, ErrorBoundedPairsReportTheFailureABlockByBlockWalkMeetsFirst) {
    std::mt19937 random(47);
    constexpr size_t kBlocks = 5;
    size_t failures = 0;
    for (int trial = 0; trial < 400; ++trial) {
        StreamBuilder builder;
        builder.error_bounded = true;
        std::vector<uint32_t> faults;
        for (size_t block = 0; block < kBlocks; ++block) {
            const uint32_t fault = random() % 8 < 4 ? 0 : 1 + random() % 4;
            faults.push_back(fault);
            const auto mode = static_cast<PredictorMode>(random() % 3);
            const size_t count = block + 1 < kBlocks ? 2048 : 1000;
            std::vector<int32_t> quanta = synthetic_quanta(random, count);
            float delta = 0.02f;
            if (fault == 1) {
                quanta[random() % count] = 1000000000;
                delta = 1.0e30f;
            }
            builder.add(error_bounded_block(mode, synthetic_parameter(mode), delta, quanta));
        }
        std::vector<uint8_t> bytes = builder.build();
        for (size_t block = 0; block < kBlocks; ++block) {
            const uint64_t offset = builder.record_offset(block);
            const uint32_t body_size = load_u32(&bytes[offset]);
            if (faults[block] == 2) {
                bytes[offset + 4 + body_size / 2 + random() % (body_size / 2)] ^=
                    static_cast<uint8_t>(1u << (random() % 8));
                reseal_record(bytes, offset);
            } else if (faults[block] == 3) {
                bytes[offset + field::codebook + 3] ^= 0x08;
            } else if (faults[block] == 4) {
                bytes[offset + field::block_extension] = 1;
                reseal_record(bytes, offset);
            }
        }
        const auto [walk, whole] = walk_and_whole(builder, bytes, kBlocks);
        ASSERT_EQ(whole, walk) << "trial " << trial;
        failures += walk == success() ? 0 : 1;
    }
    EXPECT_GT(failures, 100u);
}

// --- a round trip through the encoder on recorded telemetry

TEST(Decompress, ErrorBoundedRoundTripOfRecordedTelemetryHoldsTheBoundInEveryReader) {
    const std::vector<float> signal = read_real_series("machine_temperature");
    if (signal.empty()) GTEST_SKIP() << "real series not available";
    ASSERT_EQ(signal.size(), 22695u);
    const float bound = 0.05f;
    const OrvaneCodec codec(4.0f, 0.3f, bound, true, true);
    const std::vector<uint8_t> stream = codec.compress(signal);

    std::vector<float> whole(signal.size());
    OrvaneCodec().decompress(stream, whole);
    for (size_t i = 0; i < signal.size(); ++i) {
        ASSERT_LE(std::fabs(whole[i] - signal[i]), bound + std::max(std::fabs(signal[i]), 1.0f) * 4.8e-7f)
            << "sample " << i;
    }

    const IndexedStreamView view(stream);
    std::vector<float> slice(5000);
    view.decompress_slice(10000, slice.size(), slice);
    EXPECT_TRUE(same_bits(slice, std::vector<float>(whole.begin() + 10000, whole.begin() + 15000)));

    StreamDecoder decoder;
    EXPECT_TRUE(same_bits(decoder.feed(stream), whole));
    decoder.flush();
}

}  // namespace
}  // namespace orvane::test
