// The two iterative halves of the regularised lower incomplete gamma function,
// run for many independent arguments at once.
//
// One evaluation is a long chain of dependent divisions (the continued
// fraction carries two of them per step), so a single evaluation leaves the
// divider mostly idle. The quantizer design needs a dozen or more evaluations
// per cell update, all independent of one another; stepping them side by side
// fills the divider and hides the latency. Every lane performs exactly the
// operations of its own evaluation in the same order, so each result is bit for
// bit the value of the one-at-a-time loop.
#pragma once

#include <cstddef>

#include "common/compiler.hpp"

namespace orvane {

// The series of P(a, x) below its prefactor, for x < a + 1: term = sum = 1/a,
// then at most 239 times ap += 1, term *= x / ap, sum += term, stopping once
// abs(sum) * 1e-13 > abs(term). sums[k] receives the sum for (a[k], x[k]).
void incomplete_gamma_series(const double* a, const double* x, double* sums, size_t count);

// The continued fraction of Q(a, x) below its prefactor (modified Lentz), for
// x >= a + 1: fractions[k] receives h for (a[k], x[k]).
void incomplete_gamma_fraction(const double* a, const double* x, double* fractions, size_t count);

namespace simd {

// Lane-interleaved plain loops; any processor.
void incomplete_gamma_series_scalar(const double* a, const double* x, double* sums, size_t count);
void incomplete_gamma_fraction_scalar(const double* a, const double* x, double* fractions, size_t count);

// Four lanes per register, several registers in flight; AVX2 only.
#if ORVANE_X86
void incomplete_gamma_series_avx2(const double* a, const double* x, double* sums, size_t count);
void incomplete_gamma_fraction_avx2(const double* a, const double* x, double* fractions, size_t count);
#endif

}  // namespace simd

}  // namespace orvane
