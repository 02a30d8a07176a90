// The kernel registry: which backend runs the vector kernels, decided in one
// place from the capability record and the ORVANE_SIMD override, and the
// per-kernel questions every dispatcher asks.
#pragma once

#include <cstdint>

namespace orvane::dispatch {

enum class Backend : uint8_t {
    scalar = 0,
    neon = 1,
    avx2 = 2,
    avx512 = 3,
};

// Evaluates the selection rule now: ORVANE_SIMD=scalar forces the scalar path
// (any other value is ignored); otherwise AVX-512 (F, DQ, with FMA), then AVX2
// with FMA, by the processor and the register state its operating system has
// enabled. Not cached: diagnostics want the current answer.
Backend detect_backend();

// "scalar", "neon", "avx2" or "avx512".
const char* backend_name(Backend backend);

// detect_backend() on first use, then the same answer for the rest of the
// process: kernels that round differently from the scalar loop must not change
// while a run goes on.
Backend active_backend();

// The AVX2 and FMA kernels may run: the active backend is avx2 or avx512.
bool avx2_kernels();

}  // namespace orvane::dispatch
