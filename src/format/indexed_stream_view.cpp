// IndexedStreamView over a stream held in memory.
#include "orvane/indexed_stream_view.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/stream_header.hpp"
#include "orvane/block_index.hpp"

namespace orvane {
namespace {

// The index read from the two ends of the stream held in memory. footer_size checks the length before the header
// is looked at, so a stream shorter than a header is reported as too short.
BlockIndex index_of(std::span<const uint8_t> stream) {
    const std::span<const uint8_t> header = stream.first(std::min<size_t>(stream.size(), kStreamHeaderSize));
    const uint64_t footer_size = BlockIndex::footer_size(header, stream.size());
    return BlockIndex(header, stream.last(footer_size), stream.size());
}

}  // namespace

IndexedStreamView::IndexedStreamView(std::span<const uint8_t> stream) : stream_(stream), index_(index_of(stream)) {}

IndexedStreamView::IndexedStreamView(const IndexedStreamView&) = default;
IndexedStreamView::IndexedStreamView(IndexedStreamView&&) noexcept = default;
IndexedStreamView& IndexedStreamView::operator=(const IndexedStreamView&) = default;
IndexedStreamView& IndexedStreamView::operator=(IndexedStreamView&&) noexcept = default;
IndexedStreamView::~IndexedStreamView() = default;

uint64_t IndexedStreamView::sample_count() const {
    return index_.sample_count();
}

size_t IndexedStreamView::block_count() const {
    return index_.block_count();
}

void IndexedStreamView::decompress_slice(uint64_t start, uint64_t count, std::span<float> out) const {
    index_.decompress_slice(stream_, 0, start, count, out);
}

void decompress_slice(std::span<const uint8_t> stream, uint64_t start, uint64_t count, std::span<float> out) {
    const IndexedStreamView view(stream);
    view.decompress_slice(start, count, out);
}

}  // namespace orvane
