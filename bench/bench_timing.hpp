// Timing shared by the benchmarks: warm up once, repeat, take the median.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace orvane::bench {

// Median seconds of one run of body, over repeats after one warm-up run.
inline double median_seconds(const std::function<void()>& body, int repeats) {
    using Clock = std::chrono::steady_clock;
    body();
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace orvane::bench
