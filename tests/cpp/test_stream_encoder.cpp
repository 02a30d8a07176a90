// The incremental encoder: frame boundaries, equivalence of any piece sizes,
// decoding back through StreamDecoder, and the state after failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/stream_header.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/stream_decoder.hpp"
#include "orvane/stream_encoder.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// Checks that StreamEncoder cuts its input into blocks of 2048 samples, with feed writing one
// frame for each full block and flush writing the shorter rest. The output is compared byte for
// byte with what OrvaneCodec writes for the same samples, so an encoder and its reference codec
// must share their settings, this bound included. Seeded input from signal goes through the
// encoder, split_frames takes the result apart, and StreamDecoder or the codec turns it back into
// samples. The failure tests check which samples stay pending after a call has thrown.
constexpr float kBound = 0.01f;

std::vector<float> signal(size_t count, uint32_t seed) {
    // A fresh generator for each call makes the samples depend only on count and seed, so a
    // failing test can be repeated.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = 5.0f * std::sin(static_cast<float>(i) * 0.01f) + noise(rng);
    return samples;
}

// Splits a concatenation of frames at the lengths their headers and record
// prefixes give; each frame must be a single-block, unindexed stream.
std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at < bytes.size()) {
        // 68 bytes are the 64-byte header and the 4-byte record length read below. EXPECT only
        // records a failure and carries on, so the check is repeated with a break to keep the
        // loads inside the buffer.
        EXPECT_GE(bytes.size() - at, 68u);
        if (bytes.size() - at < 68) break;
        EXPECT_EQ(load_u32(bytes.data() + at + 16), 1u) << "block_count of frame " << frames.size();
        EXPECT_EQ(load_u32(bytes.data() + at + 20) & kFlagIndexed, 0u);
        // The record length gives the body size only; record_size_for_body turns it into the size
        // of the whole record.
        const size_t length = 64 + record_size_for_body(load_u32(bytes.data() + at + 64));
        EXPECT_LE(at + length, bytes.size());
        if (at + length > bytes.size()) break;
        frames.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return frames;
}

// The count is read from bytes 8 to 15 of the header, so the frame must hold at least 16 bytes.
uint64_t frame_sample_count(const std::vector<uint8_t>& frame) {
    return load_u64(frame.data() + 8);
}

bool rate_mode_available() {
    try {
        (void)OrvaneCodec().compress(signal(4096, 1));
        return true;
    } catch (const StreamError& e) {
        // Only this exact message means that the mode is missing. Any other StreamError counts as
        // available, so the test that depends on it runs and shows the error instead of being
        // skipped.
        return std::string(e.what()) != "rate-targeted coding is not available yet";
    }
}

TEST(StreamEncoder, FeedsFullBlocksAndFlushesTheRemainder) {
    StreamEncoder encoder(4.0f, 0.3f, kBound);
    const std::vector<float> samples = signal(5000, 2);
    // 5000 samples are two blocks of 2048 and 904 left over.
    const std::vector<uint8_t> fed = encoder.feed(samples);
    const auto frames = split_frames(fed);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frame_sample_count(frames[0]), 2048u);
    EXPECT_EQ(frame_sample_count(frames[1]), 2048u);
    EXPECT_EQ(encoder.pending_samples(), 904u);

    const std::vector<uint8_t> flushed = encoder.flush();
    const auto last = split_frames(flushed);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(frame_sample_count(last[0]), 904u);
    EXPECT_EQ(encoder.pending_samples(), 0u);

    // Each frame is what compress writes for its samples, and decodes alone.
    const OrvaneCodec codec(4.0f, 0.3f, kBound);
    const std::span<const float> all(samples);
    // Equality with a separate compress call also shows that a frame carries nothing over from the
    // frames before it.
    EXPECT_EQ(frames[0], codec.compress(all.subspan(0, 2048)));
    EXPECT_EQ(frames[1], codec.compress(all.subspan(2048, 2048)));
    EXPECT_EQ(last[0], codec.compress(all.subspan(4096)));
    // The whole flags word is compared, so the index flag must be absent as well.
    EXPECT_EQ(load_u32(last[0].data() + 20), kFlagErrorBounded);
    std::vector<float> decoded(904);
    // The output span has exactly the frame's sample count. The values are not compared here; a
    // frame that can't be decoded alone would throw.
    codec.decompress(last[0], decoded);
}

