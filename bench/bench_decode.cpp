// Decoding throughput: whole-stream decompression of a 16 Mi-sample stream in codebook and error-bounded form,
// per predictor, as MB/s of float32 output beside a memcpy of the same size; the time split into CRC32-C, rANS
// decoding and the rest (token expansion, rebuild, framing); and slices of a large indexed stream, per call,
// against a whole decode. Streams come from the test-side builder, so the figures do not depend on the encoder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "../tests/cpp/stream_builder.hpp"
#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "common/stream_header.hpp"
#include "entropy/rans.hpp"
#include "model/predictor.hpp"
#include "orvane/codec.hpp"
#include "orvane/indexed_stream_view.hpp"

#include "bench_timing.hpp"

namespace {

using namespace orvane;

using orvane::bench::median_seconds;

// This comes to 16,777,216 samples, or 64 MiB of float32.
constexpr uint64_t kSamples = uint64_t{16} << 20;
// A megabyte is 10^6 bytes here, so the output counts as about 67.1 MB, not 64.
constexpr double kOutputMegabytes = static_cast<double>(kSamples * sizeof(float)) / 1e6;
constexpr int kRepeats = 11;

const char* mode_name(PredictorMode mode) {
    switch (mode) {
        case PredictorMode::Previous: return "previous";
        case PredictorMode::Harmonic: return "harmonic";
        case PredictorMode::Linear: return "linear";
    }
    // Reached only by a value outside the three cases above.
    return "?";
}

// Times the whole decode and, separately, the two library stages it contains: the CRC32-C of every body and the
// rANS decoding of every payload. The remainder is token expansion, rebuilding and framing checks.
void bench_whole(const char* kind, PredictorMode mode, const test::StreamBuilder& builder, double memcpy_seconds) {
    const std::vector<uint8_t> stream = builder.build();
    std::vector<float> out(kSamples);
    const OrvaneCodec codec;
    // One untimed decode is compared with the builder's samples bit by bit before any timing. A
    // difference only adds MISMATCH to the printed row; the run goes on.
    codec.decompress(stream, out);
    const bool exact = test::same_bits(out, builder.samples());

    // The arguments of one rANS decode call, collected beforehand so that the timed loop does no
    // header parsing. The pointer refers into the stream, which must outlive it and stay
    // unchanged; the same holds for the spans in bodies.
    struct Payload {
        const uint8_t* data;
        size_t size;
        size_t expected;
        size_t maximum;
    };
    std::vector<std::span<const uint8_t>> bodies;
    std::vector<Payload> payloads;
    // The walk goes from record to record behind the stream header. It relies on well-formed
    // records, because the offsets are read without a range check; the stream was built above and
    // has already been decoded once.
    for (uint64_t position = kStreamHeaderSize; position < stream.size();) {
        const uint8_t* record = stream.data() + position;
        const uint32_t body_size = load_u32(record);
        const uint32_t sample_count = load_u32(record + 4);
        const uint16_t level_count = load_u16(record + 24);
        const uint32_t payload_size = load_u32(record + 28);
        const bool error_bounded = record[9] == 1;
        // The body starts after the 4-byte size field, and body_size does not count that field.
        // This is the range the checksum timing runs over.
        bodies.emplace_back(record + 4, body_size);
        // The payload follows 32 bytes of fixed fields and a table of 4 bytes per level: with 12
        // levels it starts at 32 + 48 = 80. A codebook block has one symbol per sample, so its
        // exact count is passed. An error-bounded block's token count is not its sample count, so
        // 0 is passed along with a ceiling, 7 * 2048 + 2 = 14338 for 2048 samples.
        payloads.push_back(Payload{record + 32 + 4 * size_t{level_count}, payload_size,
                                   error_bounded ? 0 : sample_count,
                                   error_bounded ? 7 * size_t{sample_count} + 2 : size_t{1} << 30});
        // The step comes from record_size_for_body and not from body_size itself, which leaves out
        // at least the size field.
        position += record_size_for_body(body_size);
    }

    const double total = median_seconds([&] { codec.decompress(stream, out); }, kRepeats);
    // Writing every result to a volatile keeps the compiler from dropping the checksum and
    // decoding calls, whose results are not used otherwise.
    volatile uint32_t sink = 0;
    const double crc = median_seconds(
        [&] {
            for (const auto& body : bodies) {
                sink = sink + crc32c(body.data(), body.size());
            }
        },
        kRepeats);
    const double rans = median_seconds(
        [&] {
            for (const Payload& payload : payloads) {
                // Reading element 0 needs at least one decoded symbol per payload. The decoder
                // returns a new vector for each call, so its allocation counts towards the rANS
                // time.
                sink = sink +
                       InterleavedRansDecoder::decode(payload.data, payload.size, payload.expected, payload.maximum)[0];
            }
        },
        kRepeats);
    // The rest is a difference of three medians measured in separate runs, so noise in any of them
    // ends up in it. With a total of 50 ms, 5 ms of checksum and 20 ms of rANS, the row shows 10%,
    // 40% and 50%.
    std::printf(
        "%-14s %-9s %8.1f MB/s  (memcpy %7.1f MB/s, %4.1f%%)  %5.2f bits/sample  crc %4.1f%%  rans %4.1f%%  "
        "rest %4.1f%%%s\n",
        kind, mode_name(mode), kOutputMegabytes / total, kOutputMegabytes / memcpy_seconds,
        100.0 * memcpy_seconds / total, 8.0 * static_cast<double>(stream.size()) / kSamples, 100.0 * crc / total,
        100.0 * rans / total, 100.0 * (total - crc - rans) / total, exact ? "" : "  MISMATCH");
}

void bench_slices() {
    const test::StreamBuilder builder = test::synthetic_codebook_stream(kSamples, PredictorMode::Previous, true, 3);
    const std::vector<uint8_t> stream = builder.build();
    // The view is built once, outside the timings, so the rows marked "view" leave out the cost of
    // setting it up.
    const IndexedStreamView view(stream);
    std::vector<float> whole(kSamples);
    const double whole_seconds = median_seconds([&] { OrvaneCodec().decompress(stream, whole); }, kRepeats);

    std::mt19937 random(1);
    // All variants below go through the same 4000 seeded positions, so their times differ by the
    // kind of slice and not by where it lies.
    std::vector<uint64_t> starts(4000);
    for (uint64_t& start : starts) {
        // The modulus keeps start + 2048 below kSamples, so even the longest slice ends inside the
        // stream.
        start = random() % (kSamples - 2048);
    }
    std::vector<float> out(2048);
    // Times one pass over all the starts and divides by their number, because a single call may be
    // too short to time well. The count must not exceed 2048, the size of out.
    auto per_call = [&](uint64_t count, bool aligned, bool free_function) {
        return median_seconds(
                   [&] {
                       for (const uint64_t start : starts) {
                           // Rounding down puts a slice of 2048 samples on one block: start 5000
                           // becomes 4096. Left as it is, the slice from 5000 to 7047 crosses the
                           // block border at 6144.
                           const uint64_t first = aligned ? start / 2048 * 2048 : start;
                           if (free_function) {
                               decompress_slice(stream, first, count, std::span(out).first(count));
                           } else {
                               view.decompress_slice(first, count, std::span(out).first(count));
                           }
                       }
                   },
                   kRepeats) /
               static_cast<double>(starts.size());
    };
    const double one = per_call(1, false, false);
    const double block = per_call(2048, true, false);
    const double spanning = per_call(2048, false, false);
    // This differs from the first measurement only in the entry point, so the gap between the two
    // is what a ready-made view saves per call.
    const double one_free = per_call(1, false, true);
    std::printf("\nslices of a %llu-sample indexed stream (%zu blocks), whole decode %.2f ms\n",
                static_cast<unsigned long long>(kSamples), view.block_count(), 1e3 * whole_seconds);
    std::printf("  1 sample, view                %8.2f us/call  (%.0fx faster than whole)\n", 1e6 * one,
                whole_seconds / one);
    std::printf("  2048 samples, one block       %8.2f us/call  (%.0fx)\n", 1e6 * block, whole_seconds / block);
    std::printf("  2048 samples, across two      %8.2f us/call  (%.0fx)\n", 1e6 * spanning, whole_seconds / spanning);
    std::printf("  1 sample, free function       %8.2f us/call  (index validated on every call)\n", 1e6 * one_free);
}

}  // namespace

