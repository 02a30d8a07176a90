// stream_info, join_streams and split_stream: header reading and length
// measurement, joining the frames of the incremental encoder into one stream
// and splitting it back, with the readers' checks on what is copied.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/stream_encoder.hpp"
#include "orvane/stream_info.hpp"
#include "orvane/stream_join.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// Compresses synthetic waves, then inspects, joins, splits and decodes the resulting bytes. The
// helpers feed one another: read_stream_info gives the sample count that sizes the decode buffer,
// and its byte_length tells where the next of several concatenated frames starts. Most comparisons
// are exact, on bytes or on decoded floats, because joining and splitting must not change any
// sample. The failure tests damage or combine valid streams and expect one particular exception
// class and message.
std::vector<float> wave(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(std::sin(0.01 * i) * 10.0 + 0.001 * i);
    return samples;
}

std::vector<float> decoded(std::span<const uint8_t> stream) {
    // The output buffer must be sized before decompress is called, and the header is where the
    // sample count comes from.
    std::vector<float> out(read_stream_info(stream).sample_count);
    OrvaneCodec().decompress(stream, out);
    return out;
}

std::vector<uint8_t> concatenated(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::vector<uint8_t> join_one(const std::vector<uint8_t>& part, bool indexed) {
    // The whole vector is passed as a single part, even when it holds several frames back to back,
    // so join_streams has to find the frame boundaries inside a part itself.
    const std::span<const uint8_t> parts[] = {part};
    return join_streams(parts, indexed);
}

TEST(StreamInfo, ReportsHeaderFieldsAndLengthOfTheFirstFrame) {
    const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, 0.01f, true, true).compress(wave(5000));
    // A second copy follows the stream, so byte_length must be measured from the first frame's own
    // contents and not taken from the size of the input.
    const StreamInfo info = read_stream_info(concatenated(stream, stream));
    EXPECT_EQ(info.version, 6);
    EXPECT_TRUE(info.error_bounded);
    EXPECT_EQ(info.sample_count, 5000u);
    // 5000 samples fill two blocks of 2048 and leave 904 for the third.
    EXPECT_EQ(info.block_count, 3u);
    EXPECT_TRUE(info.indexed);
    EXPECT_EQ(info.byte_length, stream.size());
}

TEST(StreamInfo, ChecksTheHeaderLikeTheWholeStreamReader) {
    std::vector<uint8_t> stream = OrvaneCodec().compress(wave(3000));
    // 63 bytes is one short of the 64-byte header, while the next case has a whole header and
    // lacks just the last byte of the final record.
    expect_exact_throw<CorruptedStreamException>([&] { read_stream_info(std::span<const uint8_t>(stream).first(63)); },
                                                 "OrvaneStream buffer overrun");
    expect_exact_throw<CorruptedStreamException>(
        [&] { read_stream_info(std::span<const uint8_t>(stream).first(stream.size() - 1)); }, "truncated block record");
    stream[4] = 7;
    expect_exact_throw<UnsupportedWireFormatException>([&] { read_stream_info(stream); },
                                                       "unsupported OrvaneStream wire format version");
    // The version is put back first, since the version check would otherwise hide the block count
    // error. 3000 samples need 2 blocks, so a count of 9 contradicts the sample count.
    stream[4] = 6;
    stream[16] = 9;
    expect_exact_throw<CorruptedStreamException>([&] { read_stream_info(stream); }, "inconsistent block count");
}

