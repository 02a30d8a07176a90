// One segment's body: header byte, count of a partial segment, then the
// quanta of the predictor that codes smallest (or the samples verbatim).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dense/predictors.hpp"

namespace orvane::dense {

class SegmentEncoder {
public:
    SegmentEncoder(double error_bound, size_t segment_samples);

    // Appends the body of samples [x, x + count) to `out`; a segment shorter
    // than the stream's segment size is the partial last one.
    void encode(const float* x, size_t count, std::vector<uint8_t>& out);

private:
    void encode_with(uint8_t predictor, const float* x, size_t count, std::vector<uint8_t>& out);
    double estimate_bits(uint8_t predictor, const float* x, size_t count);
    void encode_grid(const float* x, size_t count, std::vector<uint8_t>& out);
    double estimate_grid_bits(const float* x, size_t count) const;

    double bound_;
    double step_;
    size_t segment_samples_;
    Coefficients coefficients_{};
    double grid_ = 0.0;
    std::vector<float> reconstruction_;
    std::vector<uint8_t> trial_;
    std::vector<uint8_t> best_;
};

}  // namespace orvane::dense
