// placeholder replaced below
#include "module/bindings.hpp"
namespace orvane::module {
void bind_stream_join(py::module_&) {}
void bind_streaming_state(py::module_&) {}
}
