// Throughput of the interleaved rANS coder on 1 MiB of skewed (geometric)
// symbols, as one payload and as 2048-symbol block payloads (the codec's block
// size), beside a memcpy of the same size. Then the error-bounded coder's
// case: error-token streams of 2048-sample blocks of Laplacian quanta (wide
// quanta fill most of the alphabet, narrow ones are mostly zero runs), each
// with its own normalised table, decoded one by one and two at a time as the
// error-bounded reader does. Google Benchmark: --benchmark_filter picks cases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "encoder/error_bounded_coder.hpp"
#include "entropy/rans.hpp"
#include "entropy/rans_kernels.hpp"
#include "memcpy_baseline.hpp"

namespace {

constexpr size_t kSymbolCount = size_t{1} << 20;
constexpr size_t kBlockSize = 2048;
// 1,048,576 / 2048 = 512 blocks with nothing left over. A count that does not divide evenly would
// leave its last symbols out of the block cases.
constexpr size_t kBlocks = kSymbolCount / kBlockSize;
constexpr size_t kTokenBlocks = 256;
// The ceiling handed to the decoder for one block's tokens, 7 * 2048 + 2 = 14338.
constexpr size_t kMaxTokensPerBlock = 7 * kBlockSize + 2;

// 1 Mi geometric(p = 0.2) symbols and their encoder.
struct Symbols {
    std::vector<uint8_t> values;
    // Starts out with no weights, because the counts are known only after the symbols are drawn;
    // symbols() then replaces it.
    orvane::InterleavedRansEncoder encoder{{}};
};

// Built on the first call and shared by the cases, so the payload and block forms code the same
// symbols with the same table.
const Symbols& symbols() {
    static const Symbols built = [] {
        Symbols s;
        std::mt19937_64 rng(12345);
        std::geometric_distribution<int> geometric(0.2);
        s.values.resize(kSymbolCount);
        // The distribution has no upper limit, so rare large draws are clamped to 255 to fit a
        // byte. With p = 0.2 the mean is 0.8 / 0.2 = 4.
        for (uint8_t& v : s.values) v = static_cast<uint8_t>(std::min(geometric(rng), 255));
        // The table has an entry for every byte value, with zero for those that do not occur, so a
        // symbol can index it directly.
        std::vector<float> counts(256, 0.0f);
        for (uint8_t v : s.values) counts[v] += 1.0f;
        s.encoder = orvane::InterleavedRansEncoder(counts);
        return s;
    }();
    return built;
}

// A symbol is one byte, so bytes per second and symbols per second are the same number here.
void set_symbol_bytes(benchmark::State& state, size_t per_iteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(per_iteration));
}

void encode_payload(benchmark::State& state) {
    const Symbols& s = symbols();
    // encode_block writes through a bare pointer and returns the size used, so the buffer must
    // hold the worst case beforehand.
    std::vector<uint8_t> payload(orvane::rans_payload_bound(kSymbolCount));
    size_t size = 0;
    for (auto _ : state) {
        size = s.encoder.encode_block(s.values.data(), kSymbolCount, payload.data());
        benchmark::DoNotOptimize(payload.data());
    }
    // Each iteration codes the same input, so the last size stands for all. The entropy of this
    // geometric distribution, about 3.61 bits, is the mark to compare it with.
    state.counters["bits/symbol"] = 8.0 * static_cast<double>(size) / kSymbolCount;
    set_symbol_bytes(state, kSymbolCount);
}

void decode_payload(benchmark::State& state) {
    const Symbols& s = symbols();
    std::vector<uint8_t> payload(orvane::rans_payload_bound(kSymbolCount));
    const size_t size = s.encoder.encode_block(s.values.data(), kSymbolCount, payload.data());
    // The round trip is checked once before the timing. This call passes 0 as the expected count,
    // while the timed one below passes the exact count.
    if (orvane::InterleavedRansDecoder::decode(payload.data(), size, 0, kSymbolCount) != s.values) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        // The decoder returns a new vector, so its allocation is part of the measured time.
        const std::vector<uint8_t> decoded =
            orvane::InterleavedRansDecoder::decode(payload.data(), size, kSymbolCount, kSymbolCount);
        benchmark::DoNotOptimize(decoded.data());
    }
    set_symbol_bytes(state, kSymbolCount);
}

// Block payloads of 2048 symbols, each with its own lane set-up.
struct Blocks {
    // Every block has a slot of the worst-case size, and sizes holds how much of it is in use. The
    // parentheses matter: with braces, vector<size_t>{kBlocks} would be a single element of value
    // 512.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBlocks * orvane::rans_payload_bound(kBlockSize));
    std::vector<size_t> sizes = std::vector<size_t>(kBlocks);
    uint8_t* block(size_t b) { return bytes.data() + b * orvane::rans_payload_bound(kBlockSize); }
};

