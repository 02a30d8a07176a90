// The fit runs on the input samples: any coefficients decode correctly, so
// the encoder is free to fit what it likes; the closed loop then codes the
// reconstructions' residuals.
#include "dense/autoregressive_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace orvane::dense {

namespace {

constexpr size_t kOrder = kAutoregressiveOrder;
// Relative ridge: keeps the system solvable on flat or periodic segments.
constexpr double kRidge = 1e-6;

using Matrix = std::array<std::array<double, kOrder>, kOrder>;
using Vector = std::array<double, kOrder>;

// Gaussian elimination with partial pivoting; false when singular.
bool solve(Matrix a, Vector b, Vector& x) {
    for (size_t col = 0; col < kOrder; ++col) {
        size_t pivot = col;
        for (size_t row = col + 1; row < kOrder; ++row)
            if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
        if (!(std::fabs(a[pivot][col]) > 0.0)) return false;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (size_t row = col + 1; row < kOrder; ++row) {
            const double factor = a[row][col] / a[col][col];
            for (size_t k = col; k < kOrder; ++k) a[row][k] -= factor * a[col][k];
            b[row] -= factor * b[col];
        }
    }
    for (size_t row = kOrder; row-- > 0;) {
        double sum = b[row];
        for (size_t k = row + 1; k < kOrder; ++k) sum -= a[row][k] * x[k];
        x[row] = sum / a[row][row];
    }
    return true;
}

}  // namespace

Coefficients fit_difference_autoregressive(const float* x, size_t n) {
    Coefficients result{};
    if (n < kOrder + 3) return result;
    Matrix normal{};
    Vector right{};
    for (size_t i = kOrder + 1; i < n; ++i) {
        const double target = static_cast<double>(x[i]) - static_cast<double>(x[i - 1]);
        Vector regressors;
        for (size_t k = 0; k < kOrder; ++k)
            regressors[k] = static_cast<double>(x[i - 1 - k]) - static_cast<double>(x[i - 2 - k]);
        for (size_t j = 0; j < kOrder; ++j) {
            right[j] += regressors[j] * target;
            for (size_t k = 0; k < kOrder; ++k) normal[j][k] += regressors[j] * regressors[k];
        }
    }
    double trace = 0.0;
    for (size_t j = 0; j < kOrder; ++j) trace += normal[j][j];
    if (!std::isfinite(trace) || !(trace > 0.0)) return result;
    for (size_t j = 0; j < kOrder; ++j) normal[j][j] += kRidge * trace / kOrder;
    Vector solution{};
    if (!solve(normal, right, solution)) return result;
    for (size_t k = 0; k < kOrder; ++k) {
        const double units = std::nearbyint(solution[k] / kCoefficientUnit);
        if (!std::isfinite(units)) return Coefficients{};
        result[k] = static_cast<int16_t>(std::clamp(units, -32768.0, 32767.0));
    }
    return result;
}

}  // namespace orvane::dense
