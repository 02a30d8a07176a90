// The interruption poll: installed per call, asked at most once per interval from the block loops.
#include "parallel/interruption.hpp"

namespace orvane {

InterruptionScope::State& InterruptionScope::current() noexcept {
    thread_local State state;
    return state;
}

InterruptionScope::InterruptionScope(Poll poll, void* context) noexcept : previous_(current()) {
    current() = State{poll, context, std::chrono::steady_clock::now() + kInterruptionPollInterval, false};
}

InterruptionScope::~InterruptionScope() {
    current() = previous_;
}

bool InterruptionScope::interrupted() const noexcept {
    return current().interrupted;
}

void check_interruption() {
    InterruptionScope::State& state = InterruptionScope::current();
    if (state.poll == nullptr) return;
    if (!state.interrupted) {
        const auto now = std::chrono::steady_clock::now();
        if (now < state.next_poll) return;
        // The next interval counts from the end of this poll: a slow poll
        // (waiting for a lock) is not repeated at once.
        state.interrupted = state.poll(state.context);
        state.next_poll = std::chrono::steady_clock::now() + kInterruptionPollInterval;
        if (!state.interrupted) return;
    }
    throw Interrupted();
}

}  // namespace orvane
