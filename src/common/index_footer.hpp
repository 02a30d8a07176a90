// The block index footer after the last record of an indexed stream, with the
// one reader and writer of its fields.
//
//   u32 block_count | u32 magic | block_count × (u64 offset | u32 first_sample
//   | u32 sample_count) | u32 CRC32-C of everything before it
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

inline constexpr uint32_t kIndexMagic = 0x4F494458;  // "XDIO" on the wire
inline constexpr uint64_t kIndexBlockCountOffset = 0;
inline constexpr uint64_t kIndexMagicOffset = 4;
inline constexpr uint64_t kIndexEntriesOffset = 8;
inline constexpr uint64_t kIndexEntrySize = 16;
// Offsets inside an entry.
inline constexpr uint64_t kIndexEntryRecordOffset = 0;
inline constexpr uint64_t kIndexEntryFirstSampleOffset = 8;
inline constexpr uint64_t kIndexEntrySampleCountOffset = 12;
inline constexpr uint64_t kIndexCrcBytes = 4;
inline constexpr uint64_t kIndexFooterFixedSize = kIndexEntriesOffset + kIndexCrcBytes;
// An entry's first_sample is 32 bits: an indexed stream holds fewer samples than this.
inline constexpr uint64_t kFirstUnindexableSample = uint64_t{1} << 32;

// One entry: where a record starts (from the stream's first byte) and the samples it holds.
struct BlockIndexEntry {
    uint64_t offset = 0;
    uint32_t first_sample = 0;
    uint32_t sample_count = 0;

    friend bool operator==(const BlockIndexEntry&, const BlockIndexEntry&) = default;
};

inline constexpr uint64_t index_footer_size(uint64_t block_count) {
    return kIndexEntrySize * block_count + kIndexFooterFixedSize;
}

// Where the checksum stands in a footer of `block_count` entries.
inline constexpr uint64_t index_crc_offset(uint64_t block_count) {
    return kIndexEntriesOffset + kIndexEntrySize * block_count;
}

uint32_t read_index_block_count(const uint8_t* footer);
uint32_t read_index_magic(const uint8_t* footer);

// Entry k of the footer at `footer`, whose bytes up to the entry's end are readable.
BlockIndexEntry read_index_entry(const uint8_t* footer, uint64_t k);

// Whether the footer's checksum matches the bytes before it.
bool index_crc_matches(const uint8_t* footer, uint64_t block_count);

// Appends a footer over the entries.
void write_index_footer(std::vector<uint8_t>& out, std::span<const BlockIndexEntry> entries);

}  // namespace orvane
