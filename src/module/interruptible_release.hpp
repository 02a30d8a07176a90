// InterruptibleRelease: the interpreter lock released around codec work that
// Ctrl-C can stop. On the main thread (the only one the interpreter runs
// signal handlers on) it installs a poll for the length of the call: every
// kInterruptionPollInterval the core's block loops let it take the lock back
// and run the pending handlers. A handler that raises (KeyboardInterrupt) stops
// the call between two blocks; its exception stays set on this thread while
// the core unwinds with Interrupted, and the module's translator for
// Interrupted passes it on. On other threads it is a plain release.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "parallel/interruption.hpp"

namespace orvane::module {

namespace py = pybind11;

class InterruptibleRelease {
public:
    InterruptibleRelease();
    InterruptibleRelease(const InterruptibleRelease&) = delete;
    InterruptibleRelease& operator=(const InterruptibleRelease&) = delete;

private:
    static bool handlers_raised(void* unused);

    // Declared in this order: the lock is released before the poll is
    // installed, and the poll removed before the lock is taken back.
    py::gil_scoped_release release_;
    std::optional<InterruptionScope> scope_;
};

// Remembers the interpreter's main thread; the module calls it once, at import.
void remember_main_thread();

// Raises the interpreter error that stopped a call (KeyboardInterrupt when no
// handler left one) for a codec call that ended with Interrupted.
void register_interruption_translator();

}  // namespace orvane::module