TEST(JoinStreams, EncoderFramesBecomeOneStreamWithTheSameSamples) {
    const std::vector<float> samples = wave(5000);
    StreamEncoder encoder(4.0f, 0.3f, 0.0f);
    const std::vector<uint8_t> fed = encoder.feed(samples);
    const std::vector<uint8_t> frames = concatenated(fed, encoder.flush());
    std::vector<float> expected;
    // The reference samples come from decoding the frames one at a time. The position advances by
    // each frame's measured length, which includes its header.
    for (size_t at = 0; at < frames.size();) {
        const std::span<const uint8_t> frame = std::span<const uint8_t>(frames).subspan(at);
        const StreamInfo info = read_stream_info(frame);
        const std::vector<float> part = decoded(frame.first(info.byte_length));
        expected.insert(expected.end(), part.begin(), part.end());
        at += info.byte_length;
    }
    // One set of frames is joined with and without an index, and the decoded samples must be the
    // same both times.
    for (const bool indexed : {false, true}) {
        const std::vector<uint8_t> joined = join_one(frames, indexed);
        const StreamInfo info = read_stream_info(joined);
        EXPECT_EQ(info.block_count, 3u);
        EXPECT_EQ(info.indexed, indexed);
        EXPECT_EQ(info.byte_length, joined.size());
        EXPECT_EQ(decoded(joined), expected);
    }
}

TEST(JoinStreams, SplitThenJoinGivesBackTheSameBytes) {
    for (const bool indexed : {false, true}) {
        const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, 0.0f, indexed, true).compress(wave(9000));
        for (const uint32_t blocks_per_frame : {1u, 2u, 7u}) {
            // The frames get the opposite index setting to the stream, so the join has to build or
            // drop the footer to reproduce the original bytes. 9000 samples make 5 blocks, giving
            // 5 frames of one block, 3 frames of up to two, or a single frame when 7 are allowed.
            const std::vector<uint8_t> frames = split_stream(stream, blocks_per_frame, !indexed);
            EXPECT_EQ(join_one(frames, indexed), stream) << blocks_per_frame;
        }
    }
}

TEST(JoinStreams, RefusesFramesThatCannotFormOneStream) {
    const std::vector<uint8_t> rate = OrvaneCodec().compress(wave(1000));
    const std::vector<uint8_t> bounded = OrvaneCodec(4.0f, 0.3f, 0.1f, false, true).compress(wave(2048));
    const std::vector<uint8_t> full_rate = OrvaneCodec().compress(wave(2048));
    // Both inputs hold exactly one full block, so the short-block rule cannot be what rejects
    // them.
    expect_exact_throw<std::invalid_argument>([&] { join_one(concatenated(full_rate, bounded), false); },
                                              "frames differ in quantization mode");
    expect_exact_throw<std::invalid_argument>([&] { join_one(concatenated(rate, full_rate), false); },
                                              "only the last joined block may hold fewer than 2048 samples");
    std::vector<uint8_t> damaged = full_rate;
    // Skips the 64-byte header and flips a bit at byte 40 of the first record, which leaves the
    // framing intact, so the checksum is what reveals the change.
    damaged[64 + 40] ^= 1;
    expect_exact_throw<CorruptedStreamException>([&] { join_one(damaged, false); }, "block CRC32-C mismatch");
    expect_exact_throw<CorruptedStreamException>(
        [&] { join_one(std::vector<uint8_t>(full_rate.begin(), full_rate.end() - 1), false); },
        "truncated block record");
}

TEST(JoinStreams, FramesWithoutSamplesContributeNothing) {
    const std::vector<uint8_t> empty = OrvaneCodec(4.0f, 0.3f, 0.1f, false, true).compress({});
    const std::vector<uint8_t> rate = OrvaneCodec().compress(wave(1000));
    // The empty frames are error bounded and the middle one is not, yet the join succeeds, so a
    // frame without samples takes no part in the mode check. The one at the end also shows that a
    // short block may be followed by an empty frame.
    const std::vector<uint8_t> joined = join_one(concatenated(empty, concatenated(rate, empty)), false);
    EXPECT_EQ(joined, rate);
}

TEST(SplitStream, RefusesZeroBlocksPerFrameAndTrailingBytes) {
    const std::vector<uint8_t> stream = OrvaneCodec().compress(wave(1000));
    expect_exact_throw<std::invalid_argument>([&] { split_stream(stream, 0, false); },
                                              "blocks per frame must be positive");
    // Splitting takes exactly one stream, unlike joining, so a second valid stream behind the
    // first counts as trailing bytes.
    expect_exact_throw<CorruptedStreamException>([&] { split_stream(concatenated(stream, stream), 1, false); },
                                                 "inconsistent stream framing");
}

}  // namespace
}  // namespace orvane
