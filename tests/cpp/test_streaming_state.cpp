// Saved and restored streaming state: an encoder or decoder rebuilt from its
// state continues exactly as the original does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "orvane/codec.hpp"
#include "orvane/stream_decoder.hpp"
#include "orvane/stream_encoder.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// Stops an encoder or decoder partway through its input, rebuilds a second one from the saved
// state, and feeds both the same remainder. Equal output from the pair is the proof that nothing
// needed later was left out of the state. Other tests alter saved bytes and expect restore_state
// to refuse them with a fixed message.
std::vector<float> ramp(size_t count, float offset) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = offset + static_cast<float>(std::cos(0.02 * i));
    return samples;
}

TEST(StreamEncoderState, RestoredEncoderWritesTheSameFrames) {
    // Zero and non-zero error bounds are both tried, so the state has to carry the quantization
    // mode as well as the samples.
    for (const float absolute_error : {0.0f, 0.01f}) {
        StreamEncoder original(5.0f, 0.4f, absolute_error);
        // 3000 is not a multiple of the 2048-sample block, so the state is saved with a partly
        // filled block.
        original.feed(ramp(3000, 1.0f));
        StreamEncoder restored = StreamEncoder::restore_state(original.save_state());
        EXPECT_EQ(restored.pending_samples(), original.pending_samples());
        const std::vector<float> more = ramp(2500, 2.0f);
        // Both feeds advance their encoders, so the flush comparison below also depends on what is
        // pending after this step.
        EXPECT_EQ(restored.feed(more), original.feed(more));
        EXPECT_EQ(restored.flush(), original.flush());
    }
}

TEST(StreamEncoderState, PendingNonFiniteSamplesSurvive) {
    StreamEncoder original(4.0f, 0.3f, 0.0f);
    // Two samples do not fill a block, so feed accepts the NaN without complaint. The error
    // appears when flush encodes them, and the restored encoder must still raise it.
    original.feed(std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()});
    StreamEncoder restored = StreamEncoder::restore_state(original.save_state());
    expect_exact_throw<std::invalid_argument>([&] { restored.flush(); }, "input contains a non-finite value");
}

TEST(StreamEncoderState, RefusesMalformedStates) {
    const std::vector<uint8_t> state = StreamEncoder(4.0f, 0.3f, 0.0f).save_state();
    std::vector<uint8_t> bad_magic = state;
    bad_magic[0] ^= 1;
    std::vector<uint8_t> longer = state;
    longer.push_back(0);
    std::vector<uint8_t> bad_rate = state;
    bad_rate[9] = 0x41;  // target rate 8.0 -> 8.0 * 2^n outside [2, 8]
    // A changed magic, one byte too many and one byte too few all give the same message.
    for (const auto& bad : {bad_magic, longer, std::vector<uint8_t>(state.begin(), state.end() - 1)}) {
        expect_exact_throw<std::invalid_argument>([&] { StreamEncoder::restore_state(bad); },
                                                  "invalid stream encoder state");
    }
    // This state has the right shape and length but holds an unusable value, so the parameter's
    // own range check reports it.
    expect_exact_throw<std::invalid_argument>([&] { StreamEncoder::restore_state(bad_rate); },
                                              "target rate must be finite and in [2, 8]");
}

TEST(StreamDecoderState, RestoredDecoderGivesTheSameSamples) {
    const std::vector<uint8_t> stream = OrvaneCodec().compress(ramp(5000, 0.0f));
    StreamDecoder original;
    original.feed(std::span<const uint8_t>(stream).first(1000));
    StreamDecoder restored = StreamDecoder::restore_state(original.save_state());
    // The 64-byte header has already arrived in full, but its bytes still count as buffered.
    EXPECT_EQ(restored.buffered_bytes(), 1000u);
    const std::span<const uint8_t> rest = std::span<const uint8_t>(stream).subspan(1000);
    EXPECT_EQ(restored.feed(rest), original.feed(rest));
    // Flushing after the complete stream must not throw.
    restored.flush();
}

TEST(StreamDecoderState, RefusesMalformedStates) {
    std::vector<uint8_t> state = StreamDecoder().save_state();
    // The fresh decoder's state is valid until this byte is added, so the excess length alone
    // causes the refusal.
    state.push_back(7);
    expect_exact_throw<std::invalid_argument>([&] { StreamDecoder::restore_state(state); },
                                              "invalid stream decoder state");
}

}  // namespace
}  // namespace orvane
