// Diagnostics of the signal modelling: the GED fit, the per-block heavy-tail
// analysis, a benchmark wrapper around one designed quantizer, and the name of
// the SIMD backend the selection rule picks now.
#include "module/bindings.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "diagnostics/diagnostics.hpp"
#include "model/ged.hpp"
#include "model/simd.hpp"
#include "module/busy_flag.hpp"
#include "module/initialised_instance.hpp"

namespace orvane::module {

namespace {

// The interpreter object owns this quantizer and the flag that keeps fit from
// overlapping any other use of it.
struct QuantizerBenchmark {
    explicit QuantizerBenchmark(ECLMQuantizer designed) : quantizer(std::move(designed)) {}

    ECLMQuantizer quantizer;
    // fit claims it exclusively, quantize and reconstruct as shared. The interpreter lock alone
    // would not keep them apart, because fit and quantize release it while they work.
    BusyFlag busy;
};

// Serves both as the Python class name and as the name passed with each claim on the busy flag.
constexpr const char* kBenchmarkName = "_QuantizerBenchmark";

}  // namespace

}  // namespace orvane::module

// Stands at global scope, which is why the namespaces close above and reopen below. The type's
// unnamed namespace is still reachable through orvane::module within the same source file.
ORVANE_REFUSE_UNINITIALISED(orvane::module::QuantizerBenchmark)

namespace orvane::module {

namespace {

// Returns (alpha, beta) as a Python tuple. view stays alive to the end of the function, so values
// remains valid while the lock is released.
std::tuple<float, float> estimate_ged(const Float32Array& residuals) {
    const py::buffer_info view = residuals.request(false);
    const size_t count = require_one_dimensional(view, "residuals");
    const float* values = static_cast<const float*>(view.ptr);
    GedParameters model{};
    {
        py::gil_scoped_release unlocked;
        model = GedEstimator{}.estimate(values, count);
    }
    return {model.alpha, model.beta};
}

// Turns the core's report into a plain dict. The list and dict are built only after the lock is
// back, because they are Python objects.
py::dict analyze_impulsive_blocks(const Float32Array& samples) {
    const py::buffer_info view = samples.request(false);
    const size_t count = require_one_dimensional(view, "samples");
    const float* values = static_cast<const float*>(view.ptr);
    ImpulsiveBlockReport report;
    {
        py::gil_scoped_release unlocked;
        // The qualification is needed: the unqualified name would find this wrapper, which hides
        // the core function of the same name.
        report = orvane::analyze_impulsive_blocks(values, count);
    }
    py::list indices;
    for (const uint64_t index : report.triggered_block_indices) {
        indices.append(py::int_(index));
    }
    py::dict result;
    result["blocks"] = py::int_(report.blocks);
    result["triggered_blocks"] = py::int_(report.triggered_blocks);
    result["triggered_block_indices"] = std::move(indices);
    // Widened exactly, so Python shows the single-precision value in full: a stored 0.1f reads as
    // 0.10000000149011612.
    result["minimum_beta"] = py::float_(static_cast<double>(report.minimum_beta));
    result["maximum_peak_sigma"] = py::float_(report.maximum_peak_sigma);
    return result;
}

// Runs the detection afresh on each call; nothing is cached here.
std::string simd_backend() {
    return simd::backend_name(simd::detect_backend());
}

// Designed with the lock held: construction is short and creates the instance.
std::unique_ptr<QuantizerBenchmark> make_benchmark(float rate, float alpha, float beta, float peak) {
    return std::make_unique<QuantizerBenchmark>(design_benchmark_quantizer(rate, alpha, beta, peak));
}

void fit(QuantizerBenchmark& self, const Float32Array& samples) {
    const py::buffer_info view = samples.request(false);
    const size_t count = require_one_dimensional(view, "samples");
    const float* values = static_cast<const float*>(view.ptr);
    // Claimed after the shape check, so a badly shaped argument fails without touching the flag.
    // It is declared before unlocked, so on exit the lock comes back first and the flag is dropped
    // with the lock held.
    const BusyFlag::Exclusive claim(self.busy, kBenchmarkName);
    py::gil_scoped_release unlocked;
    self.quantizer.fit_reconstruction_samples(values, count);
}

// Writes one byte per sample, using the kernel that backend names.
py::array_t<uint8_t> quantize(QuantizerBenchmark& self, const Float32Array& samples, const std::string& backend) {
    const py::buffer_info view = samples.request(false);
    const size_t count = require_one_dimensional(view, "samples");
    const float* values = static_cast<const float*>(view.ptr);
    py::array_t<uint8_t> result(static_cast<py::ssize_t>(count));
    // Fetched before the lock is released, because mutable_data inspects the array object; the
    // kernel then needs just the raw pointer.
    uint8_t* codes = result.mutable_data();
    const BusyFlag::Shared claim(self.busy, kBenchmarkName);
    {
        py::gil_scoped_release unlocked;
        quantize_with_named_kernel(self.quantizer, backend, values, codes, count);
    }
    return result;
}

// A plain lookup loop: not worth releasing the lock for.
py::array_t<float> reconstruct(QuantizerBenchmark& self, const Uint8Array& symbols) {
    const py::buffer_info view = symbols.request(false);
    const size_t count = require_one_dimensional(view, "symbols");
    py::array_t<float> result(static_cast<py::ssize_t>(count));
    // Needed although this function keeps the lock: a fit on another thread may be changing the
    // quantizer with the lock released.
    const BusyFlag::Shared claim(self.busy, kBenchmarkName);
    reconstruct_codes(self.quantizer, static_cast<const uint8_t*>(view.ptr), result.mutable_data(), count);
    return result;
}

}  // namespace

void bind_diagnostics(py::module_& m) {
    // Kept in a variable, unlike a purely chained binding, because refuse_second_init takes the
    // finished class once its constructor is registered.
    py::class_<QuantizerBenchmark> cls(m, kBenchmarkName);
    cls.def(py::init(&make_benchmark), py::arg("rate"), py::arg("alpha"), py::arg("beta"), py::arg("peak"))
        .def("fit", &fit, py::arg("samples"))
        .def("quantize", &quantize, py::arg("samples"), py::arg("backend"))
        .def("reconstruct", &reconstruct, py::arg("symbols"));
    refuse_second_init(cls);
    m.def("_simd_backend", &simd_backend);
    m.def("_analyze_impulsive_blocks", &analyze_impulsive_blocks, py::arg("samples"));
    m.def("estimate_ged", &estimate_ged, py::arg("residuals"));
}

}  // namespace orvane::module
