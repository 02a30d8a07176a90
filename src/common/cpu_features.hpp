// The processor's capability record: what the instruction set offers and the
// operating system has enabled, read once per process.
#pragma once

namespace orvane {

struct CpuFeatures {
    bool sse42 = false;     // the CRC32 instruction
    bool avx2 = false;      // with the YMM register state enabled by the operating system
    bool fma = false;       // likewise
    bool avx512f = false;   // with the ZMM and opmask register state enabled
    bool avx512dq = false;  // likewise
};

// Reads CPUID and the enabled register state (XCR0) now. Every field is false
// on a processor other than x86.
CpuFeatures detect_cpu_features();

// detect_cpu_features(), evaluated on first use and kept for the process.
const CpuFeatures& cpu_features();

}  // namespace orvane
