// The rANS payload decoder over arbitrary bytes: the vector kernel and the
// scalar steps must give the same symbols, or fail with the same message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "entropy/rans_kernels.hpp"
#include "fuzz_support.hpp"

// Two counts and a payload are drawn from the input, and the same decoder runs twice with only its
// last argument changed, which selects the vector kernel. The outcomes are compared first, then
// the symbols, and the count limits are checked only on success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Zero means no expected count, so half of the flag's values leave the length to the payload
    // alone.
    const size_t expected_count = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<size_t>(0, 1 << 16);
    const size_t maximum_count = input.ConsumeIntegralInRange<size_t>(0, 1 << 16);
    const std::vector<uint8_t> payload = input.ConsumeRemainingBytes<uint8_t>();

    std::vector<uint8_t> scalar;
    std::vector<uint8_t> vector;
    const auto scalar_outcome = orvane::fuzz::reading([&] {
        scalar = orvane::internal::decode_rans(payload.data(), payload.size(), expected_count, maximum_count, false);
    });
    const auto vector_outcome = orvane::fuzz::reading([&] {
        // Where the kernel is unavailable this passes false and both runs take the scalar path.
        vector = orvane::internal::decode_rans(payload.data(), payload.size(), expected_count, maximum_count,
                                               orvane::internal::rans_vector_kernel_available());
    });
    orvane::fuzz::require(scalar_outcome == vector_outcome, "vector and scalar decoders end differently");
    // Holds after a failure too: a decoder that throws never reaches the assignment, so both
    // vectors stay empty.
    orvane::fuzz::require(scalar == vector, "vector and scalar decoders return different symbols");
    if (!scalar_outcome.failed) {
        // A maximum of zero is read as no limit.
        orvane::fuzz::require(scalar.size() <= maximum_count || maximum_count == 0, "more symbols than allowed");
        orvane::fuzz::require(expected_count == 0 || scalar.size() == expected_count, "wrong symbol count");
    }
    return 0;
}
