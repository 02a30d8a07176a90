// The incremental decoder fed in random pieces, with random sample limits: it
// must return exactly what one unlimited feed of all the bytes returns, and fail
// with the same class and message when that fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "orvane/stream_decoder.hpp"

namespace {

using orvane::fuzz::Outcome;
using orvane::fuzz::reading;
using orvane::fuzz::require;

struct Decoded {
    std::vector<float> samples;
    Outcome outcome;
    Outcome flushed;
};

Decoded all_at_once(std::span<const uint8_t> stream) {
    Decoded result;
    orvane::StreamDecoder decoder;
    result.outcome = reading([&] { result.samples = decoder.feed(stream); });
    result.flushed = reading([&] { decoder.flush(); });
    return result;
}

uint64_t sample_limit(FuzzedDataProvider& input) {
    return input.ConsumeBool() ? orvane::StreamDecoder::kNoSampleLimit
                               : input.ConsumeIntegralInRange<uint64_t>(1, 5000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pieces are cut by sizes taken from the front; the stream is what follows.
    const size_t plan_size = size == 0 ? 0 : data[0] % 33;
    const size_t skip = std::min(size, 1 + plan_size);
    FuzzedDataProvider plan(data + std::min<size_t>(1, size), skip - std::min<size_t>(1, size));
    const std::span<const uint8_t> stream(data + skip, size - skip);
    const Decoded expected = all_at_once(stream);

    orvane::StreamDecoder decoder;
    std::vector<float> samples;
    Outcome outcome;
    size_t offset = 0;
    while (!outcome.failed && offset < stream.size()) {
        const size_t piece = std::min(stream.size() - offset, plan.ConsumeIntegralInRange<size_t>(0, 300) + 1);
        const uint64_t limit = sample_limit(plan);
        outcome = reading([&] {
            const std::vector<float> more = decoder.feed(stream.subspan(offset, piece), limit);
            require(more.size() <= limit, "feed returned more than its limit");
            samples.insert(samples.end(), more.begin(), more.end());
        });
        offset += piece;
    }
    // Drain what the limits held back.
    for (bool more = true; more && !outcome.failed;) {
        const uint64_t limit = sample_limit(plan);
        outcome = reading([&] {
            const std::vector<float> rest = decoder.feed({}, limit);
            samples.insert(samples.end(), rest.begin(), rest.end());
            more = !rest.empty();
        });
    }
    require(outcome == expected.outcome, "pieces and one feed end differently");
    if (!outcome.failed) {
        require(samples.size() == expected.samples.size() &&
                    (samples.empty() ||
                     std::memcmp(samples.data(), expected.samples.data(), samples.size() * sizeof(float)) == 0),
                "pieces and one feed return different samples");
        require(reading([&] { decoder.flush(); }) == expected.flushed, "pieces and one feed flush differently");
    }
    return 0;
}
