// The backend selection rule and the one reading of ORVANE_SIMD.
#include "dispatch/dispatch.hpp"

#include <cstdlib>
#include <cstring>

#include "common/cpu_features.hpp"

namespace orvane::dispatch {

namespace {

// The environment variable that forces the scalar path, and the one value that does.
constexpr const char* kForceVariable = "ORVANE_SIMD";
constexpr const char* kForceScalar = "scalar";

bool scalar_forced() {
    const char* forced = std::getenv(kForceVariable);
    return forced != nullptr && std::strcmp(forced, kForceScalar) == 0;
}

Backend processor_backend(const CpuFeatures& features) {
    if (features.fma && features.avx512f && features.avx512dq) {
        return Backend::avx512;
    }
    if (features.avx2 && features.fma) {
        return Backend::avx2;
    }
    return Backend::scalar;
}

}  // namespace

Backend detect_backend() {
    if (scalar_forced()) {
        return Backend::scalar;
    }
    return processor_backend(cpu_features());
}

const char* backend_name(Backend backend) {
    switch (backend) {
        case Backend::scalar: return "scalar";
        case Backend::neon: return "neon";
        case Backend::avx2: return "avx2";
        case Backend::avx512: return "avx512";
    }
    return "scalar";
}

Backend active_backend() {
    static const Backend backend = detect_backend();
    return backend;
}

bool avx2_kernels() {
    const Backend backend = active_backend();
    return backend == Backend::avx2 || backend == Backend::avx512;
}

}  // namespace orvane::dispatch
