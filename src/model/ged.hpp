// The generalised Gaussian model of a block's residuals.
#pragma once

#include <cstddef>

namespace orvane {

// Generalised Gaussian model: density beta / (2 alpha Gamma(1/beta)) * exp(-(|x - mean| / alpha)^beta).
// alpha == 0 marks a degenerate (constant) data set.
struct GedParameters {
    float mean;
    float alpha;
    float beta;
};

// Moment-matching fit of a GED to a block's residuals.
// Throws std::invalid_argument for null/empty or non-finite input, and
// StreamError when the scale overflows.
struct GedEstimator {
    GedParameters estimate(const float* residuals, size_t count) const;
};

// Regularised lower incomplete gamma function P(a, x).
double incomplete_gamma_p(double a, double x);

// Cumulative distribution F(x) of the model.
double ged_cdf(const GedParameters& parameters, double x);

// Partial first moment M(x) = integral of t f(t) dt from -inf to x.
double ged_partial_moment(const GedParameters& parameters, double x);

}  // namespace orvane