// All blocks share the table made from the whole symbol set, so building tables is not part of
// this cost, unlike in token_encode.
void encode_all(const Symbols& s, Blocks& blocks) {
    for (size_t b = 0; b < kBlocks; ++b)
        blocks.sizes[b] = s.encoder.encode_block(s.values.data() + b * kBlockSize, kBlockSize, blocks.block(b));
}

void encode_blocks(benchmark::State& state) {
    const Symbols& s = symbols();
    // The slots are allocated once and overwritten in each iteration, which keeps allocation out
    // of the encoding time.
    Blocks blocks;
    for (auto _ : state) {
        encode_all(s, blocks);
        benchmark::DoNotOptimize(blocks.bytes.data());
    }
    set_symbol_bytes(state, kSymbolCount);
}

void decode_blocks(benchmark::State& state) {
    const Symbols& s = symbols();
    Blocks blocks;
    // Encoding runs once, ahead of the loop, so only decoding is timed.
    encode_all(s, blocks);
    for (auto _ : state) {
        for (size_t b = 0; b < kBlocks; ++b) {
            const std::vector<uint8_t> decoded =
                orvane::InterleavedRansDecoder::decode(blocks.block(b), blocks.sizes[b], kBlockSize, kBlockSize);
            benchmark::DoNotOptimize(decoded.data());
        }
    }
    set_symbol_bytes(state, kSymbolCount);
}

// Token streams of 2048-sample blocks whose quanta follow a Laplacian of the
// given scale, with each block's token histogram.
struct TokenBlocks {
    // tokens and weights are parallel: weights[b] counts the bytes of tokens[b]. The total is the
    // token count over all blocks, used for rates and averages.
    std::vector<std::vector<uint8_t>> tokens;
    std::vector<std::vector<float>> weights;
    size_t total = 0;
};

// The scale is the mean magnitude before rounding and must be positive. The fixed seed gives the
// normalize, encode and decode cases the same blocks for the same scale.
TokenBlocks token_blocks(double scale) {
    std::mt19937_64 rng(777);
    std::exponential_distribution<double> magnitude(1.0 / scale);
    TokenBlocks result;
    std::vector<int32_t> quanta(kBlockSize);
    for (size_t b = 0; b < kTokenBlocks; ++b) {
        for (int32_t& q : quanta) {
            // Rounding sends magnitudes below 0.5 to zero: about 15% of the quanta at scale 3, but
            // only about 0.05% at scale 1000.
            const double value = std::round(magnitude(rng));
            q = static_cast<int32_t>(rng() % 2 == 0 ? value : -value);
        }
        // The buffer is sized for the worst case and then cut to the count that write_error_tokens
        // returns. The inner call finishes before the resize, so the data pointer is still valid
        // while it writes.
        std::vector<uint8_t> tokens(kBlockSize * orvane::kMaxErrorTokenBytesPerSample);
        tokens.resize(orvane::write_error_tokens(quanta.data(), kBlockSize, tokens.data()));
        std::vector<float> weights(256, 0.0f);
        for (uint8_t t : tokens) weights[t] += 1.0f;
        // The size has to be read before the move below, which leaves tokens in an unspecified
        // state.
        result.total += tokens.size();
        result.tokens.push_back(std::move(tokens));
        result.weights.push_back(std::move(weights));
    }
    return result;
}

