// The incremental decoder's state as bytes: the bytes it buffers.
//
//   u32 magic "OVSD" | u16 state version 1 | u64 buffered length | the bytes
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "format/stream_format.hpp"
#include "orvane/stream_decoder.hpp"

namespace orvane {
namespace {

constexpr uint32_t kDecoderStateMagic = 0x4453564F;  // "OVSD" on the wire
constexpr uint16_t kDecoderStateVersion = 1;
constexpr size_t kDecoderStateFixedSize = 4 + 2 + 8;

}  // namespace

std::vector<uint8_t> StreamDecoder::save_state() const
{
    std::vector<uint8_t> state;
    state.reserve(kDecoderStateFixedSize + buffer_.size());
    append_u32(state, kDecoderStateMagic);
    append_u16(state, kDecoderStateVersion);
    append_u64(state, buffer_.size());
    state.insert(state.end(), buffer_.begin(), buffer_.end());
    return state;
}

StreamDecoder StreamDecoder::restore_state(std::span<const uint8_t> state)
{
    const uint8_t* data = state.data();
    if (state.size() < kDecoderStateFixedSize || load_u32(data) != kDecoderStateMagic ||
        load_u16(data + 4) != kDecoderStateVersion) {
        throw std::invalid_argument("invalid stream decoder state");
    }
    const uint64_t length = load_u64(data + 6);
    if (length > kStreamDecoderBufferLimit || state.size() - kDecoderStateFixedSize != length) {
        throw std::invalid_argument("invalid stream decoder state");
    }
    StreamDecoder decoder;
    decoder.buffer_.assign(data + kDecoderStateFixedSize, data + state.size());
    return decoder;
}

}  // namespace orvane
