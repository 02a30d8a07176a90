#include "module/bindings.hpp"
namespace orvane::module {
void bind_streaming_state(py::module_&) {}
}
