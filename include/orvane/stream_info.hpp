// What a stream says about itself: its header fields and where it ends.
#pragma once

#include <cstdint>
#include <span>

namespace orvane {

struct StreamInfo {
    uint16_t version = 0;
    bool error_bounded = false;
    uint64_t sample_count = 0;
    uint32_t block_count = 0;
    bool indexed = false;
    // Header, records and footer: the bytes the stream occupies from its start.
    uint64_t byte_length = 0;
};

// Checks the header of the stream that starts at data[0] exactly as whole-stream decompression does (same order,
// same classes and messages, less the output length), then measures the stream from its record length prefixes
// and its footer. `data` may continue past the stream, as an incremental stream's first frame does; a stream that
// `data` cuts short fails. Record bodies and checksums are not read.
StreamInfo read_stream_info(std::span<const uint8_t> data);

}  // namespace orvane
