// Raising CorruptedStreamException from a reader's check: out of line and cold,
// so that hot loops keep only a predictable branch per check.
#pragma once

#include <cstdint>

namespace orvane {

[[noreturn, gnu::cold, gnu::noinline]] void throw_corrupted(const char* message);

// "OrvaneStream buffer overrun" unless `needed` bytes are available.
inline void require_bytes(uint64_t available, uint64_t needed) {
    if (available < needed) {
        throw_corrupted("OrvaneStream buffer overrun");
    }
}

}  // namespace orvane
