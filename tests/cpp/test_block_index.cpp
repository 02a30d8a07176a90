// BlockIndex read from a stream's two ends: the same checks and slices as the
// indexed view, from the header, the footer and the records a range needs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "orvane/block_index.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/indexed_stream_view.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// Holds one compressed stream of 10000 samples, which makes four full blocks of 2048 and a last
// one of 1808. It is a member so that the spans taken from it stay valid for the whole test.
class BlockIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<float> samples(10000);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(std::sin(0.003 * i) * 50.0);
        stream_ = OrvaneCodec(4.0f, 0.3f, 0.01f, true, true).compress(samples);
    }

    // Opens the index in the order a remote reader would: the 64 header bytes and the total size
    // give the footer length, and only then can the right number of bytes be taken from the end.
    BlockIndex index() const {
        const std::span<const uint8_t> bytes(stream_);
        const uint64_t footer = BlockIndex::footer_size(bytes.first(64), bytes.size());
        return BlockIndex(bytes.first(64), bytes.last(footer), bytes.size());
    }

    std::vector<uint8_t> stream_;
};

TEST_F(BlockIndexTest, DecodesARangeFromTheRecordsItNamesOnly) {
    const BlockIndex blocks = index();
    EXPECT_EQ(blocks.sample_count(), 10000u);
    EXPECT_EQ(blocks.block_count(), 5u);
    // Plain variables, not a structured binding: lambdas below capture them (older Clang refuses bindings).
    const std::pair<uint64_t, uint64_t> range = blocks.record_range(4090, 20);
    const uint64_t first = range.first;
    const uint64_t last = range.second;
    // Samples 2048 to 6143 are exactly those two blocks, so the byte range must be the same.
    EXPECT_EQ(blocks.record_range(2048, 4096), std::make_pair(first, last));
    std::vector<float> expected(20);
    IndexedStreamView(stream_).decompress_slice(4090, 20, expected);
    std::vector<float> out(20);
    const std::span<const uint8_t> records = std::span<const uint8_t>(stream_).subspan(first, last - first);
    blocks.decompress_slice(records, first, 4090, 20, out);
    EXPECT_EQ(out, expected);
    // One byte less than the named range is refused.
    expect_exact_throw<std::invalid_argument>(
        [&] { blocks.decompress_slice(records.first(records.size() - 1), first, 4090, 20, out); },
        "records do not cover the slice");
    // An empty slice right at the end is allowed and needs no bytes.
    EXPECT_EQ(blocks.record_range(10000, 0), std::make_pair(uint64_t{0}, uint64_t{0}));
    expect_exact_throw<std::out_of_range>([&] { blocks.record_range(9999, 2); },
                                          "requested slice exceeds stream sample range");
}

TEST_F(BlockIndexTest, ChecksTheFooterAsTheViewDoes) {
    const std::span<const uint8_t> bytes(stream_);
    const uint64_t footer_size = BlockIndex::footer_size(bytes.first(64), bytes.size());
    std::vector<uint8_t> footer(bytes.end() - static_cast<std::ptrdiff_t>(footer_size), bytes.end());
    // Flips a single bit in a copy, leaving stream_ as it was.
    footer[10] ^= 1;
    expect_exact_throw<CorruptedStreamException>([&] { BlockIndex(bytes.first(64), footer, bytes.size()); },
                                                 "block index CRC32-C mismatch");
    expect_exact_throw<std::invalid_argument>(
        [&] { BlockIndex(bytes.first(64), bytes.last(footer_size - 1), bytes.size()); },
        "index footer has the wrong length");
    // The header is intact here; only the stated total size is too small.
    expect_exact_throw<CorruptedStreamException>([&] { BlockIndex::footer_size(bytes.first(64), 75); },
                                                 "indexed stream is too short");
}

}  // namespace
}  // namespace orvane