TEST(StreamEncoder, OneSampleCompletesAPendingBlock) {
    StreamEncoder encoder(4.0f, 0.3f, kBound);
    const std::vector<float> samples = signal(2048, 3);
    // A block one sample short produces no bytes at all; the samples are only held.
    EXPECT_TRUE(encoder.feed(std::span<const float>(samples).first(2047)).empty());
    const std::vector<uint8_t> frame = encoder.feed(std::span<const float>(samples).last(1));
    ASSERT_EQ(split_frames(frame).size(), 1u);
    EXPECT_EQ(frame_sample_count(frame), 2048u);
    EXPECT_EQ(encoder.pending_samples(), 0u);
}

TEST(StreamEncoder, NothingPendingGivesNothing) {
    StreamEncoder encoder(4.0f, 0.3f, kBound);
    // With nothing pending, flush returns no bytes rather than an empty frame.
    EXPECT_TRUE(encoder.flush().empty());
    EXPECT_TRUE(encoder.feed({}).empty());
    EXPECT_TRUE(encoder.flush().empty());
    const std::vector<float> samples = signal(10, 4);
    (void)encoder.feed(samples);
    EXPECT_FALSE(encoder.flush().empty());
    EXPECT_TRUE(encoder.flush().empty());
    // No end state: a new frame starts after a flush.
    (void)encoder.feed(samples);
    EXPECT_EQ(encoder.pending_samples(), 10u);
    EXPECT_EQ(encoder.flush(), OrvaneCodec(4.0f, 0.3f, kBound).compress(samples));
}

class StreamEncoderPieces : public testing::TestWithParam<uint32_t> {};

