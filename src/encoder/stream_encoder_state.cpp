// The incremental encoder's state as bytes: settings, then pending samples.
//
//   u32 magic "OVSE" | u16 state version 1 | f32 target_rate | f32 deadzone |
//   f32 absolute_error | u32 pending count (0 to 2048) | f32 × pending count
//
// Samples travel as bit patterns, so a NaN that waits in a block (to fail when
// the block is compressed) comes back as the same NaN.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "orvane/stream_encoder.hpp"

namespace orvane {
namespace {

constexpr uint32_t kEncoderStateMagic = 0x4553564F;  // "OVSE" on the wire
constexpr uint16_t kEncoderStateVersion = 1;
constexpr size_t kEncoderStateFixedSize = 4 + 2 + 4 + 4 + 4 + 4;

[[noreturn]] void throw_invalid_state() {
    throw std::invalid_argument("invalid stream encoder state");
}

}  // namespace

std::vector<uint8_t> StreamEncoder::save_state() const {
    std::vector<uint8_t> state;
    state.reserve(kEncoderStateFixedSize + 4 * pending_.size());
    append_u32(state, kEncoderStateMagic);
    append_u16(state, kEncoderStateVersion);
    append_f32(state, codec_.target_rate());
    append_f32(state, codec_.deadzone());
    append_f32(state, codec_.absolute_error());
    append_u32(state, static_cast<uint32_t>(pending_.size()));
    for (const float sample : pending_) append_f32(state, sample);
    return state;
}

StreamEncoder StreamEncoder::restore_state(std::span<const uint8_t> state) {
    const uint8_t* data = state.data();
    if (state.size() < kEncoderStateFixedSize || load_u32(data) != kEncoderStateMagic ||
        load_u16(data + 4) != kEncoderStateVersion) {
        throw_invalid_state();
    }
    const uint64_t pending = load_u32(data + 18);
    if (pending > kSamplesPerBlock || state.size() != kEncoderStateFixedSize + 4 * pending) {
        throw_invalid_state();
    }
    StreamEncoder encoder(load_f32(data + 6), load_f32(data + 10), load_f32(data + 14));
    for (uint64_t i = 0; i < pending; ++i) encoder.pending_.push_back(load_f32(data + kEncoderStateFixedSize + 4 * i));
    return encoder;
}

}  // namespace orvane
