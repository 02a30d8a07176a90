// Throughput of the interleaved rANS coder on 1 MiB of skewed (geometric)
// symbols, as one payload and as 2048-symbol block payloads (the codec's block
// size), beside a memcpy of the same size measured in the same run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <time.h>
#include <vector>

#include "entropy/rans.hpp"

namespace {

constexpr size_t kSymbolCount = size_t{1} << 20;
constexpr size_t kBlockSize = 2048;
constexpr int kWarmups = 3;
constexpr int kRepeats = 21;

volatile uint64_t g_sink = 0;

// CPU time of this thread, so that other processes on a shared machine do
// not count against the coder.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Median seconds of one call.
double median_seconds(const std::function<void()>& run) {
    for (int i = 0; i < kWarmups; ++i) run();
    std::vector<double> seconds;
    for (int i = 0; i < kRepeats; ++i) {
        const double start = thread_seconds();
        run();
        seconds.push_back(thread_seconds() - start);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

void report(const char* name, double seconds) {
    std::printf("%-34s %9.1f MB/s  (%.3f ms)\n", name, static_cast<double>(kSymbolCount) / seconds / 1e6,
                seconds * 1e3);
}

}  // namespace

int main() {
    std::mt19937_64 rng(12345);
    std::geometric_distribution<int> geometric(0.2);
    std::vector<uint8_t> symbols(kSymbolCount);
    for (uint8_t& s : symbols) s = static_cast<uint8_t>(std::min(geometric(rng), 255));

    std::vector<float> counts(256, 0.0f);
    for (uint8_t s : symbols) counts[s] += 1.0f;
    const orvane::InterleavedRansEncoder encoder(counts);

    // Baseline.
    std::vector<uint8_t> copy(kSymbolCount);
    const double memcpy_seconds = median_seconds([&] {
        std::memcpy(copy.data(), symbols.data(), kSymbolCount);
        g_sink = g_sink + copy[kSymbolCount / 2];
    });

    // One payload of 1 Mi symbols.
    std::vector<uint8_t> payload(orvane::rans_payload_bound(kSymbolCount));
    size_t payload_size = 0;
    const double encode_seconds = median_seconds(
        [&] { payload_size = encoder.encode_block(symbols.data(), kSymbolCount, payload.data()); });
    const double decode_seconds = median_seconds([&] {
        const std::vector<uint8_t> decoded =
            orvane::InterleavedRansDecoder::decode(payload.data(), payload_size, kSymbolCount, kSymbolCount);
        g_sink = g_sink + decoded[kSymbolCount / 2];
    });
    if (orvane::InterleavedRansDecoder::decode(payload.data(), payload_size, 0, kSymbolCount) != symbols) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }

    // Block payloads of 2048 symbols, each with its own table and lane set-up.
    constexpr size_t kBlocks = kSymbolCount / kBlockSize;
    std::vector<uint8_t> blocks(kBlocks * orvane::rans_payload_bound(kBlockSize));
    std::vector<size_t> block_sizes(kBlocks);
    const double block_encode_seconds = median_seconds([&] {
        for (size_t b = 0; b < kBlocks; ++b) {
            block_sizes[b] = encoder.encode_block(symbols.data() + b * kBlockSize, kBlockSize,
                                                  blocks.data() + b * orvane::rans_payload_bound(kBlockSize));
        }
    });
    const double block_decode_seconds = median_seconds([&] {
        for (size_t b = 0; b < kBlocks; ++b) {
            const std::vector<uint8_t> decoded = orvane::InterleavedRansDecoder::decode(
                blocks.data() + b * orvane::rans_payload_bound(kBlockSize), block_sizes[b], kBlockSize, kBlockSize);
            g_sink = g_sink + decoded[b % kBlockSize];
        }
    });

    std::printf("rANS, %zu geometric(p=0.2) symbols, payload %zu bytes (%.3f bits/symbol); median of %d runs\n",
                kSymbolCount, payload_size, 8.0 * static_cast<double>(payload_size) / kSymbolCount, kRepeats);
    report("memcpy (baseline)", memcpy_seconds);
    report("encode, one 1 MiB payload", encode_seconds);
    report("decode, one 1 MiB payload", decode_seconds);
    report("encode, 2048-symbol blocks", block_encode_seconds);
    report("decode, 2048-symbol blocks", block_decode_seconds);
    return 0;
}
