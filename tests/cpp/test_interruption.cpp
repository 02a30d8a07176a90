// Interruption between blocks: a poll installed by the calling thread stops
// long calls with Interrupted, parallel_for stops handing out tasks, pool
// threads never poll, and a poll that never says stop changes no byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "orvane/codec.hpp"
#include "orvane/dense.hpp"
#include "orvane/indexed_stream_view.hpp"
#include "parallel/interruption.hpp"
#include "parallel/thread_pool.hpp"

namespace orvane {
namespace {

constexpr size_t kThreadCounts[] = {1, 2, 3};

// Enough blocks for several tasks at every thread count.
constexpr size_t kInput = size_t{1} << 17;

// The thread count outlives a single test, so the destructor puts it back to 1 even when the test
// leaves early through an exception.
struct ThreadCountGuard {
    ~ThreadCountGuard() { set_thread_count(1); }
};

// A poll that counts its calls, notes whether any came from another thread
// than the one that installed it, and says stop once `stop` is set.
struct RecordingPoll {
    // Atomic because tasks on pool threads may set it while the calling thread reads it in the
    // poll.
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<bool> foreign_thread{false};
    // Taken when the recorder is constructed, so the recorder has to be created on the thread that
    // installs the scope.
    std::thread::id owner = std::this_thread::get_id();

