// Binning samples by quantizer cell: per cell, the sum of its samples in
// sample order (double) and their count, as the reconstruction refit needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/compiler.hpp"

namespace orvane::simd {

// The most cells the vector kernel keeps in registers.
constexpr size_t kBinKernelCells = 16;

// For at most 15 interior thresholds in increasing order without NaN: the cell
// of a sample is the count of thresholds at or below it. sums and counts (16
// entries each) receive the bins; cells that get no sample hold 0. Every cell's
// sum adds its samples in sample order, each step one rounding as the plain
// loop makes it. Returns false, writing nothing, if a sample is not finite.
// AVX2 only.
#if ORVANE_X86
bool bin_cells_avx2(const float* samples, size_t count, const float* interior, size_t interior_count, double* sums,
                    uint64_t* counts);
#endif

}  // namespace orvane::simd
