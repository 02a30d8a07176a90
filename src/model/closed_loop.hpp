// Closed-loop quantization of one block: every prediction is made from the
// samples already rebuilt, exactly as the decoder will rebuild them, and each
// residual is quantized by the single-value ECLMQuantizer::quantize.
//
// A pass is one long chain of dependent steps (predict, quantize, rebuild,
// predict again), so its speed is the latency of one step. Where the
// processor has FMA, a kernel with the whole step inlined (the cell estimate's
// fused multiply-adds as instructions instead of library calls) runs it; the
// plain loop runs elsewhere. Both give the same records bit for bit: fused
// multiply-add has one rounding whoever performs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/block_record.hpp"
#include "common/compiler.hpp"
#include "model/eclm_quantizer.hpp"
#include "model/predictor.hpp"

namespace orvane {

constexpr size_t kClosedLoopCapacity = kSamplesPerBlock;

// Everything one pass produces. A pass is a pure function of the quantizer and
// the samples, so one record serves every use of that pass.
struct ClosedLoopRecord {
    std::array<float, kClosedLoopCapacity> residuals;       // x[i] - prediction
    std::array<float, kClosedLoopCapacity> reconstruction;  // what the decoder rebuilds
    std::array<uint8_t, kClosedLoopCapacity> codes;
    std::array<uint32_t, 256> occurrences;  // per code; exact, at most 2048 each
    // Some rebuilt sample is NaN or infinite. A pass without the overflow stop
    // carries on after it; the quantizer then refuses the next residual, so a
    // pass that completes can only have its last sample non-finite.
    bool non_finite = false;
    // Per cell of the quantizer, the sum (in sample order) and count of the
    // residuals whose exact cell it is, as fit_reconstruction_samples bins them;
    // filled only when a pass was asked to bin and could do it on the way
    // (binned is then true).
    std::array<double, 256> cell_sums;
    std::array<uint64_t, 256> cell_counts;
    bool binned = false;
};

// The block as the closed loop reads it: at most kClosedLoopCapacity samples.
struct ClosedLoopInput {
    const float* samples = nullptr;
    size_t count = 0;
    PredictorMode mode = PredictorMode::Previous;
    float parameter = 0.0f;
};

enum class OverflowStop : uint8_t {
    None,  // carry on past a non-finite rebuilt sample (marked in the record)
    Stop,  // throw std::overflow_error "rate-targeted predictor overflow" before the next sample
};

enum class ResidualBins : uint8_t {
    Skip,
    Fill,  // bin the residuals by cell where the pass finds the exact cell anyway
};

// One pass. Throws std::invalid_argument "quantizer input must be finite" for a
// non-finite residual (from quantize), std::out_of_range "quantizer code outside
// its codebook" for a code without a codebook entry, and, with OverflowStop::Stop,
// the overflow error.
void run_closed_loop(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record,
                     OverflowStop stop, ResidualBins bins = ResidualBins::Skip);

// Two passes without the overflow stop, with different quantizers, stepped
// side by side: each is one long dependency chain, so together they cost little
// more than one. Both can fail only with the same message, so running them
// together raises exactly what running them one after the other would.
void run_closed_loops_together(const ClosedLoopInput& input, const ECLMQuantizer& first, ClosedLoopRecord& first_record,
                               const ECLMQuantizer& second, ClosedLoopRecord& second_record,
                               ResidualBins first_bins = ResidualBins::Skip);

namespace simd {

// The plain loops, whatever the backend (the reference of the kernels).
void run_closed_loop_scalar(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record,
                            OverflowStop stop);
void run_closed_loops_together_scalar(const ClosedLoopInput& input, const ECLMQuantizer& first,
                                      ClosedLoopRecord& first_record, const ECLMQuantizer& second,
                                      ClosedLoopRecord& second_record);

// The same passes with the FMA kernel; callable only where the processor has
// AVX2 and FMA.
#if ORVANE_X86
void run_closed_loop_fma(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record,
                         OverflowStop stop, ResidualBins bins = ResidualBins::Skip);
void run_closed_loops_together_fma(const ClosedLoopInput& input, const ECLMQuantizer& first,
                                   ClosedLoopRecord& first_record, const ECLMQuantizer& second,
                                   ClosedLoopRecord& second_record, ResidualBins first_bins = ResidualBins::Skip);
#endif

// What the kernel reads of a quantizer, flattened so that the kernel file
// touches no inline function of the shared headers.
struct ClosedLoopQuantizer {
    const float* codebook;
    size_t code_count;  // codebook entries
    const float* thresholds;
    size_t levels;
    size_t zero_cell;
    float deadzone_width;
    float tail_start;
    const PiecewisePolynomialQuantizer* estimator;
};

// Where a kernel pass writes; non_finite and binned as in ClosedLoopRecord.
// cell_sums and cell_counts are null when no bins are asked for.
struct ClosedLoopTrack {
    float* residuals;
    float* reconstruction;
    uint8_t* codes;
    uint32_t* occurrences;
    double* cell_sums;
    uint64_t* cell_counts;
    bool non_finite;
    bool binned;
};

// Why a kernel pass ended.
enum class ClosedLoopEnd : uint8_t { Complete, NonFiniteResidual, CodeOutsideCodebook, Overflow };

// The kernels proper (closed_loop_avx2.cpp). Occurrences and bins are added
// to, not reset.
#if ORVANE_X86
ClosedLoopEnd closed_loop_avx2(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer,
                               ClosedLoopTrack& track, bool stop_on_overflow);
ClosedLoopEnd closed_loops_together_avx2(const ClosedLoopInput& input, const ClosedLoopQuantizer& first,
                                         ClosedLoopTrack& first_track, const ClosedLoopQuantizer& second,
                                         ClosedLoopTrack& second_track);
#endif

}  // namespace simd

}  // namespace orvane
