// Segment encoding: closed-loop quantization (each prediction is formed from
// the reconstructions the decoder will hold), escapes where the rounded
// reconstruction would leave the bound, grid segments coded by index, and the
// predictor chosen by estimate (and by trial when quanta are sparse).
#include "dense/segment_encoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "common/byte_order.hpp"
#include "dense/autoregressive_fit.hpp"
#include "dense/binary_coder.hpp"
#include "dense/grid.hpp"
#include "dense/predictors.hpp"
#include "dense/quantum_model.hpp"
#include "dense/reconstruction.hpp"
#include "dense/segment_header.hpp"

namespace orvane::dense {

namespace {

// Quanta beyond this magnitude are escaped; class 30 is the largest coded.
constexpr double kLargestQuantum = 2147483647.0;
// Below this estimated cost the runner-up predictor is coded too and the smaller body kept.
constexpr double kTrialBitsPerSample = 2.0;

// The quantum of one sample, or false when the sample must be escaped. The
// quotient uses the reciprocal step (a multiply instead of a division on the
// closed loop's critical path); the reconstruction check makes any choice
// safe, and a quantum it rejects is retried with the exact quotient.
struct Quantizer {
    double bound;
    double step;
    double inverse_step;

    bool quantize(float sample, double prediction, int64_t& quantum, float& rebuilt) const {
        const double difference = static_cast<double>(sample) - prediction;
        const double scaled = difference * inverse_step;
        if (std::fabs(scaled) <= kLargestQuantum) {
            quantum = static_cast<int64_t>(std::nearbyint(scaled));
            rebuilt = reconstruct(prediction, quantum, step);
            if (within_bound(rebuilt, sample, bound)) return true;
            const double exact = difference / step;
            if (std::fabs(exact) <= kLargestQuantum) {
                quantum = static_cast<int64_t>(std::nearbyint(exact));
                rebuilt = reconstruct(prediction, quantum, step);
                if (within_bound(rebuilt, sample, bound)) return true;
            }
        }
        return false;
    }
};

using ClassHistogram = std::array<uint32_t, kEscapeClass + 2>;

// Order-0 entropy of the size classes (with zero and escape as classes of their own), in bits.
double order0_bits(const ClassHistogram& histogram, size_t count) {
    double bits = 0.0;
    const double total = static_cast<double>(count);
    for (uint32_t c : histogram)
        if (c != 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / total);
    return bits;
}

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
    if (predictor == kPredictorGrid) return encode_grid(x, count, out);
    append_segment_header(out, predictor, count, segment_samples_);
    if (predictor == kPredictorDifferenceAutoregressive)
        for (int16_t c : coefficients_) append_u16(out, static_cast<uint16_t>(c));
    BinaryEncoder coder(out);
    QuantumModel model;
    const Quantizer quantizer{bound_, step_, 1.0 / step_};
    traverse(predictor, coefficients_, reconstruction_.data(), count, [&](size_t i, double prediction) -> float {
        const float sample = x[i];
        int64_t quantum = 0;
        float rebuilt = 0.0f;
        if (quantizer.quantize(sample, prediction, quantum, rebuilt)) {
            model.encode(coder, quantum);
            return rebuilt;
        }
        model.encode_escape(coder, std::bit_cast<uint32_t>(sample));
        return sample;
    });
    coder.finish();
}

void SegmentEncoder::encode_grid(const float* x, size_t count, std::vector<uint8_t>& out) {
    append_segment_header(out, kPredictorGrid, count, segment_samples_);
    append_u64(out, std::bit_cast<uint64_t>(grid_));
    BinaryEncoder coder(out);
    QuantumModel model;
    int64_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        int64_t index = 0;
        if (grid_index_of(x[i], grid_, previous, index)) {
            model.encode(coder, index - previous);
            previous = index;
        } else {
            model.encode_escape(coder, std::bit_cast<uint32_t>(x[i]));
            previous = grid_index_after_escape(x[i], grid_, previous);
        }
    }
    coder.finish();
}

double SegmentEncoder::estimate_grid_bits(const float* x, size_t count) const {
    ClassHistogram histogram{};
    double raw_bits = 64.0;  // the grid step
    int64_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        int64_t index = 0;
        if (grid_index_of(x[i], grid_, previous, index)) {
            const int64_t quantum = index - previous;
            const uint32_t magnitude = static_cast<uint32_t>(quantum < 0 ? -quantum : quantum);
            const unsigned width = static_cast<unsigned>(std::bit_width(magnitude));
            ++histogram[width];
            raw_bits += width;
            previous = index;
        } else {
            ++histogram[kEscapeClass + 1];
            raw_bits += 32.0;
            previous = grid_index_after_escape(x[i], grid_, previous);
        }
    }
    return order0_bits(histogram, count) + raw_bits;
}

// The closed loop alone, without coding: an order-0 estimate of the coded
// size from the histogram of size classes plus the bits below the leading one.
double SegmentEncoder::estimate_bits(uint8_t predictor, const float* x, size_t count) {
    ClassHistogram histogram{};
    double raw_bits = 0.0;
    const Quantizer quantizer{bound_, step_, 1.0 / step_};
    traverse(predictor, coefficients_, reconstruction_.data(), count, [&](size_t i, double prediction) -> float {
        const float sample = x[i];
        int64_t quantum = 0;
        float rebuilt = 0.0f;
        if (quantizer.quantize(sample, prediction, quantum, rebuilt)) {
            const uint32_t magnitude = static_cast<uint32_t>(quantum < 0 ? -quantum : quantum);
            const unsigned width = static_cast<unsigned>(std::bit_width(magnitude));
            ++histogram[width];
            raw_bits += width;  // sign plus the bits below the leading one
            return rebuilt;
        }
        ++histogram[kEscapeClass + 1];
        raw_bits += 32.0;
        return sample;
    });
    const double entropy_bits = order0_bits(histogram, count);
    const double parameter_bits = predictor == kPredictorDifferenceAutoregressive ? 16.0 * kAutoregressiveOrder : 0.0;
    return entropy_bits + raw_bits + parameter_bits;
}

void SegmentEncoder::encode(const float* x, size_t count, std::vector<uint8_t>& out) {
    coefficients_ = fit_difference_autoregressive(x, count);
    grid_ = detect_grid(x, count);
    // Predictors ranked by estimated size, smallest first (ties keep the lower id); the grid, when the
    // samples sit on one, competes with the others.
    std::array<std::pair<double, uint8_t>, std::size(kCodedPredictors) + 1> ranking{};
    for (size_t k = 0; k < std::size(kCodedPredictors); ++k)
        ranking[k] = {estimate_bits(kCodedPredictors[k], x, count), kCodedPredictors[k]};
    ranking.back() = {grid_ > 0.0 ? estimate_grid_bits(x, count) : INFINITY, kPredictorGrid};
    std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    best_.clear();
    encode_with(ranking[0].second, x, count, best_);
    if (ranking[0].first < kTrialBitsPerSample * static_cast<double>(count)) {
        // Sparse quanta are cheap to code and poorly estimated (the contexts shorten zero runs): the runner-up
        // is coded too and the smaller kept.
        trial_.clear();
        encode_with(ranking[1].second, x, count, trial_);
        if (trial_.size() < best_.size()) best_.swap(trial_);
    }
    const size_t verbatim_size =
        1 + (count < segment_samples_ ? varint_size(static_cast<uint32_t>(count)) : 0) + 4 * count;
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
