// The incremental decoder: frames that arrive in chunks of any size, decoded as they complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace orvane {

// Decodes an incremental stream (complete streams, called frames, written back to back) that arrives in chunks of
// any size. Bytes of an unfinished frame wait in the buffer for the next call. Not thread-safe: calls on one
// decoder must not overlap.
class StreamDecoder {
public:
    static constexpr uint64_t kNoSampleLimit = std::numeric_limits<uint64_t>::max();

    StreamDecoder() = default;

    // Appends `chunk` and returns the samples of every frame this call completed, in order. A failing call returns
    // nothing and keeps every byte it was given (except when the buffer limit is exceeded, which appends nothing),
    // so a later call meets the same failure again.
    //
    // At most `max_samples` (positive) samples are returned; the rest wait for later calls, which return them
    // first. Frames are decoded only while the limit leaves room, so at most one decoded frame waits.
    std::vector<float> feed(std::span<const uint8_t> chunk, uint64_t max_samples = kNoSampleLimit);

    // Declares the end of the input: fails while bytes of an unfinished frame are buffered, or while a limited
    // feed left samples undelivered; changes nothing.
    void flush();

    size_t buffered_bytes() const { return buffer_.size(); }
    size_t pending_samples() const { return pending_.size(); }

    // The buffered bytes as a state, and a decoder rebuilt from it that
    // continues exactly as this one would. A state that is not one of these
    // raises std::invalid_argument "invalid stream decoder state".
    std::vector<uint8_t> save_state() const;
    static StreamDecoder restore_state(std::span<const uint8_t> state);

private:
    // The most bytes the buffer holds: feed refuses a chunk that would pass it, and restore_state a state that
    // buffers more.
    static constexpr uint64_t kBufferLimit = uint64_t{1} << 28;

    std::vector<uint8_t> buffer_;
    // Decoded samples held back by a limit: the tail of the last frame decoded.
    std::vector<float> pending_;
    // The last feed stopped at its limit with bytes left, which may hold complete frames.
    bool stopped_at_limit_ = false;
};

}  // namespace orvane
