// log_gamma: lgamma without the global sign, safe for concurrent callers.
#pragma once

#include <cmath>

namespace orvane {

// lgamma without writing the global signgam, so concurrent callers do not race
// on it. The Microsoft runtime has no lgamma_r, and its lgamma keeps no such
// global.
inline double log_gamma(double x) {
#if defined(_MSC_VER)
    return std::lgamma(x);
#else
    int sign = 0;
    return ::lgamma_r(x, &sign);
#endif
}

}  // namespace orvane
