// orvane.StreamEncoder: the incremental encoder, one codec object per instance.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "module/bindings.hpp"
#include "orvane/stream_encoder.hpp"

namespace orvane::module {

namespace {

py::bytes to_bytes(const std::vector<uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// The interpreter's argument order is (target_rate, absolute_error, deadzone).
StreamEncoder construct(float target_rate, float absolute_error, float deadzone) {
    return StreamEncoder(target_rate, deadzone, absolute_error);
}

py::bytes feed(StreamEncoder& encoder, const Float32Array& chunk) {
    const py::buffer_info view = chunk.request();
    const size_t count = require_one_dimensional(view, "chunk");
    const std::span<const float> samples(static_cast<const float*>(view.ptr), count);
    std::vector<uint8_t> frames;
    {
        py::gil_scoped_release release;
        frames = encoder.feed(samples);
    }
    return to_bytes(frames);
}

py::bytes flush(StreamEncoder& encoder) {
    std::vector<uint8_t> frame;
    {
        py::gil_scoped_release release;
        frame = encoder.flush();
    }
    return to_bytes(frame);
}

}  // namespace

void bind_stream_encoder(py::module_& m) {
    // feed declares no argument name: its data argument is positional only.
    py::class_<StreamEncoder>(m, "StreamEncoder")
        .def(py::init(&construct), py::arg("target_rate") = 4.0f, py::arg("absolute_error") = 0.0f,
             py::arg("deadzone") = 0.3f)
        .def("feed", &feed)
        .def("flush", &flush);
}

}  // namespace orvane::module
