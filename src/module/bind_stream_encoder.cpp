#include "module/bindings.hpp"

namespace orvane::module {

void bind_stream_encoder(py::module_& m) { (void)m; }

}  // namespace orvane::module
