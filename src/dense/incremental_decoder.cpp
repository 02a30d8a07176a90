// DenseDecoder: a state machine over the bytes received so far. A segment's
// samples are returned once its whole frame is in and its CRC32-C passed;
// the index arrives last and is checked against the frames already seen.
// After any error the decoder repeats that error on every later call.
#include <algorithm>
#include <string>

#include "common/byte_order.hpp"
#include "dense/dense_errors.hpp"
#include "dense/dense_format.hpp"
#include "dense/segment_decoder.hpp"
#include "dense/stream_index.hpp"
#include "orvane/dense.hpp"
#include "orvane/errors.hpp"

namespace orvane::dense {

namespace {

// Decodes a stream that arrives in pieces of any size. feed() appends the bytes to a pending
// buffer and runs advance(), which moves from Header through Frames and Index to Done, taking a
// step once all of its bytes are in. decode_frame() appends samples to the result and records what
// the index must later confirm. A stream error moves the decoder to Failed, and finish() tells a
// complete stream from one that stopped early.
enum class Stage { Header, Frames, Index, Done, Failed };

}  // namespace

// Bytes of pending before consumed are used up. body_sizes and sample_count describe exactly the
// frames decoded so far.
struct DenseDecoder::State {
    // Consumes what it can of pending[consumed, end); returns after the first step that lacks bytes.
    void advance(std::vector<float>& out) {
        for (;;) {
            // Recomputed on each pass because consumed has moved; the pointer holds through a step
            // since pending is not resized inside this loop.
            const uint8_t* begin = pending.data() + consumed;
            const size_t available = pending.size() - consumed;
            if (stage == Stage::Header) {
                if (available < kHeaderSize) {
                    // The magic is judged as soon as it is in.
                    if (available >= sizeof(uint32_t) && load_u32(begin) != kDenseMagic)
                        throw CorruptedStreamException(kErrorNotDense);
                    return;
                }
                header = parse_header(begin, kHeaderSize);
                consumed += kHeaderSize;
                stage = Stage::Frames;
            } else if (stage == Stage::Frames) {
                if (available == 0) return;
                // A frame begins with its body size and no body is empty, so a zero byte here can
                // only be the terminator.
                if (begin[0] == 0) {
                    consumed += kTerminatorSize;
                    stage = Stage::Index;
                    continue;
                }
                uint32_t body_size = 0;
                const size_t varint_bytes = read_varint(begin, begin + available, body_size);
                if (varint_bytes == 0) {
                    // read_varint returns 0 both for a varint cut short and for a malformed one.
                    // With five bytes at hand it cannot be merely short, so the verdict waits
                    // until then.
                    if (available >= kMaxVarintSize) throw CorruptedStreamException(kErrorSegment);
                    return;
                }
                // Checked before waiting for the body, so that a false size cannot make the buffer
                // grow without a result: 8192-sample segments allow at most 32776 bytes.
                if (body_size > max_body_size(header.segment_samples())) throw CorruptedStreamException(kErrorSegment);
                if (available < varint_bytes + kFrameCrcSize + body_size) return;
                decode_frame(begin, body_size, varint_bytes, out);
                consumed += varint_bytes + kFrameCrcSize + body_size;
            } else if (stage == Stage::Index) {
                // The frames seen fix the size of what follows: three frames mean 3 * 4 + 20 = 32
                // bytes.
                const size_t index_size = kIndexEntrySize * body_sizes.size() + kFooterSize;
                if (available < index_size) return;
                std::vector<uint32_t> indexed_sizes;
                const DenseFooter footer =
                    parse_index(begin, static_cast<uint32_t>(body_sizes.size()), header, indexed_sizes);
                // parse_index shows that the index agrees with itself; this ties it to the frames
                // whose samples were already returned.
                if (indexed_sizes != body_sizes || footer.sample_count != sample_count)
                    throw CorruptedStreamException(kErrorIndex);
                consumed += index_size;
                stage = Stage::Done;
            } else {
                if (available != 0) throw CorruptedStreamException(kErrorTrailing);
                return;
            }
        }
    }

    void decode_frame(const uint8_t* frame, uint32_t body_size, size_t varint_bytes, std::vector<float>& out) {
        const uint8_t* body = checked_body(frame, body_size, varint_bytes);
        const size_t segment = static_cast<size_t>(header.segment_samples());
        // Only the last segment may be partial: nothing may follow a partial one.
        if (partial_seen || body_sizes.size() >= 0xFFFFFFFFu || sample_count >= kMaxSampleCount)
            throw CorruptedStreamException(kErrorSegment);
        // The body itself tells its sample count, since the footer with the total has not arrived
        // yet. The output grows by that count and is decoded in place.
        const size_t count = segment_body_count(body, body_size, segment);
        const size_t at = out.size();
        out.resize(at + count);
        decode_segment(body, body_size, segment, header.error_bound, out.data() + at);
        partial_seen = count < segment;
        sample_count += count;
        body_sizes.push_back(body_size);
    }

    // Drops consumed bytes once they dominate the buffer.
    void compact() {
        // Waiting until about half is used keeps the moving cheap: with 1000 bytes pending, 400
        // used bytes stay, while at 500 the other 500 move to the front.
        if (consumed > 0 && consumed >= pending.size() / 2) {
            pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(consumed));
            consumed = 0;
        }
    }

    Stage stage = Stage::Header;
    DenseHeader header;
    std::vector<uint8_t> pending;
    size_t consumed = 0;
    std::vector<uint32_t> body_sizes;
    uint64_t sample_count = 0;
    bool partial_seen = false;
    // Text and kind are kept instead of the exception, so that later calls can throw the same type
    // with the same message.
    std::string failure;
    bool failure_unsupported = false;
};

DenseDecoder::DenseDecoder() : state_(std::make_unique<State>()) {}
// Moving takes the state along, so a moved-from decoder must be assigned to before it is fed
// again.
DenseDecoder::DenseDecoder(DenseDecoder&&) noexcept = default;
DenseDecoder& DenseDecoder::operator=(DenseDecoder&&) noexcept = default;
DenseDecoder::~DenseDecoder() = default;

namespace {

[[noreturn]] void repeat_failure(const std::string& message, bool unsupported) {
    if (unsupported) throw UnsupportedWireFormatException(message);
    throw CorruptedStreamException(message);
}

}  // namespace

// Returns the samples of the frames completed by these bytes, possibly none. If a later frame in
// the same call fails, the exception replaces the whole result.
std::vector<float> DenseDecoder::feed(std::span<const uint8_t> bytes) {
    State& s = *state_;
    if (s.stage == Stage::Failed) repeat_failure(s.failure, s.failure_unsupported);
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
    std::vector<float> out;
    try {
        s.advance(out);
    } catch (const UnsupportedWireFormatException& e) {
        s.stage = Stage::Failed;
        s.failure = e.what();
        s.failure_unsupported = true;
        throw;
    } catch (const CorruptedStreamException& e) {
        s.stage = Stage::Failed;
        s.failure = e.what();
        throw;
    }
    // Runs after advance() has returned, because erasing would invalidate the pointers it holds
    // into pending.
    s.compact();
    return out;
}

void DenseDecoder::finish() const {
    const State& s = *state_;
    if (s.stage == Stage::Failed) repeat_failure(s.failure, s.failure_unsupported);
    // Bytes that end before a verified index count as truncated, and so does a decoder that was
    // fed nothing.
    if (s.stage != Stage::Done) throw CorruptedStreamException(kErrorTruncated);
}

bool DenseDecoder::finished() const {
    return state_->stage == Stage::Done;
}

}  // namespace orvane::dense
