// Round trips a few signals through the installed library's public surface and
// checks the error bound; exits non-zero on the first failure.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "orvane/codec.hpp"
#include "orvane/errors.hpp"

namespace {

// Absolute part of the tolerance; the same value configures the codec and judges its output, so
// the two cannot drift apart.
constexpr float kAbsoluteError = 0.01f;
// Reconstruction may exceed the bound by a few float ulps of the sample.
constexpr float kRelativeAllowance = 0x1p-21f;

// Smooth input: amplitude 10 and about 628 samples per cycle, so 5000 samples cover nearly eight
// cycles.
std::vector<float> sine(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 10.0f * std::sin(0.01f * static_cast<float>(i));
    return samples;
}

std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.5f * static_cast<float>(i);
    return samples;
}

// The fixed seed and wrapping 32-bit arithmetic give the same sequence on each run.
std::vector<float> noise(std::size_t count) {
    std::vector<float> samples(count);
    std::uint32_t state = 12345u;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so samples lie in [-0.5,
        // 0.5).
        sample = static_cast<float>(state >> 8) * 0x1p-24f - 0.5f;
    }
    return samples;
}

bool round_trip(const char* name, const std::vector<float>& samples) {
    const orvane::OrvaneCodec codec(4.0f, 0.3f, kAbsoluteError);
    const std::vector<std::uint8_t> stream = codec.compress(samples);
    std::vector<float> decoded(samples.size());
    codec.decompress(stream, decoded);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The floor of 1 keeps the allowance from vanishing near zero; for the last ramp sample,
        // 1499.5, it is about 0.0007.
        const float allowance = std::fmax(std::fabs(samples[i]), 1.0f) * kRelativeAllowance;
        // Negating <= rather than using > makes a NaN in the decoded data fail too.
        if (!(std::fabs(samples[i] - decoded[i]) <= kAbsoluteError + allowance)) {
            std::printf("%s: sample %zu is %.9g, decoded %.9g\n", name, i, samples[i], decoded[i]);
            return false;
        }
    }
    std::printf("%s: %zu samples in %zu bytes, within %g\n", name, samples.size(), stream.size(),
                static_cast<double>(kAbsoluteError));
    return true;
}

bool rejects_garbage() {
    const std::vector<std::uint8_t> garbage(64, 0xA5);
    std::vector<float> out(16);
    try {
        orvane::OrvaneCodec().decompress(garbage, out);
    } catch (const orvane::CorruptedStreamException&) {
        std::printf("garbage: rejected\n");
        return true;
    }
    std::printf("garbage: accepted\n");
    return false;
}

}  // namespace

int main() {
    bool ok = round_trip("sine", sine(5000));
    // The call stands left of && so that it still runs after an earlier failure.
    ok = round_trip("ramp", ramp(3000)) && ok;
    ok = round_trip("noise", noise(4096)) && ok;
    ok = rejects_garbage() && ok;
    return ok ? 0 : 1;
}
