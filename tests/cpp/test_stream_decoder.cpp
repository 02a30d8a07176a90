// Tests of StreamDecoder: chunked input, frames and damaged streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/stream_decoder.hpp"
#include "stream_builder.hpp"

namespace orvane::test {
namespace {

// Feeds StreamDecoder whole, split and damaged streams and checks the samples, the buffered byte
// count and the outcome of the calls. Calls that may fail go through observe, so a success and a
// thrown error are both compared as an Outcome. Damage cases come from a shared catalogue, and
// each runs on a fresh decoder that is fed once and then flushed. Several other tests share
// frame_sequence, which keeps the end offset and samples of each frame, so they can cut the bytes
// at chosen places and know what must come out.
Outcome feed_all_and_flush(const DamagedStream& stream) {
    return observe([&] {
        StreamDecoder decoder;
        const std::vector<float> samples = decoder.feed(stream.bytes);
        // A stream that is merely cut short passes feed, as more bytes could still follow. Only
        // the flush can report it, so both calls belong to one observation.
        decoder.flush();
        return same_bits(samples, stream.samples);
    });
}

std::vector<DamageCase> incremental_cases() {
    std::vector<DamageCase> selected;
    for (DamageCase& damage : damaged_stream_cases()) {
        // Cases without an incremental outcome have no expectation for this decoder. Leaving them
        // out is also what makes the dereference in the test below valid.
        if (damage.incremental) {
            selected.push_back(std::move(damage));
        }
    }
    return selected;
}

class StreamDecoderDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(StreamDecoderDamage, ReportsTheFirstFailingCheck) {
    const DamageCase& damage = GetParam();
    EXPECT_EQ(feed_all_and_flush(damage.make()), *damage.incremental);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, StreamDecoderDamage, ::testing::ValuesIn(incremental_cases()),
                         [](const auto& info) { return info.param.name; });

// Success means that nothing was thrown and exactly expected_samples came back. With the default
// of 0, a success therefore also states that the chunk delivered no samples.
Outcome feed(StreamDecoder& decoder, std::span<const uint8_t> chunk, size_t expected_samples = 0) {
    return observe([&] { return decoder.feed(chunk).size() == expected_samples; });
}

// Three frames as an incremental encoder would write them, then an indexed error-bounded one and an empty one.
struct FrameSequence {
    std::vector<uint8_t> bytes;
    // Each entry is the offset just past a frame within bytes, so a frame starts at the previous
    // entry, or at 0 for the first. Entries share their index with frame_samples.
    std::vector<size_t> frame_ends;
    std::vector<std::vector<float>> frame_samples;

