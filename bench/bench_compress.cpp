// Error-bounded compression: throughput (MB/s of float32 input) and
// compression ratio on the shared telemetry series and a synthetic signal, at
// bounds of 1e-2, 1e-3 and 1e-4 of each signal's range, beside a memcpy baseline.
// The closed-loop quantization alone is timed too, to show where the time goes,
// and the decompression of the same stream.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/block_record.hpp"
#include "encoder/error_bounded_coder.hpp"
#include "model/predictor.hpp"
#include "orvane/codec.hpp"

#include "../tests/cpp/npy_reader.hpp"
#include "bench_timing.hpp"

namespace {

using orvane::bench::median_seconds;

// The fixed seed gives the same signal on each run with one standard library, so figures from two
// runs can be compared. The output of normal_distribution is not fixed by the standard, so another
// library may give slightly different noise.
std::vector<float> synthetic(size_t count) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        // The two sines repeat about every 314 samples (50 times 2 pi) and every 46 samples (7.3
        // times 2 pi). Their sum is formed in double and narrowed once, before the float noise is
        // added.
        samples[i] = static_cast<float>(10.0 * std::sin(t / 50.0) + 2.0 * std::sin(t / 7.3)) + noise(rng);
    }
    return samples;
}

// Closed-loop quantization of every block with its chosen predictor, nothing else.
void quantize_all(const std::vector<float>& samples, float bound, std::vector<int32_t>& quanta,
                  std::vector<float>& rebuilt) {
    // The last block may be shorter than the rest, hence the minimum on its length. An empty input
    // runs no iteration.
    for (size_t first = 0; first < samples.size(); first += orvane::kSamplesPerBlock) {
        const size_t length = std::min<size_t>(orvane::kSamplesPerBlock, samples.size() - first);
        float parameter = 0.0f;
        // The selection has to come first, since its mode goes straight into the quantizer below.
        // Its cost is therefore part of the time that run() reports as quantization.
        const orvane::PredictorMode mode = orvane::select_optimal_predictor(samples.data() + first, length, parameter);
        // Both outputs are written at the block's own offset, so the caller must size quanta and
        // rebuilt to at least samples.size().
        orvane::quantize_error_bounded(samples.data() + first, length, mode, parameter, bound, quanta.data() + first,
                                       rebuilt.data() + first);
    }
}

// The samples must not be empty: the extremes are dereferenced without a check, and the sizes
// serve as divisors.
void run(const char* name, const std::vector<float>& samples) {
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    const double range = static_cast<double>(*high) - static_cast<double>(*low);
    const double megabytes = static_cast<double>(samples.size() * sizeof(float)) / 1e6;
    // Long inputs get fewer repeats to limit the running time. The synthetic signal, with
    // 1,048,576 samples, runs 11 times.
    const int repeats = samples.size() > 400000 ? 11 : 21;

    // This buffer is the memcpy target first and later takes the rebuilt samples of quantize_all.
    // Its contents are not read.
    std::vector<float> copy(samples.size());
    const double memcpy_time =
        median_seconds([&] { std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float)); }, repeats);
    std::printf("%-22s %9zu samples  memcpy %9.1f MB/s\n", name, samples.size(), megabytes / memcpy_time);

    std::vector<int32_t> quanta(samples.size());
    for (const double fraction : {1e-2, 1e-3, 1e-4}) {
        // A constant signal has range 0, so 1.0 stands in for it and the bound stays positive, for
        // example 0.01 at the first fraction.
        const float bound = static_cast<float>(fraction * (range > 0.0 ? range : 1.0));
        const orvane::OrvaneCodec codec(4.0f, 0.3f, bound);
        // Each timed repeat overwrites the stream. The last one is what the decompression below
        // reads and what the ratio is taken from, so compression must be timed first.
        std::vector<uint8_t> stream;
        const double compress_time = median_seconds([&] { stream = codec.compress(samples); }, repeats);
        const double quantize_time = median_seconds([&] { quantize_all(samples, bound, quanta, copy); }, repeats);
        std::vector<float> decoded(samples.size());
        const double decompress_time = median_seconds([&] { codec.decompress(stream, decoded); }, repeats);
        const double ratio = static_cast<double>(samples.size() * sizeof(float)) / static_cast<double>(stream.size());
        // The two figures are tied by ratio = 32 / bits: a stream of 4 bits per sample has a ratio
        // of 8.
        const double bits = 8.0 * static_cast<double>(stream.size()) / static_cast<double>(samples.size());
        std::printf(
            "  bound %.0e x range  compress %8.1f MB/s  ratio %6.2f (%5.2f bits/sample)  "
            "quantize alone, block by block %8.1f MB/s  decompress %8.1f MB/s\n",
            fraction, megabytes / compress_time, ratio, bits, megabytes / quantize_time, megabytes / decompress_time);
    }
}

}  // namespace

// With arguments, only the series named by them run (for profiling).
int main(int argc, char** argv) {
    const auto wanted = [&](const std::string& name) {
        if (argc < 2) return true;
        for (int a = 1; a < argc; ++a) {
            // Names must match in full, so "gas" does not select gas_sensor.
            if (name == argv[a]) return true;
        }
        return false;
    };
    const std::string data_dir = ORVANE_DATA_DIR;
    for (const char* series : {"gas_sensor", "household_power", "ppg_wrist", "machine_temperature"}) {
        if (!wanted(series)) continue;
        const std::string path = data_dir + "/" + series + ".npy";
        const std::vector<float> samples = orvane::read_npy_float32(path);
        // A series that can't be read is reported and passed over, and the exit status stays 0.
        if (samples.empty()) {
            std::printf("%-22s skipped (%s missing or not a float32 vector)\n", series, path.c_str());
            continue;
        }
        run(series, samples);
    }
    if (wanted("synthetic")) run("synthetic", synthetic(1 << 20));
    return 0;
}
