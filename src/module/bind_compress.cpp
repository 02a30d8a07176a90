// orvane.compress: one whole stream from a sample array.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "module/bindings.hpp"
#include "module/interruptible_release.hpp"
#include "orvane/codec.hpp"

namespace orvane::module {

namespace {

// The settings arrive in the interpreter's order (absolute_error before
// deadzone) and go to the codec in its own.
py::bytes compress(const Float32Array& samples, float target_rate, double absolute_error, float deadzone,
                   bool enable_index, bool adaptive_tail) {
    const py::buffer_info view = samples.request();
    const size_t count = require_one_dimensional(view, "samples");
    const std::span<const float> input(static_cast<const float*>(view.ptr), count);
    const float error_bound = single_precision_error_bound(absolute_error);
    std::vector<uint8_t> stream;
    {
        const InterruptibleRelease release;
        const OrvaneCodec codec(target_rate, deadzone, error_bound, enable_index, adaptive_tail);
        stream = codec.compress(input);
    }
    return py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
}

}  // namespace

void bind_compress(py::module_& m) {
    m.def("compress", &compress, py::arg("samples"), py::arg("target_rate") = 4.0f, py::arg("absolute_error") = 0.0f,
          py::arg("deadzone") = 0.3f, py::arg("enable_index") = false, py::arg("adaptive_tail") = true);
}

}  // namespace orvane::module
