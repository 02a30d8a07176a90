// The quantities one error-bounded closed-loop step works with, shared by the
// plain step and the vector lanes so that both test the same limits.
#pragma once

namespace orvane {

// 2^-21: the single-precision slack allowed on top of the bound, relative to
// the sample's magnitude (at least 1).
inline constexpr float kRoundingAllowance = 0x1p-21f;

// Ties-to-even rounding without a library call (baseline x86-64 has no
// rounding instruction): adding and removing 1.5 × 2^52 leaves the nearest
// integer under the default rounding mode. Valid for |value| < 2^51, which
// the caller has already ensured.
inline constexpr double kRoundingShift = 6755399441055744.0;

// The quotient residual / δ is a correctly rounded division. The loop
// multiplies by a rounded reciprocal instead, which keeps the division off
// the chain that links each sample to the next. Below 2^31 the product
// differs from the exact quotient by less than 2^-21 (2^-52 relative: one
// rounding in the reciprocal, one in the product) and the correctly rounded
// quotient by less than 2^-22; so when the product lies within 0.5 - 2^-19
// of its nearest integer, that integer is also the nearest of the correctly
// rounded quotient, and no tie is involved. Everything else (a quotient near
// a tie, out of range, or not a number because the prediction is not
// finite) takes the exact path, which is rare.
inline constexpr double kFastQuantumLimit = 2147483646.0;
inline constexpr double kFastTieLimit = 0.5 - 0x1p-19;

// Bound on how far two reconstructions may stray from their exact values,
// relative to |x| + |p| + 3δ: when δ exceeds twice the error of the rounded
// quantum by more than this, no neighbour of it can come closer.
inline constexpr double kNeighbourSlack = 0x1p-21;

// The quantum step and what the loop derives from it once per block.
struct StepSize {
    float absolute_error;
    // No sample's bound (the error bound plus its allowance, which is at
    // least 2^-21) lies below this one, so an error within it passes the
    // bound check without the sample's own bound being worked out.
    float least_bound;
    double delta;
    double inverse_delta;
    double triple_delta;
};

}  // namespace orvane
