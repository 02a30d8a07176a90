// orvane.dense: the dense stream format's entry points. Conversion, lock
// release and one call into the core per function.
#include "module/bindings.hpp"
#include "module/interruptible_release.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orvane/dense.hpp"

namespace orvane::module {

namespace {

// Borrows the storage without copying, so the bytes object must outlive the span. The conversion
// calls into Python, which is why callers make the span before they release the lock.
std::span<const uint8_t> bytes_span(const py::bytes& data) {
    const std::string_view stored = data;
    return {reinterpret_cast<const uint8_t*>(stored.data()), stored.size()};
}

// The buffer view is a temporary that ends with the count; the span points into the array itself
// and stays valid while the caller holds samples.
std::span<const float> float_span(const Float32Array& samples) {
    const size_t count = require_one_dimensional(samples.request(), "data");
    return {samples.data(), count};
}

py::bytes to_bytes(const std::vector<uint8_t>& stream) {
    return py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
}

// Copies, because a vector's storage cannot be handed over to NumPy here. No samples give an array
// of length zero.
py::array_t<float> to_array(const std::vector<float>& samples) {
    py::array_t<float> result(static_cast<py::ssize_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), result.mutable_data());
    return result;
}

// The stream is declared outside the unlocked scope so that it survives it: the core fills it
// without the lock, and to_bytes, which creates a Python object, runs once the lock is back.
py::bytes compress(const Float32Array& data, double error_bound, size_t segment_size) {
    const std::span<const float> samples = float_span(data);
    std::vector<uint8_t> stream;
    {
        const InterruptibleRelease unlocked;
        stream = dense::compress(samples, error_bound, segment_size);
    }
    return to_bytes(stream);
}

// Same locking steps as compress, with a rate in place of the error bound.
py::bytes compress_to_rate(const Float32Array& data, double rate, size_t segment_size) {
    const std::span<const float> samples = float_span(data);
    std::vector<uint8_t> stream;
    {
        const InterruptibleRelease unlocked;
        stream = dense::compress_to_rate(samples, rate, segment_size);
    }
    return to_bytes(stream);
}

// The view validates the stream; the samples are then decoded straight into the new array.
py::array_t<float> decompress(const py::bytes& data) {
    const std::span<const uint8_t> stream = bytes_span(data);
    // Held by pointer because the view is built inside the unlocked scope but is still needed
    // after it, for the count and the read.
    std::unique_ptr<dense::DenseView> view;
    {
        py::gil_scoped_release unlocked;
        view = std::make_unique<dense::DenseView>(stream);
    }
    // The array's size is known only now, and creating the array needs the lock, so the unlocked
    // work is split in two around this step.
    const uint64_t count = view->sample_count();
    py::array_t<float> result(static_cast<py::ssize_t>(count));
    const std::span<float> out(result.mutable_data(), count);
    {
        const InterruptibleRelease unlocked;
        view->read(0, count, out);
    }
    return result;
}

// Gets the count without building a view or allocating an array. The lock is retaken on return,
// before the number becomes a Python integer.
uint64_t sample_count(const py::bytes& data) {
    const std::span<const uint8_t> stream = bytes_span(data);
    py::gil_scoped_release unlocked;
    return dense::stream_sample_count(stream);
}

// The view keeps its bytes object alive for as long as it borrows them.
struct BoundView {
    // Relies on the order of the members below: bytes is initialised first, so the span given to
    // view points at storage already owned. With the two declarations swapped, view would be built
    // from an uninitialised member.
    explicit BoundView(py::bytes data) : bytes(std::move(data)), view(bytes_span(bytes)) {}
    py::bytes bytes;
    dense::DenseView view;
};

// unlocked is declared last and so destroyed first: the lock is held again before result is
// released, also when read throws.
py::array_t<float> view_read(const BoundView& bound, uint64_t start, uint64_t count) {
    py::array_t<float> result(static_cast<py::ssize_t>(count));
    const std::span<float> out(result.mutable_data(), count);
    const InterruptibleRelease unlocked;
    bound.view.read(start, count, out);
    return result;
}

// Follows Python's slice rules, clipping included. With 10 samples, [2:5] gives start 2 and length
// 3, [-3:] gives 7 and 3, [8:20] gives 8 and 2, and [5:2] gives length 0. Only slice objects are
// accepted, so an integer index raises TypeError.
py::array_t<float> view_slice(const BoundView& bound, const py::slice& slice) {
    py::ssize_t start = 0, stop = 0, step = 0, length = 0;
    // On failure, such as a step of zero or a bound that is not an integer, compute leaves a
    // Python error set, and error_already_set carries that same error to the caller.
    if (!slice.compute(static_cast<py::ssize_t>(bound.view.sample_count()), &start, &stop, &step, &length))
        throw py::error_already_set();
    if (step != 1) throw py::value_error("slice step must be 1");
    // Both casts keep their values: with step 1, start lies between 0 and the sample count, and
    // length is never negative.
    return view_read(bound, static_cast<uint64_t>(start), static_cast<uint64_t>(length));
}

// The encoder carries its state from one call to the next; each call returns just the bytes that
// push handed back.
py::bytes encoder_push(dense::DenseEncoder& encoder, const Float32Array& data) {
    const std::span<const float> samples = float_span(data);
    std::vector<uint8_t> out;
    {
        py::gil_scoped_release unlocked;
        out = encoder.push(samples);
    }
    return to_bytes(out);
}

py::bytes encoder_finish(dense::DenseEncoder& encoder) {
    return to_bytes(encoder.finish());
}

// How many samples a chunk yields is known only after feed returns, so they go through a vector
// and are copied, unlike decompress, which asks the view for the count first.
py::array_t<float> decoder_feed(dense::DenseDecoder& decoder, const py::bytes& data) {
    const std::span<const uint8_t> chunk = bytes_span(data);
    std::vector<float> samples;
    {
        py::gil_scoped_release unlocked;
        samples = decoder.feed(chunk);
    }
    return to_array(samples);
}

}  // namespace

