// Random access into an indexed stream: slices that decode only the blocks they overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/block_index.hpp"

namespace orvane {

// Random access into an indexed stream. Construction validates the header and the block index footer once;
// each slice then decodes only the block records it overlaps. The view borrows the stream bytes: the owner keeps
// them alive and unchanged for the view's lifetime. A constructed view never changes, so any number of threads may
// slice it at once.
class IndexedStreamView {
public:
    explicit IndexedStreamView(std::span<const uint8_t> stream);
    IndexedStreamView(const IndexedStreamView&);
    IndexedStreamView(IndexedStreamView&&) noexcept;
    IndexedStreamView& operator=(const IndexedStreamView&);
    IndexedStreamView& operator=(IndexedStreamView&&) noexcept;
    ~IndexedStreamView();

    // Writes samples [start, start + count) into `out`, whose length must equal `count`.
    void decompress_slice(uint64_t start, uint64_t count, std::span<float> out) const;

    uint64_t sample_count() const;
    size_t block_count() const;

private:
    std::span<const uint8_t> stream_;
    BlockIndex index_;
};

// One slice without keeping a view: every construction check runs on each call.
void decompress_slice(std::span<const uint8_t> stream, uint64_t start, uint64_t count, std::span<float> out);

}  // namespace orvane
