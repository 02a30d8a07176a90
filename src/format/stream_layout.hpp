// Where the block records of one stream lie, found without decoding them:
// the header as whole-stream decompression checks it, every record's framing,
// padding, CRC32-C, sample count and mode, and the index footer against the
// records. What joining and splitting need to copy records as they are.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/stream_info.hpp"

namespace orvane::internal {

struct RecordExtent {
    uint64_t offset;  // from the stream's first byte
    uint64_t size;    // record_size
    uint32_t sample_count;
};

struct StreamLayout {
    StreamInfo info;
    std::vector<RecordExtent> records;
};

// The stream that starts at data[0]; data may continue past it (see StreamInfo::byte_length).
StreamLayout read_stream_layout(std::span<const uint8_t> data);

}  // namespace orvane::internal
