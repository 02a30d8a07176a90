// The three dense readers (whole stream, view, incremental) against damaged
// streams: each fault is reported by its check with the fixed class and
// message; every truncation and every single bit flip is refused; garbage
// behind valid checksums never crashes a reader.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dense/dense_errors.hpp"
#include "dense_test_support.hpp"
#include "orvane/dense.hpp"
#include "orvane/errors.hpp"
#include "test_support.hpp"

namespace orvane::dense::test {
namespace {

// Small segments keep the shared stream short. That matters because the truncation and bit-flip
// tests decode it again for each byte or bit, so their cost grows with the square of its length.
constexpr size_t kSegment = 256;

// 808 samples: three full segments and a last one of 40, so both full and partial segments are
// present for the fault cases. The vector is built on first use and shared after that.
const std::vector<float>& samples() {
    static const std::vector<float> x = awkward(3 * kSegment + 40);
    return x;
}

// Shared by the tests and returned as const, so a test that damages the stream has to copy it
// first.
const std::vector<uint8_t>& valid_stream() {
    static const std::vector<uint8_t> stream = compress(samples(), 1e-3, kSegment);
    return stream;
}

void read_whole(const std::vector<uint8_t>& stream) {
    decompress(stream);
}

// The whole range is read because building the view does not check the segment bodies. Faults
// inside a segment surface only when read reaches it.
void read_view(const std::vector<uint8_t>& stream) {
    const DenseView view(stream);
    std::vector<float> out(view.sample_count());
    view.read(0, view.sample_count(), out);
}

// Feeds the stream in pieces; returns the samples handed out before any error.
std::vector<float> read_incremental(const std::vector<uint8_t>& stream, size_t piece, bool& failed,
                                    std::function<void(const std::exception&)> on_error = {}) {
    DenseDecoder decoder;
    // Declared outside the try block so that samples handed out before a failure are still
    // returned.
    std::vector<float> seen;
    failed = false;
    try {
        // For an empty stream the loop does not run, and the truncation is reported by finish.
        for (size_t at = 0; at < stream.size(); at += piece) {
            const auto part = decoder.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            seen.insert(seen.end(), part.begin(), part.end());
        }
        decoder.finish();
    } catch (const CorruptedStreamException& e) {
        failed = true;
        // The callback runs inside the handler, so it may use a bare throw to pass the current
        // exception on to the caller.
        if (on_error) on_error(e);
    }
    return seen;
}

// One way to damage a valid stream and what the readers must say about it. The incremental reader
// has its own message because it meets the parts of a stream in order and cannot look at the
// footer first, so the same damage may trip a different check.
struct Fault {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> damage;
    // True when UnsupportedWireFormatException is expected instead of CorruptedStreamException.
    bool unsupported;
    std::string whole_message;        // the whole-stream reader and the view
    std::string incremental_message;  // the incremental reader
};

// Overwrites one body byte and then renews the segment checksum. Without that the checksum test
// would report the damage first, and the check of the body contents would never be reached.
void set_body_byte(std::vector<uint8_t>& s, size_t segment, size_t offset, uint8_t value) {
    const StreamLayout layout = layout_of(s);
    const size_t body = layout.frame_offsets[segment] + varint_size(layout.body_sizes[segment]) + kFrameCrcSize;
    s[body + offset] = value;
    resign_segment(s, layout.frame_offsets[segment], layout.body_sizes[segment]);
}

// Needs a stream of at least kFooterSize bytes, since the unsigned subtraction would wrap on a
// shorter one.
size_t footer_at(const std::vector<uint8_t>& s) {
    return s.size() - kFooterSize;
}

// Cases that call a resign function target a check behind a checksum; those that leave the
// checksum stale mostly target the checksum itself.
std::vector<Fault> faults() {
    return {
        {"Empty", [](auto& s) { s.clear(); }, false, kErrorTruncated, kErrorTruncated},
        {"MagicOnly", [](auto& s) { s.resize(4); }, false, kErrorTruncated, kErrorTruncated},
        {"BadMagic", [](auto& s) { s[0] ^= 1; }, false, kErrorNotDense, kErrorNotDense},
        {"Version",
         [](auto& s) {
             s[kHeaderVersionOffset] = 2;
             resign_header(s);
         },
         true, kErrorVersion, kErrorVersion},
        {"HeaderChecksum", [](auto& s) { s[kHeaderBoundOffset] ^= 1; }, false, kErrorHeaderChecksum,
         kErrorHeaderChecksum},
        {"SegmentSizeTooSmall",
         [](auto& s) {
             // A log2 of 7 means segments of 128 samples, one step below the smallest accepted
             // size of 256.
             s[kHeaderSegmentLog2Offset] = 7;
             resign_header(s);
         },
         false, kErrorHeader, kErrorHeader},
        {"UnknownMode",
         [](auto& s) {
             s[kHeaderModeOffset] = 1;
             resign_header(s);
         },
         false, kErrorHeader, kErrorHeader},
        {"ReservedHeaderByte",
         [](auto& s) {
             s[kHeaderReservedOffset] = 1;
             resign_header(s);
         },
         false, kErrorHeader, kErrorHeader},
        {"NegativeBound",
         [](auto& s) {
             // Only the upper half of the stored double is replaced, which carries the sign, the
             // exponent and the top mantissa bits. The low bits of the old bound stay, so the
             // result is a negative number very close to -0.5.
             store_u32(s.data() + kHeaderBoundOffset + 4, std::bit_cast<uint64_t>(-0.5) >> 32);
             resign_header(s);
         },
         false, kErrorHeader, kErrorHeader},
        {"FooterMagic", [](auto& s) { s.back() ^= 1; }, false, kErrorFooterMissing, kErrorFooterMissing},
        {"IndexChecksum", [](auto& s) { s[footer_at(s)] ^= 1; }, false, kErrorIndexChecksum, kErrorIndexChecksum},
        {"SampleCountBeyondTheLastSegment",
         [](auto& s) {
             // The count goes from 808 to 809, which still fits four segments, so the index looks
             // plausible. The whole reader and the view fail on the last segment, which holds 40
             // samples and not 41; the incremental reader has already decoded it and blames the
             // index.
             s[footer_at(s)] += 1;
             resign_index(s);
         },
         false, kErrorSegment, kErrorIndex},
        {"SampleCountNeedsAnotherSegment",
         [](auto& s) {
             // Adding one to the second byte raises the count by 256, from 808 to 1064. That needs
             // five segments, while the index lists four.
             s[footer_at(s) + 1] += 1;
             resign_index(s);
         },
         false, kErrorIndex, kErrorIndex},
        {"ZeroBodySizeInIndex",
         [](auto& s) {
             store_u32(s.data() + layout_of(s).index_offset, 0);
             resign_index(s);
         },
         false, kErrorIndex, kErrorIndex},
        {"IndexEntriesSwapped",
         [](auto& s) {
             // Swapping two entries leaves the sum of the body sizes unchanged, so only a
             // comparison with the frames themselves can notice it. The case depends on the first
             // two bodies having different sizes.
             const size_t index = layout_of(s).index_offset;
             const uint32_t first = load_u32(s.data() + index);
             store_u32(s.data() + index, load_u32(s.data() + index + 4));
             store_u32(s.data() + index + 4, first);
             resign_index(s);
         },
         false, kErrorFrame, kErrorIndex},
        {"TerminatorMissing", [](auto& s) { s[layout_of(s).index_offset - 1] = 1; }, false, kErrorIndex,
         kErrorSegmentChecksum},
        {"SegmentChecksum", [](auto& s) { s[layout_of(s).frame_offsets[1] + 9] ^= 4; }, false, kErrorSegmentChecksum,
         kErrorSegmentChecksum},
        {"UnknownPredictor", [](auto& s) { set_body_byte(s, 0, 0, 7); }, false, kErrorSegment, kErrorSegment},
        {"ReservedBodyBits", [](auto& s) { set_body_byte(s, 0, 0, s[layout_of(s).frame_offsets[0] + 6] | 0x10); },
         false, kErrorSegment, kErrorSegment},
        {"PartialFlagOnAFullSegment", [](auto& s) { set_body_byte(s, 1, 0, 0x80); }, false, kErrorSegment,
         kErrorSegment},
        {"TrailingByte", [](auto& s) { s.push_back(0); }, false, kErrorFooterMissing, kErrorTrailing},
        {"LastByteMissing", [](auto& s) { s.pop_back(); }, false, kErrorFooterMissing, kErrorTruncated},
    };
}

class DenseReaderFault : public ::testing::TestWithParam<Fault> {};

// Expected appears in no parameter, so each call has to name the exception class.
template <typename Expected>
void expect_fault(const std::function<void()>& fn, const std::string& message) {
    expect_exact_throw<Expected>(fn, message);
}

TEST_P(DenseReaderFault, IsReportedByItsCheck) {
    const Fault& f = GetParam();
    std::vector<uint8_t> stream = valid_stream();
    f.damage(stream);
    const auto incremental = [&] {
        bool failed = false;
        // The bare throw rethrows the exception being handled in read_incremental, keeping its
        // exact class, which expect_exact_throw compares. Feeding 13 bytes at a time lets fields
        // of several bytes fall across two calls.
        read_incremental(stream, 13, failed, [](const std::exception&) { throw; });
    };
    if (f.unsupported) {
        expect_fault<UnsupportedWireFormatException>([&] { read_whole(stream); }, f.whole_message);
        expect_fault<UnsupportedWireFormatException>([&] { read_view(stream); }, f.whole_message);
        expect_fault<UnsupportedWireFormatException>(incremental, f.incremental_message);
    } else {
        expect_fault<CorruptedStreamException>([&] { read_whole(stream); }, f.whole_message);
        expect_fault<CorruptedStreamException>([&] { read_view(stream); }, f.whole_message);
        expect_fault<CorruptedStreamException>(incremental, f.incremental_message);
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DenseReaderFault, ::testing::ValuesIn(faults()),
                         [](const auto& info) { return info.param.name; });

// Only the class is checked, since the message depends on where the cut falls: an empty stream is
// reported as truncated, one lacking its last byte as having no footer.
TEST(DenseReaders, EveryTruncationIsRefused) {
    const std::vector<uint8_t>& stream = valid_stream();
    const std::vector<float> expected = decompress(stream);
    for (size_t size = 0; size < stream.size(); ++size) {
        const std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(size));
        EXPECT_THROW(read_whole(cut), CorruptedStreamException) << size;
        EXPECT_THROW(read_view(cut), CorruptedStreamException) << size;
        bool failed = false;
        const std::vector<float> seen = read_incremental(cut, 64, failed);
        // The incremental reader may already have handed out samples when the stream ends early.
        // They must be a bit-exact prefix of the real decode, and the missing end must still be
        // reported.
        EXPECT_TRUE(failed) << size;
        ASSERT_LE(seen.size(), expected.size());
        EXPECT_TRUE(same_bits(seen.data(), expected.data(), seen.size())) << size;
    }
}

TEST(DenseReaders, EverySingleBitFlipIsRefused) {
    const std::vector<uint8_t>& stream = valid_stream();
    const std::vector<float> expected = decompress(stream);
    for (size_t bit = 0; bit < 8 * stream.size(); ++bit) {
        std::vector<uint8_t> flipped = stream;
        // Bit 19, for example, is bit 3 of byte 2. A flip in the version byte must also count as
        // corruption here, unlike the Version case in faults(), which renews the header checksum.
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_THROW(read_whole(flipped), CorruptedStreamException) << bit;
        EXPECT_THROW(read_view(flipped), CorruptedStreamException) << bit;
        bool failed = false;
        const std::vector<float> seen = read_incremental(flipped, 100, failed);
        EXPECT_TRUE(failed) << bit;
        ASSERT_LE(seen.size(), expected.size());
        // Noticing the flip is not enough: no wrong sample may have been handed out before the
        // error.
        EXPECT_TRUE(same_bits(seen.data(), expected.data(), seen.size())) << bit;
    }
}

TEST(DenseReaders, GarbageBehindValidChecksumsNeverCrashes) {
    std::mt19937 random(11);
    const std::vector<uint8_t>& stream = valid_stream();
    const StreamLayout layout = layout_of(stream);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> damaged = stream;
        const size_t segment = random() % layout.frame_offsets.size();
        const size_t body = layout.frame_offsets[segment] + varint_size(layout.body_sizes[segment]) + kFrameCrcSize;
        // One to four random bytes of one body are overwritten. Hits may fall on the same byte or
        // write the value already there, so a round can leave the stream unchanged.
        for (int hits = 1 + static_cast<int>(random() % 4); hits > 0; --hits)
            damaged[body + random() % layout.body_sizes[segment]] = static_cast<uint8_t>(random());
        resign_segment(damaged, layout.frame_offsets[segment], layout.body_sizes[segment]);
        try {
            // Decoding may succeed with wrong values, so only the length is compared. It must
            // still be right because the damage stays within a body and leaves the footer alone.
            EXPECT_EQ(decompress(damaged).size(), samples().size());
        } catch (const CorruptedStreamException& e) {
            // Checksums, body sizes and index all still agree, so the contents of the segment are
            // the only thing left to complain about.
            EXPECT_EQ(std::string(e.what()), kErrorSegment);
        }
    }
}

TEST(DenseView, RefusesRangesOutsideTheStream) {
    const DenseView view(valid_stream());
    std::vector<float> out(2);
    const uint64_t n = view.sample_count();
    expect_exact_throw<std::out_of_range>([&] { view.read(n - 1, 2, out); }, kErrorSlice);
    // Start plus count wraps around to 1 here, so a range check that simply added them would let
    // this through.
    expect_exact_throw<std::out_of_range>([&] { view.read(UINT64_MAX, 2, out); }, kErrorSlice);
    // The range itself is valid, but the destination holds two floats and not three, hence a
    // different exception class.
    expect_exact_throw<std::invalid_argument>([&] { view.read(0, 3, out); }, kErrorDestination);
}

TEST(DenseView, DecodesOnlyTheSegmentsARangeOverlaps) {
    // Damage segment 2: ranges inside segments 0 and 1 still read, a range touching 2 does not.
    std::vector<uint8_t> stream = valid_stream();
    // Byte 9 of the frame lies past the size and the checksum, inside the body. The checksum is
    // left stale on purpose.
    stream[layout_of(stream).frame_offsets[2] + 9] ^= 1;
    const DenseView view(stream);
    std::vector<float> out(2 * kSegment);
    view.read(0, 2 * kSegment, out);
    EXPECT_TRUE(same_bits(out.data(), decompress(valid_stream()).data(), out.size()));
    std::vector<float> one(1);
    // Sample 512 is the first of segment 2. Asking for this single sample is enough to have the
    // segment's checksum tested.
    expect_exact_throw<CorruptedStreamException>([&] { view.read(2 * kSegment, 1, one); }, kErrorSegmentChecksum);
}

// After its first failure the decoder stays failed: an intact stream fed next and a call to finish
// both give the original error again. A fresh decoder is needed to read another stream.
TEST(DenseDecoder, RepeatsItsFailure) {
    DenseDecoder decoder;
    std::vector<uint8_t> bad = valid_stream();
    bad[0] ^= 1;
    expect_exact_throw<CorruptedStreamException>([&] { decoder.feed(bad); }, kErrorNotDense);
    expect_exact_throw<CorruptedStreamException>([&] { decoder.feed(valid_stream()); }, kErrorNotDense);
    expect_exact_throw<CorruptedStreamException>([&] { decoder.finish(); }, kErrorNotDense);
}

}  // namespace
}  // namespace orvane::dense::test
