// Whole-stream decoding of arbitrary bytes: the header's sample count when it
// is modest (so well-formed streams decode), else a count taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_order.hpp"
#include "fuzz_support.hpp"
#include "orvane/codec.hpp"

namespace {

constexpr uint64_t kLargestOutput = uint64_t{1} << 18;

uint64_t output_length(const uint8_t* data, size_t size) {
    if (size < 16) {
        return size;
    }
    const uint64_t declared = orvane::load_u64(data + 8);
    return declared <= kLargestOutput ? declared : declared % kLargestOutput;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<float> out(output_length(data, size));
    const orvane::OrvaneCodec codec;
    orvane::fuzz::reading([&] { codec.decompress(std::span(data, size), out); });
    return 0;
}
