// The generalised Gaussian model: moment estimates and the shape from the moment ratio.
#include "model/ged.hpp"

#include <math.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/finite.hpp"
#include "model/incomplete_gamma.hpp"
#include "model/log_gamma.hpp"
#include "model/simd.hpp"
#include "orvane/errors.hpp"

namespace orvane {

namespace {

// Index of the last entry, so the shape table holds 4097 values. It must agree with kTableScale,
// which is 1/4096: entry 4096 then stands for 4096 * 4.8 / 4096 + 0.2 = 5.0, the upper shape
// limit.
constexpr size_t kShapeTableLast = 4096;
constexpr size_t kChunkSize = 4096;
constexpr double kShapeStep = 4.8;
constexpr double kTableScale = 0x1p-12;
constexpr double kMinimumShape = 0.2;
constexpr float kMinimumShapeFloat = 0.2f;
constexpr float kMaximumShapeFloat = 5.0f;
// At or below this variance the data count as constant, which also keeps the moment ratio from
// being divided by zero.
constexpr double kSmallestNormalFloat = 1.1754943508222875e-38;

// The distribution functions are evaluated many times in a row for one model, so
// they ask for the same few gamma values again and again; remembering the last
// ones per thread returns the identical doubles without recomputing them.
struct LogGammaCache {
    // NaN compares unequal to every argument, so an unfilled slot can never match.
    double argument[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    double value[2] = {0.0, 0.0};
    unsigned next = 0;
};

// Two slots suffice for one model: ged_cdf needs the value at 1/beta and ged_partial_moment also
// the one at 2/beta. A miss overwrites the slot filled longer ago.
double cached_log_gamma(double a) {
    thread_local LogGammaCache cache;
    if (cache.argument[0] == a) {
        return cache.value[0];
    }
    if (cache.argument[1] == a) {
        return cache.value[1];
    }
    const double value = log_gamma(a);
    cache.argument[cache.next] = a;
    cache.value[cache.next] = value;
    cache.next ^= 1u;
    return value;
}

struct MomentGammas {
    double g1;  // tgamma(1/beta)
    double g2;  // tgamma(2/beta)
};

// Holds the gammas of one shape per thread, so alternating between two shapes recomputes both
// values on each call.
MomentGammas moment_gammas(double beta) {
    thread_local double cached_beta = std::numeric_limits<double>::quiet_NaN();
    thread_local MomentGammas cached{0.0, 0.0};
    if (cached_beta != beta) {
        cached.g1 = std::tgamma(1.0 / beta);
        cached.g2 = std::tgamma(2.0 / beta);
        cached_beta = beta;
    }
    return cached;
}

using ShapeTable = std::array<double, kShapeTableLast + 1>;

// T[j] = Gamma(2/b)^2 / (Gamma(1/b) Gamma(3/b)) for b = 0.2 ... 5: the ratio of the
// squared mean absolute deviation to the variance, which depends on the shape only.
ShapeTable build_shape_table() {
    ShapeTable table{};
    for (size_t j = 0; j <= kShapeTableLast; ++j) {
        const double scaled = static_cast<double>(j) * kShapeStep;
        const double shape = scaled * kTableScale + kMinimumShape;
        const double twice_lg2 = 2.0 * log_gamma(2.0 / shape);
        // For shape 1 this is 2 ln Gamma(2) - ln Gamma(1) - ln Gamma(3) = -ln 2, so the ratio is
        // 0.5.
        const double exponent = (twice_lg2 - log_gamma(1.0 / shape)) - log_gamma(3.0 / shape);
        table[j] = std::exp(exponent);
    }
    return table;
}

const ShapeTable& shape_table() {
    // Built on the first call; the language makes concurrent first callers wait until the table is
    // complete.
    static const ShapeTable table = build_shape_table();
    return table;
}

// Inverts the table by binary search and linear interpolation, which relies on its values rising
// with the shape. Ratios outside the table get the limits 0.2 or 5.
float shape_for_ratio(double ratio) {
    const ShapeTable& table = shape_table();
    if (ratio <= table[0]) {
        return kMinimumShapeFloat;
    }
    if (ratio >= table[kShapeTableLast]) {
        return kMaximumShapeFloat;
    }
    // First k in 1 ... 4096 with T[k] >= ratio.
    const double* found = std::lower_bound(table.data() + 1, table.data() + kShapeTableLast + 1, ratio);
    // The search started at entry 1 but the index is counted from entry 0, so k is at least 1 and
    // table[k - 1] exists.
    size_t k = static_cast<size_t>(found - table.data());
    if (k > kShapeTableLast) {
        k = kShapeTableLast;  // unreachable for a ratio inside (T[0], T[4096])
    }
    const double lower = table[k - 1];
    const double upper = table[k];
    // The searches above ensure lower < ratio <= upper, so the divisor is positive and t lies in
    // (0, 1]. With k = 1025 and t = 0.5 the position is 1024.5 and the shape about 1.4006.
    const double t = (ratio - lower) / (upper - lower);
    const double position = static_cast<double>(k - 1) + t;
    const double scaled = position * kShapeStep;
    const double shape = scaled * kTableScale + kMinimumShape;
    return static_cast<float>(shape);
}

}  // namespace

// Makes two passes: the first rejects non-finite values and finds the mean, the second sums
// absolute and squared deviations. Their ratio selects the shape, and shape and variance together
// give the scale.
GedParameters GedEstimator::estimate(const float* residuals, size_t count) const {
    if (residuals == nullptr || count == 0) {
        throw std::invalid_argument("GED estimation requires residuals");
    }
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const float value = residuals[i];
        if (!is_finite_f32(value)) {
            throw std::invalid_argument("non-finite residual");
        }
        sum += static_cast<double>(value);
    }
    const double sample_count = static_cast<double>(count);
    // Rounded to float before centring, so the deviations are taken about exactly the mean the
    // model stores.
    const float mean = static_cast<float>(sum / sample_count);

