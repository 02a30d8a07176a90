// The stream layout's writers and record checks shared by stream assembly, join and split.
#include "format/stream_layout.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "common/block_record.hpp"
#include "common/corrupted.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"

namespace orvane::internal {
namespace {

// The checks of the block decoder that concern a record's framing, in its order, and the stream's own
// expectations of the block (its sample count from the partition, its mode from the flags). The body beyond
// its fixed fields is not read: the records are copied, not decoded.
void check_record(const uint8_t* record, uint64_t record_size, uint64_t expected_samples, bool error_bounded) {
    const uint64_t body_size = read_body_size(record);
    if (!has_zero_padding(record, body_size, record_size)) {
        throw_corrupted("non-zero block padding");
    }
    if (!body_crc_matches(record, body_size)) {
        throw_corrupted("block CRC32-C mismatch");
    }
    const BlockFields fields = read_block_fields(record);
    const auto error_bounded_mode = static_cast<uint8_t>(QuantizationMode::ErrorBounded);
    if (fields.quantization_mode > error_bounded_mode) {
        throw_corrupted("invalid quantization mode");
    }
    if (fields.sample_count != expected_samples) {
        throw_corrupted("invalid block sample count");
    }
    if ((fields.quantization_mode == error_bounded_mode) != error_bounded) {
        throw_corrupted("quantization mode disagrees with stream flags");
    }
}

// The footer must repeat exactly where the records lie, under a valid checksum.
void check_footer(const uint8_t* footer, const std::vector<RecordExtent>& records) {
    if (read_index_block_count(footer) != records.size() || read_index_magic(footer) != kIndexMagic) {
        throw_corrupted("invalid block index header");
    }
    uint64_t first_sample = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        const BlockIndexEntry entry = read_index_entry(footer, k);
        if (entry.offset != records[k].offset || entry.first_sample != first_sample ||
            entry.sample_count != records[k].sample_count) {
            throw_corrupted("block index entry disagrees with stream");
        }
        first_sample += records[k].sample_count;
    }
    if (!index_crc_matches(footer, records.size())) {
        throw_corrupted("block index CRC32-C mismatch");
    }
}

}  // namespace

StreamLayout read_stream_layout(std::span<const uint8_t> data) {
    StreamLayout layout{read_stream_info(data), {}};
    const StreamInfo& info = layout.info;
    // read_stream_info measured every record inside data, so block_count is bounded by its size.
    layout.records.reserve(info.block_count);
    uint64_t position = kStreamHeaderSize;
    uint64_t remaining = info.sample_count;
    for (uint32_t block = 0; block < info.block_count; ++block) {
        const uint64_t record_size = record_size_for_body(read_body_size(data.data() + position));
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

}  // namespace orvane::internal
