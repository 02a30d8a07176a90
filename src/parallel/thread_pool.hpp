// The threads codec calls may spread their blocks over. By default a call runs
// on its calling thread alone and the library creates no thread and takes no
// lock; set_thread_count (or ORVANE_NUM_THREADS, read once at first use) asks
// for more, and a persistent pool of native threads is then created on demand.
//
// Each parallel call hands its tasks to the pool as one job and works on them
// itself as well. Jobs from several calling threads are served first come,
// first served by the pool's threads, so however many threads call at once,
// no more than the pool's threads plus the callers ever run codec work.
#pragma once

#include <cstddef>
#include <functional>

#include "parallel/interruption.hpp"

namespace orvane {

// The environment variable that sets the thread count before the first call.
inline constexpr const char* kThreadCountVariable = "ORVANE_NUM_THREADS";

// Threads a codec call may use, the calling one included (at least 1).
size_t thread_count();

// 0 means one thread per processor the system reports.
void set_thread_count(size_t count);

// Runs task(0) ... task(tasks - 1), spread over at most thread_count() threads,
// and returns when all have run. Tasks must not throw; each records its own
// failure for the caller to report in order. The calling thread checks for
// interruption (parallel/interruption.hpp) before each task it takes: when
// interrupted, no further task starts, the running ones finish, and Interrupted
// is thrown.
void parallel_for(size_t tasks, const std::function<void(size_t)>& task);

}  // namespace orvane
