// The polynomial cell estimator: a cubic fit of the quantizer's thresholds on Chebyshev nodes.
#include "model/polynomial_quantizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace orvane::simd {

namespace {

constexpr size_t kNodeCount = 65;
constexpr size_t kUnknowns = 4;
constexpr size_t kColumns = kUnknowns + 1;

// Chebyshev nodes on [0, 1] and the powers u^0 ... u^6 of each; the same for
// every segment and every fit.
struct FitNodes {
    std::array<double, kNodeCount> u{};
    std::array<std::array<double, 7>, kNodeCount> powers{};
    // Sum over the nodes, in node order, of u^(i + j): the left-hand side of the
    // normal equations, which never depends on the thresholds.
    std::array<std::array<double, kUnknowns>, kUnknowns> normal{};
};

FitNodes build_fit_nodes() {
    FitNodes nodes;
    for (size_t k = 0; k < kNodeCount; ++k) {
        const double odd = static_cast<double>(2 * k + 1);
        const double angle = odd * std::numbers::pi / 130.0;
        const double cosine = std::cos(angle);
        const double u = (cosine + 1.0) * 0.5;
        nodes.u[k] = u;
        std::array<double, 7>& q = nodes.powers[k];
        q[0] = 1.0;
        q[1] = u;
        q[2] = u * u;
        q[3] = q[2] * u;
        q[4] = std::pow(u, 4.0);
        q[5] = std::pow(u, 5.0);
        q[6] = std::pow(u, 6.0);
    }
    for (size_t k = 0; k < kNodeCount; ++k) {
        for (size_t i = 0; i < kUnknowns; ++i) {
            for (size_t j = 0; j < kUnknowns; ++j) {
                nodes.normal[i][j] += nodes.powers[k][i + j];
            }
        }
    }
    return nodes;
}

const FitNodes& fit_nodes() {
    static const FitNodes nodes = build_fit_nodes();
    return nodes;
}

// Gauss-Jordan elimination with partial pivoting; the solution ends up in the
// last column.
void solve_normal_equations(double (&m)[kUnknowns][kColumns]) {
    for (size_t col = 0; col < kUnknowns; ++col) {
        size_t pivot_row = col;
        double largest = std::fabs(m[col][col]);
        for (size_t row = col + 1; row < kUnknowns; ++row) {
            const double magnitude = std::fabs(m[row][col]);
            if (magnitude > largest) {
                largest = magnitude;
                pivot_row = row;
            }
        }
        if (pivot_row != col) {
            for (size_t j = col; j < kColumns; ++j) {
                std::swap(m[pivot_row][j], m[col][j]);
            }
        }
        const double pivot = m[col][col];
        for (size_t j = col; j < kColumns; ++j) {
            m[col][j] = m[col][j] / pivot;
        }
        for (size_t row = 0; row < kUnknowns; ++row) {
            if (row == col) {
                continue;
            }
            const double factor = m[row][col];
            for (size_t j = col; j < kColumns; ++j) {
                const double product = factor * m[col][j];
                m[row][j] = m[row][j] - product;
            }
        }
    }
}

}  // namespace

