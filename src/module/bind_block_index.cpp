// BlockIndex: an indexed stream's index read from its header and footer, for
// readers that fetch byte ranges. Every argument is any C-contiguous
// bytes-like object, read in place; the index keeps no reference to them.
#include <cstdint>
#include <span>
#include <utility>

#include "module/bindings.hpp"
#include "module/contiguous_buffer.hpp"
#include "module/interruptible_release.hpp"
#include "orvane/block_index.hpp"

namespace orvane::module {

namespace {

// Needs only the header and the total length, so a reader can call it before it has any footer
// bytes, fetch that many, and then construct the index. The buffer is held just for the call.
uint64_t footer_size(const Buffer& header, uint64_t stream_length) {
    const ContiguousBuffer held(header, false);
    return BlockIndex::footer_size(held.bytes(), stream_length);
}

// Both buffers stay held until the constructor returns and are released right after, so the spans
// passed in are valid only during construction.
BlockIndex construct(const Buffer& header, const Buffer& footer, uint64_t stream_length) {
    const ContiguousBuffer held_header(header, false);
    const ContiguousBuffer held_footer(footer, false);
    return BlockIndex(held_header.bytes(), held_footer.bytes(), stream_length);
}

// Hands the core's pair to Python as a two-item tuple, in the same order.
py::tuple record_range(const BlockIndex& index, uint64_t start, uint64_t count) {
    const std::pair<uint64_t, uint64_t> range = index.record_range(start, count);
    return py::make_tuple(range.first, range.second);
}

py::array_t<float> decompress_slice(const BlockIndex& index, const Buffer& records, uint64_t records_offset,
                                    uint64_t start, uint64_t count) {
    const ContiguousBuffer held(records, false);
    // The array is created while the interpreter lock is still held, since making a Python object
    // needs it; the core then writes straight into its storage.
    py::array_t<float> result(static_cast<py::ssize_t>(count));
    const std::span<float> out(result.mutable_data(), count);
    {
        // The inner scope takes the lock back before held and result go out of scope, as releasing
        // either touches interpreter objects. held sits outside the scope so that the records stay
        // available throughout the unlocked work.
        const InterruptibleRelease unlocked;
        index.decompress_slice(held.bytes(), records_offset, start, count, out);
    }
    return result;
}

}  // namespace

void bind_block_index(py::module_& m) {
    py::class_<BlockIndex>(m, "BlockIndex")
        .def(py::init(&construct), py::arg("header"), py::arg("footer"), py::arg("stream_length"))
        .def_static("footer_size", &footer_size, py::arg("header"), py::arg("stream_length"))
        .def_property_readonly("sample_count", &BlockIndex::sample_count)
        .def_property_readonly("block_count", &BlockIndex::block_count)
        .def("record_range", &record_range, py::arg("start"), py::arg("count"))
        .def("decompress_slice", &decompress_slice, py::arg("records"), py::arg("records_offset"), py::arg("start"),
             py::arg("count"));
}

}  // namespace orvane::module
