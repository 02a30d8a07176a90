// The persistent thread pool and parallel_for.
#include "parallel/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parallel/interruption.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace orvane {
namespace {

constexpr size_t kMostThreads = 1024;

size_t processors() {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : reported;
}

size_t clamp_count(size_t count) {
    return std::min(count == 0 ? processors() : count, kMostThreads);
}

// The count from the environment: a whole number (0 for every processor);
// anything else leaves the default of one thread.
size_t count_from_environment() {
    const char* text = std::getenv(kThreadCountVariable);
    if (text == nullptr || *text == '\0') return 1;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-') return 1;
    return clamp_count(static_cast<size_t>(std::min<unsigned long long>(value, kMostThreads)));
}

std::atomic<size_t>& configured_count() {
    static std::atomic<size_t> count{count_from_environment()};
    return count;
}

// One parallel call: its tasks, claimed one by one by the caller and by the
// pool threads that join it.
struct Job {
    const std::function<void(size_t)>* task = nullptr;
    size_t tasks = 0;
    size_t helpers_wanted = 0;
    std::atomic<size_t> next{0};
    size_t helpers_joined = 0;  // under the pool's mutex
    size_t helpers_active = 0;  // under the pool's mutex
    std::atomic<bool> stopped{false};

    // The next unclaimed task, or `tasks` once all are claimed or the job stopped.
    size_t claim() { return stopped.load(std::memory_order_relaxed) ? tasks : next.fetch_add(1); }

    // A pool thread's share: never interrupted, it runs tasks until none is left.
    void work() {
        for (size_t i = claim(); i < tasks; i = claim()) (*task)(i);
    }

    // The caller's share: it alone may be interrupted, between two tasks.
    void work_as_caller() {
        while (true) {
            check_interruption();
            const size_t i = claim();
            if (i >= tasks) return;
            (*task)(i);
        }
    }
};

class Pool {
public:
    void run(Job& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (workers_.size() < job.helpers_wanted) workers_.emplace_back([this] { serve(); });
            queue_.push_back(&job);
        }
        work_ready_.notify_all();
        try {
            job.work_as_caller();
        } catch (const Interrupted&) {
            // No task is handed out any more; the running ones finish first,
            // since they use the caller's data.
            job.stopped.store(true, std::memory_order_relaxed);
            finish(job);
            throw;
        }
        finish(job);
    }

private:
    // Returns once no pool thread works on the job or can still join it.
    void finish(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        // No helper may join once the caller has seen every task claimed.
        const auto queued = std::find(queue_.begin(), queue_.end(), &job);
        if (queued != queue_.end()) queue_.erase(queued);
        job_done_.wait(lock, [&] { return job.helpers_active == 0; });
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            ++job->helpers_joined;
            ++job->helpers_active;
            if (job->helpers_joined >= job->helpers_wanted) queue_.pop_front();
            lock.unlock();
            job->work();
            lock.lock();
            if (--job->helpers_active == 0) job_done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<Job*> queue_;
    std::vector<std::thread> workers_;
};

// Made on first need and never destroyed: its threads may still be waiting
// when the process exits. A child process after fork has none of them, so it
// starts a pool of its own.
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_pool_mutex;

#if defined(__unix__) || defined(__APPLE__)
void forget_pool_in_child() {
    g_pool.store(nullptr);
}
#endif

Pool& pool() {
    Pool* existing = g_pool.load(std::memory_order_acquire);
    if (existing != nullptr) return *existing;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    existing = g_pool.load(std::memory_order_relaxed);
    if (existing == nullptr) {
#if defined(__unix__) || defined(__APPLE__)
        static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0; }();
        (void)registered;
#endif
        existing = new Pool();
        g_pool.store(existing, std::memory_order_release);
    }
    return *existing;
}

}  // namespace

size_t thread_count() {
    return configured_count().load(std::memory_order_relaxed);
}

void set_thread_count(size_t count) {
    configured_count().store(clamp_count(count), std::memory_order_relaxed);
}

void parallel_for(size_t tasks, const std::function<void(size_t)>& task) {
    const size_t threads = thread_count();
    if (threads <= 1 || tasks <= 1) {
        for (size_t i = 0; i < tasks; ++i) {
            check_interruption();
            task(i);
        }
        return;
    }
    Job job;
    job.task = &task;
    job.tasks = tasks;
    job.helpers_wanted = std::min(threads, tasks) - 1;
    pool().run(job);
}

}  // namespace orvane
