// The rate coder's quantizer: centred uniform cells, their codebook and the record-size estimate.
#include "encoder/rate_quantizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/finite.hpp"
#include "encoder/rate_coder.hpp"

namespace orvane {

namespace {

// Cell indices stay far from the int32 range, and from the start cell.
constexpr float kLargestCellMagnitude = 1073741824.0f;  // 2^30
// rANS payload: magic, count, table size, sixteen lane records; then three
// bytes per used symbol, then the coded words.
constexpr uint64_t kRansFixedBytes = 142;
constexpr uint64_t kRansBytesPerSymbol = 3;
// What the estimate leaves for the coder's losses against the entropy: the
// 12-bit table's rounding and each lane's last partial word.
constexpr uint64_t kRansSlackBytes = 24;
constexpr size_t kFewestLevels = 4;

float inverse_of(float step) {
    if (!(step < std::numeric_limits<float>::infinity())) return 0.0f;
    return 1.0f / step;
}

// False when the residual lies too many steps out for a cell index.
bool cell_of(float centred, float inverse_step, float rounding, int32_t& cell) {
    const float scaled = std::fabs(centred) * inverse_step;
    const float shifted = scaled + rounding;
    if (!(shifted < kLargestCellMagnitude)) return false;
    const auto magnitude = static_cast<int32_t>(shifted);  // truncation: the floor of a non-negative value
    cell = centred < 0.0f ? -magnitude : magnitude;
    return true;
}

// x log2 x for whole counts up to one block, from exact operations only (a
// series for the logarithm of the mantissa), so the search takes the same
// decisions on every platform.
double log2_exact(double x) {
    int exponent = 0;
    const double mantissa = std::frexp(x, &exponent);  // [0.5, 1)
    const double ratio = (mantissa - 1.0) / (mantissa + 1.0);
    const double square = ratio * ratio;
    double term = ratio;
    double sum = 0.0;
    for (int k = 1; k < 40; k += 2) {
        sum = sum + term / static_cast<double>(k);
        term = term * square;
    }
    constexpr double kLog2E = 1.4426950408889634;
    return static_cast<double>(exponent) + 2.0 * sum * kLog2E;
}

struct CountEntropyTable {
    std::array<double, kRateBlockCapacity + 1> count_log_count{};
    CountEntropyTable() {
        for (size_t c = 2; c <= kRateBlockCapacity; ++c)
            count_log_count[c] = static_cast<double>(c) * log2_exact(static_cast<double>(c));
    }
};

const CountEntropyTable& count_entropy_table() {
    static const CountEntropyTable table;
    return table;
}

template <PredictorMode Mode>
void run_pass(const float* samples, size_t count, float parameter, const RateQuantizer& quantizer, RatePass& pass,
              std::array<uint32_t, 2 * kCentroidCells + 1>& near_counts, std::vector<int32_t>& far_cells) {
    const float inverse_step = inverse_of(quantizer.step);
    const float location = quantizer.location;
    const float rounding = quantizer.rounding;
    double squared_error = 0.0;

    pass.cells[0] = kStartCell;
    pass.rebuilt[0] = samples[0];
    float previous = samples[0];
    float before_previous = 0.0f;
    for (size_t i = 1; i < count; ++i) {
        const float prediction = predict_sample(Mode, parameter, i < 2 ? i : 2, previous, before_previous);
        const float residual = samples[i] - prediction;
        const float centred = residual - location;
        int32_t cell = 0;
        if (!is_finite_f32(centred) || !cell_of(centred, inverse_step, rounding, cell)) {
            pass.usable = false;
            return;
        }
        const float rebuilt = prediction + quantizer.level(cell);
        if (!is_finite_f32(rebuilt)) {
            pass.usable = false;
            return;
        }
        pass.cells[i] = cell;
        pass.rebuilt[i] = rebuilt;
        const double error = static_cast<double>(samples[i]) - static_cast<double>(rebuilt);
        squared_error = squared_error + error * error;
        if (cell >= -kCentroidCells && cell <= kCentroidCells)
            ++near_counts[static_cast<size_t>(cell + kCentroidCells)];
        else
            far_cells.push_back(cell);
        before_previous = previous;
        previous = rebuilt;
    }
    pass.squared_error = squared_error;
}

}  // namespace

void run_rate_pass(const float* samples, size_t count, PredictorMode mode, float parameter,
                   const RateQuantizer& quantizer, RatePass& pass) {
    std::array<uint32_t, 2 * kCentroidCells + 1> near_counts{};
    thread_local std::vector<int32_t> far_cells;
    far_cells.clear();
    pass.usable = true;
    pass.squared_error = 0.0L;
    switch (mode) {
        case PredictorMode::Previous:
            run_pass<PredictorMode::Previous>(samples, count, parameter, quantizer, pass, near_counts, far_cells);
            break;
        case PredictorMode::Harmonic:
            run_pass<PredictorMode::Harmonic>(samples, count, parameter, quantizer, pass, near_counts, far_cells);
            break;
        case PredictorMode::Linear:
            run_pass<PredictorMode::Linear>(samples, count, parameter, quantizer, pass, near_counts, far_cells);
            break;
    }
    pass.used_cells.clear();
    pass.used_counts.clear();
    if (!pass.usable) return;

    std::sort(far_cells.begin(), far_cells.end());
    size_t far = 0;
    const auto take_far_below = [&](int32_t limit) {
        while (far < far_cells.size() && far_cells[far] < limit) {
            const int32_t cell = far_cells[far];
            uint32_t repeats = 0;
            while (far < far_cells.size() && far_cells[far] == cell) {
                ++repeats;
                ++far;
            }
            pass.used_cells.push_back(cell);
            pass.used_counts.push_back(repeats);
        }
    };
    take_far_below(-kCentroidCells);
    for (int32_t cell = -kCentroidCells; cell <= kCentroidCells; ++cell) {
        const uint32_t repeats = near_counts[static_cast<size_t>(cell + kCentroidCells)];
        if (repeats == 0) continue;
        pass.used_cells.push_back(cell);
        pass.used_counts.push_back(repeats);
    }
    take_far_below(std::numeric_limits<int32_t>::max());
    if (far < far_cells.size()) {  // cells equal to INT32_MAX cannot occur (clamped at 2^30)
        pass.usable = false;
        return;
    }
    pass.used_cells.push_back(kStartCell);
    pass.used_counts.push_back(1);
}

RateQuantizer refit_centroids(const float* samples, size_t count, PredictorMode mode, float parameter,
                              const RateQuantizer& quantizer, const RatePass& pass) {
    std::array<double, 2 * kCentroidCells + 1> sums{};
    std::array<uint32_t, 2 * kCentroidCells + 1> counts{};
    float previous = count > 0 ? pass.rebuilt[0] : 0.0f;
    float before_previous = 0.0f;
    for (size_t i = 1; i < count; ++i) {
        const float prediction = predict_sample(mode, parameter, i < 2 ? i : 2, previous, before_previous);
        const int32_t cell = pass.cells[i];
        if (cell >= -kCentroidCells && cell <= kCentroidCells) {
            const size_t slot = static_cast<size_t>(cell + kCentroidCells);
            const float residual = samples[i] - prediction;
            sums[slot] = sums[slot] + static_cast<double>(residual);
            ++counts[slot];
        }
        before_previous = previous;
        previous = pass.rebuilt[i];
    }
    RateQuantizer refitted = quantizer;
    for (int32_t cell = -kCentroidCells; cell <= kCentroidCells; ++cell) {
        const size_t slot = static_cast<size_t>(cell + kCentroidCells);
        refitted.centroid_levels[slot] = counts[slot] == 0
                                             ? quantizer.level(cell)
                                             : static_cast<float>(sums[slot] / static_cast<double>(counts[slot]));
    }
    refitted.refitted = true;
    return refitted;
}

uint64_t estimated_record_bytes(const RatePass& pass, size_t count) {
    const CountEntropyTable& table = count_entropy_table();
    double bits = table.count_log_count[count];
    for (const uint32_t repeats : pass.used_counts) bits = bits - table.count_log_count[repeats];
    const auto coded_bytes = static_cast<uint64_t>(bits / 8.0) + 1;
    const uint64_t symbols = pass.used_cells.size();
    const uint64_t payload = kRansFixedBytes + kRansBytesPerSymbol * symbols + coded_bytes + kRansSlackBytes;
    return codebook_record_bytes(std::max<size_t>(symbols, kFewestLevels), payload);
}

}  // namespace orvane
