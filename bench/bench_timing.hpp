// The one timer of the report programs: warm up once, repeat, take the
// median. Wall-clock time on the steady clock, so figures from different
// programs (single- and multi-threaded alike) compare; each program prints a
// memcpy of its input measured in the same run, so ratios hold on a busy machine.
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
