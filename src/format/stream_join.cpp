// join_streams: the records of several streams copied into one, with every check.
#include "orvane/stream_join.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/block_record.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "format/stream_layout.hpp"

namespace orvane {
namespace {

// A record to copy: where it lies in its part.
struct SourceRecord {
    // Borrowed from the caller's parts, not owned, so those bytes must stay alive until
    // join_streams has copied them.
    const uint8_t* bytes;
    uint64_t size;
    uint32_t sample_count;
};

// Filled completely before any output is written: the index limit and the buffer size depend on
// totals over every part.
struct JoinPlan {
    std::vector<SourceRecord> records;
    uint64_t sample_count = 0;
    uint64_t record_bytes = 0;
    // Holds the quantization mode bit only; the indexed bit comes from the caller's argument when
    // the header is built.
    uint32_t flags = 0;
    bool mode_known = false;
};

void add_frame(JoinPlan& plan, const uint8_t* frame, const internal::StreamLayout& layout) {
    // A frame without records leaves the plan untouched, so its mode neither settles nor
    // contradicts that of the others.
    if (layout.records.empty()) {
        return;
    }
    const uint32_t mode_flag = layout.info.error_bounded ? kFlagErrorBounded : 0u;
    if (plan.mode_known && plan.flags != mode_flag) {
        throw std::invalid_argument("frames differ in quantization mode");
    }
    plan.flags = mode_flag;
    plan.mode_known = true;
    for (const internal::RecordExtent& record : layout.records) {
        // Tested when a further record arrives, so a short block is accepted as the very last one.
        // Blocks of 2048 and 100 samples pass, but one more record after them throws, because
        // readers derive each block's expected count from the samples remaining.
        if (!plan.records.empty() && plan.records.back().sample_count != kSamplesPerBlock) {
            throw std::invalid_argument("only the last joined block may hold fewer than 2048 samples");
        }
        if (plan.records.size() == kMaxBlockCount) {
            throw std::length_error("joined stream exceeds the block count limit");
        }
        plan.records.push_back(SourceRecord{frame + record.offset, record.size, record.sample_count});
        plan.sample_count += record.sample_count;
        plan.record_bytes += record.size;
    }
}

}  // namespace

std::vector<uint8_t> join_streams(std::span<const std::span<const uint8_t>> parts, bool indexed) {
    JoinPlan plan;
    for (const std::span<const uint8_t> part : parts) {
        uint64_t position = 0;
        // A part may hold several streams back to back. Each byte_length includes at least the
        // header, so position always advances, and an empty part adds nothing.
        while (position < part.size()) {
            const std::span<const uint8_t> rest = part.subspan(position);
            const internal::StreamLayout layout = internal::read_stream_layout(rest);
            add_frame(plan, rest.data(), layout);
            position += layout.info.byte_length;
        }
    }
    // Index entries store first_sample in 32 bits, so the total is limited before the narrowing
    // cast below; a join without an index skips this limit.
    if (indexed && plan.sample_count >= kFirstUnindexableSample) {
        throw std::length_error("indexed stream exceeds 32-bit sample positions");
    }

    const uint64_t block_count = plan.records.size();
    std::vector<uint8_t> out;
    out.reserve(kStreamHeaderSize + plan.record_bytes + (indexed ? index_footer_size(block_count) : 0));
    const StreamHeader header{.sample_count = plan.sample_count,
                              .block_count = static_cast<uint32_t>(block_count),
                              .flags = plan.flags | (indexed ? kFlagIndexed : 0u)};
    write_stream_header(out, header);
    std::vector<BlockIndexEntry> entries;
    if (indexed) {
        entries.reserve(block_count);
    }
    uint64_t first_sample = 0;
    for (const SourceRecord& record : plan.records) {
        if (indexed) {
            // Must precede the insert: out.size() is then the record's offset from the header's
            // first byte, which is what check_footer compares.
            entries.push_back(BlockIndexEntry{out.size(), static_cast<uint32_t>(first_sample), record.sample_count});
        }
        out.insert(out.end(), record.bytes, record.bytes + record.size);
        first_sample += record.sample_count;
    }
    if (indexed) {
        write_index_footer(out, entries);
    }
    return out;
}

}  // namespace orvane