PiecewisePolynomialQuantizer PiecewisePolynomialQuantizer::fit(std::span<const float> thresholds, size_t zero_cell,
                                                               float deadzone_width, float alpha) {
    const size_t cell_count = thresholds.size() - 1;
    // Interior thresholds[1] ... thresholds[N-1]; the cell of x is how many of them are <= x.
    const float* interior_begin = thresholds.data() + 1;
    const float* interior_end = thresholds.data() + cell_count;

    float range = alpha;
    if (range < 1e-12f) {
        range = 1e-12f;
    }
    for (const float* t = interior_begin; t < interior_end; ++t) {
        const float magnitude = std::fabs(*t);
        if (std::isfinite(magnitude) && magnitude > range) {
            range = magnitude;
        }
    }

    PiecewisePolynomialQuantizer result;
    result.scale = 1.0f / range;
    result.zero_limit = deadzone_width;
    result.lower_limit = thresholds[1];
    result.upper_limit = thresholds[cell_count - 1];
    result.cell_count = static_cast<uint32_t>(cell_count);
    result.zero_cell = static_cast<uint32_t>(zero_cell);

    const FitNodes& nodes = fit_nodes();
    const double wide_range = static_cast<double>(range);
    // Increasing thresholds (no NaN) allow counting by one walk per segment,
    // which gives the binary search's counts.
    bool ordered = true;
    for (const float* t = interior_begin; t + 1 < interior_end; ++t) {
        if (!(t[0] <= t[1])) {
            ordered = false;
        }
    }
    if (interior_begin + 1 == interior_end && !(*interior_begin == *interior_begin)) {
        ordered = false;
    }
    // How many interior thresholds lie at or below each node of each segment.
    std::array<std::array<size_t, kNodeCount>, kSegments> at_or_below;
    for (size_t segment = 0; segment < kSegments; ++segment) {
        const double left_edge = static_cast<double>(segment) / 3.0 - 1.0;
        std::array<float, kNodeCount> position_of;
        for (size_t k = 0; k < kNodeCount; ++k) {
            const double local = nodes.u[k] / 3.0;
            const double position = local + left_edge;
            position_of[k] = static_cast<float>(position * wide_range);
        }
        std::array<size_t, kNodeCount>& counts = at_or_below[segment];
        if (ordered) {
            // The nodes run from the segment's right end to its left, so their
            // positions never increase with k: one walk up the thresholds from
            // the last node to the first counts for all of them.
            const float* walk = interior_begin;
            for (size_t k = kNodeCount; k-- > 0;) {
                while (walk < interior_end && !(position_of[k] < *walk)) {
                    ++walk;
                }
                counts[k] = static_cast<size_t>(walk - interior_begin);
            }
        } else {
            for (size_t k = 0; k < kNodeCount; ++k) {
                const float* above = std::upper_bound(interior_begin, interior_end, position_of[k]);
                counts[k] = static_cast<size_t>(above - interior_begin);
            }
        }
    }
    // Right-hand sides, each summed in node order; the 24 sums are independent,
    // so they are stepped together instead of one after another.
    double right[kSegments][kUnknowns] = {};
    for (size_t k = 0; k < kNodeCount; ++k) {
        for (size_t segment = 0; segment < kSegments; ++segment) {
            const double below_count = static_cast<double>(at_or_below[segment][k]);
            const double target = below_count + 0.499;
            for (size_t i = 0; i < kUnknowns; ++i) {
                const double weighted = target * nodes.powers[k][i];
                right[segment][i] += weighted;
            }
        }
    }
    for (size_t segment = 0; segment < kSegments; ++segment) {
        double m[kUnknowns][kColumns];
        for (size_t i = 0; i < kUnknowns; ++i) {
            for (size_t j = 0; j < kUnknowns; ++j) {
                m[i][j] = nodes.normal[i][j];
            }
            m[i][kUnknowns] = right[segment][i];
        }
        solve_normal_equations(m);
        for (size_t i = 0; i < kUnknowns; ++i) {
            result.coefficients[segment][i] = static_cast<float>(m[i][kUnknowns]);
        }
    }
    return result;
}

void polynomial_quantize_scalar(const float* values, const PiecewisePolynomialQuantizer& estimator, uint8_t* cells,
                                size_t count) {
    for (size_t i = 0; i < count; ++i) {
        cells[i] = static_cast<uint8_t>(estimator.estimate_cell(values[i]));
    }
}

void polynomial_quantize_backend(Backend backend, const float* values, const PiecewisePolynomialQuantizer& estimator,
                                 uint8_t* cells, size_t count) {
    if (count > 0 && (values == nullptr || cells == nullptr)) {
        throw std::invalid_argument("null polynomial quantizer array");
    }
    if (!estimator.is_valid()) {
        throw std::invalid_argument("invalid polynomial quantizer model");
    }
    switch (backend) {
#if ORVANE_X86
        case Backend::avx2:
        case Backend::avx512: polynomial_quantize_avx2(values, estimator, cells, count); return;
#endif
        case Backend::scalar:
        case Backend::neon:
        default: polynomial_quantize_scalar(values, estimator, cells, count); return;
    }
}

}  // namespace orvane::simd
