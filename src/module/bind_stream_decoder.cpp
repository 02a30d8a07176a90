// StreamDecoder: stream bytes fed in pieces come back as the samples of every
// frame they complete. Each instance owns one codec decoder.
#include "module/bindings.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orvane/stream_decoder.hpp"

namespace orvane::module {

namespace {

py::array_t<float> feed(StreamDecoder& decoder, const py::bytes& data) {
    const std::string_view stored = data;
    const std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
    std::vector<float> samples;
    {
        py::gil_scoped_release unlocked;
        samples = decoder.feed(chunk);
    }
    py::array_t<float> result(static_cast<py::ssize_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), result.mutable_data());
    return result;
}

}  // namespace

void bind_stream_decoder(py::module_& m) {
    // feed takes its data by position only; flush keeps the lock (it only
    // inspects the buffer's length).
    py::class_<StreamDecoder>(m, "StreamDecoder")
        .def(py::init<>())
        .def("feed", &feed)
        .def("flush", &StreamDecoder::flush);
}

}  // namespace orvane::module
