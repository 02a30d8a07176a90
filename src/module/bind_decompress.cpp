// Whole-stream decoding: decompress (into a new array) and _decompress_into
// (into a caller's buffer). Both read the stream in place and decode straight
// into the destination, with the interpreter lock released for the codec work.
#include "module/bindings.hpp"
#include "module/interruptible_release.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "orvane/codec.hpp"

namespace orvane::module {

namespace {

py::array_t<float> decompress(const py::bytes& data, uint64_t length) {
    const std::string_view stored = data;
    const std::span<const uint8_t> stream(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
    // Allocated before the stream is looked at: a length that cannot be allocated
    // fails with NumPy's error whatever the stream holds.
    py::array_t<float> result(array_length(length, "length"));
    const std::span<float> out(result.mutable_data(), length);
    {
        const InterruptibleRelease unlocked;
        const OrvaneCodec codec(4.0f, 0.3f, 0.0f, false, true);
        codec.decompress(stream, out);
    }
    return result;
}

void decompress_into(const Buffer& data, uint64_t length, const Buffer& destination) {
    // Both views are requested before either is inspected, so an exporter's
    // refusal (a read-only destination) wins over a badly shaped argument.
    const py::buffer_info source = data.request(false);
    const py::buffer_info target = destination.request(true);
    if (source.itemsize != 1 || source.ndim != 1 || source.strides[0] != 1 || source.size < 0) {
        throw py::value_error("compressed data must be a contiguous byte buffer");
    }
    // The item format is deliberately not inspected: any four-byte item type
    // receives the bit patterns of the decoded samples.
    if (target.itemsize != 4 || target.ndim != 1 || target.size < 0 || target.strides[0] != 4 ||
        static_cast<uint64_t>(target.size) != length) {
        throw py::value_error("destination must be a contiguous float32 buffer");
    }
    const std::span<const uint8_t> stream(static_cast<const uint8_t*>(source.ptr), static_cast<size_t>(source.size));
    const std::span<float> out(static_cast<float*>(target.ptr), static_cast<size_t>(length));
    const InterruptibleRelease unlocked;
    const OrvaneCodec codec(4.0f, 0.3f, 0.0f, false, true);
    codec.decompress(stream, out);
}

}  // namespace

void bind_decompress(py::module_& m) {
    m.def("decompress", &decompress, py::arg("data"), py::arg("length"));
    m.def("_decompress_into", &decompress_into, py::arg("data"), py::arg("length"), py::arg("destination"));
}

}  // namespace orvane::module
