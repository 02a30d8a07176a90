// The shared wire layout: each structure's writer and reader round trip, and
// the header-prefix check every reader makes first.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/error_tokens.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

// Writes headers, block records, index footers and error tokens into byte vectors, reads them
// back, and then damages single bytes to see which check notices. The round trips compare fields
// through the readers and also probe raw offsets, so a writer and reader that share the same
// mistake are less likely to pass. The header checks run from a table in which each case edits a
// valid header and names the expected exception and text. Their order matters: when two things are
// wrong, the earlier check must be the one reported.
TEST(StreamHeaderLayout, WriteThenReadRoundTrips) {
    // The sample count needs more than 32 bits, which shows that the field is stored at full
    // width. The block count is deliberately unrelated to it, as 2048-sample blocks would give
    // 2386093, so writing and reading must move the fields without comparing them.
    const StreamHeader written{.version = kLegacyWireVersion,
                               .sample_count = 0x123456789ull,
                               .block_count = 0x91A2B3u,
                               .flags = kFlagErrorBounded};
    // The existing byte proves that the writer appends instead of overwriting, and it puts the
    // header at an odd offset within the buffer.
    std::vector<uint8_t> bytes{0xEE};
    write_stream_header(bytes, written);
    ASSERT_EQ(bytes.size(), 1 + kStreamHeaderSize);
    const StreamHeader read = read_stream_header(bytes.data() + 1);
    EXPECT_EQ(read.magic, kStreamMagic);
    EXPECT_EQ(read.version, kLegacyWireVersion);
    EXPECT_EQ(read.header_extension, 0);
    EXPECT_EQ(read.sample_count, written.sample_count);
    EXPECT_EQ(read.block_count, written.block_count);
    EXPECT_EQ(read.flags, kFlagErrorBounded);
    EXPECT_TRUE(read.error_bounded());
    EXPECT_FALSE(read.indexed());
    // The rest of the header has to be written as zeros, because the padding check rejects any
    // other value.
    for (uint64_t offset = kHeaderReservedOffset; offset < kStreamHeaderSize; ++offset)
        EXPECT_EQ(bytes[1 + offset], 0) << offset;
}

