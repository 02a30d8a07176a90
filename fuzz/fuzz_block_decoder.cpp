// One block record from arbitrary bytes, decoded three ways: in one call, in
// two phases, and as a pair with itself. All must agree on the outcome and, on
// success, on every bit of the samples.
#include <array>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "format/block_decoder.hpp"
#include "fuzz_support.hpp"

namespace {

using orvane::fuzz::reading;
using orvane::fuzz::require;

// The fuzz input is split into two history values and a record, and the decoding paths are run on
// that record and held against each other. The single call sets the reference samples; the
// prepared block from the two-phase path is reused for the group rebuild, so that step runs only
// after both earlier paths succeeded. Samples are compared as bytes, which tells 0.0 from -0.0 and
// lets a NaN equal itself. The count given to the comparison must not exceed either buffer, so it
// is range-checked first.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b, size_t count) {
    return std::memcmp(a.data(), b.data(), count * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The provider takes this flag and the floats from the end of the input and the remaining
    // bytes from its front, so a record placed at the start of a corpus file keeps its layout. The
    // floats it draws are finite.
    const bool zero_history = input.ConsumeBool();
    const float history1 = zero_history ? 0.0f : input.ConsumeFloatingPoint<float>();
    const float history2 = zero_history ? 0.0f : input.ConsumeFloatingPoint<float>();
    const std::vector<uint8_t> record = input.ConsumeRemainingBytes<uint8_t>();

    std::vector<float> whole(2048);
    orvane::internal::BlockDecodeResult result{};
    const auto outcome = reading([&] {
        result = orvane::internal::decode_block_record(record.data(), record.size(), whole, history1, history2);
    });

    orvane::internal::PreparedBlock prepared;
    std::vector<float> phased(2048);
    const auto phased_outcome = reading([&] {
        // Preparation takes no history; only the rebuild needs it, which is what lets one prepared
        // block be rebuilt more than once.
        orvane::internal::prepare_block_record(record.data(), record.size(), 2048, prepared);
        orvane::internal::rebuild_block(prepared, phased.data(), history1, history2);
    });
    // Compared before the early return, so a record that only one path rejects is still caught.
    require(outcome == phased_outcome, "one call and two phases end differently");
    if (outcome.failed) {
        return 0;
    }
    // Both buffers hold 2048 samples, so this also keeps the comparison below within them.
    require(result.sample_count >= 1 && result.sample_count <= 2048, "sample count out of range");
    require(result.record_size % 64 == 0 && result.record_size <= record.size(), "record size out of range");
    require(result.quantization_mode <= 1, "unknown quantization mode");
    require(prepared.sample_count == result.sample_count && prepared.record_size == result.record_size,
            "two phases measure a different record");
    require(same_bits(whole, phased, result.sample_count), "one call and two phases rebuild differently");

    // The group rebuild takes no history arguments, so its output can match the single one only
    // when both histories were zero.
    if (zero_history && orvane::internal::can_rebuild_together(prepared, prepared)) {
        // The same block as every member of a full group: each must come out as the single rebuild.
        constexpr size_t kGroup = orvane::internal::kRebuildGroupLimit;
        std::vector<std::vector<float>> outputs(kGroup, std::vector<float>(2048));
        std::array<const orvane::internal::PreparedBlock*, kGroup> blocks;
        std::array<float*, kGroup> destinations;
        for (size_t k = 0; k < kGroup; ++k) {
            blocks[k] = &prepared;
            // All members share one read-only prepared block but write to separate buffers, so a
            // member that spills into another's output shows up as a difference.
            destinations[k] = outputs[k].data();
        }
        const auto grouped =
            reading([&] { orvane::internal::rebuild_block_group(blocks.data(), destinations.data(), kGroup); });
        require(!grouped.failed, "group rebuild failed where the single one succeeded");
        for (const std::vector<float>& output : outputs)
            require(same_bits(output, whole, result.sample_count), "group rebuild differs from the single one");
    }
    return 0;
}
