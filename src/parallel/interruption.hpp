// Long codec calls can be stopped between blocks. The calling thread installs
// a poll for the length of one call (InterruptionScope); the loops over blocks
// call check_interruption(), which asks the poll at most once per
// kInterruptionPollInterval and throws Interrupted once it says stop. A thread
// with no scope installed (every pool thread, every caller that did not ask)
// is never interrupted, and the check costs it one thread-local load.
#pragma once

#include <chrono>
#include <exception>

namespace orvane {

// How often a running call asks its poll: often enough to stop within a
// small fraction of a second, seldom enough that asking costs nothing measurable.
inline constexpr std::chrono::milliseconds kInterruptionPollInterval{25};

// Thrown out of a codec call whose poll said stop. Not a StreamError: nothing
// was wrong with the input; the caller stopped the call.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "codec call interrupted"; }
};

// Installs `poll` (called as poll(context) on this thread; true means stop)
// for this thread until the scope ends, when the previous one, if any, comes
// back. The first poll comes one interval after installation, so short calls
// never poll. Once the poll said stop, every later check in the scope throws
// without asking again.
class InterruptionScope {
public:
    using Poll = bool (*)(void* context);

    InterruptionScope(Poll poll, void* context) noexcept;
    ~InterruptionScope();
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;

    // Whether the poll said stop during this scope.
    bool interrupted() const noexcept;

private:
    struct State {
        Poll poll = nullptr;
        void* context = nullptr;
        std::chrono::steady_clock::time_point next_poll{};
        bool interrupted = false;
    };
    friend void check_interruption();

    static State& current() noexcept;

    State previous_;
};

// Throws Interrupted when this thread's poll says stop; cheap between polls.
void check_interruption();

}  // namespace orvane
