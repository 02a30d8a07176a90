// The states of the streaming classes as bytes, for pickling (the package
// registers the reducers): conversion only, the format is the core's.
#include <cstdint>
#include <vector>

#include "module/bindings.hpp"
#include "module/contiguous_buffer.hpp"
#include "orvane/stream_decoder.hpp"
#include "orvane/stream_encoder.hpp"

namespace orvane::module {

namespace {

py::bytes to_bytes(const std::vector<uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

template <typename Streaming>
py::bytes save(const Streaming& instance) {
    return to_bytes(instance.save_state());
}

template <typename Streaming>
Streaming restore(const py::buffer& state) {
    const ContiguousBuffer source(state, false);
    return Streaming::restore_state(source.bytes());
}

}  // namespace

void bind_streaming_state(py::module_& m) {
    m.def("_stream_encoder_state", &save<StreamEncoder>, py::arg("encoder"));
    m.def("_restore_stream_encoder", &restore<StreamEncoder>, py::arg("state"));
    m.def("_stream_decoder_state", &save<StreamDecoder>, py::arg("decoder"));
    m.def("_restore_stream_decoder", &restore<StreamDecoder>, py::arg("state"));
}

}  // namespace orvane::module
