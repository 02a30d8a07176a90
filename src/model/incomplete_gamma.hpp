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

// Beyond this x, P(a, x) is 1: e^-x is then below the smallest subnormal double
// (about e^-744.4), so the upper tail Q(a, x), which carries that factor,
// underflows to zero for every shape the model uses.
inline constexpr double kIncompleteGammaSaturation = 750.0;

// The most steps the series or the continued fraction takes. The slowest
// arguments the quantizer design produces (x near a + 1 with a up to 10) need
// some 200 series steps; the bound only stops a pathological argument. It
// decides results where it is reached, so it is fixed like the arithmetic.
inline constexpr int kIncompleteGammaMostSteps = 239;

// Both iterations stop once a step changes the result by less than this
// relative amount: some 450 units in the last place of a double, far below
// the float resolution of the stored model, and reached before rounding noise
// could stall the iteration.
inline constexpr double kIncompleteGammaTolerance = 1e-13;

// Where the continued fraction (modified Lentz) replaces a vanishing
// denominator, and the starting value of its C term ("infinity" in practice).
inline constexpr double kLentzTiny = 1e-300;
inline constexpr double kLentzHuge = 1e300;

// The series of P(a, x) below its prefactor, for x < a + 1: term = sum = 1/a,
// then at most kIncompleteGammaMostSteps times ap += 1, term *= x / ap,
// sum += term, stopping once abs(sum) * kIncompleteGammaTolerance > abs(term).
// sums[k] receives the sum for (a[k], x[k]).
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
