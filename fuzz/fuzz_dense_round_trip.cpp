// The dense encoder with random samples and bounds: it refuses a bound or
// input it documents as unusable, or writes a stream whose every decoded
// sample lies within the bound of its input (strictly, with no rounding
// allowance; NaN and the infinities come back bit for bit), the same bytes
// every time, and the same stream when the samples arrive in pieces.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "fuzz_support.hpp"
#include "orvane/dense.hpp"

namespace {

using orvane::fuzz::fail;
using orvane::fuzz::require;

constexpr size_t kLargestInput = 5000;

std::vector<float> make_samples(FuzzedDataProvider& input) {
    const bool raw_bits = input.ConsumeBool();
    const float scale = input.ConsumeFloatingPointInRange<float>(1e-6f, 1e6f);
    const size_t count = std::min(input.remaining_bytes() / (raw_bits ? 4 : 1), kLargestInput);
    std::vector<float> samples(count);
    float level = 0.0f;
    for (float& sample : samples) {
        if (raw_bits) {
            const uint32_t bits = input.ConsumeIntegral<uint32_t>();
            std::memcpy(&sample, &bits, sizeof sample);
        } else {
            level += static_cast<float>(input.ConsumeIntegral<int8_t>()) * scale;
            sample = level;
        }
    }
    return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const double bound =
        std::ldexp(1.0, input.ConsumeIntegralInRange(-30, 10)) * input.ConsumeFloatingPointInRange<double>(0.5, 1.0);
    const size_t segment = size_t{256} << input.ConsumeIntegralInRange(0, 6);
    const size_t piece = 1 + input.ConsumeIntegralInRange<size_t>(0, 5000);
    const std::vector<float> samples = make_samples(input);

    std::vector<uint8_t> stream;
    try {
        stream = orvane::dense::compress(samples, bound, segment);
    } catch (const std::invalid_argument&) {
        return 0;  // a bound or segment size the encoder documents as unusable
    } catch (const std::exception& error) {
        fail(std::string("encoder raised an undocumented exception: ") + error.what());
    }
    require(orvane::dense::compress(samples, bound, segment) == stream, "the encoder's bytes changed between runs");

    std::vector<float> decoded;
    const auto outcome = orvane::fuzz::reading([&] { decoded = orvane::dense::decompress(stream); });
    require(!outcome.failed, "a stream the encoder wrote was refused");
    require(decoded.size() == samples.size(), "the decoded length differs from the input's");
    for (size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = decoded[i];
        if (!std::isfinite(x)) {
            require(std::memcmp(&x, &y, sizeof x) == 0, "a non-finite sample did not come back bit for bit");
        } else {
            require(std::fabs(static_cast<double>(x) - static_cast<double>(y)) <= bound,
                    "a decoded sample lies outside the bound");
        }
    }

    orvane::dense::DenseEncoder encoder(bound, segment);
    std::vector<uint8_t> pieces;
    for (size_t at = 0; at < samples.size(); at += piece) {
        const size_t take = std::min(piece, samples.size() - at);
        const std::vector<uint8_t> part = encoder.push(std::span<const float>(samples.data() + at, take));
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    const std::vector<uint8_t> last = encoder.finish();
    pieces.insert(pieces.end(), last.begin(), last.end());
    require(pieces == stream, "the incremental encoder's stream differs from the one-shot stream");
    return 0;
}
