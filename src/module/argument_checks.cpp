// Checks on converted arguments that the standard converters cannot make:
// counts beyond the platform's array sizes, error bounds lost in rounding.
#include <limits>

#include "module/bindings.hpp"

namespace orvane::module {

py::ssize_t array_length(uint64_t count, const std::string& name) {
    if (count > static_cast<uint64_t>(std::numeric_limits<py::ssize_t>::max())) {
        throw py::value_error(name + " is too large for an array");
    }
    return static_cast<py::ssize_t>(count);
}

float single_precision_error_bound(double absolute_error) {
    const auto bound = static_cast<float>(absolute_error);
    if (absolute_error > 0.0 && !(bound > 0.0f)) {
        throw py::value_error("absolute_error is positive but below the smallest single-precision value");
    }
    // A negative bound is the codec's to refuse; rounded to -0.0 it would pass.
    if (absolute_error < 0.0 && bound == 0.0f) return -std::numeric_limits<float>::denorm_min();
    return bound;
}

}  // namespace orvane::module
