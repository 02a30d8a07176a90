// Throughput of the interleaved rANS coder on 1 MiB of skewed (geometric)
// symbols, as one payload and as 2048-symbol block payloads (the codec's block
// size), beside a memcpy of the same size measured in the same run. Then the
// error-bounded coder's case: error-token streams of 2048-sample blocks of
// Laplacian quanta (wide quanta fill most of the alphabet, narrow ones are
// mostly zero runs), each with its own normalised table.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <time.h>
#include <vector>

#include "encoder/error_bounded_coder.hpp"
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

void report(const char* name, double seconds, size_t symbols = kSymbolCount) {
    std::printf("%-34s %9.1f MB/s  (%.3f ms)\n", name, static_cast<double>(symbols) / seconds / 1e6,
                seconds * 1e3);
}

// Token streams of 2048-sample blocks whose quanta follow a Laplacian of the
// given scale, with each block's token histogram.
struct TokenBlocks {
    std::vector<std::vector<uint8_t>> tokens;
    std::vector<std::vector<float>> weights;
    size_t total = 0;
};

TokenBlocks token_blocks(double scale, size_t blocks) {
    std::mt19937_64 rng(777);
    std::exponential_distribution<double> magnitude(1.0 / scale);
    TokenBlocks result;
    std::vector<int32_t> quanta(kBlockSize);
    for (size_t b = 0; b < blocks; ++b) {
        for (int32_t& q : quanta) {
            const double value = std::round(magnitude(rng));
            q = static_cast<int32_t>(rng() % 2 == 0 ? value : -value);
        }
        std::vector<uint8_t> tokens(kBlockSize * orvane::kMaxErrorTokenBytesPerSample);
        tokens.resize(orvane::write_error_tokens(quanta.data(), kBlockSize, tokens.data()));
        std::vector<float> weights(256, 0.0f);
        for (uint8_t t : tokens) weights[t] += 1.0f;
        result.total += tokens.size();
        result.tokens.push_back(std::move(tokens));
        result.weights.push_back(std::move(weights));
    }
    return result;
}

// Normalisation, encoding and decoding of every block of `blocks`; MB/s are
// token bytes per second, normalisation in microseconds per block.
void report_token_blocks(const char* name, const TokenBlocks& blocks) {
    const size_t count = blocks.tokens.size();
    orvane::InterleavedRansEncoder encoder({});
    const double normalize_seconds = median_seconds([&] {
        for (size_t b = 0; b < count; ++b) {
            encoder.normalize(blocks.weights[b]);
            g_sink = g_sink + encoder.frequencies[b % 256];
        }
    });
    std::vector<std::vector<uint8_t>> payloads(count);
    const double encode_seconds = median_seconds([&] {
        for (size_t b = 0; b < count; ++b) {
            const orvane::InterleavedRansEncoder block_encoder(blocks.weights[b]);
            payloads[b] = block_encoder.encode(blocks.tokens[b].data(), blocks.tokens[b].size());
        }
    });
    size_t payload_bytes = 0;
    for (size_t b = 0; b < count; ++b) {
        payload_bytes += payloads[b].size();
        if (orvane::InterleavedRansDecoder::decode(payloads[b].data(), payloads[b].size(), 0,
                                                   7 * kBlockSize + 2) != blocks.tokens[b]) {
            std::fprintf(stderr, "token round trip failed\n");
            std::exit(1);
        }
    }
    const double decode_seconds = median_seconds([&] {
        for (size_t b = 0; b < count; ++b) {
            const std::vector<uint8_t> decoded = orvane::InterleavedRansDecoder::decode(
                payloads[b].data(), payloads[b].size(), 0, 7 * kBlockSize + 2);
            g_sink = g_sink + decoded[0];
        }
    });
    std::printf("%s: %zu blocks, %.0f token bytes/block, payload %.3f bits/token\n", name, count,
                static_cast<double>(blocks.total) / static_cast<double>(count),
                8.0 * static_cast<double>(payload_bytes) / static_cast<double>(blocks.total));
    std::printf("%-34s %9.2f us/block\n", "  normalize", normalize_seconds * 1e6 / static_cast<double>(count));
    report("  normalize + encode", encode_seconds, blocks.total);
    report("  decode", decode_seconds, blocks.total);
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

    report_token_blocks("error tokens, quanta of scale 1000", token_blocks(1000.0, 256));
    report_token_blocks("error tokens, quanta of scale 3", token_blocks(3.0, 256));
    return 0;
}
