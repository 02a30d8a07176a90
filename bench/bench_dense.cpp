// Dense format: compression ratio at three relative bounds on the shared
// series, and encode/decode MB/s beside memcpy in the same run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/npy_reader.hpp"
#include "bench_timing.hpp"
#include "orvane/dense.hpp"

namespace {

using orvane::bench::median_seconds;

}  // namespace

int main(int argc, char** argv) {
    // An optional first argument replaces the default segment size. std::stoul throws if it does
    // not start with a number, which ends the run.
    const size_t segment = argc > 1 ? std::stoul(argv[1]) : orvane::dense::kDefaultSegmentSize;
    const char* names[] = {"gas_sensor", "household_power", "ppg_wrist", "machine_temperature"};
    const double relative[] = {1e-2, 1e-3, 1e-4};
    for (const char* name : names) {
        const std::vector<float> x = orvane::read_real_series(name);
        // A series that could not be read is left out without a message. The check also protects
        // the dereferenced extremes below.
        if (x.empty()) continue;
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        const double range = static_cast<double>(*hi) - static_cast<double>(*lo);
        const double mb = x.size() * 4.0 / 1e6;
        std::vector<float> copy(x.size());
        const double memcpy_s = median_seconds([&] { std::memcpy(copy.data(), x.data(), x.size() * 4); }, 5);
        for (double rel : relative) {
            // The bound passed to the coder is absolute: a range of 50 at 1e-3 gives 0.05.
            const double e = rel * range;
            std::vector<uint8_t> stream;
            const double enc =
                median_seconds([&] { stream = orvane::dense::compress(x, e, segment); }, getenv("BENCH_MIN") ? 7 : 3);
            std::vector<float> y;
            const double dec =
                median_seconds([&] { y = orvane::dense::decompress(stream); }, getenv("BENCH_MIN") ? 7 : 3);
            // The largest error is found outside the timings and in double, so that the
            // subtraction adds no float rounding. Printed relative to e, a value up to 1 means the
            // bound held.
            double worst = 0.0;
            for (size_t i = 0; i < x.size(); ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - static_cast<double>(x[i])));
            std::printf(
                "%-20s e=%.0e ratio %7.2f  enc %6.1f MB/s  dec %6.1f MB/s  memcpy %7.0f MB/s  max|err|/e %.4f\n", name,
                rel, x.size() * 4.0 / stream.size(), mb / enc, mb / dec, mb / memcpy_s, worst / e);
        }
    }
}