    // Static so that it can be passed as a plain function pointer; the recorder travels through
    // the context argument and must outlive the scope.
    static bool poll(void* context) {
        auto& self = *static_cast<RecordingPoll*>(context);
        self.calls.fetch_add(1);
        if (std::this_thread::get_id() != self.owner) self.foreign_thread.store(true);
        return self.stop.load();
    }
};

// Sleeps for two intervals, leaving a margin over the single interval after which the first poll
// is due.
void wait_past_first_poll() {
    std::this_thread::sleep_for(kInterruptionPollInterval * 2);
}

// A scope whose first poll is due at the first check, however short the call.
struct DueScope {
    // The order matters: the member initialiser installs the scope, and only then does the body
    // wait. Waiting first would leave the new scope's interval still to run.
    explicit DueScope(RecordingPoll& recorder) : scope(&RecordingPoll::poll, &recorder) { wait_past_first_poll(); }
    InterruptionScope scope;
};

// A running sum of normal steps from a fixed seed, so repeated calls within a run return the same
// samples.
std::vector<float> random_walk(size_t length) {
    std::mt19937 rng(7);
    std::normal_distribution<float> step(0.0f, 1.0f);
    std::vector<float> walk(length);
    float level = 0.0f;
    for (float& sample : walk) sample = level += step(rng);
    return walk;
}

TEST(Interruption, WithoutScopeNeverThrows) {
    wait_past_first_poll();
    EXPECT_NO_THROW(check_interruption());
}

TEST(Interruption, FirstPollComesOneIntervalAfterInstallation) {
    RecordingPoll recorder;
    recorder.stop = true;
    InterruptionScope scope(&RecordingPoll::poll, &recorder);
    EXPECT_NO_THROW(check_interruption());
    // The stop flag is already set, yet the check passes: right after installation the poll is not
    // asked at all.
    EXPECT_EQ(recorder.calls.load(), 0);
    wait_past_first_poll();
    EXPECT_THROW(check_interruption(), Interrupted);
    EXPECT_TRUE(scope.interrupted());
}

TEST(Interruption, StopIsStickyAndAskedOnce) {
    RecordingPoll recorder;
    recorder.stop = true;
    InterruptionScope scope(&RecordingPoll::poll, &recorder);
    wait_past_first_poll();
    EXPECT_THROW(check_interruption(), Interrupted);
    // The second throw comes from the remembered stop, not from a new poll, as the count of one
    // shows.
    EXPECT_THROW(check_interruption(), Interrupted);
    EXPECT_EQ(recorder.calls.load(), 1);
}

TEST(Interruption, PollsAreThrottled) {
    RecordingPoll recorder;
    InterruptionScope scope(&RecordingPoll::poll, &recorder);
    wait_past_first_poll();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) check_interruption();
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(recorder.calls.load(), 1);
    // The first poll is overdue when the loop starts and later ones must lie at least an interval
    // apart. The division truncates: 2.5 intervals elapsed allow at most 1 + 2 = 3 polls.
    EXPECT_LE(recorder.calls.load(), 1 + elapsed / kInterruptionPollInterval);
    EXPECT_FALSE(scope.interrupted());
}

TEST(Interruption, ScopesNestAndRestore) {
    RecordingPoll outer;
    RecordingPoll inner;
    inner.stop = true;
    InterruptionScope outer_scope(&RecordingPoll::poll, &outer);
    {
        InterruptionScope inner_scope(&RecordingPoll::poll, &inner);
        wait_past_first_poll();
        EXPECT_THROW(check_interruption(), Interrupted);
    }
    // The inner scope has ended, so its stop must no longer count; the outer recorder does not ask
    // for one.
    EXPECT_NO_THROW(check_interruption());
    EXPECT_FALSE(outer_scope.interrupted());
}

TEST(Interruption, OtherThreadsAreNeverInterrupted) {
    RecordingPoll recorder;
    recorder.stop = true;
    InterruptionScope scope(&RecordingPoll::poll, &recorder);
    wait_past_first_poll();
    // The scope belongs to the installing thread. Another thread finds nothing to poll, although
    // the stop flag is set and the poll is overdue.
    std::thread other([] { EXPECT_NO_THROW(check_interruption()); });
    other.join();
    EXPECT_EQ(recorder.calls.load(), 0);
}

// The caller stops taking tasks once its poll says stop; the tasks that run
// meanwhile finish before parallel_for throws, and none starts afterwards.
TEST(Interruption, ParallelForStopsHandingOutTasks) {
    ThreadCountGuard guard;
    constexpr size_t kTasks = 10000;
    for (const size_t threads : kThreadCounts) {
        set_thread_count(threads);
        RecordingPoll recorder;
        std::atomic<size_t> started{0};
        std::atomic<size_t> finished{0};
        InterruptionScope scope(&RecordingPoll::poll, &recorder);
        const auto task = [&](size_t) {
            // fetch_add returns the old value, so exactly one task, the fourth to start, asks for
            // the stop.
            if (started.fetch_add(1) + 1 == 4) recorder.stop = true;
            // Makes the whole run long compared with the reaction to a stop: 10000 tasks of 200
            // microseconds take at least 2 seconds on one thread.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Counted after the sleep, so a task still running when parallel_for throws would
            // leave finished below started.
            finished.fetch_add(1);
        };
        EXPECT_THROW(parallel_for(kTasks, task), Interrupted) << threads << " threads";
        const size_t ran = started.load();
        EXPECT_EQ(finished.load(), ran) << threads << " threads";
        EXPECT_LT(ran, kTasks) << threads << " threads";
        // Gives a task wrongly started after the throw time to show up in the second reading of
        // started.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(started.load(), ran) << threads << " threads";
        EXPECT_FALSE(recorder.foreign_thread.load()) << threads << " threads";
    }
}

TEST(Interruption, ParallelForAfterAnInterruptedOneRunsEveryTask) {
    ThreadCountGuard guard;
    set_thread_count(2);
    {
        RecordingPoll recorder;
        recorder.stop = true;
        const DueScope due(recorder);
        // The scope ends with this block, so the later parallel_for runs without a poll and shows
        // that the stop left nothing behind in the pool.
        EXPECT_THROW(parallel_for(100, [](size_t) {}), Interrupted);
    }
    std::vector<std::atomic<int>> runs(100);
    parallel_for(runs.size(), [&](size_t i) { runs[i].fetch_add(1); });
    for (const auto& run : runs) EXPECT_EQ(run.load(), 1);
}

// Whole-stream calls stop between blocks at every thread count, and the pool
// threads that code blocks for them never poll.
TEST(Interruption, WholeStreamCallsStop) {
    ThreadCountGuard guard;
    const std::vector<float> samples = random_walk(kInput);
    const OrvaneCodec rate_codec(4.0f, 0.3f, 0.0f, true, true);
    const OrvaneCodec bounded_codec(4.0f, 0.3f, 0.01f, true, true);
    // Both streams are coded before any scope exists, so they are complete. This codec writes the
    // index that decompress_slice needs.
    const std::vector<uint8_t> stream = bounded_codec.compress(samples);
    const std::vector<uint8_t> dense_stream = dense::compress(samples, 0.01, dense::kDefaultSegmentSize);
    std::vector<float> out(samples.size());
    for (const size_t threads : kThreadCounts) {
        set_thread_count(threads);
        RecordingPoll recorder;
        recorder.stop = true;
        // Every call gets a new scope, because a stop sticks to the scope that saw it. Only
        // Interrupted counts as success; another exception escapes and fails the test.
        const auto interrupted = [&](auto&& call) {
            const DueScope due(recorder);
            try {
                call();
            } catch (const Interrupted&) {
                return true;
            }
            return false;
        };
        EXPECT_TRUE(interrupted([&] { (void)rate_codec.compress(samples); })) << threads << " threads";
        EXPECT_TRUE(interrupted([&] { (void)bounded_codec.compress(samples); })) << threads << " threads";
        EXPECT_TRUE(interrupted([&] { bounded_codec.decompress(stream, out); })) << threads << " threads";
        EXPECT_TRUE(interrupted([&] { decompress_slice(stream, 0, samples.size(), out); })) << threads << " threads";
        EXPECT_TRUE(interrupted([&] { (void)dense::compress(samples, 0.01, dense::kDefaultSegmentSize); }))
            << threads << " threads";
        EXPECT_TRUE(interrupted([&] { (void)dense::decompress(dense_stream); })) << threads << " threads";
        EXPECT_FALSE(recorder.foreign_thread.load()) << threads << " threads";
    }
}

TEST(Interruption, PollThatNeverStopsChangesNothing) {
    ThreadCountGuard guard;
    const std::vector<float> samples = random_walk(kInput);
    const OrvaneCodec codec(4.0f, 0.3f, 0.0f, true, true);
    const std::vector<uint8_t> expected = codec.compress(samples);
    std::vector<float> expected_samples(samples.size());
    codec.decompress(expected, expected_samples);
    for (const size_t threads : kThreadCounts) {
        set_thread_count(threads);
        RecordingPoll recorder;
        const DueScope due(recorder);
        EXPECT_EQ(codec.compress(samples), expected) << threads << " threads";
        std::vector<float> decoded(samples.size());
        codec.decompress(expected, decoded);
        EXPECT_EQ(decoded, expected_samples) << threads << " threads";
        // Shows that the poll was really asked; without this, equal bytes would say nothing about
        // polling.
        EXPECT_GE(recorder.calls.load(), 1) << threads << " threads";
        EXPECT_FALSE(due.scope.interrupted());
    }
}

}  // namespace
}  // namespace orvane
