// The index footer's fields, read and written.
#include "common/index_footer.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "common/wire_fields.hpp"

namespace orvane {

namespace {

// An entry's fields in wire order.
using EntryLayout = WireLayout<WireField<&BlockIndexEntry::offset, kIndexEntryRecordOffset>,
                               WireField<&BlockIndexEntry::first_sample, kIndexEntryFirstSampleOffset>,
                               WireField<&BlockIndexEntry::sample_count, kIndexEntrySampleCountOffset>>;
// The last field starts at 12 and takes 4 bytes, so an entry ends at 16: what append() writes
// matches the stride read_index_entry() multiplies by.
static_assert(EntryLayout::begin == 0 && EntryLayout::end == kIndexEntrySize);

}  // namespace

uint32_t read_index_block_count(const uint8_t* footer) {
    return load_u32(footer + kIndexBlockCountOffset);
}

uint32_t read_index_magic(const uint8_t* footer) {
    return load_u32(footer + kIndexMagicOffset);
}

BlockIndexEntry read_index_entry(const uint8_t* footer, uint64_t k) {
    BlockIndexEntry entry;
    // Entry 2 starts at 8 + 16 × 2 = 40. k is not compared with the block count here.
    EntryLayout::read(footer + kIndexEntriesOffset + kIndexEntrySize * k, entry);
    return entry;
}

bool index_crc_matches(const uint8_t* footer, uint64_t block_count) {
    // With two entries the checksum stands at 40 and covers bytes 0 to 39, so the caller must have
    // index_footer_size(block_count) = 44 readable bytes.
    const uint64_t crc_offset = index_crc_offset(block_count);
    return load_u32(footer + crc_offset) == crc32c(footer, crc_offset);
}

void write_index_footer(std::vector<uint8_t>& out, std::span<const BlockIndexEntry> entries) {
    // `out` may already hold bytes; the checksum must start at the footer, not at the vector's
    // first byte.
    const size_t footer_at = out.size();
    append_u32(out, static_cast<uint32_t>(entries.size()));
    append_u32(out, kIndexMagic);
    for (const BlockIndexEntry& entry : entries) {
        EntryLayout::append(out, entry);
    }
    append_u32(out, crc32c(out.data() + footer_at, out.size() - footer_at));
}

}  // namespace orvane