void bind_dense(py::module_& m) {
    // This local variable shares its name with the namespace, but dense::DenseView still resolves,
    // because lookup before :: ignores variables.
    py::module_ dense = m.def_submodule("dense", "Dense stream format: error-bounded, indexed, streamable");
    // One value feeds the module attribute and the three default arguments, so they cannot drift
    // apart.
    const size_t default_segment = dense::kDefaultSegmentSize;
    dense.attr("DEFAULT_SEGMENT_SIZE") = default_segment;
    dense.def("compress", &compress, py::arg("data"), py::arg("error_bound"),
              py::arg("segment_size") = default_segment);
    dense.def("compress_to_rate", &compress_to_rate, py::arg("data"), py::arg("rate"),
              py::arg("segment_size") = default_segment);
    dense.def("decompress", &decompress, py::arg("data"));
    dense.def("sample_count", &sample_count, py::arg("data"));
    py::class_<BoundView>(dense, "DenseView")
        .def(py::init<py::bytes>(), py::arg("data"))
        .def("read", &view_read, py::arg("start"), py::arg("count"))
        .def("__getitem__", &view_slice)
        .def("__len__", [](const BoundView& b) { return b.view.sample_count(); })
        .def_property_readonly("sample_count", [](const BoundView& b) { return b.view.sample_count(); })
        .def_property_readonly("segment_count", [](const BoundView& b) { return b.view.segment_count(); })
        .def_property_readonly("segment_size", [](const BoundView& b) { return b.view.segment_size(); })
        .def_property_readonly("error_bound", [](const BoundView& b) { return b.view.error_bound(); });
    py::class_<dense::DenseEncoder>(dense, "DenseEncoder")
        .def(py::init<double, size_t>(), py::arg("error_bound"), py::arg("segment_size") = default_segment)
        .def("push", &encoder_push, py::arg("data"))
        .def("finish", &encoder_finish);
    // finish and finished are bound straight to the core's methods and run with the lock held;
    // feed needs its wrapper to release the lock and build the array.
    py::class_<dense::DenseDecoder>(dense, "DenseDecoder")
        .def(py::init<>())
        .def("feed", &decoder_feed, py::arg("data"))
        .def("finish", &dense::DenseDecoder::finish)
        .def_property_readonly("finished", &dense::DenseDecoder::finished);
}

}  // namespace orvane::module
