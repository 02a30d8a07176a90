#include "module/bindings.hpp"

namespace orvane::module {

void bind_slices(py::module_& m) { (void)m; }

}  // namespace orvane::module
