// Self-describing decoding: stream_info reads what a stream says about itself,
// decode decodes a whole stream without being told its length, into a new
// array or into a caller's float32 buffer. Both take any C-contiguous
// bytes-like object and read it in place.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "module/bindings.hpp"
#include "module/contiguous_buffer.hpp"
#include "module/interruptible_release.hpp"
#include "orvane/codec.hpp"
#include "orvane/stream_info.hpp"

namespace orvane::module {

namespace {

StreamInfo stream_info(const Buffer& data) {
    const ContiguousBuffer source(data, false);
    py::gil_scoped_release unlocked;
    return read_stream_info(source.bytes());
}

// A destination must hold float32 items in C order, as many as the stream has samples.
std::span<float> float32_destination(const ContiguousBuffer& target, uint64_t sample_count) {
    const Py_buffer& view = target.view();
    const std::string format = view.format != nullptr ? view.format : "B";
    if (view.itemsize != 4 || (format != "f" && format != "<f" && format != "=f")) {
        throw py::value_error("out must be a C-contiguous float32 buffer");
    }
    if (static_cast<uint64_t>(view.len) / 4 != sample_count) {
        throw py::value_error("out length does not match stream");
    }
    return {static_cast<float*>(view.buf), static_cast<size_t>(sample_count)};
}

void decode_into(std::span<const uint8_t> stream, std::span<float> out) {
    const InterruptibleRelease unlocked;
    const OrvaneCodec codec;
    codec.decompress(stream, out);
}

py::object decode(const Buffer& data, const py::object& out) {
    const ContiguousBuffer source(data, false);
    StreamInfo info;
    {
        py::gil_scoped_release unlocked;
        info = read_stream_info(source.bytes());
    }
    if (!out.is_none()) {
        const ContiguousBuffer target(out, true);
        decode_into(source.bytes(), float32_destination(target, info.sample_count));
        return out;
    }
    py::array_t<float> result(static_cast<py::ssize_t>(info.sample_count));
    decode_into(source.bytes(), std::span<float>(result.mutable_data(), info.sample_count));
    return std::move(result);
}

std::string describe(const StreamInfo& info) {
    return "StreamInfo(version=" + std::to_string(info.version) + ", mode='" +
           (info.error_bounded ? "error_bounded" : "rate") + "', sample_count=" + std::to_string(info.sample_count) +
           ", block_count=" + std::to_string(info.block_count) + ", indexed=" + (info.indexed ? "True" : "False") +
           ", byte_length=" + std::to_string(info.byte_length) + ")";
}

}  // namespace

void bind_stream_info(py::module_& m) {
    py::class_<StreamInfo>(m, "StreamInfo")
        .def_readonly("version", &StreamInfo::version)
        .def_property_readonly("mode",
                               [](const StreamInfo& info) { return info.error_bounded ? "error_bounded" : "rate"; })
        .def_readonly("sample_count", &StreamInfo::sample_count)
        .def_readonly("block_count", &StreamInfo::block_count)
        .def_readonly("indexed", &StreamInfo::indexed)
        .def_readonly("byte_length", &StreamInfo::byte_length)
        .def("__repr__", &describe);
    m.def("stream_info", &stream_info, py::arg("data"));
    // out is any writable C-contiguous float32 buffer, or None for a new array.
    m.def("decode", &decode, py::arg("data"), py::arg("out") = py::none());
}

}  // namespace orvane::module
