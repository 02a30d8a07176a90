// InterruptibleRelease: the lock released around codec work, with a Ctrl-C poll on the main thread.
#include "module/interruptible_release.hpp"

#include <exception>

namespace orvane::module {

namespace {

// Written once, at import, before any call can read it.
unsigned long g_main_thread = 0;

}  // namespace

void remember_main_thread() {
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

InterruptibleRelease::InterruptibleRelease() {
    if (PyThread_get_thread_ident() == g_main_thread) scope_.emplace(&handlers_raised, nullptr);
}

bool InterruptibleRelease::handlers_raised(void*) {
    const py::gil_scoped_acquire hold;
    return PyErr_CheckSignals() != 0;
}

void register_interruption_translator() {
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const Interrupted&) {
            if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
}

}  // namespace orvane::module
