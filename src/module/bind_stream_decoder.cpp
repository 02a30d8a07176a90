// StreamDecoder: stream bytes fed in pieces come back as the samples of every
// frame they complete. Each instance owns one codec decoder.
#include "module/bindings.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "module/busy_flag.hpp"
#include "module/contiguous_buffer.hpp"
#include "module/initialised_instance.hpp"
#include "module/interruptible_release.hpp"
#include "orvane/stream_decoder.hpp"

namespace orvane::module {

namespace {

struct PyStreamDecoder {
    StreamDecoder decoder;
    BusyFlag busy;
};

constexpr const char* kClassName = "StreamDecoder";

}  // namespace

}  // namespace orvane::module

ORVANE_REFUSE_UNINITIALISED(orvane::module::PyStreamDecoder)

namespace orvane::module {

namespace {

py::array_t<float> feed(PyStreamDecoder& self, const py::bytes& data, std::optional<uint64_t> max_samples) {
    const std::string_view stored = data;
    const std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
    const BusyFlag::Exclusive claim(self.busy, kClassName);
    std::vector<float> samples;
    {
        // An interrupted feed keeps the bytes, as a failed one does: the next
        // feed returns their samples.
        const InterruptibleRelease unlocked;
        samples = self.decoder.feed(chunk, max_samples.value_or(StreamDecoder::kNoSampleLimit));
    }
    py::array_t<float> result(static_cast<py::ssize_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), result.mutable_data());
    return result;
}

// Keeps the lock: it only inspects the buffer's length.
void flush(PyStreamDecoder& self) {
    const BusyFlag::Exclusive claim(self.busy, kClassName);
    self.decoder.flush();
}

// The decoder's state for pickling (the package registers the reducer), and
// a decoder rebuilt from it.
py::bytes state(PyStreamDecoder& self) {
    const BusyFlag::Exclusive claim(self.busy, kClassName);
    const std::vector<uint8_t> saved = self.decoder.save_state();
    return py::bytes(reinterpret_cast<const char*>(saved.data()), saved.size());
}

std::unique_ptr<PyStreamDecoder> restore(const Buffer& saved) {
    const ContiguousBuffer source(saved, false);
    auto restored = std::make_unique<PyStreamDecoder>();
    restored->decoder = StreamDecoder::restore_state(source.bytes());
    return restored;
}

}  // namespace

void bind_stream_decoder(py::module_& m) {
    // feed takes its data by position only; the sample limit is optional.
    py::class_<PyStreamDecoder> cls(m, kClassName);
    cls.def(py::init([] { return std::make_unique<PyStreamDecoder>(); }))
        .def("feed", &feed, py::arg("data"), py::pos_only(), py::arg("max_samples") = py::none())
        .def("flush", &flush);
    refuse_second_init(cls);
    m.def("_stream_decoder_state", &state, py::arg("decoder"));
    m.def("_restore_stream_decoder", &restore, py::arg("state"));
}

}  // namespace orvane::module
