// The dense stream format: error-bounded compression of float32 series into
// independently decodable segments with an index at the end. A format of its
// own beside OrvaneStream; see docs/dense-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvane::dense {

inline constexpr size_t kDefaultSegmentSize = 8192;

// Every decoded sample is within `error_bound` of its input (exactly, no
// rounding allowance); non-finite samples come back bit for bit. Throws
// std::invalid_argument for a bound that is not finite and positive or a
// segment size that is not a power of two from 256 to 65536.
std::vector<uint8_t> compress(std::span<const float> samples, double error_bound,
                              size_t segment_size = kDefaultSegmentSize);

// The smallest-error stream of at most floor(n * rate / 8) bytes: the bound
// is searched over the whole stream. Throws RateBudgetExceeded when even the
// coarsest bound does not fit.
std::vector<uint8_t> compress_to_rate(std::span<const float> samples, double rate,
                                      size_t segment_size = kDefaultSegmentSize);

// The samples of a whole stream; the length comes from the stream.
std::vector<float> decompress(std::span<const uint8_t> stream);

// The validated sample count and error bound of a stream, without decoding.
uint64_t stream_sample_count(std::span<const uint8_t> stream);
double stream_error_bound(std::span<const uint8_t> stream);

// Random access: construction validates the header, the footer and the
// index; each read decodes only the segments it overlaps. The view borrows
// the bytes; a constructed view never changes, so threads may share it.
class DenseView {
public:
    explicit DenseView(std::span<const uint8_t> stream);

    // Writes samples [start, start + count) into `out` (length `count`).
    void read(uint64_t start, uint64_t count, std::span<float> out) const;

    uint64_t sample_count() const { return sample_count_; }
    size_t segment_count() const { return body_sizes_.size(); }
    size_t segment_size() const { return segment_size_; }
    double error_bound() const { return error_bound_; }

private:
    void decode_segment_into(size_t segment, float* out) const;

    std::span<const uint8_t> stream_;
    std::vector<uint32_t> body_sizes_;
    std::vector<uint64_t> frame_offsets_;
    uint64_t sample_count_ = 0;
    size_t segment_size_ = 0;
    double error_bound_ = 0.0;
};

// Samples arriving in pieces: each push returns the stream bytes completed so
// far (header and whole segments), finish the rest; the concatenation is the
// stream that compress() writes for the same samples and settings.
class DenseEncoder {
public:
    explicit DenseEncoder(double error_bound, size_t segment_size = kDefaultSegmentSize);
    DenseEncoder(DenseEncoder&&) noexcept;
    DenseEncoder& operator=(DenseEncoder&&) noexcept;
    ~DenseEncoder();

    std::vector<uint8_t> push(std::span<const float> samples);
    std::vector<uint8_t> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Stream bytes arriving in pieces: each feed returns the samples of every
// segment it completes (after its checksum passed). finish() checks that the
// whole stream, footer included, has arrived.
class DenseDecoder {
public:
    DenseDecoder();
    DenseDecoder(DenseDecoder&&) noexcept;
    DenseDecoder& operator=(DenseDecoder&&) noexcept;
    ~DenseDecoder();

    std::vector<float> feed(std::span<const uint8_t> bytes);
    void finish() const;
    bool finished() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvane::dense
