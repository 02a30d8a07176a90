#include "module/bindings.hpp"

namespace orvane::module {

void bind_compress(py::module_& m) { (void)m; }

}  // namespace orvane::module
