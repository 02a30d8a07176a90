// DenseView: the index is read once; each read decodes only the segments it
// overlaps, whole ones straight into the destination.
#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

#include "dense/dense_errors.hpp"
#include "dense/stream_index.hpp"
#include "orvane/dense.hpp"
#include "parallel/interruption.hpp"

namespace orvane::dense {

// Gives random access to a complete stream: the constructor reads the index once and keeps frame
// offsets, body sizes and stream parameters, and read() uses them to go straight to the segments a
// slice touches. Reading changes no member.
DenseView::DenseView(std::span<const uint8_t> stream) : stream_(stream) {
    StreamIndex index = read_stream_index(stream);
    body_sizes_ = std::move(index.body_sizes);
    frame_offsets_ = std::move(index.frame_offsets);
    sample_count_ = index.sample_count;
    segment_size_ = static_cast<size_t>(index.header.segment_samples());
    error_bound_ = index.header.error_bound;
}

void DenseView::decode_segment_into(size_t segment, float* out) const {
    DenseHeader header;
    // The segment size is a power of two, so its trailing zero count is its exact logarithm: 8192
    // gives 13.
    header.segment_log2 = static_cast<unsigned>(std::countr_zero(segment_size_));
    header.error_bound = error_bound_;
    decode_framed_segment(stream_.data() + frame_offsets_[segment], body_sizes_[segment],
                          samples_in_segment(sample_count_, header.segment_log2, segment), header, out);
}

void DenseView::read(uint64_t start, uint64_t count, std::span<float> out) const {
    // Comparing count with the remainder avoids the wrap that start + count could have; the first
    // test keeps the remainder from going below zero.
    if (start > sample_count_ || count > sample_count_ - start) throw std::out_of_range(kErrorSlice);
    if (out.size() != count) throw std::invalid_argument(kErrorDestination);
    std::vector<float> scratch;
    const uint64_t end = start + count;
    // With 8192-sample segments, start 10000 and count 20000 visit segments 1 to 3: segment 2 lies
    // wholly inside and goes straight to out, while 1 and 3 pass through scratch.
    for (uint64_t k = start / segment_size_; k * segment_size_ < end; ++k) {
        check_interruption();
        const uint64_t first = k * segment_size_;
        // The final segment may be short, so its end is cut to the sample count.
        const uint64_t last = std::min<uint64_t>(first + segment_size_, sample_count_);
        if (first >= start && last <= end) {
            decode_segment_into(static_cast<size_t>(k), out.data() + (first - start));
            continue;
        }
        scratch.resize(static_cast<size_t>(last - first));
        decode_segment_into(static_cast<size_t>(k), scratch.data());
        const uint64_t from = std::max(first, start);
        const uint64_t to = std::min(last, end);
        std::copy(scratch.begin() + static_cast<ptrdiff_t>(from - first),
                  scratch.begin() + static_cast<ptrdiff_t>(to - first),
                  out.begin() + static_cast<ptrdiff_t>(from - start));
    }
}

}  // namespace orvane::dense
