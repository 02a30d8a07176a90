// The orvane extension module: attributes, exception classes and their
// translators, then the members of every area in their fixed order.
#include "module/bindings.hpp"
#include "module/interruptible_release.hpp"

#include "orvane/errors.hpp"

namespace orvane::module {

size_t require_one_dimensional(const py::buffer_info& view, const std::string& name) {
    if (view.ndim != 1) throw py::value_error(name + " must be a one-dimensional array");
    if (view.size < 0) throw py::value_error(name + " has an invalid size");
    return static_cast<size_t>(view.size);
}

namespace {

// Each registration installs a process-wide translator; translators run newest
// first, so bases are registered before the classes derived from them.
void register_exceptions(py::module_& m) {
    auto& stream_error = py::register_exception<StreamError>(m, "StreamError", PyExc_RuntimeError);
    auto& corrupted = py::register_exception<CorruptedStreamException>(m, "CorruptedStreamError", stream_error.ptr());
    py::register_exception<DeprecatedWireFormatException>(m, "DeprecatedWireFormatError", corrupted.ptr());
    py::register_exception<UnsupportedWireFormatException>(m, "UnsupportedWireFormatError", corrupted.ptr());
    py::register_exception<RateBudgetExceeded>(m, "RateBudgetError", stream_error.ptr());
}

}  // namespace

}  // namespace orvane::module

// The extension is the package's private submodule orvane._orvane. Its members
// are created under the package's name, so that functions, classes and
// exception classes carry the module name "orvane" (in their __module__, their
// qualified names and the signature texts) and pickle by their public path.
PYBIND11_MODULE(_orvane, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvane::module;
    const py::object own_name = m.attr("__name__");
    m.attr("__name__") = "orvane";
    m.doc() = "OrvaneStream 0.0.1 indexed telemetry compression";
    m.attr("__version__") = ORVANE_VERSION;  // pyproject.toml's version, passed in by CMakeLists.txt
    register_exceptions(m);
    register_interruption_translator();
    remember_main_thread();
    bind_compress(m);
    bind_decompress(m);
    bind_slices(m);
    bind_diagnostics(m);
    bind_stream_encoder(m);
    bind_stream_decoder(m);
    bind_threads(m);
    bind_dense(m);
    bind_stream_info(m);
    bind_stream_join(m);
    bind_block_index(m);
    m.attr("__name__") = own_name;
}
