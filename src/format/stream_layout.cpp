#include "format/stream_layout.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "format/stream_format.hpp"
#include "orvane/errors.hpp"

namespace orvane::internal {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throw_corrupted(const char* message)
{
    throw CorruptedStreamException(message);
}

// The checks of the block decoder that concern a record's framing, in its order, and the stream's own
// expectations of the block (its sample count from the partition, its mode from the flags). The body beyond
// its fixed fields is not read: the records are copied, not decoded.
void check_record(const uint8_t* record, uint64_t record_size, uint64_t expected_samples, bool error_bounded)
{
    const uint64_t body_size = load_u32(record);
    for (uint64_t offset = kRecordBodyOffset + body_size + 4; offset < record_size; ++offset) {
        if (record[offset] != 0) {
            throw_corrupted("non-zero block padding");
        }
    }
    if (crc32c(record + kRecordBodyOffset, body_size) != load_u32(record + kRecordBodyOffset + body_size)) {
        throw_corrupted("block CRC32-C mismatch");
    }
    const uint8_t mode = record[kRecordQuantizationModeOffset];
    if (mode > 1) {
        throw_corrupted("invalid quantization mode");
    }
    if (load_u32(record + kRecordSampleCountOffset) != expected_samples) {
        throw_corrupted("invalid block sample count");
    }
    if ((mode == 1) != error_bounded) {
        throw_corrupted("quantization mode disagrees with stream flags");
    }
}

// The footer must repeat exactly where the records lie, under a valid checksum.
void check_footer(const uint8_t* footer, const std::vector<RecordExtent>& records)
{
    const uint64_t entries_size = kIndexEntrySize * records.size();
    if (load_u32(footer) != records.size() || load_u32(footer + 4) != kIndexMagic) {
        throw_corrupted("invalid block index header");
    }
    uint64_t first_sample = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        const uint8_t* entry = footer + 8 + kIndexEntrySize * k;
        if (load_u64(entry) != records[k].offset || load_u32(entry + 8) != first_sample ||
            load_u32(entry + 12) != records[k].sample_count) {
            throw_corrupted("block index entry disagrees with stream");
        }
        first_sample += records[k].sample_count;
    }
    if (load_u32(footer + 8 + entries_size) != crc32c(footer, 8 + entries_size)) {
        throw_corrupted("block index CRC32-C mismatch");
    }
}

}  // namespace

StreamLayout read_stream_layout(std::span<const uint8_t> data)
{
    StreamLayout layout{read_stream_info(data), {}};
    const StreamInfo& info = layout.info;
    // read_stream_info measured every record inside data, so block_count is bounded by its size.
    layout.records.reserve(info.block_count);
    uint64_t position = kStreamHeaderSize;
    uint64_t remaining = info.sample_count;
    for (uint32_t block = 0; block < info.block_count; ++block) {
        const uint64_t record_size = record_size_for_body(load_u32(data.data() + position));
        const uint64_t expected = remaining < kSamplesPerBlock ? remaining : kSamplesPerBlock;
        check_record(data.data() + position, record_size, expected, info.error_bounded);
        layout.records.push_back(RecordExtent{position, record_size, static_cast<uint32_t>(expected)});
        position += record_size;
        remaining -= expected;
    }
    if (info.indexed) {
        check_footer(data.data() + position, layout.records);
    }
    return layout;
}

void append_stream_header(std::vector<uint8_t>& out, uint64_t sample_count, uint32_t block_count, uint32_t flags)
{
    append_u32(out, kStreamMagic);
    append_u16(out, kWireVersion);
    append_u16(out, 0);
    append_u64(out, sample_count);
    append_u32(out, block_count);
    append_u32(out, flags);
    out.insert(out.end(), kStreamHeaderSize - kHeaderReservedOffset, uint8_t{0});
}

void append_index_footer(std::vector<uint8_t>& out, std::span<const BlockIndexEntry> entries)
{
    const size_t footer_at = out.size();
    append_u32(out, static_cast<uint32_t>(entries.size()));
    append_u32(out, kIndexMagic);
    for (const BlockIndexEntry& entry : entries) {
        append_u64(out, entry.offset);
        append_u32(out, entry.first_sample);
        append_u32(out, entry.sample_count);
    }
    append_u32(out, crc32c(out.data() + footer_at, out.size() - footer_at));
}

}  // namespace orvane::internal
