// The encoder with random samples and settings. It either refuses with one of
// its documented failures or writes a stream that decodes to as many samples,
// each within the error bound (error-bounded mode) or within the byte budget
// of the target rate (rate mode), the same bytes every time.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "orvane/codec.hpp"
#include "orvane/indexed_stream_view.hpp"

namespace {

using orvane::fuzz::fail;
using orvane::fuzz::require;

// Up to ten blocks: a full group of eight coded side by side, and a shorter
// last block.
constexpr size_t kLargestInput = 9 * 2048 + 100;

// Raw bit patterns find the edges; walks and scaled integers look like signals.
std::vector<float> make_samples(FuzzedDataProvider& input) {
    const int kind = input.ConsumeIntegralInRange(0, 2);
    const float scale = input.ConsumeFloatingPointInRange<float>(1e-6f, 1e6f);
    const size_t count = std::min(input.remaining_bytes() / (kind == 0 ? 4 : kind == 1 ? 1 : 2), kLargestInput);
    std::vector<float> samples(count);
    float level = 0.0f;
    for (float& sample : samples) {
        if (kind == 0) {
            const uint32_t bits = input.ConsumeIntegral<uint32_t>();
            std::memcpy(&sample, &bits, sizeof sample);
        } else if (kind == 1) {
            level += static_cast<float>(input.ConsumeIntegral<int8_t>()) * scale;
            sample = level;
        } else {
            sample = static_cast<float>(input.ConsumeIntegral<int16_t>()) * scale;
        }
    }
    return samples;
}

// A budget that cannot be met, a modelling failure, an overflow, a non-finite sample or bound.
bool documented_refusal(const std::exception& error) {
    const bool stream_error = dynamic_cast<const orvane::StreamError*>(&error) != nullptr;
    const bool corrupted = dynamic_cast<const orvane::CorruptedStreamException*>(&error) != nullptr;
    return (stream_error && !corrupted) || dynamic_cast<const std::overflow_error*>(&error) != nullptr ||
           dynamic_cast<const std::invalid_argument*>(&error) != nullptr;
}

void check_bound(std::span<const float> samples, std::span<const float> decoded, float bound) {
    for (size_t i = 0; i < samples.size(); ++i) {
        const float allowance = std::max(std::fabs(samples[i]), 1.0f) * 0x1p-21f;
        const float error = std::fabs(samples[i] - decoded[i]);
        require(error <= bound + allowance, "decoded sample outside the error bound");
    }
}

void check_budget(size_t stream_size, size_t count, float target_rate) {
    const long double product = static_cast<long double>(count) * target_rate * 0.125L;
    require(stream_size <= static_cast<uint64_t>(std::floor(product)), "stream exceeds the rate budget");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const float target_rate = input.ConsumeFloatingPointInRange<float>(2.0f, 8.0f);
    const float deadzone = input.ConsumeFloatingPointInRange<float>(0.0f, 2.0f);
    const float absolute_error = input.ConsumeBool() ? 0.0f : input.ConsumeFloatingPointInRange<float>(1e-6f, 1e4f);
    const bool enable_index = input.ConsumeBool();
    const bool adaptive_tail = input.ConsumeBool();
    const std::vector<float> samples = make_samples(input);

    const orvane::OrvaneCodec codec(target_rate, deadzone, absolute_error, enable_index, adaptive_tail);
    std::vector<uint8_t> stream;
    try {
        stream = codec.compress(samples);
    } catch (const std::exception& error) {
        if (!documented_refusal(error)) {
            fail(std::string("encoder raised an undocumented exception: ") + error.what());
        }
        return 0;
    }
    require(codec.compress(samples) == stream, "a second compression wrote other bytes");

    std::vector<float> decoded(samples.size());
    const auto outcome = orvane::fuzz::reading([&] { codec.decompress(stream, decoded); });
    require(!outcome.failed, ("written stream does not decode: " + outcome.message).c_str());
    if (codec.error_bounded()) {
        check_bound(samples, decoded, absolute_error);
    } else {
        check_budget(stream.size(), samples.size(), target_rate);
    }
    if (enable_index) {
        std::vector<float> sliced(samples.size());
        const auto sliced_outcome = orvane::fuzz::reading(
            [&] { orvane::IndexedStreamView(stream).decompress_slice(0, samples.size(), sliced); });
        require(!sliced_outcome.failed && sliced == decoded, "indexed slice differs from whole decoding");
    }
    return 0;
}
