// DenseEncoder: whole segments are coded as soon as their samples are in;
// the index grows with them and is written by finish().
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "dense/dense_errors.hpp"
#include "dense/dense_format.hpp"
#include "dense/segment_encoder.hpp"
#include "dense/stream_options.hpp"
#include "orvane/dense.hpp"
#include "parallel/thread_pool.hpp"

namespace orvane::dense {

// Encodes samples that arrive in pieces of any size. push() writes the header on first use, codes
// whole segments and holds back the remainder in pending; finish() codes that remainder as the
// last segment and appends the index and footer. Body sizes and the sample count gather in the
// state along the way, because the index needs them at the end. The caller joins the returned
// pieces in call order to get the stream.
struct DenseEncoder::State {
    State(double error_bound, unsigned segment_log2)
        : header{segment_log2, error_bound}, segments(error_bound, header.segment_samples()) {
        pending.reserve(header.segment_samples());
    }

    // Frames one segment: varint body size, CRC32-C, body.
    void emit_segment(const float* x, size_t count, std::vector<uint8_t>& out) {
        check_interruption();
        // The buffer is emptied but reused, so its capacity carries over from one segment to the
        // next.
        body.clear();
        segments.encode(x, count, body);
        frame(body, out);
    }

    // Must be called in stream order, since it also adds the index entry. A 300-byte body gets the
    // size bytes AC 02, then four checksum bytes, then the body.
    void frame(const std::vector<uint8_t>& coded, std::vector<uint8_t>& out) {
        append_varint(out, static_cast<uint32_t>(coded.size()));
        append_u32(out, crc32c(coded.data(), coded.size()));
        out.insert(out.end(), coded.begin(), coded.end());
        body_sizes.push_back(static_cast<uint32_t>(coded.size()));
    }

    // Whole segments from x, coded side by side on the thread pool (each task
    // with a coder of its own: segments share nothing) and framed in order.
    void emit_segments(const float* x, size_t segments_count, std::vector<uint8_t>& out) {
        const size_t segment = header.segment_samples();
        if (thread_count() <= 1 || segments_count < 2) {
            for (size_t k = 0; k < segments_count; ++k) emit_segment(x + k * segment, segment, out);
            return;
        }
        // One slot per segment, allocated up front, lets the tasks write their results without a
        // lock.
        std::vector<std::vector<uint8_t>> bodies(segments_count);
        std::vector<std::exception_ptr> failures(segments_count);
        parallel_for(segments_count, [&](size_t k) {
            try {
                SegmentEncoder coder(header.error_bound, segment);
                coder.encode(x + k * segment, segment, bodies[k]);
            } catch (...) {
                // Held until the tasks are done; the loop below then rethrows the failure of the
                // lowest segment, whichever task failed first in time.
                failures[k] = std::current_exception();
            }
        });
        for (size_t k = 0; k < segments_count; ++k) {
            if (failures[k]) std::rethrow_exception(failures[k]);
            frame(bodies[k], out);
        }
    }

    void start(std::vector<uint8_t>& out) {
        if (started) return;
        append_header(out, header);
        started = true;
    }

    // Must stay declared before segments: members are initialised in declaration order, and the
    // constructor reads the segment size from header.
    DenseHeader header;
    SegmentEncoder segments;
    std::vector<float> pending;
    std::vector<uint8_t> body;
    std::vector<uint32_t> body_sizes;
    uint64_t sample_count = 0;
    bool started = false;
    bool finished = false;
};

DenseEncoder::DenseEncoder(double error_bound, size_t segment_size) {
    check_error_bound(error_bound);
    state_ = std::make_unique<State>(error_bound, segment_log2_for(segment_size));
}

DenseEncoder::DenseEncoder(DenseEncoder&&) noexcept = default;
DenseEncoder& DenseEncoder::operator=(DenseEncoder&&) noexcept = default;
DenseEncoder::~DenseEncoder() = default;

std::vector<uint8_t> DenseEncoder::push(std::span<const float> samples) {
    State& s = *state_;
    if (s.finished) throw std::logic_error(kErrorFinished);
    // sample_count stays within the maximum, so the subtraction cannot wrap, whereas adding the
    // two sizes might.
    if (samples.size() > kMaxSampleCount - s.sample_count) throw std::invalid_argument(kErrorTooLong);
    std::vector<uint8_t> out;
    s.start(out);
    s.sample_count += samples.size();
    const size_t segment = s.header.segment_samples();
    size_t used = 0;
    // Top up a partly filled segment first; whole segments then code straight from the input.
    if (!s.pending.empty()) {
        // With 8192-sample segments, 5000 pending and 20000 new samples, 3192 complete the pending
        // segment, two whole segments follow from the input and 424 samples are left pending.
        const size_t take = std::min(segment - s.pending.size(), samples.size());
        s.pending.insert(s.pending.end(), samples.begin(), samples.begin() + take);
        used = take;
        // All input has gone into pending here, so there is nothing left to code.
        if (s.pending.size() < segment) return out;
        s.emit_segment(s.pending.data(), segment, out);
        s.pending.clear();
    }
    const size_t whole = (samples.size() - used) / segment;
    s.emit_segments(samples.data() + used, whole, out);
    used += whole * segment;
    s.pending.insert(s.pending.end(), samples.begin() + used, samples.end());
    return out;
}

std::vector<uint8_t> DenseEncoder::finish() {
    State& s = *state_;
    if (s.finished) throw std::logic_error(kErrorFinished);
    std::vector<uint8_t> out;
    s.start(out);
    // The one place where a segment may be shorter than the rest. It has to be the last, because
    // the decoder rejects a frame after a partial one.
    if (!s.pending.empty()) s.emit_segment(s.pending.data(), s.pending.size(), out);
    s.pending.clear();
    // Comes after the last frame so that its size is in the index. Without any samples the stream
    // is just header, terminator and footer, 41 bytes.
    append_footer(out, s.body_sizes, s.sample_count);
    s.finished = true;
    return out;
}

}  // namespace orvane::dense
