// Construction, code mapping, refits and the quantize operations of the ECLM
// quantizer. The model-driven design lives in eclm_design.cpp.
#include "model/eclm_quantizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <stdexcept>

#include "common/finite.hpp"
#include "model/cell_bins.hpp"

namespace orvane {

namespace {

// Codes are stored in uint8_t, so 256 is the most levels that can have distinct codes. It also
// sizes the fixed sums and counts arrays below, which are indexed by cell or code without a
// further check.
constexpr size_t kMaximumLevels = 256;

// Pointer and finiteness checks of the array quantizers; all values are checked
// before any code is written.
void check_array_input(const float* values, const uint8_t* codes, size_t count) {
    // An empty input returns before the pointer test, so null pointers are accepted when count is
    // 0.
    if (count == 0) {
        return;
    }
    if (values == nullptr || codes == nullptr) {
        throw std::invalid_argument("null quantizer array");
    }
    for (size_t i = 0; i < count; ++i) {
        if (!is_finite_f32(values[i])) {
            throw std::invalid_argument("quantizer input must be finite");
        }
    }
}

// Bins with the vector kernel where it may run; false when it did not.
bool bin_cells_with_kernel(const float* samples, size_t count, const float* interior, size_t interior_count,
                           double* sums, uint64_t* counts) {
#if ORVANE_X86
    // The dispatch test comes first, so the AVX2 kernel is not entered when dispatch rules it out.
    return dispatch::avx2_kernels() && simd::bin_cells_avx2(samples, count, interior, interior_count, sums, counts);
#else
    (void)samples, (void)count, (void)interior, (void)interior_count, (void)sums, (void)counts;
    return false;
#endif
}

// True when values[0 ... count) never decrease and hold no NaN.
bool sorted_without_nan(const float* values, size_t count) {
    for (size_t i = 0; i + 1 < count; ++i) {
        // Negating <= rather than testing > makes a NaN on either side fail, since every
        // comparison with NaN is false. Equal neighbours pass.
        if (!(values[i] <= values[i + 1])) {
            return false;
        }
    }
    // A single value forms no pair, so the loop never looks at it; comparing it with itself is
    // false only for NaN. An empty array counts as sorted and is not read.
    return count != 1 || values[0] == values[0];
}

// How many of the sorted values[0 ... count) are <= value: the result of
// upper_bound on them, by halving steps that depend only on count.
inline size_t count_at_or_below(const float* values, size_t count, float value) {
    if (count == 0) {
        return 0;
    }
    const float* base = values;
    size_t length = count;
    // Throughout, base is either the start or an element <= value, and the answer lies within
    // length of it. For {-1, 1, 2} and value 1: half is 1 and base moves to the element 1; length
    // 2 gives half 1 again, 1 < 2 keeps base; the last test adds 1, so the result is 2. A value
    // equal to a threshold therefore falls in the cell above it.
    while (length > 1) {
        const size_t half = length >> 1;
        base = value < base[half] ? base : base + half;
        length -= half;
    }
    const size_t below = value < *base ? 0 : 1;
    return static_cast<size_t>(base - values) + below;
}

}  // namespace

// Cells run from most negative to most positive with the dead zone at zero_cell. With 8 levels
// that is cell 4, leaving four negative cells and three positive ones.
ECLMQuantizer::ECLMQuantizer(size_t level_count, float rate, float factor)
    : levels(level_count), zero_cell(level_count >> 1), target_rate(rate), deadzone_factor(factor) {
    // Four levels is the least allowed here: zero_cell is then 2, and both zero_cell - 1 and
    // zero_cell + 1 exist, which the quantize methods rely on when they push a value out of the
    // zero cell.
    if (level_count < 4 || level_count > kMaximumLevels) {
        throw std::invalid_argument("quantizer levels must be in [4, 256]");
    }
    if (!std::isfinite(rate) || rate < 0.0f || rate > 8.0f) {
        throw std::invalid_argument("target rate must be finite and in [0, 8]");
    }
    if (!std::isfinite(factor) || factor < 0.0f) {
        throw std::invalid_argument("deadzone factor must be finite and non-negative");
    }
    reconstruction.assign(levels, 0.0f);
    codebook.assign(levels, 0.0f);
    // One more entry than cells, because cell c lies between thresholds[c] and thresholds[c + 1].
    // Searches skip the two outer entries and use the levels - 1 interior ones from thresholds[1].
    thresholds.assign(levels + 1, 0.0f);
    cell_probabilities.assign(levels, 0.0f);
    code_probabilities.assign(levels, 0.0f);
}

ECLMQuantizer::ECLMQuantizer(float rate, float factor) : ECLMQuantizer(levels_for_rate(rate), rate, factor) {}

size_t ECLMQuantizer::levels_for_rate(float rate) {
    if (!std::isfinite(rate)) {
        throw std::invalid_argument("target rate must be finite");
    }
    // The clamp only shapes the level count; the three-argument constructor
    // validates the rate itself.
    const float clamped = std::clamp(rate, 0.0f, 8.0f);
    const double power = static_cast<double>(std::exp2f(clamped));
    // Rate 2.5 gives 2^2.5, about 5.66, hence 6 levels; rate 1 gives 2, which the lower bound
    // raises to 4.
    const long rounded = std::lround(power);
    return static_cast<size_t>(std::clamp(rounded, 4L, 256L));
}

// Copies the tables kept in cell order into the ones indexed by code. It has to follow every
// change of reconstruction or cell_probabilities, or the code tables go stale.
void ECLMQuantizer::rebuild_code_views() {
    for (size_t cell = 0; cell < levels; ++cell) {
        const uint8_t code = code_for_cell(cell);
        codebook[code] = reconstruction[cell];
        code_probabilities[code] = cell_probabilities[cell];
    }
}

void ECLMQuantizer::rebuild_codebook() {
    rebuild_code_views();
    rebuild_polynomial();
}

void ECLMQuantizer::rebuild_polynomial() {
    // The fit takes the thresholds, the dead zone and alpha but not the reconstruction, so a refit
    // that moves only reconstruction values can leave the estimator alone.
    polynomial = simd::PiecewisePolynomialQuantizer::fit(std::span<const float>(thresholds), zero_cell, deadzone_width,
                                                         model.alpha);
}

size_t ECLMQuantizer::exact_cell(float value) const {
    return scalar::upper_cell(thresholds.data() + 1, static_cast<ptrdiff_t>(levels) - 1, value);
}

// Returns false only for an empty input, telling the caller that nothing needs rebuilding. The
// scalar loops throw on a non-finite sample before take_bin_means runs, so reconstruction is then
// still unchanged.
bool ECLMQuantizer::bin_reconstruction_samples(const float* samples, size_t count) {
    if (count == 0) {
        return false;
    }
    if (samples == nullptr) {
        throw std::invalid_argument("null quantizer training input");
    }
    std::array<double, kMaximumLevels> sums{};
    std::array<uint64_t, kMaximumLevels> counts{};
    const float* interior = thresholds.data() + 1;
    const size_t interior_count = levels - 1;
    // On increasing thresholds the cell is the count of thresholds at or below
    // the value, which a binary search of fixed steps finds without a branch
    // that depends on the value; otherwise the plain search decides.
    const bool ordered = sorted_without_nan(interior, interior_count);
    // When the kernel reports that it did not run, control falls to the next branch, which adds to
    // the same sums and counts and so needs them still zero.
    if (ordered && interior_count < simd::kBinKernelCells &&
        bin_cells_with_kernel(samples, count, interior, interior_count, sums.data(), counts.data())) {
        // Binned with the sums in registers.
    } else if (ordered) {
        for (size_t i = 0; i < count; ++i) {
            const float value = samples[i];
            if (!is_finite_f32(value)) {
                throw std::invalid_argument("quantizer training input must be finite");
            }
            const size_t cell = count_at_or_below(interior, interior_count, value);
            sums[cell] += static_cast<double>(value);
            ++counts[cell];
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            const float value = samples[i];
            if (!is_finite_f32(value)) {
                throw std::invalid_argument("quantizer training input must be finite");
            }
            const size_t cell = exact_cell(value);
            sums[cell] += static_cast<double>(value);
            ++counts[cell];
        }
    }
    take_bin_means(sums.data(), counts.data());
    return true;
}

void ECLMQuantizer::take_bin_means(const double* sums, const uint64_t* counts) {
    for (size_t cell = 0; cell < levels; ++cell) {
        // A cell without samples keeps its earlier reconstruction value, which also avoids
        // dividing zero by zero. Three samples summing to 4.5 give 1.5.
        if (cell != zero_cell && counts[cell] > 0) {
            const double mean = sums[cell] / static_cast<double>(counts[cell]);
            reconstruction[cell] = static_cast<float>(mean);
        }
    }
    // The dead zone decodes to exactly zero, whatever the mean of the samples that fell in it.
    reconstruction[zero_cell] = 0.0f;
}

void ECLMQuantizer::fit_reconstruction_samples(const float* samples, size_t count) {
    if (bin_reconstruction_samples(samples, count)) {
        rebuild_codebook();
    }
}

// The sums and counts are indexed by cell, not by code, and need at least levels entries.
// sample_count only tells whether there is anything to take; it does not enter the means.
void ECLMQuantizer::fit_reconstruction_binned_keeping_estimator(const double* sums, const uint64_t* counts,
                                                                size_t sample_count) {
    if (sample_count == 0) {
        return;
    }
    take_bin_means(sums, counts);
    rebuild_code_views();
}

void ECLMQuantizer::fit_reconstruction_samples_keeping_estimator(const float* samples, size_t count) {
    if (bin_reconstruction_samples(samples, count)) {
        rebuild_code_views();
    }
}

uint8_t ECLMQuantizer::quantize(float value) const {
    if (!is_finite_f32(value)) {
        throw std::invalid_argument("quantizer input must be finite");
    }
    return scalar::quantize_finite(polynomial, thresholds.data() + 1, static_cast<ptrdiff_t>(levels) - 1, zero_cell,
                                   deadzone_width, tail_start, value);
}

// Turns kernel estimates into exact codes: thresholds[c] < x <= thresholds[c + 1].
void ECLMQuantizer::correct_estimates(const float* values, uint8_t* codes, size_t count) const {
    const float* boundary = thresholds.data();
    const size_t top = levels - 1;
    for (size_t i = 0; i < count; ++i) {
        const float value = values[i];
        // The dead zone includes both its edges and is decided before the estimate is looked at,
        // so the estimate cannot affect code 0.
        if (std::fabs(value) <= deadzone_width) {
            codes[i] = 0;
            continue;
        }
        // On entry codes[i] holds an estimated cell index; the final line of the loop overwrites
        // it with the code.
        size_t cell = codes[i];
        if (cell > top) {
            cell = top;  // only reachable with an estimator fitted to other cells
        }
        // Walks down, then up, until the value lies between its cell's thresholds, so on
        // increasing thresholds a poor estimate costs steps but not correctness. With boundary[5]
        // = 1, boundary[6] = 2 and value 1.5, an estimate of 6 steps down once to 5 and stays
        // there.
        while (cell > 0 && value <= boundary[cell]) {
            --cell;
        }
        while (cell + 1 < levels && value > boundary[cell + 1]) {
            ++cell;
        }
        // A value that got past the dead zone test must not receive the zero cell, so its sign
        // picks the neighbouring cell.
        if (cell == zero_cell) {
            cell = value >= 0.0f ? zero_cell + 1 : zero_cell - 1;
        }
        codes[i] = code_for_cell(cell);
    }
}

void ECLMQuantizer::quantize(const float* values, uint8_t* codes, size_t count) const {
    check_array_input(values, codes, count);
    // The kernel uses codes as scratch space for its estimates, so the correction has to follow
    // directly on the same buffer.
    simd::polynomial_quantize(values, polynomial, codes, count);
    correct_estimates(values, codes, count);
}

void ECLMQuantizer::quantize_polynomial_backend(const float* values, uint8_t* codes, size_t count,
                                                simd::Backend backend) const {
    check_array_input(values, codes, count);
    simd::polynomial_quantize_backend(backend, values, polynomial, codes, count);
    correct_estimates(values, codes, count);
}

void ECLMQuantizer::quantize_exact(const float* values, uint8_t* codes, size_t count) const {
    if (count > 0 && (values == nullptr || codes == nullptr)) {
        throw std::invalid_argument("null quantizer array");
    }
    // Values are checked as they are coded, so when a non-finite one throws, the codes before it
    // have already been written.
    for (size_t i = 0; i < count; ++i) {
        const float value = values[i];
        if (!is_finite_f32(value)) {
            throw std::invalid_argument("quantizer input must be finite");
        }
        if (std::fabs(value) <= deadzone_width) {
            codes[i] = 0;
            continue;
        }
        size_t cell = exact_cell(value);
        if (cell == zero_cell) {
            cell = value >= 0.0f ? zero_cell + 1 : zero_cell - 1;
        }
        codes[i] = code_for_cell(cell);
    }
}

// Alternates between assigning samples to codes and moving values and thresholds to fit them. With
// zero iterations only the probabilities are measured, on the thresholds as they stand.
void ECLMQuantizer::fit_samples(const float* samples, size_t count, unsigned iterations) {
    if (count == 0) {
        return;
    }
    if (samples == nullptr) {
        throw std::invalid_argument("null quantizer training input");
    }
    std::array<double, kMaximumLevels> sums{};
    std::array<uint64_t, kMaximumLevels> counts{};
    for (unsigned iteration = 0; iteration < iterations; ++iteration) {
        sums.fill(0.0);
        counts.fill(0);
        for (size_t i = 0; i < count; ++i) {
            const float value = samples[i];
            const uint8_t code = quantize(value);
            // Sums and counts are indexed by code here, unlike in the binning above. Code 0 is
            // left out because its value is fixed at zero.
            if (code != 0) {
                sums[code] += static_cast<double>(value);
                ++counts[code];
            }
        }
        for (size_t code = 1; code < levels; ++code) {
            // A code that drew no samples keeps its previous codebook value, so the codebook must
            // already be filled when this starts.
            if (counts[code] > 0) {
                const double mean = sums[code] / static_cast<double>(counts[code]);
                codebook[code] = static_cast<float>(mean);
            }
        }
        codebook[0] = 0.0f;
        for (size_t cell = 0; cell < levels; ++cell) {
            reconstruction[cell] = codebook[code_for_cell(cell)];
        }
        for (size_t i = 1; i < levels; ++i) {
            // The two edges of the dead zone stay put, as do the outermost thresholds, which the
            // loop bounds exclude. The others move midway between neighbouring values: 1 and 2
            // give 1.5.
            if (i == zero_cell || i == zero_cell + 1) {
                continue;
            }
            const float sum = reconstruction[i - 1] + reconstruction[i];
            thresholds[i] = sum * 0.5f;
        }
    }
    std::fill(cell_probabilities.begin(), cell_probabilities.end(), 0.0f);
    for (size_t i = 0; i < count; ++i) {
        // A separate pass, since the last iteration moved the thresholds after its samples were
        // assigned. The counts then become fractions: 25 of 100 samples give 0.25.
        const size_t cell = cell_for_code(quantize(samples[i]));
        if (cell < levels) {
            cell_probabilities[cell] += 1.0f;
        }
    }
    const float sample_count = static_cast<float>(count);
    for (float& probability : cell_probabilities) {
        probability = probability / sample_count;
    }
    // Runs last because the code tables and the estimator are derived from the final
    // reconstruction, probabilities and thresholds.
    rebuild_codebook();
}

}  // namespace orvane
