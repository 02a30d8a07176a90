// The scalar closed loop: prediction from rebuilt samples, quantization and rebuild, block by block.
#include "model/closed_loop.hpp"

#include <stdexcept>

#include "common/finite.hpp"
#include "dispatch/dispatch.hpp"

namespace orvane {

namespace {

// One closed loop: predict from the two samples rebuilt last, quantize the
// residual, rebuild as the decoder will. The predictor mode is a template
// argument so that the per-sample switch folds away.
template <PredictorMode Mode, OverflowStop Stop>
class ClosedLoop {
public:
    // Resets only the counts and flags; the per-sample arrays keep old contents beyond the samples
    // this pass writes. The quantizer and record are held by reference and must outlive the loop.
    // binned stays false because this loop never fills the cell bins.
    ClosedLoop(const ECLMQuantizer& quantizer, ClosedLoopRecord& record)
        : quantizer_(quantizer),
          codebook_(quantizer.codebook.data()),
          code_count_(quantizer.codebook.size()),
          record_(record) {
        record_.occurrences.fill(0);
        record_.non_finite = false;
        record_.binned = false;
    }

    // Must be called with i rising by one from 0, because the prediction depends on the two
    // samples rebuilt by the preceding calls, which start as 0.
    ORVANE_ALWAYS_INLINE void step(size_t i, float sample, float parameter) {
        const float prediction = predict_sample(Mode, parameter, i, previous_, before_previous_);
        const float residual = sample - prediction;
        const uint8_t code = quantizer_.quantize(residual);
        // Guards the codebook read on the next line: a uint8_t code can reach 255 while the
        // codebook may be shorter.
        if (code >= code_count_) throw std::out_of_range("quantizer code outside its codebook");
        // Adds the codebook value, not the residual, so the quantization error enters the next
        // prediction just as it will in the decoder. With prediction 1.0, residual 0.30 and
        // codebook value 0.25, the next step starts from 1.25 rather than 1.30.
        const float rebuilt = prediction + codebook_[code];
        if (!is_finite_f32(rebuilt)) {
            // With Stop the throw comes before sample i is stored or counted. Without it the
            // sample is recorded and flagged.
            if constexpr (Stop == OverflowStop::Stop) throw std::overflow_error("rate-targeted predictor overflow");
            record_.non_finite = true;
        }
        record_.residuals[i] = residual;
        record_.reconstruction[i] = rebuilt;
        record_.codes[i] = code;
        ++record_.occurrences[code];
        // The older value must be saved first, or both history slots would hold the new sample.
        before_previous_ = previous_;
        previous_ = rebuilt;
    }

private:
    const ECLMQuantizer& quantizer_;
    const float* codebook_;
    size_t code_count_;
    ClosedLoopRecord& record_;
    float previous_ = 0.0f;
    float before_previous_ = 0.0f;
};

// Each call builds a fresh loop, so no prediction history carries over from one block to the next.
template <PredictorMode Mode, OverflowStop Stop>
void closed_loop_with(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record) {
    ClosedLoop<Mode, Stop> loop(quantizer, record);
    for (size_t i = 0; i < input.count; ++i) loop.step(i, input.samples[i], input.parameter);
}

// Chooses the mode once per pass, so the per-sample loop has no branch on it.
template <OverflowStop Stop>
void closed_loop_scalar(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record) {
    switch (input.mode) {
        case PredictorMode::Harmonic: closed_loop_with<PredictorMode::Harmonic, Stop>(input, quantizer, record); return;
        case PredictorMode::Linear: closed_loop_with<PredictorMode::Linear, Stop>(input, quantizer, record); return;
        case PredictorMode::Previous:
        default:  // predict_sample treats any other value as Previous
            closed_loop_with<PredictorMode::Previous, Stop>(input, quantizer, record);
            return;
    }
}

// The two loops share the input but no state, since each predicts from its own rebuilt samples.
// Within a sample the first quantizer steps first, so its exception wins if both would fail there.
// The two records must be distinct objects.
template <PredictorMode Mode>
void closed_loops_together_with(const ClosedLoopInput& input, const ECLMQuantizer& first,
                                ClosedLoopRecord& first_record, const ECLMQuantizer& second,
                                ClosedLoopRecord& second_record) {
    ClosedLoop<Mode, OverflowStop::None> first_loop(first, first_record);
    ClosedLoop<Mode, OverflowStop::None> second_loop(second, second_record);
    for (size_t i = 0; i < input.count; ++i) {
        first_loop.step(i, input.samples[i], input.parameter);
        second_loop.step(i, input.samples[i], input.parameter);
    }
}

#if ORVANE_X86

bool fma_kernels() {
    return dispatch::avx2_kernels();
}

// The result points into the quantizer and owns nothing, so it must not outlive it. The
// initializer is positional: its order has to follow the fields of ClosedLoopQuantizer.
simd::ClosedLoopQuantizer flatten(const ECLMQuantizer& quantizer) {
    return simd::ClosedLoopQuantizer{quantizer.codebook.data(), quantizer.codebook.size(), quantizer.thresholds.data(),
                                     quantizer.levels,          quantizer.zero_cell,       quantizer.deadzone_width,
                                     quantizer.tail_start,      &quantizer.polynomial};
}

// Does for the kernels what the ClosedLoop constructor does for the plain loop. Clearing matters
// because the kernels add to occurrences and bins, so counts from an earlier pass would otherwise
// leak in.
simd::ClosedLoopTrack open_track(ClosedLoopRecord& record, ResidualBins bins) {
    record.occurrences.fill(0);
    record.non_finite = false;
    record.binned = false;
    double* sums = nullptr;
    uint64_t* counts = nullptr;
    // When bins are skipped, the record's sums and counts keep their old contents, and binned is
    // what tells a caller not to read them.
    if (bins == ResidualBins::Fill) {
        record.cell_sums.fill(0.0);
        record.cell_counts.fill(0);
        sums = record.cell_sums.data();
        counts = record.cell_counts.data();
    }
    return simd::ClosedLoopTrack{record.residuals.data(),
                                 record.reconstruction.data(),
                                 record.codes.data(),
                                 record.occurrences.data(),
                                 sums,
                                 counts,
                                 false,
                                 false};
}

// The exceptions the plain loop would have raised at the same sample.
void raise_end(simd::ClosedLoopEnd end) {
    // The kernels report failure as a value, so the exception types and texts are repeated here.
    // They must stay equal to those of quantize and step, or callers would see different errors
    // depending on the backend.
    switch (end) {
        case simd::ClosedLoopEnd::NonFiniteResidual: throw std::invalid_argument("quantizer input must be finite");
        case simd::ClosedLoopEnd::CodeOutsideCodebook: throw std::out_of_range("quantizer code outside its codebook");
        case simd::ClosedLoopEnd::Overflow: throw std::overflow_error("rate-targeted predictor overflow");
        case simd::ClosedLoopEnd::Complete:
        default: return;
    }
}

#endif

void check_capacity(const ClosedLoopInput& input) {
    // The record's arrays have fixed size and step does not check i, so this test is what keeps
    // the writes in bounds. A full block of 2048 samples passes; 2049 throws.
    if (input.count > kClosedLoopCapacity) throw std::invalid_argument("closed loop input exceeds one block");
}

}  // namespace

namespace simd {

// Turns the runtime stop choice into a template argument, so a pass without the stop contains no
// throw for overflow.
void run_closed_loop_scalar(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record,
                            OverflowStop stop) {
    check_capacity(input);
    if (stop == OverflowStop::Stop) {
        closed_loop_scalar<OverflowStop::Stop>(input, quantizer, record);
    } else {
        closed_loop_scalar<OverflowStop::None>(input, quantizer, record);
    }
}

void run_closed_loops_together_scalar(const ClosedLoopInput& input, const ECLMQuantizer& first,
                                      ClosedLoopRecord& first_record, const ECLMQuantizer& second,
                                      ClosedLoopRecord& second_record) {
    check_capacity(input);
    switch (input.mode) {
        case PredictorMode::Harmonic:
            closed_loops_together_with<PredictorMode::Harmonic>(input, first, first_record, second, second_record);
            return;
        case PredictorMode::Linear:
            closed_loops_together_with<PredictorMode::Linear>(input, first, first_record, second, second_record);
            return;
        case PredictorMode::Previous:
        default:
            closed_loops_together_with<PredictorMode::Previous>(input, first, first_record, second, second_record);
            return;
    }
}

#if ORVANE_X86

void run_closed_loop_fma(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record,
                         OverflowStop stop, ResidualBins bins) {
    check_capacity(input);
    const ClosedLoopQuantizer flat = flatten(quantizer);
    ClosedLoopTrack track = open_track(record, bins);
    const ClosedLoopEnd end = closed_loop_avx2(input, flat, track, stop == OverflowStop::Stop);
    // The kernel sets its flags in the track, not in the record. They are copied back before
    // raise_end, so the record carries them even when that throws.
    record.non_finite = track.non_finite;
    record.binned = track.binned;
    raise_end(end);
}

void run_closed_loops_together_fma(const ClosedLoopInput& input, const ECLMQuantizer& first,
                                   ClosedLoopRecord& first_record, const ECLMQuantizer& second,
                                   ClosedLoopRecord& second_record, ResidualBins first_bins) {
    check_capacity(input);
    const ClosedLoopQuantizer first_flat = flatten(first);
    const ClosedLoopQuantizer second_flat = flatten(second);
    ClosedLoopTrack first_track = open_track(first_record, first_bins);
    // Bins are offered for the first pass only. open_track has already set the second record's
    // binned to false, which is why only the first is copied back below.
    ClosedLoopTrack second_track = open_track(second_record, ResidualBins::Skip);
    const ClosedLoopEnd end = closed_loops_together_avx2(input, first_flat, first_track, second_flat, second_track);
    first_record.non_finite = first_track.non_finite;
    second_record.non_finite = second_track.non_finite;
    first_record.binned = first_track.binned;
    raise_end(end);
}

#endif

}  // namespace simd

void run_closed_loop(const ClosedLoopInput& input, const ECLMQuantizer& quantizer, ClosedLoopRecord& record,
                     OverflowStop stop, ResidualBins bins) {
#if ORVANE_X86
    if (fma_kernels()) {
        simd::run_closed_loop_fma(input, quantizer, record, stop, bins);
        return;
    }
#endif
    (void)bins;
    // The plain loop does not bin. A caller that passed Fill must therefore test record.binned and
    // be ready to bin the residuals itself.
    simd::run_closed_loop_scalar(input, quantizer, record, stop);
}

void run_closed_loops_together(const ClosedLoopInput& input, const ECLMQuantizer& first, ClosedLoopRecord& first_record,
                               const ECLMQuantizer& second, ClosedLoopRecord& second_record, ResidualBins first_bins) {
#if ORVANE_X86
    // The same backend test as for a single pass, so paired and single passes run on the same kind
    // of loop.
    if (fma_kernels()) {
        simd::run_closed_loops_together_fma(input, first, first_record, second, second_record, first_bins);
        return;
    }
#endif
    (void)first_bins;
    simd::run_closed_loops_together_scalar(input, first, first_record, second, second_record);
}

}  // namespace orvane