    void append(const StreamBuilder& builder) {
        const std::vector<uint8_t> frame = builder.build();
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        // The size is taken after the insertion, which makes it the end of the new frame.
        frame_ends.push_back(bytes.size());
        frame_samples.push_back(builder.samples());
    }
};

FrameSequence frame_sequence() {
    FrameSequence frames;
    frames.append(synthetic_codebook_stream(2048, PredictorMode::Previous, false, 1));
    frames.append(synthetic_codebook_stream(2048, PredictorMode::Linear, false, 2));
    frames.append(synthetic_codebook_stream(17, PredictorMode::Harmonic, false, 3));
    frames.append(synthetic_error_bounded_stream(3000, PredictorMode::Previous, true, 4));
    frames.append(StreamBuilder{});
    return frames;
}

TEST(StreamDecoder, ByteAtATimeReturnsEachFrameWithItsLastByte) {
    const FrameSequence frames = frame_sequence();
    StreamDecoder decoder;
    size_t frame = 0;
    for (size_t i = 0; i < frames.bytes.size(); ++i) {
        const std::vector<float> samples = decoder.feed(std::span(&frames.bytes[i], 1));
        // i + 1 bytes have been fed so far, which matches the one-past-the-end offsets. The last
        // frame ends with the last byte, so the index never runs past frame_ends.
        if (i + 1 == frames.frame_ends[frame]) {
            ASSERT_TRUE(same_bits(samples, frames.frame_samples[frame])) << "frame " << frame;
            ++frame;
        } else {
            ASSERT_TRUE(samples.empty()) << "byte " << i;
        }
    }
    EXPECT_EQ(frame, frames.frame_ends.size());
    EXPECT_EQ(decoder.buffered_bytes(), 0u);
    decoder.flush();
}

TEST(StreamDecoder, OneChunkCompletingSeveralFramesReturnsThemInOrder) {
    const FrameSequence frames = frame_sequence();
    std::vector<float> expected;
    for (const std::vector<float>& samples : frames.frame_samples) {
        expected.insert(expected.end(), samples.begin(), samples.end());
    }
    StreamDecoder decoder;
    // Ten bytes of the second frame are less than its 64-byte header. The first call can return
    // only the first frame and has to keep those ten.
    const size_t split = frames.frame_ends[0] + 10;
    std::vector<float> samples = decoder.feed(std::span(frames.bytes).first(split));
    EXPECT_TRUE(same_bits(samples, frames.frame_samples[0]));
    EXPECT_EQ(decoder.buffered_bytes(), 10u);
    const std::vector<float> rest = decoder.feed(std::span(frames.bytes).subspan(split));
    samples.insert(samples.end(), rest.begin(), rest.end());
    EXPECT_TRUE(same_bits(samples, expected));
}

class LimitedFeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LimitedFeed, DeliversAtMostTheLimitPerCallAndTheRestLater) {
    const uint64_t limit = GetParam();
    const FrameSequence frames = frame_sequence();
    std::vector<float> expected;
    for (const std::vector<float>& samples : frames.frame_samples) {
        expected.insert(expected.end(), samples.begin(), samples.end());
    }
    StreamDecoder decoder;
    std::vector<float> delivered = decoder.feed(frames.bytes, limit);
    // An empty result is the signal that nothing is left, so the loop stops on it. Later calls
    // pass no bytes and only draw on what the first call left in the decoder.
    for (std::vector<float> more = delivered; !more.empty();) {
        ASSERT_LE(more.size(), limit);
        more = decoder.feed({}, limit);
        delivered.insert(delivered.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(same_bits(delivered, expected));
    EXPECT_EQ(decoder.pending_samples(), 0u);
    EXPECT_EQ(decoder.buffered_bytes(), 0u);
    decoder.flush();
}

// 2047, 2048 and 2049 lie around the size of the first frame, 4096 equals the first two frames
// together, and 17 is the size of the third.
INSTANTIATE_TEST_SUITE_P(StreamDecoder, LimitedFeed,
                         ::testing::Values(1, 17, 2047, 2048, 2049, 4096, 9112, StreamDecoder::kNoSampleLimit));

TEST(StreamDecoder, FlushRefusesWhileALimitedFeedLeftSamples) {
    const FrameSequence frames = frame_sequence();
    StreamDecoder decoder;
    EXPECT_EQ(decoder.feed(frames.bytes, 100).size(), 100u);
    // Only the first frame, of 2048 samples, has been decoded: 2048 - 100 = 1948 are pending.
    // Frames still waiting as bytes are not counted.
    EXPECT_EQ(decoder.pending_samples(), 2048u - 100u);
    // flush returns nothing, while observe needs a callable that yields a bool.
    const auto flush = [&] {
        decoder.flush();
        return true;
    };
    EXPECT_EQ(observe(flush), (Outcome{OutcomeKind::OtherStreamError, "stream decoder holds undelivered samples"}));
}

TEST(StreamDecoder, ZeroLimitIsRefused) {
    StreamDecoder decoder;
    EXPECT_EQ(observe([&] { return decoder.feed({}, 0).empty(); }),
              invalid_argument("maximum sample count must be positive"));
}

TEST(StreamDecoder, EmptyFramesAreConsumedWithoutSamples) {
    StreamDecoder decoder;
    // These are the four combinations of the two lowest flag bits. One decoder takes them in turn,
    // so an empty frame must leave nothing behind for the next.
    for (const uint32_t flags : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(feed(decoder, catalogue::empty_stream(flags).bytes), success());
        EXPECT_EQ(decoder.buffered_bytes(), 0u);
    }
    EXPECT_EQ(feed(decoder, {}), success());
}

TEST(StreamDecoder, HeaderIsCheckedWhenItsLastByteArrives) {
    const std::vector<uint8_t> garbage(64, 0xAB);
    StreamDecoder decoder;
    // The magic is already wrong in the first bytes, yet nothing is reported until all 64 header
    // bytes are there.
    EXPECT_EQ(feed(decoder, std::span(garbage).first(63)), success());
    EXPECT_EQ(decoder.buffered_bytes(), 63u);
    EXPECT_EQ(feed(decoder, std::span(garbage).subspan(63)), corrupted("invalid OrvaneStream magic"));
    // The byte that completed the bad header stays in the buffer although the call failed.
    EXPECT_EQ(decoder.buffered_bytes(), 64u);
}

TEST(StreamDecoder, FrameSampleLimitIsCheckedOnTheHeaderAlone) {
    // At 2048 samples to a block, 2^26 samples need 2^15 blocks, so this header is consistent and
    // exactly at the limit.
    std::vector<uint8_t> at_limit = stream_header(6, uint64_t{1} << 26, uint32_t{1} << 15, 0);
    StreamDecoder accepting;
    EXPECT_EQ(feed(accepting, at_limit), success());
    EXPECT_EQ(accepting.buffered_bytes(), 64u);

    // One sample more needs one block more. Raising both keeps the header consistent, so the
    // sample limit is the only reason to refuse it.
    const std::vector<uint8_t> above = stream_header(6, (uint64_t{1} << 26) + 1, (uint32_t{1} << 15) + 1, 0);
    StreamDecoder refusing;
    EXPECT_EQ(feed(refusing, above), corrupted("incremental frame sample limit exceeded"));
}

TEST(StreamDecoder, RecordLengthIsCheckedAsSoonAsItArrives) {
    std::vector<uint8_t> bytes = stream_header(6, 4096, 2, 0);
    append_u32(bytes, 27);
    StreamDecoder decoder;
    // The record length takes bytes 64 to 67, so 67 bytes still lack its last one. The next byte
    // completes the value 27, which is refused before any of the body arrives.
    EXPECT_EQ(feed(decoder, std::span(bytes).first(67)), success());
    EXPECT_EQ(feed(decoder, std::span(bytes).subspan(67)), corrupted("invalid block body size"));
}

TEST(StreamDecoder, FlushFailsWhileAFrameIsUnfinishedAndChangesNothing) {
    const std::vector<uint8_t> bytes = synthetic_codebook_stream(100, PredictorMode::Previous, true, 8).build();
    StreamDecoder decoder;
    decoder.flush();
    EXPECT_EQ(feed(decoder, std::span(bytes).first(bytes.size() - 1)), success());
    const Outcome truncated = corrupted("truncated incremental stream");
    EXPECT_EQ(observe([&] {
                  decoder.flush();
                  return true;
              }),
              truncated);
    // The failed flush dropped nothing, so the one missing byte below still completes the frame
    // and yields its 100 samples.
    EXPECT_EQ(decoder.buffered_bytes(), bytes.size() - 1);
    EXPECT_EQ(feed(decoder, std::span(bytes).last(1), 100), success());
    decoder.flush();
    // A flushed decoder starts a new frame with the next byte.
    EXPECT_EQ(feed(decoder, bytes, 100), success());
    decoder.flush();
}

TEST(StreamDecoder, IndexFooterChecksumIsCheckedWhenTheFooterCompletes) {
    std::vector<uint8_t> bytes = synthetic_codebook_stream(3000, PredictorMode::Previous, true, 9).build();
    bytes.back() ^= 0x01;
    StreamDecoder decoder;
    // This success also states that no samples came back: the blocks are complete, but an indexed
    // frame delivers nothing until its footer has been checked.
    EXPECT_EQ(feed(decoder, std::span(bytes).first(bytes.size() - 1)), success());
    EXPECT_EQ(feed(decoder, std::span(bytes).last(1)), corrupted("invalid incremental index footer"));
}

// A failing call keeps every byte, so the frames before the bad one are decoded again by the next call, which
// then meets the same failure.
TEST(StreamDecoder, FailedFeedKeepsTheBufferAndFailsAgain) {
    const std::vector<uint8_t> good = synthetic_codebook_stream(2048, PredictorMode::Previous, false, 10).build();
    std::vector<uint8_t> bad = good;
    // 64 skips the stream header. The flipped bit lies inside the block record, so the header and
    // record length still pass and the checksum is what fails.
    bad[64 + field::codebook + 20] ^= 0x02;
    std::vector<uint8_t> bytes = good;
    bytes.insert(bytes.end(), bad.begin(), bad.end());

    StreamDecoder decoder;
    const Outcome crc = corrupted("block CRC32-C mismatch");
    EXPECT_EQ(feed(decoder, bytes), crc);
    EXPECT_EQ(decoder.buffered_bytes(), bytes.size());
    // An empty chunk is enough to try the buffered frames again.
    EXPECT_EQ(feed(decoder, {}), crc);
    EXPECT_EQ(decoder.buffered_bytes(), bytes.size());
    // Flush does not decode the frames again; it reports the bytes left over, hence a different
    // message from feed.
    EXPECT_EQ(observe([&] {
                  decoder.flush();
                  return true;
              }),
              corrupted("truncated incremental stream"));
    EXPECT_EQ(decoder.buffered_bytes(), bytes.size());
}

// One frame whose records are all 16 MiB long: 2^28 bytes of it stay buffered, one more byte is refused and not
// appended.
TEST(StreamDecoder, BufferHoldsAtMost2Pow28Bytes) {
    constexpr uint64_t kLimit = uint64_t{1} << 28;
    // The length field written below says 16777216, and a whole record takes 64 bytes more than
    // that.
    constexpr uint64_t kRecord = 16777280;
    std::vector<uint8_t> chunk(kRecord, 0);
    put_u32(chunk, 0, 16777216);
    StreamDecoder decoder;
    ASSERT_EQ(feed(decoder, stream_header(6, uint64_t{1} << 26, uint32_t{1} << 15, 0)), success());
    uint64_t fed = 64;
    // After the 64-byte header 15 whole records fit, which makes 251659264 bytes; the partial
    // record after the loop adds the remaining 16776192. The zero-filled records are accepted
    // because the frame, with 2^15 blocks, never completes and so is not decoded.
    while (fed + kRecord <= kLimit) {
        ASSERT_EQ(feed(decoder, chunk), success());
        fed += kRecord;
    }
    ASSERT_EQ(feed(decoder, std::span(chunk).first(kLimit - fed)), success());
    EXPECT_EQ(decoder.buffered_bytes(), kLimit);
    EXPECT_EQ(feed(decoder, std::span(chunk).first(1)), corrupted("stream decoder buffer limit exceeded"));
    EXPECT_EQ(decoder.buffered_bytes(), kLimit);
}

}  // namespace
}  // namespace orvane::test
