// Whole-stream decoding and the header queries.
#include "dense/stream_index.hpp"
#include "orvane/dense.hpp"

namespace orvane::dense {

std::vector<float> decompress(std::span<const uint8_t> stream) {
    const StreamIndex index = read_stream_index(stream);
    std::vector<float> samples(index.sample_count);
    const size_t segment = static_cast<size_t>(index.header.segment_samples());
    for (size_t k = 0; k < index.body_sizes.size(); ++k)
        decode_framed_segment(stream.data() + index.frame_offsets[k], index.body_sizes[k], index.segment_samples(k),
                              index.header, samples.data() + k * segment);
    return samples;
}

uint64_t stream_sample_count(std::span<const uint8_t> stream) { return read_stream_index(stream).sample_count; }

double stream_error_bound(std::span<const uint8_t> stream) {
    return read_stream_index(stream).header.error_bound;
}

}  // namespace orvane::dense
