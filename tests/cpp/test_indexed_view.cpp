// Tests of IndexedStreamView: index checks and slices.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/indexed_stream_view.hpp"
#include "stream_builder.hpp"

namespace orvane::test {
namespace {

// Builds the view and decodes every sample inside observe, so a check that fails in the
// constructor and one that fails in the slice both come back as an Outcome to compare.
Outcome view_whole_range(const DamagedStream& stream) {
    return observe([&] {
        const IndexedStreamView view(stream.bytes);
        std::vector<float> out(view.sample_count());
        view.decompress_slice(0, out.size(), out);
        return same_bits(out, stream.samples);
    });
}

// Keeps the catalogue entries that state an expected result for the view. The damage test
// dereferences that field without a check, so entries lacking it must be dropped here.
std::vector<DamageCase> view_cases() {
    std::vector<DamageCase> selected;
    // The non-const reference lets the chosen cases be moved into the result instead of copied.
    for (DamageCase& damage : damaged_stream_cases()) {
        if (damage.view) {
            selected.push_back(std::move(damage));
        }
    }
    return selected;
}

class IndexedViewDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(IndexedViewDamage, ReportsTheFirstFailingCheck) {
    const DamageCase& damage = GetParam();
    EXPECT_EQ(view_whole_range(damage.make()), *damage.view);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, IndexedViewDamage, ::testing::ValuesIn(view_cases()),
                         [](const auto& info) { return info.param.name; });

// Five blocks: four full ones and one of 1000 samples.
const StreamBuilder& five_block_stream() {
    // Built on first use and then shared by the tests, which each take their own bytes from
    // build(). The total is 9192 samples.
    static const StreamBuilder builder = synthetic_codebook_stream(4 * 2048 + 1000, PredictorMode::Harmonic, true, 17);
    return builder;
}

TEST(IndexedView, ReportsSampleAndBlockCounts) {
    const std::vector<uint8_t> bytes = five_block_stream().build();
    const IndexedStreamView view(bytes);
    EXPECT_EQ(view.sample_count(), 4u * 2048 + 1000);
    EXPECT_EQ(view.block_count(), 5u);
}

// A half-open range of samples, from start up to but not including start + count.
struct SliceCase {
    const char* name;
    uint64_t start;
    uint64_t count;
};

class IndexedViewSlice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(IndexedViewSlice, MemberAndFreeFunctionReturnTheSamplesOfTheWholeDecode) {
    const std::vector<uint8_t> bytes = five_block_stream().build();
    const std::vector<float> all = five_block_stream().samples();
    const std::vector<float> expected(all.begin() + static_cast<std::ptrdiff_t>(GetParam().start),
                                      all.begin() + static_cast<std::ptrdiff_t>(GetParam().start + GetParam().count));
    const IndexedStreamView view(bytes);
    // Filled with -1 so that a position the decoder leaves unwritten shows up as a mismatch
    // instead of passing as a zero.
    std::vector<float> out(GetParam().count, -1.0f);
    view.decompress_slice(GetParam().start, GetParam().count, out);
    EXPECT_TRUE(same_bits(out, expected));
    std::vector<float> once(GetParam().count, -1.0f);
    // The free function gets the raw bytes instead of a view and must give the same samples.
    decompress_slice(bytes, GetParam().start, GetParam().count, once);
    EXPECT_TRUE(same_bits(once, expected));
}

// The ranges are chosen around the 2048-sample blocks. Start 2040 with count 16 takes eight
// samples from each side of the first boundary. Start 3000 with count 5000 takes 1096 samples of
// block 1, all 2048 of block 2 and 1856 of block 3. An empty slice is valid even at start 9192,
// one past the last sample.
INSTANTIATE_TEST_SUITE_P(
    Ranges, IndexedViewSlice,
    ::testing::Values(SliceCase{"whole_stream", 0, 4 * 2048 + 1000}, SliceCase{"first_sample", 0, 1},
                      SliceCase{"last_sample", 4 * 2048 + 999, 1}, SliceCase{"across_first_boundary", 2040, 16},
                      SliceCase{"inside_one_block", 4200, 300}, SliceCase{"exactly_one_block", 2048, 2048},
                      SliceCase{"three_blocks_partly", 3000, 5000}, SliceCase{"empty_at_end", 4 * 2048 + 1000, 0},
                      SliceCase{"empty_inside", 77, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// out_length is kept apart from count so that a case can pass an output of the wrong size.
struct ArgumentCase {
    const char* name;
    uint64_t start;
    uint64_t count;
    size_t out_length;
    Outcome expected;
};

class IndexedViewArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(IndexedViewArguments, AreRejectedWithStandardErrors) {
    const std::vector<uint8_t> bytes = five_block_stream().build();
    const IndexedStreamView view(bytes);
    const uint64_t start = GetParam().start;
    const uint64_t count = GetParam().count;
    std::vector<float> out(GetParam().out_length);
    // Returning true is reached only if nothing was thrown, which then differs from the expected
    // error and fails the case.
    EXPECT_EQ(observe([&] {
                  view.decompress_slice(start, count, out);
                  return true;
              }),
              GetParam().expected);
    EXPECT_EQ(observe([&] {
                  decompress_slice(bytes, start, count, out);
                  return true;
              }),
              GetParam().expected);
}

// Must match the length used in five_block_stream, since the cases below sit exactly on its edge:
// start equal to this with count 0 is accepted, one more is refused.
constexpr uint64_t kViewSamples = 4 * 2048 + 1000;
const Outcome kOutOfRange = out_of_range("requested slice exceeds stream sample range");
const Outcome kWrongLength = invalid_argument("slice output length must equal count");

// Where both the length and the range are wrong, the length error is expected, so that check has
// to come first. In count_wraps_around, 5 + (2^64 - 3) wraps to 2, which would look in range. In
// huge_start the sum wraps to 0 while the length is right, so only a range check that withstands
// wrapping can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexedViewArguments,
    ::testing::Values(ArgumentCase{"start_past_end_with_count_0", kViewSamples + 1, 0, 0, kOutOfRange},
                      ArgumentCase{"two_from_the_last_sample", kViewSamples - 1, 2, 2, kOutOfRange},
                      ArgumentCase{"count_wraps_around", 5, UINT64_MAX - 2, 0, kWrongLength},
                      ArgumentCase{"output_one_longer", 0, 10, 11, kWrongLength},
                      ArgumentCase{"output_length_before_range", kViewSamples + 5, 3, 4, kWrongLength},
                      ArgumentCase{"huge_start", UINT64_MAX, 1, 1, kOutOfRange}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexedView, EmptyViewSlicesOnlyTheEmptyRangeAtZero) {
    const std::vector<uint8_t> bytes = catalogue::empty_stream(kFlagIndexed).bytes;
    ASSERT_EQ(bytes.size(), 76u);
    const IndexedStreamView view(bytes);
    EXPECT_EQ(view.sample_count(), 0u);
    EXPECT_EQ(view.block_count(), 0u);
    std::vector<float> none;
    // Start 0 equals the sample count here, so the empty slice is allowed; start 1 below is
    // already past the end.
    view.decompress_slice(0, 0, none);
    EXPECT_EQ(observe([&] {
                  view.decompress_slice(1, 0, none);
                  return true;
              }),
              kOutOfRange);
}

// Block 3 carries a CRC mismatch: slices that stay out of it decode, slices that touch it fail, the whole-stream
// reader fails, and the view stays usable after a failed slice.
TEST(IndexedView, DecodesOnlyTheBlocksASliceOverlaps) {
    std::vector<uint8_t> bytes = five_block_stream().build();
    // Flips one bit inside the record of block 3 and leaves its stored checksum as it was. The
    // view is built outside observe, so its construction must not fail on this damage.
    bytes[five_block_stream().record_offset(3) + 100] ^= 0x10;
    const std::vector<float> all = five_block_stream().samples();
    const IndexedStreamView view(bytes);
    auto slice = [&](uint64_t start, uint64_t count) {
        return observe([&] {
            std::vector<float> out(count);
            view.decompress_slice(start, count, out);
            return same_bits(out, std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                                     all.begin() + static_cast<std::ptrdiff_t>(start + count)));
        });
    };
    const Outcome damaged = corrupted("block CRC32-C mismatch");
    EXPECT_EQ(slice(0, 3 * 2048), success());
    EXPECT_EQ(slice(4 * 2048, 1000), success());
    // Samples 6143 and 6144 are the last of block 2 and the first of block 3, so one damaged block
    // fails the whole slice.
    EXPECT_EQ(slice(3 * 2048 - 1, 2), damaged);
    // A single sample, 8191, still fails, because the checksum covers its whole block.
    EXPECT_EQ(slice(4 * 2048 - 1, 1), damaged);
    EXPECT_EQ(slice(2 * 2048, 10), success());
    std::vector<float> out(all.size());
    EXPECT_EQ(observe([&] {
                  OrvaneCodec().decompress(bytes, out);
                  return true;
              }),
              damaged);
}

TEST(IndexedView, ConcurrentSlicesOfOneViewAgree) {
    const std::vector<uint8_t> bytes = five_block_stream().build();
    const std::vector<float> all = five_block_stream().samples();
    const IndexedStreamView view(bytes);
    // Every thread gets a buffer sized in advance, so no two threads write to the same memory.
    std::vector<std::vector<float>> outputs(4, std::vector<float>(3000));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < outputs.size(); ++t) {
        // Slices start at 0, 1000, 2000 and 3000 and overlap, so several threads decode the same
        // blocks through one view. t is captured by value because the loop goes on changing it.
        threads.emplace_back([&, t] { view.decompress_slice(1000 * t, 3000, outputs[t]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < outputs.size(); ++t) {
        EXPECT_TRUE(same_bits(outputs[t], std::vector<float>(all.begin() + 1000 * t, all.begin() + 1000 * t + 3000)));
    }
}

}  // namespace
}  // namespace orvane::test
