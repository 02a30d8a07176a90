// Checks of the writer's settings, shared by the one-shot and incremental encoders.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "dense/dense_errors.hpp"
#include "dense/dense_format.hpp"

namespace orvane::dense {

inline void check_error_bound(double error_bound) {
    if (!std::isfinite(error_bound) || !(error_bound > 0.0)) throw std::invalid_argument(kErrorBound);
}

// log2 of a valid segment size.
inline unsigned segment_log2_for(size_t segment_size) {
    for (unsigned log2 = kMinSegmentLog2; log2 <= kMaxSegmentLog2; ++log2)
        if (segment_size == (size_t{1} << log2)) return log2;
    throw std::invalid_argument(kErrorSegmentSize);
}

}  // namespace orvane::dense
