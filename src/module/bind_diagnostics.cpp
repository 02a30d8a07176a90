#include "module/bindings.hpp"

namespace orvane::module {

void bind_diagnostics(py::module_& m) { (void)m; }

}  // namespace orvane::module