    double a1 = 0.0;
    double a2 = 0.0;
    float centred[kChunkSize];
    for (size_t start = 0; start < count; start += kChunkSize) {
        const size_t chunk = std::min(kChunkSize, count - start);
        for (size_t i = 0; i < chunk; ++i) {
            centred[i] = residuals[start + i] - mean;
        }
        // Float sums cover one chunk at most and are then added in double, which limits the
        // rounding error for long inputs.
        float chunk_abs_sum = 0.0f;
        float chunk_square_sum = 0.0f;
        simd::accumulate_moments(centred, chunk, chunk_abs_sum, chunk_square_sum);
        a1 += static_cast<double>(chunk_abs_sum);
        a2 += static_cast<double>(chunk_square_sum);
    }

    const double variance = a2 / sample_count;
    if (variance <= kSmallestNormalFloat) {
        return GedParameters{mean, 0.0f, 2.0f};
    }
    const double m1 = a1 / sample_count;
    const double m1_squared = m1 * m1;
    double ratio = m1_squared / variance;
    if (ratio < 0.0) {
        ratio = 0.0;
    }
    // In exact arithmetic the ratio cannot exceed 1, but rounding can push it over. Residuals -1
    // and 1 give m1 = 1 and variance 1, so ratio 1 and shape 5.
    if (ratio > 1.0) {
        ratio = 1.0;
    }
    const float beta = shape_for_ratio(ratio);

