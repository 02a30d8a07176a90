// Rate mode on the real telemetry series: for each series and target rate the
// bits per sample actually spent (framing included), the signal-to-noise ratio
// (signal variance over mean squared error) and largest error of the decoded
// samples, and compression and decompression
// throughput in MB/s of float32 input, beside a memcpy of the same series
// measured in the same run.
//
// Usage: bench_rate [max_samples_per_series] [repeats] [rates] [series]
// (defaults: whole series, 3 timed runs after one warm-up, median reported,
// rates 2,3,4,6,8, all four series; rates and series are comma-separated lists).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/codec.hpp"

#include "../tests/cpp/npy_reader.hpp"
#include "bench_timing.hpp"

namespace {

volatile uint64_t g_sink = 0;

// Runs body `repeats` times after a warm-up; the median seconds of one run.
double median_seconds(int repeats, const std::function<void()>& run) {
    return orvane::bench::median_seconds(run, repeats);
}

// A series of the shared data folder; a missing or malformed file stops the run.
std::vector<float> load_series(const std::string& name) {
    const std::string path = std::string(ORVANE_DATA_DIR) + "/" + name + ".npy";
    std::vector<float> samples = orvane::read_npy_float32(path);
    if (samples.empty()) throw std::runtime_error("missing, or not a C-ordered float32 vector: " + path);
    return samples;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        if (end > start) items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t max_samples = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<float> rates = {2.0f, 3.0f, 4.0f, 6.0f, 8.0f};
    if (argc > 3) {
        rates.clear();
        for (const std::string& item : split_list(argv[3])) rates.push_back(std::stof(item));
    }
    std::vector<std::string> series_names = {"gas_sensor", "household_power", "ppg_wrist", "machine_temperature"};
    if (argc > 4) series_names = split_list(argv[4]);

    std::printf("%-20s %5s %9s %9s %9s %11s %11s %11s %9s\n", "series", "rate", "bits/smp", "SNR dB", "max err",
                "comp MB/s", "decomp MB/s", "memcpy MB/s", "samples");
    for (const std::string& name : series_names) {
        std::vector<float> samples = load_series(name);
        if (max_samples != 0 && samples.size() > max_samples) samples.resize(max_samples);
        const double input_bytes = static_cast<double>(samples.size() * sizeof(float));

        std::vector<float> copy(samples.size());
        const double memcpy_seconds = median_seconds(repeats, [&] {
            std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float));
            g_sink = g_sink + static_cast<uint64_t>(copy[copy.size() / 2]);
        });

        for (const float rate : rates) {
            const orvane::OrvaneCodec codec(rate);
            std::vector<uint8_t> stream;
            const double compress_seconds = median_seconds(repeats, [&] { stream = codec.compress(samples); });
            std::vector<float> decoded(samples.size());
            const double decompress_seconds = median_seconds(repeats, [&] { codec.decompress(stream, decoded); });

            double mean = 0.0;
            for (const float x : samples) mean += static_cast<double>(x);
            mean /= static_cast<double>(samples.size());
            double signal = 0.0;
            double noise = 0.0;
            double max_error = 0.0;
            for (size_t i = 0; i < samples.size(); ++i) {
                const double x = samples[i];
                const double error = x - static_cast<double>(decoded[i]);
                signal += (x - mean) * (x - mean);
                noise += error * error;
                max_error = std::max(max_error, std::fabs(error));
            }
            const double snr = noise > 0.0 ? 10.0 * std::log10(signal / noise) : INFINITY;
            const double bits = 8.0 * static_cast<double>(stream.size()) / static_cast<double>(samples.size());
            std::printf("%-20s %5.1f %9.4f %9.2f %9.4g %11.2f %11.1f %11.0f %9zu\n", name.c_str(), rate, bits, snr,
                        max_error, input_bytes / compress_seconds / 1e6, input_bytes / decompress_seconds / 1e6,
                        input_bytes / memcpy_seconds / 1e6, samples.size());
            std::fflush(stdout);
        }
    }
    return 0;
}