// The argument is the Laplacian scale of the quanta.
void token_normalize(benchmark::State& state) {
    const TokenBlocks blocks = token_blocks(static_cast<double>(state.range(0)));
    // One encoder is reused for all blocks, and normalize sets its frequencies anew each time.
    // This isolates the table step that token_encode includes in its own time.
    orvane::InterleavedRansEncoder encoder({});
    for (auto _ : state) {
        for (size_t b = 0; b < kTokenBlocks; ++b) {
            encoder.normalize(blocks.weights[b]);
            benchmark::DoNotOptimize(encoder.frequencies.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTokenBlocks));
    state.counters["tokens/block"] = static_cast<double>(blocks.total) / kTokenBlocks;
}

void token_encode(benchmark::State& state) {
    const TokenBlocks blocks = token_blocks(static_cast<double>(state.range(0)));
    std::vector<std::vector<uint8_t>> payloads(kTokenBlocks);
    for (auto _ : state) {
        for (size_t b = 0; b < kTokenBlocks; ++b) {
            // Each block has its own table, so the encoder is built inside the timed loop and the
            // result covers normalization as well as coding.
            const orvane::InterleavedRansEncoder block_encoder(blocks.weights[b]);
            payloads[b] = block_encoder.encode(blocks.tokens[b].data(), blocks.tokens[b].size());
        }
    }
    size_t payload_bytes = 0;
    // The payloads left by the last iteration are measured. The decoder gets no table from
    // outside, so the payload must carry what it needs for that, and bits/token includes it.
    for (const auto& payload : payloads) payload_bytes += payload.size();
    state.counters["bits/token"] = 8.0 * static_cast<double>(payload_bytes) / static_cast<double>(blocks.total);
    set_symbol_bytes(state, blocks.total);
}

void token_decode(benchmark::State& state) {
    const TokenBlocks blocks = token_blocks(static_cast<double>(state.range(0)));
    std::vector<std::vector<uint8_t>> payloads(kTokenBlocks);
    for (size_t b = 0; b < kTokenBlocks; ++b) {
        payloads[b] =
            orvane::InterleavedRansEncoder(blocks.weights[b]).encode(blocks.tokens[b].data(), blocks.tokens[b].size());
        // Every block is checked before the timing. The expected count is 0 because the number of
        // tokens varies from block to block, and the timed call below does the same.
        if (orvane::InterleavedRansDecoder::decode(payloads[b].data(), payloads[b].size(), 0, kMaxTokensPerBlock) !=
            blocks.tokens[b]) {
            state.SkipWithError("token round trip failed");
            return;
        }
    }
    for (auto _ : state) {
        for (size_t b = 0; b < kTokenBlocks; ++b) {
            const std::vector<uint8_t> decoded =
                orvane::InterleavedRansDecoder::decode(payloads[b].data(), payloads[b].size(), 0, kMaxTokensPerBlock);
            benchmark::DoNotOptimize(decoded.data());
        }
    }
    set_symbol_bytes(state, blocks.total);
}

// The error-bounded reader's way: two blocks' token payloads at a time, their
// vector decoding side by side, into buffers kept from block to block.
void token_decode_pairs(benchmark::State& state) {
    const TokenBlocks blocks = token_blocks(static_cast<double>(state.range(0)));
    std::vector<std::vector<uint8_t>> payloads(kTokenBlocks);
    for (size_t b = 0; b < kTokenBlocks; ++b) {
        payloads[b] =
            orvane::InterleavedRansEncoder(blocks.weights[b]).encode(blocks.tokens[b].data(), blocks.tokens[b].size());
    }
    // Asked once up front, so that every block is started with the same choice of kernel.
    const bool vector_kernel = orvane::internal::rans_vector_kernel_available();
    auto decodings = std::make_unique<std::array<orvane::internal::RansDecoding, 2>>();
    // The buffers have the full ceiling size because the token count is not passed in. After a
    // block shorter than an earlier one, the bytes past its end may be left over from before.
    std::array<std::vector<uint8_t>, 2> out{std::vector<uint8_t>(kMaxTokensPerBlock),
                                            std::vector<uint8_t>(kMaxTokensPerBlock)};
    for (auto _ : state) {
        // The loop takes blocks in pairs and would leave out the last one if their number were
        // odd. With 256 blocks it makes 128 pairs.
        for (size_t b = 0; b + 1 < kTokenBlocks; b += 2) {
            // The order is fixed: both decodings are started, then advanced together, and only
            // then finished one by one. Each must keep the same output buffer throughout.
            for (size_t p = 0; p < 2; ++p) {
                orvane::internal::start_rans_decoding(payloads[b + p].data(), payloads[b + p].size(), 0,
                                                      kMaxTokensPerBlock, vector_kernel, (*decodings)[p]);
            }
            orvane::internal::advance_rans_decodings((*decodings)[0], out[0].data(), (*decodings)[1], out[1].data());
            for (size_t p = 0; p < 2; ++p) orvane::internal::finish_rans_decoding((*decodings)[p], out[p].data());
            benchmark::DoNotOptimize(out[0].data());
            benchmark::DoNotOptimize(out[1].data());
        }
    }
    // After the loop, out[1] holds the last block of the last pair, and that is the one compared.
    // Only as many bytes as that block has tokens are looked at, since the rest of the buffer is
    // not part of it.
    if (!std::equal(out[1].begin(), out[1].begin() + static_cast<std::ptrdiff_t>(blocks.tokens.back().size()),
                    blocks.tokens.back().begin())) {
        state.SkipWithError("token round trip failed");
        return;
    }
    set_symbol_bytes(state, blocks.total);
}

}  // namespace

// Copies 1 MiB, the size of the decoded output in the payload and block cases.
BENCHMARK(orvane::bench::memcpy_baseline)->Arg(kSymbolCount);
BENCHMARK(encode_payload);
BENCHMARK(decode_payload);
BENCHMARK(encode_blocks);
BENCHMARK(decode_blocks);
// Scale 1000 stands for wide quanta and scale 3 for narrow ones. The same two are used in all
// token cases, so normalizing, encoding and decoding can be related to each other.
BENCHMARK(token_normalize)->Arg(1000)->Arg(3);
BENCHMARK(token_encode)->Arg(1000)->Arg(3);
BENCHMARK(token_decode)->Arg(1000)->Arg(3);
BENCHMARK(token_decode_pairs)->Arg(1000)->Arg(3);
