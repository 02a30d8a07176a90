// The indexed view and both slice functions over arbitrary bytes. A range
// beyond the stream is an out-of-range error; a slice that succeeds must hold
// exactly the samples that whole-stream decoding gives for that range.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "fuzz_support.hpp"
#include "orvane/codec.hpp"
#include "orvane/indexed_stream_view.hpp"

namespace {

constexpr uint64_t kLargestOutput = uint64_t{1} << 18;

using orvane::fuzz::Outcome;
using orvane::fuzz::reading;
using orvane::fuzz::require;

// A slice; a range outside the stream must be refused as out of range.
template <typename Slice>
Outcome slicing(Slice&& slice) {
    return reading([&] {
        try {
            slice();
        } catch (const std::out_of_range& error) {
            require(std::strcmp(error.what(), "requested slice exceeds stream sample range") == 0,
                    "out-of-range slice with another message");
            throw orvane::CorruptedStreamException("(out of range)");
        }
    });
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint64_t start_choice = input.ConsumeIntegral<uint64_t>();
    const uint64_t count = input.ConsumeIntegralInRange<uint64_t>(0, kLargestOutput);
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

    std::optional<orvane::IndexedStreamView> view;
    reading([&] { view.emplace(stream); });
    std::vector<float> once(count);
    if (!view) {
        // Every construction check runs again in the one-shot slice, which must fail too.
        require(slicing([&] { orvane::decompress_slice(stream, start_choice, count, once); }).failed,
                "one-shot slice accepted what the view refused");
        return 0;
    }
    const uint64_t samples = view->sample_count();
    require(view->block_count() == (samples + 2047) / 2048, "block count does not match sample count");
    // Mostly ranges inside the stream, sometimes any range at all.
    const uint64_t start = (start_choice & 1) != 0 ? start_choice : (start_choice >> 1) % (samples + 1);

    std::vector<float> sliced(count);
    const Outcome from_view = slicing([&] { view->decompress_slice(start, count, sliced); });
    const Outcome from_once = slicing([&] { orvane::decompress_slice(stream, start, count, once); });
    require(from_view == from_once, "view and one-shot slice disagree");
    if (from_view.failed || samples > kLargestOutput) {
        return 0;
    }
    require(start <= samples && count <= samples - start, "slice beyond the stream succeeded");
    require(same_bits(sliced, once), "view and one-shot slice return different samples");
    std::vector<float> whole(samples);
    const orvane::OrvaneCodec codec;
    if (!reading([&] { codec.decompress(stream, whole); }).failed) {
        require(same_bits(sliced, std::span(whole).subspan(start, count)), "slice differs from whole decoding");
    }
    return 0;
}
