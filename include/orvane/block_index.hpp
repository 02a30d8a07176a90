// The block index of an indexed stream, read from the stream's two ends: the
// 64-byte header and the footer. For readers that fetch byte ranges (a chunk
// in an object store, a file on disk) instead of holding the whole stream: the
// index says which bytes a sample range needs, and decodes the range from just
// those bytes. IndexedStreamView is this index over a stream held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvane {

struct BlockIndexEntry;

class BlockIndex {
public:
    // The length of the footer that an indexed stream of `stream_length` bytes must end with, after every check of
    // IndexedStreamView's construction that needs only the header and the length (in its order, with its classes
    // and messages, up to "invalid block index footer length"). `header` must hold the stream's first 64 bytes
    // when the stream is long enough to be indexed (std::invalid_argument otherwise).
    static uint64_t footer_size(std::span<const uint8_t> header, uint64_t stream_length);

    // Runs footer_size's checks, then those of the footer, as IndexedStreamView's construction does. `footer`
    // must be the stream's last footer_size bytes (std::invalid_argument "index footer has the wrong length").
    BlockIndex(std::span<const uint8_t> header, std::span<const uint8_t> footer, uint64_t stream_length);
    BlockIndex(const BlockIndex&);
    BlockIndex(BlockIndex&&) noexcept;
    BlockIndex& operator=(const BlockIndex&);
    BlockIndex& operator=(BlockIndex&&) noexcept;
    ~BlockIndex();

    uint64_t sample_count() const;
    size_t block_count() const;

    // The stream bytes [first, second) that hold the records of the blocks that samples [start, start + count)
    // overlap; an empty range at 0 for count 0. Range errors as decompress_slice.
    std::pair<uint64_t, uint64_t> record_range(uint64_t start, uint64_t count) const;

    // Decodes samples [start, start + count) into `out`, as IndexedStreamView::decompress_slice does, from
    // `records`: the stream's bytes from stream offset `records_offset` on, covering at least record_range(start,
    // count). Records it needs and does not hold raise std::invalid_argument "records do not cover the slice".
    void decompress_slice(std::span<const uint8_t> records, uint64_t records_offset, uint64_t start, uint64_t count,
                          std::span<float> out) const;

private:
    size_t first_block_of(uint64_t sample) const;
    // Decodes block `index` from `records` into `scratch` (room for one block) with every check of its record.
    void decode_entry(std::span<const uint8_t> records, uint64_t records_offset, size_t index, float* scratch) const;
    uint64_t extent_end(size_t block) const;

    std::vector<BlockIndexEntry> entries_;
    uint64_t sample_count_ = 0;
    uint64_t footer_start_ = 0;
    uint32_t flags_ = 0;
};

}  // namespace orvane
