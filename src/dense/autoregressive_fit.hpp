// Least-squares fit of the difference autoregressive predictor's coefficients.
#pragma once

#include <cstddef>

#include "dense/predictors.hpp"

namespace orvane::dense {

// Coefficients that best predict each first difference of x from the previous
// four (least squares, lightly regularized), rounded to the stored units; all
// zero when the samples give no usable fit.
Coefficients fit_difference_autoregressive(const float* x, size_t n);

}  // namespace orvane::dense
