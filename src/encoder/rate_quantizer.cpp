// The rate coder's quantizer: centred uniform cells, their codebook and the record-size estimate.
#include "encoder/rate_quantizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/compiler.hpp"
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

using NearCounts = std::array<uint32_t, 2 * kCentroidCells + 1>;

// The distinct cells of a finished pass and their counts, in increasing cell
// order with the start cell last; none when the pass is not usable.
void record_used_cells(const NearCounts& near_counts, std::vector<int32_t>& far_cells, RatePass& pass) {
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

// One pass's closed loop, advanced a sample at a time so that two passes can
// run interleaved: each sample waits on the one before through a long chain
// of roundings, which a second, independent chain fills.
template <PredictorMode Mode>
struct PassLoop {
    const float* samples;
    float parameter;
    const RateQuantizer& quantizer;
    RatePass& pass;
    NearCounts near_counts{};
    std::vector<int32_t>& far_cells;
    float inverse_step;
    float location;
    float rounding;
    double squared_error = 0.0;
    float previous;
    float before_previous = 0.0f;

    PassLoop(const float* samples_in, float parameter_in, const RateQuantizer& quantizer_in, RatePass& pass_in,
             std::vector<int32_t>& far_cells_in)
        : samples(samples_in),
          parameter(parameter_in),
          quantizer(quantizer_in),
          pass(pass_in),
          far_cells(far_cells_in),
          inverse_step(inverse_of(quantizer_in.step)),
          location(quantizer_in.location),
          rounding(quantizer_in.rounding),
          previous(samples_in[0]) {
        far_cells.clear();
        pass.usable = true;
        pass.squared_error = 0.0L;
        pass.cells[0] = kStartCell;
        pass.rebuilt[0] = samples[0];
    }

    // Sample i (from 1 on); false, with the pass marked unusable, when its
    // residual has no cell or its rebuild is not finite.
    ORVANE_ALWAYS_INLINE bool step(size_t i) {
        const float prediction = predict_sample(Mode, parameter, i < 2 ? i : 2, previous, before_previous);
        const float residual = samples[i] - prediction;
        const float centred = residual - location;
        int32_t cell = 0;
        if (!is_finite_f32(centred) || !cell_of(centred, inverse_step, rounding, cell)) [[unlikely]] {
            pass.usable = false;
            return false;
        }
        const float rebuilt = prediction + quantizer.level(cell);
        if (!is_finite_f32(rebuilt)) [[unlikely]] {
            pass.usable = false;
            return false;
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
        return true;
    }

    // The rest of the block alone, from sample `first`.
    void run(size_t first, size_t count) {
        for (size_t i = first; i < count; ++i)
            if (!step(i)) return;
    }

    // The pass's error and used cells, once every step has run or one failed.
    void finish() {
        if (pass.usable) pass.squared_error = squared_error;
        record_used_cells(near_counts, far_cells, pass);
    }
};

template <PredictorMode Mode>
void run_single(const float* samples, size_t count, float parameter, const RateQuantizer& quantizer, RatePass& pass) {
    thread_local std::vector<int32_t> far_cells;
    PassLoop<Mode> loop(samples, parameter, quantizer, pass, far_cells);
    loop.run(1, count);
    loop.finish();
}

template <PredictorMode First, PredictorMode Second>
void run_pair(const float* samples, size_t count, const RatePassJob& first, const RatePassJob& second) {
    thread_local std::array<std::vector<int32_t>, 2> far_cells;
    PassLoop<First> a(samples, first.parameter, *first.quantizer, *first.pass, far_cells[0]);
    PassLoop<Second> b(samples, second.parameter, *second.quantizer, *second.pass, far_cells[1]);
    size_t i = 1;
    for (; i < count; ++i) {
        const bool a_ok = a.step(i);
        const bool b_ok = b.step(i);
        if (!(a_ok && b_ok)) [[unlikely]] {
            // The one that failed is done; the other goes on alone.
            if (a_ok) a.run(i + 1, count);
            if (b_ok) b.run(i + 1, count);
            break;
        }
    }
    a.finish();
    b.finish();
}

template <PredictorMode First>
void run_pair_after(const float* samples, size_t count, const RatePassJob& first, const RatePassJob& second) {
    switch (second.mode) {
        case PredictorMode::Previous: return run_pair<First, PredictorMode::Previous>(samples, count, first, second);
        case PredictorMode::Harmonic: return run_pair<First, PredictorMode::Harmonic>(samples, count, first, second);
        case PredictorMode::Linear: return run_pair<First, PredictorMode::Linear>(samples, count, first, second);
    }
}

}  // namespace

void run_rate_pass(const float* samples, size_t count, PredictorMode mode, float parameter,
                   const RateQuantizer& quantizer, RatePass& pass) {
    switch (mode) {
        case PredictorMode::Previous:
            return run_single<PredictorMode::Previous>(samples, count, parameter, quantizer, pass);
        case PredictorMode::Harmonic:
            return run_single<PredictorMode::Harmonic>(samples, count, parameter, quantizer, pass);
        case PredictorMode::Linear:
            return run_single<PredictorMode::Linear>(samples, count, parameter, quantizer, pass);
    }
}

void run_rate_pass_pair(const float* samples, size_t count, const RatePassJob& first, const RatePassJob& second) {
    switch (first.mode) {
        case PredictorMode::Previous: return run_pair_after<PredictorMode::Previous>(samples, count, first, second);
        case PredictorMode::Harmonic: return run_pair_after<PredictorMode::Harmonic>(samples, count, first, second);
        case PredictorMode::Linear: return run_pair_after<PredictorMode::Linear>(samples, count, first, second);
    }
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
