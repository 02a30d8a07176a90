// join_streams and split_stream: frames become one stream and back, by
// copying block records. Inputs are any C-contiguous bytes-like objects, read
// in place; the result is one bytes object.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "module/bindings.hpp"
#include "module/contiguous_buffer.hpp"
#include "module/interruptible_release.hpp"
#include "orvane/stream_join.hpp"

namespace orvane::module {

namespace {

py::bytes to_bytes(const std::vector<uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// One bytes-like object is one part; anything else is iterated as a sequence of parts.
std::vector<std::unique_ptr<ContiguousBuffer>> hold_parts(const py::object& parts) {
    std::vector<std::unique_ptr<ContiguousBuffer>> held;
    if (PyObject_CheckBuffer(parts.ptr())) {
        held.push_back(std::make_unique<ContiguousBuffer>(parts, false));
        return held;
    }
    for (const py::handle part : parts) held.push_back(std::make_unique<ContiguousBuffer>(part, false));
    return held;
}

py::bytes join(const py::object& parts, bool index) {
    const std::vector<std::unique_ptr<ContiguousBuffer>> held = hold_parts(parts);
    std::vector<std::span<const uint8_t>> spans;
    spans.reserve(held.size());
    for (const auto& part : held) spans.push_back(part->bytes());
    std::vector<uint8_t> joined;
    {
        const InterruptibleRelease unlocked;
        joined = join_streams(spans, index);
    }
    return to_bytes(joined);
}

py::bytes split(const Buffer& data, uint32_t blocks_per_frame, bool index) {
    const ContiguousBuffer source(data, false);
    std::vector<uint8_t> frames;
    {
        const InterruptibleRelease unlocked;
        frames = split_stream(source.bytes(), blocks_per_frame, index);
    }
    return to_bytes(frames);
}

}  // namespace

void bind_stream_join(py::module_& m) {
    m.def("join_streams", &join, py::arg("frames"), py::arg("index") = false);
    m.def("split_stream", &split, py::arg("data"), py::arg("blocks_per_frame") = 1, py::arg("index") = false);
}

}  // namespace orvane::module
