// The regularised incomplete gamma function, in lanes for the scalar and vector paths.
#include "model/incomplete_gamma.hpp"

#include <algorithm>
#include <cmath>

#include "dispatch/dispatch.hpp"

namespace orvane {

namespace {

// Lanes stepped side by side by the plain loops: enough independent chains
// to keep a scalar divider busy.
constexpr size_t kLanes = 8;

}  // namespace

namespace simd {

// Works through groups of up to eight arguments, stepping each group until all its lanes have
// converged or the step limit is reached. A count of 1, as incomplete_gamma_p passes, is a group
// of one lane.
void incomplete_gamma_series_scalar(const double* a, const double* x, double* sums, size_t count) {
    for (size_t first = 0; first < count; first += kLanes) {
        const size_t lanes = std::min(kLanes, count - first);
        double term[kLanes];
        double sum[kLanes];
        double ap[kLanes];
        bool active[kLanes];
        for (size_t k = 0; k < lanes; ++k) {
            term[k] = 1.0 / a[first + k];
            sum[k] = term[k];
            ap[k] = a[first + k];
            active[k] = true;
        }
        size_t remaining = lanes;
        for (int n = 0; n < kIncompleteGammaMostSteps && remaining > 0; ++n) {
            for (size_t k = 0; k < lanes; ++k) {
                // A converged lane must stay frozen: further terms could change its last bits and
                // make the result depend on its neighbours.
                if (!active[k]) {
                    continue;
                }
                ap[k] += 1.0;
                const double step = x[first + k] / ap[k];
                // After n steps the term is x^n / (a (a + 1) ... (a + n)); for a = x = 1 the terms
                // run 1, 1/2, 1/6.
                term[k] *= step;
                sum[k] += term[k];
                // A NaN never passes this comparison, so such a lane runs to the step limit.
                if (std::fabs(sum[k]) * kIncompleteGammaTolerance > std::fabs(term[k])) {
                    active[k] = false;
                    --remaining;
                }
            }
        }
        for (size_t k = 0; k < lanes; ++k) {
            sums[first + k] = sum[k];
        }
    }
}

// For a = 1, x = 3 the start is b = 3 and h = 1/3. Step 1 has an = 0, so d = 1/5, c = 5 and del =
// 1, and the lane stops with h = 1/3.
void incomplete_gamma_fraction_scalar(const double* a, const double* x, double* fractions, size_t count) {
    for (size_t first = 0; first < count; first += kLanes) {
        const size_t lanes = std::min(kLanes, count - first);
        double b[kLanes];
        double c[kLanes];
        double d[kLanes];
        double h[kLanes];
        bool active[kLanes];
        for (size_t k = 0; k < lanes; ++k) {
            // With x >= a + 1 this is at least 2, so the reciprocal below is finite.
            b[k] = (x[first + k] + 1.0) - a[first + k];
            // The huge start makes an / c negligible in the first step, so c begins as practically
            // b.
            c[k] = kLentzHuge;
            d[k] = 1.0 / b[k];
            h[k] = d[k];
            active[k] = true;
        }
        size_t remaining = lanes;
        for (int i = 1; i <= kIncompleteGammaMostSteps && remaining > 0; ++i) {
            const double index = static_cast<double>(i);
            for (size_t k = 0; k < lanes; ++k) {
                if (!active[k]) {
                    continue;
                }
                const double an = -index * (index - a[first + k]);
                b[k] += 2.0;
                const double an_d = an * d[k];
                double next_d = an_d + b[k];
                // Keeps the reciprocal of next_d finite; the same floor on next_c protects the
                // division by c in the following step.
                if (std::fabs(next_d) < kLentzTiny) {
                    next_d = kLentzTiny;
                }
                const double an_over_c = an / c[k];
                double next_c = b[k] + an_over_c;
                if (std::fabs(next_c) < kLentzTiny) {
                    next_c = kLentzTiny;
                }
                c[k] = next_c;
                d[k] = 1.0 / next_d;
                const double del = d[k] * c[k];
                h[k] *= del;
                // Each step multiplies h by del, so a del close to 1 means h has settled.
                if (std::fabs(del - 1.0) < kIncompleteGammaTolerance) {
                    active[k] = false;
                    --remaining;
                }
            }
        }
        for (size_t k = 0; k < lanes; ++k) {
            fractions[first + k] = h[k];
        }
    }
}

}  // namespace simd

// Either branch gives the same bits, so a change to the order of operations in one kernel has to
// be made in the other too.
void incomplete_gamma_series(const double* a, const double* x, double* sums, size_t count) {
#if ORVANE_X86
    if (dispatch::avx2_kernels()) {
        simd::incomplete_gamma_series_avx2(a, x, sums, count);
        return;
    }
#endif
    simd::incomplete_gamma_series_scalar(a, x, sums, count);
}

// The caller must sort its arguments beforehand: nothing here checks that x >= a + 1 or passes
// smaller x to the series.
void incomplete_gamma_fraction(const double* a, const double* x, double* fractions, size_t count) {
#if ORVANE_X86
    if (dispatch::avx2_kernels()) {
        simd::incomplete_gamma_fraction_avx2(a, x, fractions, count);
        return;
    }
#endif
    simd::incomplete_gamma_fraction_scalar(a, x, fractions, count);
}

}  // namespace orvane
