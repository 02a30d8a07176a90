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
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <time.h>
#include <vector>

#include "orvane/codec.hpp"

namespace {

volatile uint64_t g_sink = 0;

// CPU time of this thread, so that other processes on a shared machine do
// not count against the codec.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median_seconds(int repeats, const std::function<void()>& run) {
    run();
    std::vector<double> seconds;
    for (int i = 0; i < repeats; ++i) {
        const double start = thread_seconds();
        run();
        seconds.push_back(thread_seconds() - start);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

// A one-dimensional little-endian float32 .npy array in C order.
std::vector<float> load_npy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    char preamble[10];
    in.read(preamble, sizeof preamble);
    if (!in || std::memcmp(preamble, "\x93NUMPY", 6) != 0) throw std::runtime_error("not a .npy file: " + path);
    size_t header_size = static_cast<uint8_t>(preamble[8]) | (static_cast<uint8_t>(preamble[9]) << 8);
    if (preamble[6] >= 2) {
        char more[2];
        in.read(more, 2);
        header_size = header_size | (static_cast<size_t>(static_cast<uint8_t>(more[0])) << 16) |
                      (static_cast<size_t>(static_cast<uint8_t>(more[1])) << 24);
    }
    std::string header(header_size, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header_size));
    if (header.find("'descr': '<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
        throw std::runtime_error("expected a C-ordered float32 array: " + path);
    const size_t open = header.find("'shape': (");
    if (open == std::string::npos) throw std::runtime_error("no shape in " + path);
    const size_t count = std::stoull(header.substr(open + 10));
    std::vector<float> samples(count);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(count * sizeof(float)));
    if (!in) throw std::runtime_error("truncated " + path);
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
        std::vector<float> samples = load_npy(std::string(ORVANE_DATA_DIR) + "/" + name + ".npy");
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
            const double decompress_seconds =
                median_seconds(repeats, [&] { codec.decompress(stream, decoded); });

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
            std::printf("%-20s %5.1f %9.4f %9.2f %9.4g %11.2f %11.1f %11.0f %9zu\n", name.c_str(), rate, bits, snr, max_error,
                        input_bytes / compress_seconds / 1e6, input_bytes / decompress_seconds / 1e6,
                        input_bytes / memcpy_seconds / 1e6, samples.size());
            std::fflush(stdout);
        }
    }
    return 0;
}
