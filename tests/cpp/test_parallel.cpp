// Work spread over the thread pool: every task runs once, several callers
// share the pool, and whole-stream compression and decompression give the
// same bytes, samples and failures at every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "npy_reader.hpp"
#include "orvane/codec.hpp"
#include "orvane/dense.hpp"
#include "orvane/errors.hpp"
#include "orvane/indexed_stream_view.hpp"
#include "parallel/thread_pool.hpp"
#include "test_support.hpp"

namespace orvane {
namespace {

// The list includes 1, so comparisons against a one-thread reference also check that a repeated
// run gives the same result.
constexpr size_t kThreadCounts[] = {1, 2, 3, 8};

// Restores the default of one thread when a test ends, however it ends.
struct ThreadCountGuard {
    ~ThreadCountGuard() { set_thread_count(1); }
};

TEST(ThreadPool, EveryTaskRunsOnceAtEveryThreadCount) {
    ThreadCountGuard guard;
    for (const size_t threads : kThreadCounts) {
        set_thread_count(threads);
        EXPECT_EQ(thread_count(), threads);
        // Covers no task, fewer tasks than threads (2 tasks for 8 threads) and many more tasks
        // than threads.
        for (const size_t tasks : {0u, 1u, 2u, 7u, 100u}) {
            std::vector<std::atomic<int>> runs(tasks);
            parallel_for(tasks, [&](size_t i) { runs[i].fetch_add(1); });
            // The counts are read straight after the call, which relies on parallel_for returning
            // only when its tasks are done.
            for (size_t i = 0; i < tasks; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, task " << i;
        }
    }
}

TEST(ThreadPool, ZeroMeansOnePerProcessor) {
    ThreadCountGuard guard;
    set_thread_count(0);
    // hardware_concurrency may return 0 when the number is unknown, so the expected value has a
    // floor of one.
    EXPECT_EQ(thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(ThreadPool, SeveralCallersShareThePool) {
    ThreadCountGuard guard;
    set_thread_count(3);
    constexpr size_t kCallers = 4;
    constexpr size_t kTasks = 64;
    std::vector<std::vector<std::atomic<int>>> runs(kCallers);
    // Atomics can be neither copied nor moved, so each inner vector is built at full size and then
    // moved in as a whole.
    for (auto& caller : runs) caller = std::vector<std::atomic<int>>(kTasks);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < kCallers; ++c) {
        // Each caller counts in its own row, so a task run for the wrong caller, lost or repeated
        // moves some count away from 20. c is captured by value because the loop variable changes
        // while the threads run.
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) parallel_for(kTasks, [&](size_t i) { runs[c][i].fetch_add(1); });
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (const auto& caller : runs)
        for (const auto& count : caller) EXPECT_EQ(count.load(), 20);
}

// ---------------------------------------------------------------------------
// Codec identity

// Each shared series, cut to 40 full blocks and a short one so that the
// sanitizer builds stay quick, plus a synthetic walk where the data is absent.
std::vector<std::pair<std::string, std::vector<float>>> signals() {
    constexpr size_t kLength = 40 * 2048 + 777;
    std::vector<std::pair<std::string, std::vector<float>>> all;
    for (const char* name : {"gas_sensor", "household_power", "ppg_wrist", "machine_temperature"}) {
        std::vector<float> series = read_real_series(name);
        // An empty result means the series is absent. Skipping it also protects codec_for, which
        // dereferences the minimum and maximum of its samples.
        if (series.empty()) continue;
        // The minimum makes this a cut only; resizing a shorter series to kLength would pad it
        // with zeros.
        series.resize(std::min(series.size(), kLength));
        all.emplace_back(name, std::move(series));
    }
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> walk(kLength);
    float level = 0.0f;
    for (float& sample : walk) sample = level += normal(rng);
    all.emplace_back("walk", std::move(walk));
    return all;
}

// One codec configuration. absolute_error is not used as it stands: codec_for multiplies it by the
// signal's spread, so 1e-3 on a signal spanning 50 becomes a bound of 0.05. Zero stays zero and
// leaves the codec to its target rate.
struct Setting {
    const char* name;
    float target_rate;
    float absolute_error;
    bool enable_index;
};

constexpr Setting kSettings[] = {
    {"rate_3", 3.0f, 0.0f, false},
    {"rate_6_indexed", 6.0f, 0.0f, true},
    {"bound", 4.0f, 1e-3f, false},
    {"bound_indexed", 4.0f, 1e-2f, true},
};

OrvaneCodec codec_for(const Setting& setting, const std::vector<float>& samples) {
    // Error bounds relative to the signal's spread, so every series is coded finely but within range.
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    // The floor keeps the bound above zero for a constant signal, where a bound of zero would
    // silently select the other mode.
    const float spread = std::max(*high - *low, 1e-6f);
    const float bound = setting.absolute_error * spread;
    return OrvaneCodec(setting.target_rate, 0.3f, bound, setting.enable_index);
}

TEST(ParallelCodec, SameBytesAndSamplesAtEveryThreadCount) {
    ThreadCountGuard guard;
    for (const auto& [name, samples] : signals()) {
        for (const Setting& setting : kSettings) {
            SCOPED_TRACE(name + " " + setting.name);
            const OrvaneCodec codec = codec_for(setting, samples);
            // The reference comes from one thread, and every later run is held against these bytes
            // and samples.
            set_thread_count(1);
            const std::vector<uint8_t> reference = codec.compress(samples);
            std::vector<float> reference_samples(samples.size());
            codec.decompress(reference, reference_samples);
            for (const size_t threads : kThreadCounts) {
                set_thread_count(threads);
                EXPECT_EQ(codec.compress(samples), reference) << threads << " threads";
                std::vector<float> decoded(samples.size());
                codec.decompress(reference, decoded);
                // Compares memory rather than floats, so even a zero of the other sign counts as a
                // difference.
                EXPECT_EQ(std::memcmp(decoded.data(), reference_samples.data(), decoded.size() * sizeof(float)), 0)
                    << threads << " threads";
            }
        }
    }
}

// Inputs long enough for the finiteness scan to be spread over the pool: a NaN
// or an infinity anywhere is refused at every thread count, in both modes,
// even where coding would fail first (an error bound far too small).
TEST(ParallelCodec, NonFiniteInputRefusedAtEveryThreadCount) {
    ThreadCountGuard guard;
    constexpr size_t kCount = (size_t{1} << 21) + 777;
    std::vector<float> samples(kCount);
    for (size_t i = 0; i < kCount; ++i) samples[i] = static_cast<float>(i % 1000) * 0.01f;
    const std::numeric_limits<float> limits;
    // The first and last samples and the two on either side of index 2^20, so that a scan split
    // into parts is tried at its ends as well as inside.
    for (const size_t position : {size_t{0}, (size_t{1} << 20) - 1, size_t{1} << 20, kCount - 1}) {
        for (const float bad : {limits.quiet_NaN(), -limits.infinity()}) {
            std::vector<float> damaged = samples;
            damaged[position] = bad;
            for (const size_t threads : kThreadCounts) {
                set_thread_count(threads);
                // The first codec has an error bound and the second has none. Both must give the
                // same exception type and message, so the finiteness check has to win over a
                // coding failure.
                for (const OrvaneCodec& codec : {OrvaneCodec(4.0f, 0.3f, 1e-30f), OrvaneCodec(2.0f, 0.3f, 0.0f)}) {
                    SCOPED_TRACE(std::to_string(position) + ", " + std::to_string(threads) + " threads");
                    expect_exact_throw<std::invalid_argument>([&] { (void)codec.compress(damaged); },
                                                              "input contains a non-finite value");
                }
            }
        }
    }
}

// Slices over many blocks, whole and damaged streams: the same samples, or the
// same failure, at every thread count.
TEST(ParallelCodec, SlicesAlikeAtEveryThreadCount) {
    ThreadCountGuard guard;
    std::vector<float> samples(30 * 2048 + 300);
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    float level = 0.0f;
    for (float& sample : samples) sample = level += normal(rng);
    set_thread_count(1);
    // The index is switched on because IndexedStreamView reads these bytes below.
    const std::vector<uint8_t> stream = OrvaneCodec(4.0f, 0.3f, 0.01f, true).compress(samples);
    std::uniform_int_distribution<size_t> position(0, samples.size() - 1);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<uint8_t> damaged = stream;
        // Only odd trials are damaged. The offset leaves the first 64 bytes and the last 1936
        // untouched. The slice may miss the damaged block, so a damaged trial can still decode,
        // and its samples are then compared.
        if (trial % 2 == 1) damaged[64 + position(rng) % (damaged.size() - 2000)] ^= 0x21;
        const size_t start = position(rng) / 4;
        // The start lies in the first quarter, so at least 5000 samples always remain. That is
        // more than two full blocks, so every slice touches at least three.
        const size_t count = std::min(samples.size() - start, 5000 + position(rng));
        std::vector<float> expected(count);
        std::vector<float> sliced(count);
        set_thread_count(1);
        std::string expected_failure;
        try {
            // The view is built inside the try as well, since the damage may be noticed by the
            // constructor or by the slice.
            IndexedStreamView(damaged).decompress_slice(start, count, expected);
        } catch (const std::exception& error) {
            expected_failure = error.what();
        }
        for (const size_t threads : kThreadCounts) {
            set_thread_count(threads);
            std::string failure;
            try {
                IndexedStreamView(damaged).decompress_slice(start, count, sliced);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            EXPECT_EQ(failure, expected_failure) << "trial " << trial << ", " << threads << " threads";
            // After a failure the output may be partly written, so samples are compared only when
            // the reference run succeeded.
            if (expected_failure.empty()) {
                EXPECT_EQ(sliced, expected) << "trial " << trial;
            }
        }
    }
}

// The dense format: the same stream, samples and failures at every thread count.
TEST(ParallelDense, SameStreamsSamplesAndFailuresAtEveryThreadCount) {
    ThreadCountGuard guard;
    for (const auto& [name, samples] : signals()) {
        SCOPED_TRACE(name);
        const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
        // The difference is taken in double to avoid float rounding, and the floor keeps the bound
        // positive for a constant signal.
        const double bound = 1e-3 * std::max(static_cast<double>(*high) - static_cast<double>(*low), 1e-6);
        set_thread_count(1);
        const std::vector<uint8_t> stream = dense::compress(samples, bound, 4096);
        const std::vector<float> decoded = dense::decompress(stream);
        std::vector<uint8_t> damaged = stream;
        damaged[damaged.size() / 2] ^= 0x40;
        // A second damaged byte, earlier in the stream than the first. Threads may reach the two
        // in either order, but the message must be the one a single thread reports.
        damaged[damaged.size() / 3] ^= 0x08;
        std::string expected_failure;
        try {
            (void)dense::decompress(damaged);
        } catch (const std::exception& error) {
            expected_failure = error.what();
        }
        for (const size_t threads : kThreadCounts) {
            set_thread_count(threads);
            EXPECT_EQ(dense::compress(samples, bound, 4096), stream) << threads << " threads";
            EXPECT_EQ(dense::decompress(stream), decoded) << threads << " threads";
            std::string failure;
            try {
                (void)dense::decompress(damaged);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            EXPECT_EQ(failure, expected_failure) << threads << " threads";
        }
    }
}

// What a call threw, reduced to two strings that can be compared. The type name is in the
// compiler's own form and serves only for equality within one run.
struct Failure {
    std::string type;
    std::string message;
    bool operator==(const Failure&) const = default;
};

// typeid on the caught reference gives the dynamic type, so two classes derived from
// std::exception stay distinct even with the same message. A call that does not throw gives the
// type "none".
template <typename Call>
Failure failure_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return {typeid(error).name(), error.what()};
    }
    return {"none", ""};
}

// Damage anywhere, once or in several blocks at once: the reader reports the
// first failing block in stream order whatever the thread count.
TEST(ParallelCodec, DamagedStreamsFailAlikeAtEveryThreadCount) {
    ThreadCountGuard guard;
    std::vector<float> samples(30 * 2048 + 300);
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    float level = 0.0f;
    for (float& sample : samples) sample = level += normal(rng);
    std::uniform_int_distribution<size_t> byte_at(0, 1 << 30);
    for (const Setting& setting : kSettings) {
        const OrvaneCodec codec = codec_for(setting, samples);
        set_thread_count(1);
        const std::vector<uint8_t> stream = codec.compress(samples);
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<uint8_t> damaged = stream;
            const int flips = 1 + trial % 3;
            // One to three flips depending on the trial, all past the first 64 bytes. The modulo
            // folds the wide random number into the stream's length.
            for (int f = 0; f < flips; ++f) damaged[64 + byte_at(rng) % (damaged.size() - 64)] ^= 0x5A;
            // Every seventh trial also cuts the stream, keeping at least 64 bytes. The cut may
            // remove bytes flipped just before.
            if (trial % 7 == 0) damaged.resize(64 + byte_at(rng) % (damaged.size() - 64));
            std::vector<float> decoded(samples.size());
            set_thread_count(1);
            // The outcome at one thread is the reference, whatever it is; only the failure is
            // compared, not the decoded samples.
            const Failure expected = failure_of([&] { codec.decompress(damaged, decoded); });
            for (const size_t threads : kThreadCounts) {
                set_thread_count(threads);
                EXPECT_EQ(failure_of([&] { codec.decompress(damaged, decoded); }), expected)
                    << setting.name << " trial " << trial << ", " << threads << " threads";
            }
        }
    }
}

// A bound too small for the signal's scale fails in the block where the
// quanta overflow: the same block, class and message at every thread count.
TEST(ParallelCodec, EncoderFailuresAlikeAtEveryThreadCount) {
    ThreadCountGuard guard;
    std::vector<float> samples(20 * 2048, 1.0f);
    // Blocks 0 to 10 are constant and code without trouble. From block 11 on the values swing by
    // 1e30, which over a bound of 1e-6 is about 1e36, beyond a 64-bit integer. Nine blocks can
    // fail at once, so the choice of the reported one is put to the test.
    for (size_t i = 11 * 2048; i < samples.size(); ++i) samples[i] = (i % 2 == 0 ? 1e30f : -1e30f);
    const OrvaneCodec codec(4.0f, 0.3f, 1e-6f);
    set_thread_count(1);
    const Failure expected = failure_of([&] { (void)codec.compress(samples); });
    // Without this, a codec that accepted the input at every thread count would pass, since "none"
    // equals "none".
    EXPECT_NE(expected.type, "none");
    for (const size_t threads : kThreadCounts) {
        set_thread_count(threads);
        EXPECT_EQ(failure_of([&] { (void)codec.compress(samples); }), expected) << threads << " threads";
    }
}

}  // namespace
}  // namespace orvane