int main() {
    std::vector<float> source(kSamples, 1.0f);
    std::vector<float> target(kSamples);
    const double memcpy_seconds = median_seconds(
        [&] {
            std::memcpy(target.data(), source.data(), kSamples * sizeof(float));
            // Reading the target and changing the source makes each copy depend on the one before,
            // so the compiler can't remove or merge them. The copied values are positive, so it is
            // source[1] that grows.
            source[target[12345] > 0.0f ? 1 : 2] += 1.0f;
        },
        kRepeats);

    std::printf("whole-stream decompression, %llu samples, MB/s of float32 output (median of %d, wall-clock time)\n",
                static_cast<unsigned long long>(kSamples), kRepeats);
    for (const PredictorMode mode : {PredictorMode::Previous, PredictorMode::Harmonic, PredictorMode::Linear}) {
        // The builder is a temporary that lives until the call returns, which is long enough for
        // the reference bench_whole takes. The memcpy time is measured once and shared by all
        // rows.
        bench_whole("codebook", mode, test::synthetic_codebook_stream(kSamples, mode, false, 1), memcpy_seconds);
    }
    for (const PredictorMode mode : {PredictorMode::Previous, PredictorMode::Harmonic, PredictorMode::Linear}) {
        bench_whole("error-bounded", mode, test::synthetic_error_bounded_stream(kSamples, mode, false, 2),
                    memcpy_seconds);
    }
    bench_slices();
    return 0;
}