    const double b = static_cast<double>(beta);
    // The model's variance is alpha^2 Gamma(3/b) / Gamma(1/b), solved here for alpha. For b = 2
    // the factor is 2, so alpha is sqrt(2 * variance).
    const double log_ratio = log_gamma(1.0 / b) - log_gamma(3.0 / b);
    const double variance_factor = std::exp(log_ratio);
    const double alpha = std::sqrt(variance_factor * variance);
    // An infinite a2 ends here: with a finite a1 the ratio is 0 and alpha infinite, and with an
    // infinite a1 both are NaN.
    if (!std::isfinite(alpha)) {
        throw StreamError("GED parameter estimation overflow");
    }
    return GedParameters{mean, static_cast<float>(alpha), beta};
}

// Scales the series or the fraction by x^a e^-x / Gamma(a). For a = 1, x = 1 the series sums to e
// - 1 and the prefactor is 1/e, giving about 0.632.
double incomplete_gamma_p(double a, double x) {
    // Must come before the logarithm below, which has no finite value at zero.
    if (x <= 0.0) {
        return 0.0;
    }
    if (!std::isfinite(x) || x > kIncompleteGammaSaturation) {
        return 1.0;
    }
    const double log_x_times_a = std::log(x) * a;
    const double exponent = (log_x_times_a - x) - cached_log_gamma(a);
    const double prefactor = std::exp(exponent);

    // The same iterations as the lane-interleaved loops, one lane wide.
    if (x < a + 1.0) {
        // Series: converges quickly below the mode of the integrand.
        double sum = 0.0;
        simd::incomplete_gamma_series_scalar(&a, &x, &sum, 1);
        return sum * prefactor;
    }

    // Continued fraction for the upper tail (modified Lentz).
    double h = 0.0;
    simd::incomplete_gamma_fraction_scalar(&a, &x, &h, 1);
    const double upper = h * prefactor;
    return 1.0 - upper;
}

// Folds both sides of the mean onto P(1/beta, |z|^beta), called q: the result is (1 - q) / 2 below
// the mean and (1 + q) / 2 from it upwards. At x = mean, q is 0 and the result 0.5.
double ged_cdf(const GedParameters& parameters, double x) {
    if (x == -HUGE_VAL) {
        return 0.0;
    }
    if (x == HUGE_VAL) {
        return 1.0;
    }
    const double mean = static_cast<double>(parameters.mean);
    const double alpha = static_cast<double>(parameters.alpha);
    const double beta = static_cast<double>(parameters.beta);
    if (alpha <= 0.0) {
        // A constant data set has all its mass at the mean, so the distribution is a step that
        // already counts x == mean.
        return x >= mean ? 1.0 : 0.0;
    }
    const double z = (x - mean) / alpha;
    const double power = std::pow(std::fabs(z), beta);
    double q = incomplete_gamma_p(1.0 / beta, power);
    if (q < 0.0) {
        q = 0.0;
    }
    if (q > 1.0) {
        q = 1.0;
    }
    if (z < 0.0) {
        const double lower = 1.0 - q;
        return lower * 0.5;
    }
    const double upper = 1.0 + q;
    return upper * 0.5;
}

// Adds mean * F(x) and the moment about the mean, which is never positive and fades to 0 far out
// on both sides. With mean 0, beta 2 and alpha sqrt(2), x = 0 gives about -0.399.
double ged_partial_moment(const GedParameters& parameters, double x) {
    const double mean = static_cast<double>(parameters.mean);
    if (x == -HUGE_VAL) {
        return 0.0;
    }
    if (x == HUGE_VAL) {
        return mean;
    }
    const double cdf = ged_cdf(parameters, x);
    const double mean_times_cdf = mean * cdf;
    const double alpha = static_cast<double>(parameters.alpha);
    if (alpha <= 0.0) {
        return mean_times_cdf;
    }
    const double beta = static_cast<double>(parameters.beta);
    const double z = (x - mean) / alpha;
    const MomentGammas gammas = moment_gammas(beta);
    const double g1 = gammas.g1;
    const double g2 = gammas.g2;
    const double power = std::pow(std::fabs(z), beta);
    const double q = incomplete_gamma_p(2.0 / beta, power);
    double t = 0.0;
    // Both branches express -alpha/2 * (g2 / g1) * (1 - q), since the moment about the mean is
    // symmetric in z.
    if (z < 0.0) {
        const double half_alpha = alpha * -0.5;
        const double scaled = half_alpha * g2;
        const double weighted = scaled * (1.0 - q);
        t = weighted / g1;
    } else {
        const double half_alpha = alpha * 0.5;
        const double scaled = half_alpha * g2;
        const double weighted = scaled * (q - 1.0);
        t = weighted / g1;
    }
    return mean_times_cdf + t;
}

}  // namespace orvane
