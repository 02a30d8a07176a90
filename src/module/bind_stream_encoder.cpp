// orvane.StreamEncoder: the incremental encoder, one codec object per instance.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "module/bindings.hpp"
#include "module/busy_flag.hpp"
#include "module/contiguous_buffer.hpp"
#include "module/initialised_instance.hpp"
#include "module/interruptible_release.hpp"
#include "orvane/stream_encoder.hpp"

namespace orvane::module {

namespace {

struct PyStreamEncoder {
    explicit PyStreamEncoder(StreamEncoder constructed) : encoder(std::move(constructed)) {}

    StreamEncoder encoder;
    BusyFlag busy;
};

constexpr const char* kClassName = "StreamEncoder";

// Feeds of fewer samples end within milliseconds and run to the end without
// polling for interruption; longer ones can be interrupted, and then leave the
// encoder as it was before the call, which costs a copy of the (at most one
// block of) pending samples per call.
constexpr size_t kInterruptibleFeedSamples = size_t{1} << 16;

}  // namespace

}  // namespace orvane::module

ORVANE_REFUSE_UNINITIALISED(orvane::module::PyStreamEncoder)

namespace orvane::module {

namespace {

py::bytes to_bytes(const std::vector<uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// The interpreter's argument order is (target_rate, absolute_error, deadzone).
std::unique_ptr<PyStreamEncoder> construct(float target_rate, double absolute_error, float deadzone) {
    return std::make_unique<PyStreamEncoder>(
        StreamEncoder(target_rate, deadzone, single_precision_error_bound(absolute_error)));
}

py::bytes feed(PyStreamEncoder& self, const Float32Array& chunk) {
    const py::buffer_info view = chunk.request();
    const size_t count = require_one_dimensional(view, "chunk");
    const std::span<const float> samples(static_cast<const float*>(view.ptr), count);
    const BusyFlag::Exclusive claim(self.busy, kClassName);
    std::vector<uint8_t> frames;
    if (samples.size() < kInterruptibleFeedSamples) {
        py::gil_scoped_release release;
        frames = self.encoder.feed(samples);
    } else {
        // Frames completed before an interruption would be lost with the
        // result: the encoder goes back to its state before the call instead.
        StreamEncoder before = self.encoder;
        try {
            const InterruptibleRelease release;
            frames = self.encoder.feed(samples);
        } catch (const Interrupted&) {
            self.encoder = std::move(before);
            throw;
        }
    }
    return to_bytes(frames);
}

py::bytes flush(PyStreamEncoder& self) {
    const BusyFlag::Exclusive claim(self.busy, kClassName);
    std::vector<uint8_t> frame;
    {
        py::gil_scoped_release release;
        frame = self.encoder.flush();
    }
    return to_bytes(frame);
}

// The encoder's state for pickling (the package registers the reducer), and
// an encoder rebuilt from it.
py::bytes state(PyStreamEncoder& self) {
    const BusyFlag::Exclusive claim(self.busy, kClassName);
    return to_bytes(self.encoder.save_state());
}

std::unique_ptr<PyStreamEncoder> restore(const Buffer& saved) {
    const ContiguousBuffer source(saved, false);
    return std::make_unique<PyStreamEncoder>(StreamEncoder::restore_state(source.bytes()));
}

}  // namespace

void bind_stream_encoder(py::module_& m) {
    // feed takes its data by position only.
    py::class_<PyStreamEncoder> cls(m, kClassName);
    cls.def(py::init(&construct), py::arg("target_rate") = 4.0f, py::arg("absolute_error") = 0.0f,
            py::arg("deadzone") = 0.3f)
        .def("feed", &feed)
        .def("flush", &flush);
    refuse_second_init(cls);
    m.def("_stream_encoder_state", &state, py::arg("encoder"));
    m.def("_restore_stream_encoder", &restore, py::arg("state"));
}

}  // namespace orvane::module
