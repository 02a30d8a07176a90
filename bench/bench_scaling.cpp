// Whole-stream compression and decompression spread over threads: MB/s of
// float32 input at each thread count, the speedup over one thread and the
// parallel efficiency, beside a memcpy of the same samples in the same run.
// The input is the shared series laid end to end and repeated up to 16 Mi
// samples. Wall-clock time (steady clock), since the work runs on several
// threads.
//
// Usage: bench_scaling [thread counts, default 1,2] [repeats, default 5] [samples, default 16777216]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/npy_reader.hpp"
#include "bench_timing.hpp"
#include "orvane/codec.hpp"
#include "parallel/thread_pool.hpp"

namespace {

// The thread counts are parsed, one input vector is built, and two codec configurations then run
// over that same input at each count. The count is set through a free function before the timed
// calls, so it has to come first in each round. Each round then times compression, and
// decompression reads the stream that the last compression run left behind. The first count in the
// list is the base for the speedups of its mode, which with the default list is one thread.
std::vector<size_t> parse_counts(const char* text) {
    std::vector<size_t> counts;
    std::string list(text);
    size_t start = 0;
    while (start < list.size()) {
        // After the last comma find returns npos, which min cuts to the list's end so the final
        // item is still taken: "1,2" gives ends 1 and 3, and start 4 then stops the loop.
        const size_t end = std::min(list.find(',', start), list.size());
        counts.push_back(std::strtoull(list.substr(start, end - start).c_str(), nullptr, 10));
        start = end + 1;
    }
    return counts;
}

std::vector<float> tiled_series(size_t length) {
    std::vector<float> joined;
    for (const char* name : {"gas_sensor", "household_power", "ppg_wrist", "machine_temperature"}) {
        const std::vector<float> series = orvane::read_real_series(name);
        joined.insert(joined.end(), series.begin(), series.end());
    }
    // With no series data a single zero stands in, since the modulo below needs a non-zero size.
    if (joined.empty()) joined.assign(1, 0.0f);
    std::vector<float> samples(length);
    // Wraps around the joined series: with 5 joined samples, output 7 takes joined sample 2.
    for (size_t i = 0; i < length; ++i) samples[i] = joined[i % joined.size()];
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<size_t> counts = parse_counts(argc > 1 ? argv[1] : "1,2");
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const size_t length = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : size_t{1} << 24;
    const std::vector<float> samples = tiled_series(length);
    // Decimal megabytes of float32 input, the numerator of every rate printed: 16777216 samples
    // are about 67.1 MB.
    const double megabytes = static_cast<double>(samples.size() * sizeof(float)) / 1e6;

    std::vector<float> copy(samples.size());
    const double memcpy_seconds = orvane::bench::median_seconds(
        [&] { std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float)); }, repeats);
    std::printf("%zu samples; memcpy %.0f MB/s\n", samples.size(), megabytes / memcpy_seconds);
    std::printf("%-22s %7s %11s %8s %10s %13s %8s %10s\n", "mode", "threads", "comp MB/s", "speedup", "efficiency",
                "decomp MB/s", "speedup", "efficiency");

    struct Mode {
        const char* name;
        orvane::OrvaneCodec codec;
    };
    // The third argument is the absolute error bound: the first mode leaves it at its default and
    // codes to a target rate of 4, the second bounds the error at 0.01 and writes an index.
    const Mode modes[] = {{"rate 4", orvane::OrvaneCodec(4.0f)},
                          {"error 0.01, indexed", orvane::OrvaneCodec(4.0f, 0.3f, 0.01f, true)}};
    for (const Mode& mode : modes) {
        // Declared inside the mode loop so that each mode is compared with its own first run; zero
        // means no base has been taken yet.
        double compress_one = 0.0;
        double decompress_one = 0.0;
        for (const size_t threads : counts) {
            orvane::set_thread_count(threads);
            std::vector<uint8_t> stream;
            const double compress_seconds =
                orvane::bench::median_seconds([&] { stream = mode.codec.compress(samples); }, repeats);
            // Sized before the timer starts, so the decompression figure leaves out this
            // allocation.
            std::vector<float> decoded(samples.size());
            const double decompress_seconds =
                orvane::bench::median_seconds([&] { mode.codec.decompress(stream, decoded); }, repeats);
            if (compress_one == 0.0) {
                compress_one = compress_seconds;
                decompress_one = decompress_seconds;
            }
            const double compress_speedup = compress_one / compress_seconds;
            const double decompress_speedup = decompress_one / decompress_seconds;
            // Efficiency is speedup over threads: 0.30 s at the base and 0.20 s on 2 threads give
            // a speedup of 1.50 and 75%.
            std::printf("%-22s %7zu %11.1f %8.2f %9.0f%% %13.1f %8.2f %9.0f%%\n", mode.name, threads,
                        megabytes / compress_seconds, compress_speedup,
                        100.0 * compress_speedup / static_cast<double>(threads), megabytes / decompress_seconds,
                        decompress_speedup, 100.0 * decompress_speedup / static_cast<double>(threads));
            // Pushes each row out as soon as it is measured, even when the output goes to a file
            // or pipe.
            std::fflush(stdout);
        }
    }
    return 0;
}
