#include "model/simd.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace orvane::simd {

namespace {

#if defined(__x86_64__) || defined(__i386__)

// XCR0 bits the OS must have enabled for the registers to survive context switches.
constexpr uint64_t kXcr0YmmState = 0x6;     // SSE and AVX state
constexpr uint64_t kXcr0ZmmState = 0xE6;    // plus opmask, ZMM0-15 upper halves, ZMM16-31

uint64_t read_xcr0() {
    uint32_t eax = 0;
    uint32_t edx = 0;
    // Encoded by hand so this file needs no -mxsave.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

Backend detect_processor_backend() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return Backend::scalar;
    }
    const bool has_fma = (ecx & (1u << 12)) != 0;
    const bool has_osxsave = (ecx & (1u << 27)) != 0;
    if (!has_osxsave) {
        return Backend::scalar;
    }
    const uint64_t xcr0 = read_xcr0();
    const bool ymm_enabled = (xcr0 & kXcr0YmmState) == kXcr0YmmState;
    const bool zmm_enabled = (xcr0 & kXcr0ZmmState) == kXcr0ZmmState;

    unsigned int max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 7) {
        return Backend::scalar;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool has_avx2 = (ebx & (1u << 5)) != 0;
    const bool has_avx512f = (ebx & (1u << 16)) != 0;
    const bool has_avx512dq = (ebx & (1u << 17)) != 0;

    if (zmm_enabled && has_fma && has_avx512f && has_avx512dq) {
        return Backend::avx512;
    }
    if (ymm_enabled && has_avx2 && has_fma) {
        return Backend::avx2;
    }
    return Backend::scalar;
}

#else

Backend detect_processor_backend() { return Backend::scalar; }

#endif

}  // namespace

Backend detect_backend() {
    const char* forced = std::getenv("ORVANE_SIMD");
    if (forced != nullptr && std::strcmp(forced, "scalar") == 0) {
        return Backend::scalar;
    }
    return detect_processor_backend();
}

const char* backend_name(Backend backend) {
    switch (backend) {
        case Backend::scalar:
            return "scalar";
        case Backend::neon:
            return "neon";
        case Backend::avx2:
            return "avx2";
        case Backend::avx512:
            return "avx512";
    }
    return "scalar";
}

void accumulate_moments_scalar(const float* values, size_t count, float& abs_sum, float& square_sum) {
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(values[i]);
        s1 += std::fabs(v);
        const double square = v * v;
        s2 += square;
    }
    abs_sum = static_cast<float>(s1);
    square_sum = static_cast<float>(s2);
}

}  // namespace orvane::simd
