// split_stream: one stream's records copied into frames of a given number of blocks.
#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "format/stream_layout.hpp"
#include "orvane/errors.hpp"
#include "orvane/stream_join.hpp"

namespace orvane {
namespace {}  // namespace

// Regroups whole records without decoding them. The source's own footer is not copied; with
// indexed set, each frame gets a fresh one. Since only the source's last block can be short, only
// the last frame can end in a short block.
std::vector<uint8_t> split_stream(std::span<const uint8_t> stream, uint32_t blocks_per_frame, bool indexed) {
    if (blocks_per_frame == 0) {
        throw std::invalid_argument("blocks per frame must be positive");
    }
    const internal::StreamLayout layout = internal::read_stream_layout(stream);
    // The input must be exactly one stream. Bytes after it, such as a second frame, are rejected
    // here, whereas join_streams would read on.
    if (layout.info.byte_length != stream.size()) {
        throw CorruptedStreamException("inconsistent stream framing");
    }
    const uint32_t flags = (layout.info.error_bounded ? kFlagErrorBounded : 0u) | (indexed ? kFlagIndexed : 0u);
    const std::vector<internal::RecordExtent>& records = layout.records;
    // Rounds up: 10 records at 4 per frame give (10 + 3) / 4 = 3 frames, of 4, 4 and 2 records. An
    // empty stream still yields one frame with zero blocks.
    const uint64_t frame_count = records.empty() ? 1 : (records.size() + blocks_per_frame - 1) / blocks_per_frame;

    std::vector<uint8_t> out;
    // An upper estimate: stream.size() already covers the records plus the source's header and any
    // footer.
    out.reserve(stream.size() + frame_count * (kStreamHeaderSize + kIndexFooterFixedSize) +
                (indexed ? kIndexEntrySize * records.size() : 0));
    std::vector<BlockIndexEntry> entries;
    for (uint64_t frame = 0; frame < frame_count; ++frame) {
        const size_t first = static_cast<size_t>(frame * blocks_per_frame);
        const size_t end = std::min(records.size(), first + blocks_per_frame);
        uint64_t sample_count = 0;
        for (size_t k = first; k < end; ++k) {
            sample_count += records[k].sample_count;
        }
        // Applied per frame, since sample positions restart at 0 in each one; a stream too long
        // for one index may still split into indexed frames.
        if (indexed && sample_count >= kFirstUnindexableSample) {
            throw std::length_error("indexed stream exceeds 32-bit sample positions");
        }
        // Index offsets count from the frame's own header, while records[k].offset below counts
        // from the start of the source stream.
        const size_t frame_start = out.size();
        const StreamHeader header{
            .sample_count = sample_count, .block_count = static_cast<uint32_t>(end - first), .flags = flags};
        write_stream_header(out, header);
        // Each footer describes its own frame's records only.
        entries.clear();
        uint64_t first_sample = 0;
        for (size_t k = first; k < end; ++k) {
            entries.push_back(BlockIndexEntry{out.size() - frame_start, static_cast<uint32_t>(first_sample),
                                              records[k].sample_count});
            const uint8_t* record = stream.data() + records[k].offset;
            out.insert(out.end(), record, record + records[k].size);
            first_sample += records[k].sample_count;
        }
        if (indexed) {
            write_index_footer(out, entries);
        }
    }
    return out;
}

}  // namespace orvane
