// CPUID and XCR0 on x86 (GCC, Clang and MSVC spellings); an empty record elsewhere.
#include "common/cpu_features.hpp"

#include <cstdint>

#include "common/compiler.hpp"

#if ORVANE_X86
#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace orvane {

namespace {

#if ORVANE_X86

// CPUID.1:ECX and CPUID.7.0:EBX feature bits.
constexpr uint32_t kLeaf1Sse42 = 1u << 20;
constexpr uint32_t kLeaf1Fma = 1u << 12;
constexpr uint32_t kLeaf1OsXsave = 1u << 27;
constexpr uint32_t kLeaf7Avx2 = 1u << 5;
constexpr uint32_t kLeaf7Avx512f = 1u << 16;
constexpr uint32_t kLeaf7Avx512dq = 1u << 17;

// XCR0 bits the OS must have enabled for the registers to survive context switches.
constexpr uint64_t kXcr0YmmState = 0x6;   // SSE and AVX state
constexpr uint64_t kXcr0ZmmState = 0xE6;  // plus opmask, ZMM0-15 upper halves, ZMM16-31

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegisters r;
#if defined(_MSC_VER)
    int values[4] = {};
    __cpuidex(values, static_cast<int>(leaf), static_cast<int>(subleaf));
    r.eax = static_cast<uint32_t>(values[0]);
    r.ebx = static_cast<uint32_t>(values[1]);
    r.ecx = static_cast<uint32_t>(values[2]);
    r.edx = static_cast<uint32_t>(values[3]);
#else
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
    return r;
}

uint64_t read_xcr0() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    uint32_t eax = 0;
    uint32_t edx = 0;
    // Encoded by hand so this file needs no -mxsave.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
#endif
}

CpuFeatures detect_x86_features() {
    CpuFeatures features;
    const uint32_t max_leaf = cpuid(0, 0).eax;
    if (max_leaf < 1) {
        return features;
    }
    const CpuidRegisters leaf1 = cpuid(1, 0);
    features.sse42 = (leaf1.ecx & kLeaf1Sse42) != 0;
    if ((leaf1.ecx & kLeaf1OsXsave) == 0 || max_leaf < 7) {
        return features;
    }
    const uint64_t xcr0 = read_xcr0();
    const bool ymm_enabled = (xcr0 & kXcr0YmmState) == kXcr0YmmState;
    const bool zmm_enabled = (xcr0 & kXcr0ZmmState) == kXcr0ZmmState;
    const bool has_fma = (leaf1.ecx & kLeaf1Fma) != 0;
    const CpuidRegisters leaf7 = cpuid(7, 0);
    features.avx2 = ymm_enabled && (leaf7.ebx & kLeaf7Avx2) != 0;
    features.fma = ymm_enabled && has_fma;
    features.avx512f = zmm_enabled && (leaf7.ebx & kLeaf7Avx512f) != 0;
    features.avx512dq = zmm_enabled && (leaf7.ebx & kLeaf7Avx512dq) != 0;
    return features;
}

#endif

}  // namespace

CpuFeatures detect_cpu_features() {
#if ORVANE_X86
    return detect_x86_features();
#else
    return CpuFeatures{};
#endif
}

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect_cpu_features();
    return features;
}

}  // namespace orvane
