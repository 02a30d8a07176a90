// Shared declarations of the binding layer: one bind_<area> function per area,
// called by the module in the order its members must appear.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::module {

namespace py = pybind11;

// The annotations the signature texts show for the argument kinds, the same
// whatever pybind11 release or Python version built the module (pybind11
// otherwise picks them by version: for example typing_extensions.Buffer before
// Python 3.12).
inline constexpr char kFloat32ArrayArgument[] =
    "typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.float32]]";
inline constexpr char kFloat32ArrayResult[] = "numpy.typing.NDArray[numpy.float32]";
inline constexpr char kUint8ArrayArgument[] =
    "typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.uint8]]";
inline constexpr char kUint8ArrayResult[] = "numpy.typing.NDArray[numpy.uint8]";
inline constexpr char kBufferAnnotation[] = "collections.abc.Buffer";

// The float32 array argument kind: any array-like, force-cast, C order.
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Uint8Array = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// The buffer argument kind: any object that exports the buffer protocol.
class Buffer : public py::buffer {
public:
    PYBIND11_OBJECT_DEFAULT(Buffer, py::buffer, PyObject_CheckBuffer)
};

// Element count of a one-dimensional buffer; ValueError otherwise.
size_t require_one_dimensional(const py::buffer_info& view, const std::string& name);

// A count argument as the length of a new array; ValueError naming the
// argument when no array can be that long.
py::ssize_t array_length(uint64_t count, const std::string& name);

// The absolute_error argument in single precision. ValueError for a positive
// bound that single precision rounds to zero: that would silently turn an
// error-bounded request into a rate-targeted one.
float single_precision_error_bound(double absolute_error);

void bind_compress(py::module_& m);
void bind_decompress(py::module_& m);
void bind_slices(py::module_& m);
void bind_diagnostics(py::module_& m);
void bind_stream_encoder(py::module_& m);
void bind_stream_decoder(py::module_& m);
void bind_threads(py::module_& m);
void bind_dense(py::module_& m);
void bind_stream_info(py::module_& m);
void bind_stream_join(py::module_& m);
void bind_block_index(py::module_& m);

}  // namespace orvane::module

namespace pybind11::detail {

template <>
struct handle_type_name<orvane::module::Float32Array> {
    static constexpr auto name = io_name(orvane::module::kFloat32ArrayArgument, orvane::module::kFloat32ArrayResult);
};

template <>
struct handle_type_name<orvane::module::Uint8Array> {
    static constexpr auto name = io_name(orvane::module::kUint8ArrayArgument, orvane::module::kUint8ArrayResult);
};

template <>
struct handle_type_name<orvane::module::Buffer> {
    static constexpr auto name = const_name(orvane::module::kBufferAnnotation);
};

}  // namespace pybind11::detail
