// The incremental decoder's state as bytes: the bytes it buffers and the
// samples a limited feed held back.
//
//   u32 magic "OVSD" | u16 state version 1 | u64 buffered length | the bytes
//   | u8 stopped at a limit (0 or 1) | u64 held-back count | the samples (f32)
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/byte_order.hpp"
#include "orvane/stream_decoder.hpp"

namespace orvane {
namespace {

constexpr uint32_t kDecoderStateMagic = 0x4453564F;  // "OVSD" on the wire
constexpr uint16_t kDecoderStateVersion = 1;
constexpr size_t kDecoderStateFixedSize = 4 + 2 + 8;
constexpr size_t kHeldBackFixedSize = 1 + 8;

}  // namespace

std::vector<uint8_t> StreamDecoder::save_state() const {
    std::vector<uint8_t> state;
    state.reserve(kDecoderStateFixedSize + buffer_.size() + kHeldBackFixedSize + 4 * pending_.size());
    append_u32(state, kDecoderStateMagic);
    append_u16(state, kDecoderStateVersion);
    append_u64(state, buffer_.size());
    state.insert(state.end(), buffer_.begin(), buffer_.end());
    append_u8(state, stopped_at_limit_ ? 1 : 0);
    append_u64(state, pending_.size());
    for (const float sample : pending_) {
        append_f32(state, sample);
    }
    return state;
}

StreamDecoder StreamDecoder::restore_state(std::span<const uint8_t> state) {
    const uint8_t* data = state.data();
    if (state.size() < kDecoderStateFixedSize || load_u32(data) != kDecoderStateMagic ||
        load_u16(data + 4) != kDecoderStateVersion) {
        throw std::invalid_argument("invalid stream decoder state");
    }
    const uint64_t length = load_u64(data + 6);
    const uint64_t after_header = state.size() - kDecoderStateFixedSize;
    if (length > kBufferLimit || after_header < length || after_header - length < kHeldBackFixedSize) {
        throw std::invalid_argument("invalid stream decoder state");
    }
    const uint8_t* held_back = data + kDecoderStateFixedSize + length;
    const uint8_t stopped = held_back[0];
    const uint64_t pending = load_u64(held_back + 1);
    const uint64_t rest = after_header - length - kHeldBackFixedSize;
    if (stopped > 1 || pending > rest / 4 || rest != 4 * pending) {
        throw std::invalid_argument("invalid stream decoder state");
    }
    StreamDecoder decoder;
    decoder.buffer_.assign(data + kDecoderStateFixedSize, held_back);
    decoder.stopped_at_limit_ = stopped == 1;
    decoder.pending_.resize(pending);
    for (uint64_t i = 0; i < pending; ++i) {
        decoder.pending_[i] = load_f32(held_back + kHeldBackFixedSize + 4 * i);
    }
    return decoder;
}

}  // namespace orvane
