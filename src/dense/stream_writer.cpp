// One-shot compression, error-bounded and rate-targeted.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dense/dense_errors.hpp"
#include "dense/stream_options.hpp"
#include "orvane/dense.hpp"
#include "orvane/errors.hpp"

namespace orvane::dense {

namespace {

// Halvings of the bound interval in the rate search: the bound ends within
// 2^-kRateSearchSteps (relative, on the log scale of the range) of the best.
constexpr int kRateSearchSteps = 24;
// The coarsest and finest bounds tried, relative to the largest finite magnitude.
constexpr double kCoarsestRelativeBound = 1.0;
constexpr double kFinestRelativeBound = 0x1p-40;

}  // namespace

std::vector<uint8_t> compress(std::span<const float> samples, double error_bound, size_t segment_size) {
    DenseEncoder encoder(error_bound, segment_size);
    std::vector<uint8_t> stream = encoder.push(samples);
    const std::vector<uint8_t> tail = encoder.finish();
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

std::vector<uint8_t> compress_to_rate(std::span<const float> samples, double rate, size_t segment_size) {
    if (!std::isfinite(rate) || !(rate > 0.0)) throw std::invalid_argument(kErrorRate);
    segment_log2_for(segment_size);
    const double budget_bits = std::floor(static_cast<double>(samples.size()) * rate);
    const size_t budget = static_cast<size_t>(std::floor(budget_bits / 8.0));
    double largest = 0.0;
    for (float v : samples)
        if (std::isfinite(v)) largest = std::max(largest, static_cast<double>(std::fabs(v)));
    if (largest == 0.0) largest = 1.0;
    // Bisection on log2(bound): `coarse` always fits (once checked), `fine` never needs to.
    double coarse = std::log2(largest * kCoarsestRelativeBound);
    double fine = std::log2(largest * kFinestRelativeBound);
    std::vector<uint8_t> best = compress(samples, std::exp2(coarse), segment_size);
    if (best.size() > budget) throw RateBudgetExceeded(kErrorBudget);
    std::vector<uint8_t> trial = compress(samples, std::exp2(fine), segment_size);
    if (trial.size() <= budget) return trial;
    for (int step = 0; step < kRateSearchSteps; ++step) {
        const double middle = 0.5 * (coarse + fine);
        trial = compress(samples, std::exp2(middle), segment_size);
        if (trial.size() <= budget) {
            coarse = middle;
            best.swap(trial);
        } else {
            fine = middle;
        }
    }
    return best;
}

}  // namespace orvane::dense