TEST(StreamHeaderLayout, UnknownFlagsAreEveryBitOutsideTheKnownMask) {
    // Bits 0 and 1 are the known flags, so 0 to 3 pass. The value 5 below combines a known bit
    // with an unknown one and must still count as unknown.
    for (uint32_t flags : {0u, 1u, 2u, 3u}) EXPECT_FALSE(StreamHeader{.flags = flags}.has_unknown_flags()) << flags;
    for (uint32_t flags : {4u, 5u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_TRUE(StreamHeader{.flags = flags}.has_unknown_flags()) << flags;
}

// Lets a table row name the exception class it expects; the catch handlers compare it with the
// class they caught.
enum class Raised { Corrupted, Unsupported, Deprecated };

// One row of the header check table. The damage function edits a valid header, and available is
// the length reported to the checker. The buffer itself stays at full size, so a cut is simulated
// by the length alone.
struct PrefixCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint64_t available;
    Raised raised;
    std::string message;
};

// 4096 samples are exactly 2 blocks, so the counts agree. The index flag is set on purpose, as the
// version 5 case depends on it.
std::vector<uint8_t> valid_header() {
    std::vector<uint8_t> bytes;
    write_stream_header(bytes, StreamHeader{.sample_count = 4096, .block_count = 2, .flags = kFlagIndexed});
    return bytes;
}

// Runs the two halves of the check in the order a reader needs them: the fields first, then the
// reserved bytes. A failure in the first half throws before the padding is looked at.
void check_header(const std::vector<uint8_t>& bytes, uint64_t available) {
    (void)check_stream_header_prefix(bytes.data(), available);
    check_stream_header_padding(bytes.data(), available);
}

// The order is the documented one: a stream damaged in two places reports the earlier check.
TEST(StreamHeaderCheck, ReportsTheFirstFailingCheckWithItsClassAndMessage) {
    const std::string deprecated = kDeprecatedIndexedV5Message;
    // The cut lengths 3, 7, 23 and 63 each stop one byte before the end of a group of fields, at
    // 4, 8, 24 and 64. A damaged magic with just 4 bytes available must be reported as a bad
    // magic, so each group is judged as soon as it is complete and before more bytes are demanded.
    const std::vector<PrefixCase> cases = {
        {"Empty", [](auto&) {}, 0, Raised::Corrupted, "OrvaneStream buffer overrun"},
        {"MagicCut", [](auto&) {}, 3, Raised::Corrupted, "OrvaneStream buffer overrun"},
        {"Magic", [](auto& b) { b[0] ^= 1; }, 64, Raised::Corrupted, "invalid OrvaneStream magic"},
        {"MagicBeforeCut", [](auto& b) { b[3] ^= 1; }, 4, Raised::Corrupted, "invalid OrvaneStream magic"},
        {"ExtensionCut", [](auto&) {}, 7, Raised::Corrupted, "OrvaneStream buffer overrun"},
        {"Extension",
         [](auto& b) {
             // The version is made invalid as well, and the extension error must win because it is
             // checked earlier.
             b[kHeaderExtensionOffset] = 1;
             b[kHeaderVersionOffset] = 9;
         },
         64, Raised::Corrupted, "unsupported stream header extension"},
        {"FlagsCut", [](auto&) {}, 23, Raised::Corrupted, "OrvaneStream buffer overrun"},
        {"IndexedV5",
         [](auto& b) {
             // Version 5 is still accepted without an index, so it is the flag from valid_header
             // that makes this stream deprecated. The damaged last byte shows that this is decided
             // before the padding check.
             b[kHeaderVersionOffset] = 5;
             b[kStreamHeaderSize - 1] = 1;
         },
         64, Raised::Deprecated, deprecated},
        {"Version7", [](auto& b) { b[kHeaderVersionOffset] = 7; }, 64, Raised::Unsupported,
         "unsupported OrvaneStream wire format version"},
        {"Version4",
         [](auto& b) {
             // The index flag is set here too, but version 4 gets the general version error and
             // not the deprecation one.
             b[kHeaderVersionOffset] = 4;
             b[kStreamHeaderSize - 1] = 1;
         },
         64, Raised::Unsupported, "unsupported OrvaneStream wire format version"},
        {"PaddingCut", [](auto&) {}, 63, Raised::Corrupted, "OrvaneStream buffer overrun"},
        {"Padding", [](auto& b) { b[kStreamHeaderSize - 1] = 1; }, 64, Raised::Corrupted,
         "non-zero stream-header padding"},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh header for each row keeps the damage of one case out of the next.
        std::vector<uint8_t> bytes = valid_header();
        c.damage(bytes);
        // The handler that runs reveals the class that was thrown, and comparing it with the
        // expected one catches a right message on a wrong class. An exception of another type
        // leaves the test body and fails it.
        try {
            check_header(bytes, c.available);
            ADD_FAILURE() << "no exception";
        } catch (const DeprecatedWireFormatException& error) {
            EXPECT_EQ(c.raised, Raised::Deprecated);
            // The expected message is a std::string, so this compares the text; two char pointers
            // would be compared by address.
            EXPECT_EQ(error.what(), c.message);
        } catch (const UnsupportedWireFormatException& error) {
            EXPECT_EQ(c.raised, Raised::Unsupported);
            EXPECT_EQ(error.what(), c.message);
        } catch (const CorruptedStreamException& error) {
            EXPECT_EQ(c.raised, Raised::Corrupted);
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(StreamHeaderCheck, AcceptsBothVersionsAndReturnsTheFields) {
    for (const uint16_t version : {kLegacyWireVersion, kWireVersion}) {
        std::vector<uint8_t> bytes;
        write_stream_header(bytes, StreamHeader{.version = version, .sample_count = 5, .block_count = 1});
        // The length stops where the reserved area begins, so the prefix check must not ask for
        // the padding bytes.
        const StreamHeader header = check_stream_header_prefix(bytes.data(), kHeaderReservedOffset);
        EXPECT_EQ(header.version, version);
        EXPECT_EQ(header.sample_count, 5u);
        EXPECT_EQ(header.block_count, 1u);
        EXPECT_NO_THROW(check_stream_header_padding(bytes.data(), bytes.size()));
    }
}

TEST(StreamHeaderCheck, WholeStreamReadersRejectUnknownFlagsAfterThePadding) {
    std::vector<uint8_t> bytes;
    // The counts are consistent and the padding is zero, which leaves flag bit 2 as the sole
    // error.
    write_stream_header(bytes, StreamHeader{.sample_count = 1, .block_count = 1, .flags = 4});
    try {
        (void)check_whole_stream_header(bytes.data(), bytes.size());
        ADD_FAILURE() << "no exception";
    } catch (const CorruptedStreamException& error) {
        EXPECT_STREQ(error.what(), "unsupported global stream flags");
    }
    // The unknown flag is still set, so the change of message below proves that the padding is
    // checked before the flags.
    bytes[kStreamHeaderSize - 1] = 1;
    try {
        (void)check_whole_stream_header(bytes.data(), bytes.size());
        ADD_FAILURE() << "no exception";
    } catch (const CorruptedStreamException& error) {
        EXPECT_STREQ(error.what(), "non-zero stream-header padding");
    }
}

TEST(BlockRecordLayout, WriteThenReadRoundTrips) {
    // The level count and payload size are left unset, because the writer derives them from the
    // codebook and payload passed to it. The reads further down confirm both.
    BlockFields written;
    written.sample_count = 2048;
    written.predictor_mode = 2;
    written.quantization_mode = 0;
    written.predictor_parameter = 0.5f;
    written.model_scale = 1.25f;
    written.model_shape = 0.75f;
    const std::vector<float> codebook{-1.0f, 0.0f, 1.0f, 2.0f};
    const std::vector<uint8_t> payload{9, 8, 7};
    std::vector<uint8_t> bytes{0xEE};
    write_block_record(bytes, written, codebook, payload);
    // This pointer refers to the vector's storage, so the in-place edits at the end are visible
    // through it. Appending to bytes after this point could move the storage and leave it
    // dangling.
    const uint8_t* record = bytes.data() + 1;

    const uint64_t body_size = read_body_size(record);
    // The body is 28 fixed bytes, 16 for four float levels and 3 of payload, 47 in all. With 8
    // bytes of framing that is 55, so the record is padded to 64.
    EXPECT_EQ(body_size, kFixedBodySize + kBytesPerLevel * codebook.size() + payload.size());
    EXPECT_EQ(bytes.size() - 1, record_size_for_body(body_size));
    EXPECT_EQ((bytes.size() - 1) % kRecordAlignment, 0u);
    EXPECT_TRUE(has_zero_padding(record, body_size, bytes.size() - 1));
    EXPECT_TRUE(body_crc_matches(record, body_size));

    const BlockFields read = read_block_fields(record);
    EXPECT_EQ(read.sample_count, 2048u);
    EXPECT_EQ(read.predictor_mode, 2);
    EXPECT_EQ(read.quantization_mode, 0);
    EXPECT_EQ(read.block_flags, 0);
    EXPECT_EQ(read.predictor_parameter, 0.5f);
    EXPECT_EQ(read.model_scale, 1.25f);
    EXPECT_EQ(read.model_shape, 0.75f);
    EXPECT_EQ(read.level_count, codebook.size());
    EXPECT_EQ(read.block_extension, 0);
    EXPECT_EQ(read.payload_size, payload.size());
    // Reading the last level and, below, the last payload byte checks that the payload starts
    // directly after the codebook.
    EXPECT_EQ(load_f32(record + kRecordCodebookOffset + kBytesPerLevel * 3), 2.0f);
    EXPECT_EQ(record[kRecordCodebookOffset + kBytesPerLevel * codebook.size() + 2], 7);

    // This is the first byte after the stored CRC, offset 55 in the record, so the padding check
    // must begin right there and not a byte later.
    bytes[1 + kRecordBodyOffset + body_size + kBodyCrcBytes] = 1;
    EXPECT_FALSE(has_zero_padding(record, body_size, bytes.size() - 1));
    // The sample count belongs to the body, so flipping one of its bits has to break the checksum.
    bytes[1 + kRecordSampleCountOffset] ^= 1;
    EXPECT_FALSE(body_crc_matches(record, body_size));
}

TEST(BlockRecordLayout, SizeRulesAtTheirEdges) {
    EXPECT_EQ(kFixedBodySize, 28u);
    EXPECT_EQ(record_size_for_body(kMinBodySize), 64u);
    EXPECT_EQ(record_size_for_body(56), 64u);
    EXPECT_EQ(record_size_for_body(57), 128u);
    EXPECT_FALSE(is_valid_body_size(kMinBodySize - 1));
    EXPECT_TRUE(is_valid_body_size(kMinBodySize));
    // The upper limit is inclusive: 16777216 is accepted and one more is refused.
    EXPECT_TRUE(is_valid_body_size(16777216));
    EXPECT_FALSE(is_valid_body_size(16777217));
    EXPECT_EQ(block_count_for(0), 0u);
    EXPECT_EQ(block_count_for(2048), 1u);
    EXPECT_EQ(block_count_for(2049), 2u);
    // 2049 samples split into a full block and a final block of 1, so the last block takes the
    // remainder.
    EXPECT_EQ(block_sample_count(2049, 0), 2048u);
    EXPECT_EQ(block_sample_count(2049, 1), 1u);
}

TEST(IndexFooterLayout, WriteThenReadRoundTrips) {
    // The second value of each entry is the running total of the sample counts before it: 0, 2048,
    // 4096. The first values start at 64, the header size, and stay multiples of the 64-byte
    // record alignment.
    const std::vector<BlockIndexEntry> entries{{64, 0, 2048}, {192, 2048, 2048}, {448, 4096, 5}};
    std::vector<uint8_t> bytes{0xEE};
    write_index_footer(bytes, entries);
    ASSERT_EQ(bytes.size() - 1, index_footer_size(entries.size()));
    const uint8_t* footer = bytes.data() + 1;
    EXPECT_EQ(read_index_block_count(footer), entries.size());
    EXPECT_EQ(read_index_magic(footer), kIndexMagic);
    for (size_t k = 0; k < entries.size(); ++k) EXPECT_EQ(read_index_entry(footer, k), entries[k]) << k;
    EXPECT_TRUE(index_crc_matches(footer, entries.size()));
    // A single flipped bit in the first entry must be enough to break the index checksum.
    bytes[1 + kIndexEntriesOffset] ^= 1;
    EXPECT_FALSE(index_crc_matches(footer, entries.size()));
}

TEST(ErrorTokenLayout, TokensAreATagAndALittleEndianVarint) {
    struct Case {
        uint8_t tag;
        uint32_t value;
        std::vector<uint8_t> bytes;
    };
    // The value is stored in groups of 7 bits, lowest first, with the top bit set on all bytes but
    // the last. So 127 fits in one byte, while 128 becomes 0x80 0x01. Two groups reach 16383,
    // which makes kShortTokenLimit 16384, the first value that needs a third.
    const std::vector<Case> cases = {
        {kZeroRunTag, 1, {0, 1}},
        {kQuantumTag, 127, {1, 0x7F}},
        {kQuantumTag, 128, {1, 0x80, 0x01}},
        {kZeroRunTag, kShortTokenLimit - 1, {0, 0xFF, 0x7F}},
        {kQuantumTag, kShortTokenLimit, {1, 0x80, 0x80, 0x01}},
        {kQuantumTag, 0xFFFFFFFFu, {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const Case& c : cases) {
        // Six bytes is the longest token: one tag byte and five groups for a 32-bit value.
        uint8_t out[6] = {};
        const size_t written = write_error_token(c.tag, c.value, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + written), c.bytes) << c.value;
        // Four groups carry 28 bits, so a fifth has just 4 bits left and cannot exceed 0x0F. A
        // shorter token's last byte may use all 7 bits but must have the top bit clear.
        EXPECT_LE(c.bytes.back(), c.bytes.size() == 6 ? kVarintLastGroupLimit : kVarintGroupMask);
    }
}

TEST(ErrorTokenLayout, ZigzagRoundTripsAtTheEdges) {
    // Values of zero and above map to twice themselves and negative ones to -2q - 1, so -2 becomes
    // 3. INT32_MIN has no positive counterpart and must still reach 0xFFFFFFFF and come back.
    const std::vector<std::pair<int32_t, uint32_t>> cases = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {INT32_MAX, 0xFFFFFFFEu}, {INT32_MIN, 0xFFFFFFFFu}};
    for (const auto& [quantum, code] : cases) {
        EXPECT_EQ(zigzag_encode(quantum), code) << quantum;
        EXPECT_EQ(zigzag_decode(code), quantum) << quantum;
    }
}

}  // namespace
}  // namespace orvane
