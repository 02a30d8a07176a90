// Random access to indexed streams: the one-shot decompress_slice and the
// IndexedStreamView class, which validates the index once and then slices
// any number of times, from any number of threads.
#include "module/bindings.hpp"
#include "module/interruptible_release.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "module/initialised_instance.hpp"
#include "orvane/indexed_stream_view.hpp"

namespace orvane::module {

namespace {

std::span<const uint8_t> stored_bytes(const py::bytes& data) {
    const std::string_view stored = data;
    return {reinterpret_cast<const uint8_t*>(stored.data()), stored.size()};
}

py::array_t<float> decompress_slice_once(const py::bytes& data, uint64_t start, uint64_t count) {
    const std::span<const uint8_t> stream = stored_bytes(data);
    // Allocated before the range is checked: an unallocatable count fails with
    // NumPy's error whatever the stream holds.
    py::array_t<float> result(array_length(count, "count"));
    const std::span<float> out(result.mutable_data(), count);
    {
        const InterruptibleRelease unlocked;
        orvane::decompress_slice(stream, start, count, out);
    }
    return result;
}

// The codec view borrows the storage of a bytes object; holding the object
// keeps that storage alive and unchanged for as long as the view exists.
// Members are destroyed in reverse order: the view before the reference.
class PyIndexedStreamView {
public:
    explicit PyIndexedStreamView(py::bytes data) : data_(std::move(data)) {
        view_ = std::make_unique<IndexedStreamView>(stored_bytes(data_));
    }

    const py::bytes& data() const { return data_; }
    uint64_t sample_count() const { return view_->sample_count(); }
    size_t block_count() const { return view_->block_count(); }

    py::array_t<float> decompress_slice(uint64_t start, uint64_t count) const {
        py::array_t<float> result(array_length(count, "count"));
        const std::span<float> out(result.mutable_data(), count);
        {
            // The caller holds a reference to this instance, and the instance
            // one to its bytes, for the whole unlocked call.
            const InterruptibleRelease unlocked;
            view_->decompress_slice(start, count, out);
        }
        return result;
    }

private:
    py::bytes data_;
    std::unique_ptr<const IndexedStreamView> view_;
};

}  // namespace

}  // namespace orvane::module

ORVANE_REFUSE_UNINITIALISED(orvane::module::PyIndexedStreamView)

namespace orvane::module {

void bind_slices(py::module_& m) {
    m.def("decompress_slice", &decompress_slice_once, py::arg("data"), py::arg("start"), py::arg("count"));
    py::class_<PyIndexedStreamView> cls(m, "IndexedStreamView");
    cls.def(py::init<py::bytes>(), py::arg("data"))
        .def_property_readonly("sample_count", &PyIndexedStreamView::sample_count)
        .def_property_readonly("block_count", &PyIndexedStreamView::block_count)
        .def("decompress_slice", &PyIndexedStreamView::decompress_slice, py::arg("start"), py::arg("count"));
    refuse_second_init(cls);
    // The stream bytes a view holds, for pickling it (the package's reducer).
    m.def("_indexed_stream_view_bytes", &PyIndexedStreamView::data, py::arg("view"));
}

}  // namespace orvane::module
