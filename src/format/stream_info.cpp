// stream_info: a stream's header checked in the readers' order, and its byte length measured.
#include "orvane/stream_info.hpp"

#include <cstdint>
#include <span>

#include "common/block_record.hpp"
#include "common/corrupted.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"

namespace orvane {
namespace {

// The stream's length from its header on: each record's length follows from its body_size prefix. The walk is
// bounded by the data: every record takes at least 64 bytes.
uint64_t measure_stream(const uint8_t* data, uint64_t size, uint32_t block_count, bool indexed) {
    uint64_t position = kStreamHeaderSize;
    for (uint32_t block = 0; block < block_count; ++block) {
        if (size - position < kBodySizePrefixBytes) {
            throw_corrupted("OrvaneStream block buffer overrun");
        }
        const uint64_t body_size = read_body_size(data + position);
        if (!is_valid_body_size(body_size)) {
            throw_corrupted("invalid block body size");
        }
        const uint64_t record_size = record_size_for_body(body_size);
        if (size - position < record_size) {
            throw_corrupted("truncated block record");
        }
        position += record_size;
    }
    if (indexed) {
        require_bytes(size - position, index_footer_size(block_count));
        position += index_footer_size(block_count);
    }
    return position;
}

}  // namespace

StreamInfo read_stream_info(std::span<const uint8_t> stream) {
    const uint8_t* data = stream.data();
    const uint64_t size = stream.size();

    const StreamHeader header = check_whole_stream_header(data, size);
    if (header.block_count != block_count_for(header.sample_count)) {
        throw_corrupted("inconsistent block count");
    }

    StreamInfo info;
    info.version = header.version;
    info.error_bounded = header.error_bounded();
    info.sample_count = header.sample_count;
    info.block_count = header.block_count;
    info.indexed = header.indexed();
    info.byte_length = measure_stream(data, size, header.block_count, info.indexed);
    return info;
}

}  // namespace orvane
