// The number of threads codec calls may use: set_num_threads / get_num_threads.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "module/bindings.hpp"
#include "parallel/thread_pool.hpp"

namespace py = pybind11;

namespace orvane::module {

void bind_threads(py::module_& m) {
    m.def(
        "set_num_threads",
        [](long long count) {
            // The parameter is signed so that a negative count reaches this check; cast to size_t
            // first, -1 would become the largest value and be clamped to 1024 threads.
            if (count < 0) throw py::value_error("set_num_threads: count must be at least 0");
            // A count of 0 is resolved to the processor count here, so get_num_threads afterwards
            // reports that number, not 0.
            set_thread_count(static_cast<size_t>(count));
        },
        py::arg("count"),
        "Sets how many threads compress and decompress may spread a stream's blocks over (0: one per processor). "
        "The default is 1, or ORVANE_NUM_THREADS when set; output is the same at every count.");
    m.def(
        "get_num_threads", [] { return thread_count(); },
        "How many threads compress and decompress may spread a stream's blocks over.");
}

}  // namespace orvane::module
