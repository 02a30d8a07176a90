// Whole-stream decoding and the header queries.
#include "dense/stream_index.hpp"
#include "orvane/dense.hpp"
#include "parallel/thread_pool.hpp"

#include <exception>
#include <vector>

namespace orvane::dense {

// The index is read before anything is decoded, so the output is allocated once at its final size
// and each segment's source and destination are known up front.
std::vector<float> decompress(std::span<const uint8_t> stream) {
    const StreamIndex index = read_stream_index(stream);
    std::vector<float> samples(index.sample_count);
    const size_t segment = static_cast<size_t>(index.header.segment_samples());
    const auto decode = [&](size_t k) {
        check_interruption();
        // The destination uses the nominal segment size, the length the segment's own count: with
        // 4096-sample segments, k = 2 writes from sample 8192. Tasks therefore fill separate
        // ranges of one vector without locking.
        decode_framed_segment(stream.data() + index.frame_offsets[k], index.body_sizes[k], index.segment_samples(k),
                              index.header, samples.data() + k * segment);
    };
    const size_t segments = index.body_sizes.size();
    if (thread_count() <= 1 || segments < 2) {
        // Here an exception leaves at once, and later segments are not decoded.
        for (size_t k = 0; k < segments; ++k) decode(k);
        return samples;
    }
    // Segments decode independently; the first failing one in stream order is reported, as decoding one by one
    // reports it.
    std::vector<std::exception_ptr> failures(segments);
    parallel_for(segments, [&](size_t k) {
        try {
            decode(k);
        } catch (...) {
            // Each task writes only its own slot, so no lock is needed.
            failures[k] = std::current_exception();
        }
    });
    // If segments 5 and 2 both failed, 2 is rethrown, whichever finished first.
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return samples;
}

// Costs a full index read but decodes no segment.
uint64_t stream_sample_count(std::span<const uint8_t> stream) {
    return read_stream_index(stream).sample_count;
}

double stream_error_bound(std::span<const uint8_t> stream) {
    return read_stream_index(stream).header.error_bound;
}

}  // namespace orvane::dense