TEST_P(StreamEncoderPieces, AnyPieceSizesGiveTheSameBytesAndDecodeBack) {
    const uint32_t seed = GetParam();
    std::mt19937 rng(seed);
    // The total lies between 6144 and 10239, so there are at least three full blocks and usually a
    // remainder for flush.
    const size_t total = 3 * 2048 + rng() % 4096;
    const std::vector<float> samples = signal(total, seed);

    StreamEncoder whole(4.0f, 0.3f, kBound);
    // Everything is fed at once here, and the flushed tail is appended so that the reference
    // covers all samples.
    std::vector<uint8_t> reference = whole.feed(samples);
    const std::vector<uint8_t> reference_tail = whole.flush();
    reference.insert(reference.end(), reference_tail.begin(), reference_tail.end());

    StreamEncoder pieces(4.0f, 0.3f, kBound);
    std::vector<uint8_t> bytes;
    size_t at = 0;
    while (at < total) {
        // Mostly small pieces, sometimes empty, sometimes several blocks.
        const size_t wanted = rng() % 5 == 0 ? rng() % 5000 : rng() % 300;
        // The last piece is cut to what remains. A piece of 0 makes no progress, but it tests an
        // empty feed, and the loop then draws again.
        const size_t piece = std::min(wanted, total - at);
        const std::vector<uint8_t> out = pieces.feed(std::span<const float>(samples).subspan(at, piece));
        bytes.insert(bytes.end(), out.begin(), out.end());
        at += piece;
    }
    const std::vector<uint8_t> tail = pieces.flush();
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    // The rest of the test decodes these bytes, so a mismatch ends it here.
    ASSERT_EQ(bytes, reference);

    // Back through the incremental decoder, fed in random byte pieces.
    StreamDecoder decoder;
    std::vector<float> decoded;
    size_t offset = 0;
    while (offset < bytes.size()) {
        // Up to 699 bytes at a time, without regard to frame boundaries, so headers and records
        // arrive in parts.
        const size_t piece = std::min<size_t>(rng() % 700, bytes.size() - offset);
        const std::vector<float> out = decoder.feed(std::span<const uint8_t>(bytes).subspan(offset, piece));
        decoded.insert(decoded.end(), out.begin(), out.end());
        offset += piece;
    }
    // This throws if any frame were left incomplete or any samples undelivered.
    decoder.flush();
    ASSERT_EQ(decoded.size(), total);
    const auto frames = split_frames(bytes);
    std::vector<float> expected;
    // A codec with default settings is enough for decoding, as the frames were written with other
    // ones and still have to decode.
    const OrvaneCodec codec;
    for (const auto& frame : frames) {
        std::vector<float> frame_samples(frame_sample_count(frame));
        codec.decompress(frame, frame_samples);
        expected.insert(expected.end(), frame_samples.begin(), frame_samples.end());
    }
    EXPECT_EQ(decoded, expected);
    for (size_t i = 0; i < total; ++i) {
        // The slack on top of the bound covers float rounding, which grows with the magnitude. A
        // sample of 5 allows about 2.4e-6 beyond 0.01, and magnitudes below 1 are treated as 1.
        const float bound = kBound + std::fmax(std::fabs(samples[i]), 1.0f) * 0x1p-21f;
        ASSERT_LE(std::fabs(samples[i] - decoded[i]), bound) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamEncoderPieces, testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// ---------------------------------------------------------------------------
// Failures and the state they leave

TEST(StreamEncoderFailure, ConstructionChecksTheCodecSettingsInOrder) {
    expect_exact_throw<std::invalid_argument>([] { (void)StreamEncoder(9.0f, 0.3f, 0.0f); },
                                              "target rate must be finite and in [2, 8]");
    // Both the deadzone factor and the error bound are invalid here. The message must name the
    // deadzone factor, which shows that it is checked first.
    expect_exact_throw<std::invalid_argument>([] { (void)StreamEncoder(4.0f, -1.0f, -1.0f); },
                                              "deadzone factor must be finite and non-negative");
    expect_exact_throw<std::invalid_argument>([] { (void)StreamEncoder(4.0f, 0.3f, -1.0f); },
                                              "absolute error bound must be finite and non-negative");
}

TEST(StreamEncoderFailure, ANonFiniteSampleKeepsItsBlockPendingForever) {
    constexpr const char* kNonFinite = "input contains a non-finite value";
    StreamEncoder encoder(4.0f, 0.3f, kBound);
    std::vector<float> samples = signal(6000, 6);
    // Index 3000 falls into the second block, which covers 2048 to 4095.
    samples[3000] = std::numeric_limits<float>::quiet_NaN();

    // The first block is fine, the second holds the NaN: the frame of the
    // first is lost with the failed call, and the failing block stays.
    expect_exact_throw<std::invalid_argument>([&] { (void)encoder.feed(samples); }, kNonFinite);
    // Only the failing block is held. The 1904 samples after it, from 4096 on, are not kept
    // either, or the count would be 3952.
    EXPECT_EQ(encoder.pending_samples(), 2048u);

    // An empty feed compresses nothing, so it cannot fail.
    EXPECT_TRUE(encoder.feed({}).empty());
    const std::vector<float> more = signal(5, 7);
    // Feed and flush both have to compress the full pending block first, so they fail the same way
    // each time. The five new samples are not added, which the unchanged count shows.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expect_exact_throw<std::invalid_argument>([&] { (void)encoder.feed(more); }, kNonFinite);
        expect_exact_throw<std::invalid_argument>([&] { (void)encoder.flush(); }, kNonFinite);
        EXPECT_EQ(encoder.pending_samples(), 2048u);
    }
}

TEST(StreamEncoderFailure, ANonFiniteSampleFailsOnlyTheCallThatCompletesItsBlock) {
    StreamEncoder encoder(4.0f, 0.3f, kBound);
    const std::vector<float> head = signal(1000, 8);
    EXPECT_TRUE(encoder.feed(head).empty());
    const std::vector<float> bad = {std::numeric_limits<float>::infinity()};
    // The infinity is accepted without an error, because samples are checked when their block is
    // compressed and not when they arrive.
    EXPECT_TRUE(encoder.feed(bad).empty());
    // 1000 + 1 + 1047 = 2048, so this call completes the block and gets the error, although its
    // own samples are all finite.
    const std::vector<float> rest = signal(1047, 9);
    expect_exact_throw<std::invalid_argument>([&] { (void)encoder.feed(rest); }, "input contains a non-finite value");
    EXPECT_EQ(encoder.pending_samples(), 2048u);
}

TEST(StreamEncoderFailure, ShortRateFrameFailsAndKeepsItsSamples) {
    if (!rate_mode_available()) GTEST_SKIP() << "rate-targeted coding is not built yet";
    // An error bound of 0 selects rate-targeted coding, here at the lowest rate the constructor
    // accepts.
    StreamEncoder encoder(2.0f, 0.3f, 0.0f);
    const std::vector<float> samples = signal(2048, 10);
    // The budget grows with the number of samples, and 200 are too few to pay for the fixed header
    // at this rate.
    EXPECT_TRUE(encoder.feed(std::span<const float>(samples).first(200)).empty());
    expect_exact_throw<RateBudgetExceeded>([&] { (void)encoder.flush(); },
                                           "fixed stream header exceeds requested cumulative rate budget");
    EXPECT_EQ(encoder.pending_samples(), 200u);
    // The 200 samples kept after the failed flush and these 1848 make a full block, which can bear
    // the header.
    const std::vector<uint8_t> frame = encoder.feed(std::span<const float>(samples).subspan(200));
    // The codec gets only the rate, so the equality also needs its default deadzone factor and
    // error bound to match the 0.3 and 0 given to the encoder.
    EXPECT_EQ(frame, OrvaneCodec(2.0f).compress(samples));
    EXPECT_EQ(encoder.pending_samples(), 0u);
}

}  // namespace
}  // namespace orvane
