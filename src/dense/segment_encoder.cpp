// Segment encoding: closed-loop quantization (each prediction is formed from
// the reconstructions the decoder will hold), escapes where the rounded
// reconstruction would leave the bound, and the predictor chosen by trial.
#include "dense/segment_encoder.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "dense/binary_coder.hpp"
#include "dense/predictors.hpp"
#include "dense/quantum_model.hpp"
#include "dense/reconstruction.hpp"
#include "dense/segment_header.hpp"

namespace orvane::dense {

namespace {

// Quanta beyond this magnitude are escaped; class 30 is the largest coded.
constexpr double kLargestQuantum = 2147483647.0;

}  // namespace

SegmentEncoder::SegmentEncoder(double error_bound, size_t segment_samples)
    : bound_(error_bound),
      step_(quantum_step(error_bound)),
      segment_samples_(segment_samples),
      reconstruction_(segment_samples) {
    trial_.reserve(max_body_size(segment_samples));
    best_.reserve(max_body_size(segment_samples));
}

void SegmentEncoder::encode_with(uint8_t predictor, const float* x, size_t count, std::vector<uint8_t>& out) {
    append_segment_header(out, predictor, count, segment_samples_);
    BinaryEncoder coder(out);
    QuantumModel model;
    const double bound = bound_;
    const double step = step_;
    traverse(predictor, reconstruction_.data(), count, [&](size_t i, double prediction) -> float {
        const float sample = x[i];
        const double scaled = (static_cast<double>(sample) - prediction) / step;
        if (std::fabs(scaled) <= kLargestQuantum) {
            const int64_t quantum = static_cast<int64_t>(std::nearbyint(scaled));
            const float rebuilt = reconstruct(prediction, quantum, step);
            if (within_bound(rebuilt, sample, bound)) {
                model.encode(coder, quantum);
                return rebuilt;
            }
        }
        model.encode_escape(coder, std::bit_cast<uint32_t>(sample));
        return sample;
    });
    coder.finish();
}

void SegmentEncoder::encode(const float* x, size_t count, std::vector<uint8_t>& out) {
    bool have_best = false;
    for (uint8_t predictor : kCodedPredictors) {
        trial_.clear();
        encode_with(predictor, x, count, trial_);
        if (!have_best || trial_.size() < best_.size()) {
            best_.swap(trial_);
            have_best = true;
        }
    }
    const size_t verbatim_size = 1 + (count < segment_samples_ ? varint_size(static_cast<uint32_t>(count)) : 0) +
                                 4 * count;
    if (best_.size() >= verbatim_size) {
        append_segment_header(out, kPredictorVerbatim, count, segment_samples_);
        const size_t at = out.size();
        out.resize(at + 4 * count);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(x[i]);
            for (int b = 0; b < 4; ++b) out[at + 4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
        return;
    }
    out.insert(out.end(), best_.begin(), best_.end());
}

}  // namespace orvane::dense
