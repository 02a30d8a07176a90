// Tests of the stream layout: header, record framing and index footer.
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/crc32c.hpp"

namespace orvane {
namespace {

// Pins the checksum, the little-endian helpers and the size arithmetic to fixed values, so a
// change that alters stored bytes fails on a concrete number. The two CRC functions are held to a
// known check value and then to each other on pseudo-random data. The tests share no state and can
// run in any order.
const uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(Crc32c, StandardCheckValue) {
    constexpr std::string_view check = "123456789";
    EXPECT_EQ(crc32c(bytes_of(check), check.size()), 0xE3069283u);
    EXPECT_EQ(crc32c_portable(bytes_of(check), check.size()), 0xE3069283u);
}

TEST(Crc32c, EmptyRangeIsZero) {
    EXPECT_EQ(crc32c(nullptr, 0), 0u);
    EXPECT_EQ(crc32c_portable(nullptr, 0), 0u);
}

TEST(Crc32c, DispatchedFormMatchesPortableAtEveryLengthAndAlignment) {
    std::mt19937 rng(1234);
    std::vector<uint8_t> data(420);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Eight start offsets cover each position within an 8-byte word, and lengths run from 0 to the
    // end of the buffer.
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; offset + length <= data.size(); ++length)
            ASSERT_EQ(crc32c(data.data() + offset, length), crc32c_portable(data.data() + offset, length))
                << "offset " << offset << " length " << length;
}

TEST(LittleEndian, AppendsAndLoadsRoundTripAtOddPositions) {
    // The leading byte puts the values at offsets 1, 3, 7 and 15, so the loads must accept
    // unaligned addresses.
    std::vector<uint8_t> out{0xAA};
    append_u16(out, 0x1234);
    append_u32(out, 0x89ABCDEFu);
    append_u64(out, 0x0102030405060708ull);
    append_f32(out, -1.5f);
    ASSERT_EQ(out.size(), 1u + 2 + 4 + 8 + 4);
    EXPECT_EQ(out[1], 0x34);
    EXPECT_EQ(out[2], 0x12);
    EXPECT_EQ(load_u16(&out[1]), 0x1234);
    EXPECT_EQ(load_u32(&out[3]), 0x89ABCDEFu);
    EXPECT_EQ(load_u64(&out[7]), 0x0102030405060708ull);
    EXPECT_EQ(load_f32(&out[15]), -1.5f);
}

TEST(SizeRules, RecordSizeRoundsBodyPlusFramingUpTo64) {
    EXPECT_EQ(record_size_for_body(56), 64u);
    EXPECT_EQ(record_size_for_body(57), 128u);
    EXPECT_EQ(record_size_for_body(28), 64u);
    // 16777216 body bytes plus 8 of framing is 16777224, which rounds up to 16777280.
    EXPECT_EQ(record_size_for_body(kMaxBodySize), 16777280u);
}

TEST(SizeRules, BlockCountIsCeilingOfSamplesOver2048) {
    EXPECT_EQ(block_count_for(0), 0u);
    EXPECT_EQ(block_count_for(1), 1u);
    EXPECT_EQ(block_count_for(2048), 1u);
    EXPECT_EQ(block_count_for(2049), 2u);
    // Adding 2047 before dividing would wrap around here and give 0.
    EXPECT_EQ(block_count_for(UINT64_MAX), UINT64_MAX / 2048 + 1);
}

}  // namespace
}  // namespace orvane
