// The one shape shared by the block coders. The stream assembly in compress()
// chooses the predictor, hands the block to a coder as a BlockInput and frames
// the BlockBody it gets back; it neither knows nor cares which coder ran.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/block_record.hpp"
#include "model/predictor.hpp"
#include "orvane/codec.hpp"

namespace orvane {

// One block of raw input samples (1 to kSamplesPerBlock of them, all finite) with the
// predictor that compress() chose for it. The samples are borrowed from the
// caller's array for the duration of the call.
struct BlockInput {
    const float* samples = nullptr;
    size_t count = 0;
    uint64_t first_sample = 0;    // stream position of samples[0]
    uint64_t stream_samples = 0;  // samples of the whole stream (0: this block ends it)
    PredictorMode predictor_mode = PredictorMode::Previous;
    float predictor_parameter = 0.0f;
};

// Everything of a block body that the coder decides: the fields after
// predictor_parameter, plus the codebook (empty for error-bounded blocks, so
// level_count is codebook.size()) and the rANS payload.
struct BlockBody {
    QuantizationMode quantization_mode = QuantizationMode::Codebook;
    // The predictor the record is written with: the block's own, unless the
    // rate coder found the previous-sample predictor better in closed loop.
    PredictorMode predictor_mode = PredictorMode::Previous;
    float predictor_parameter = 0.0f;
    float model_scale = 0.0f;
    float model_shape = 0.0f;
    std::vector<float> codebook;
    std::vector<uint8_t> payload;
};

// Stream bytes already spent or reserved by one compress() call: the header,
// the whole index footer (when present) and the padded records of the blocks
// coded so far. It only matters to the rate-targeted coder, which advances it
// by the wire size of the record it produced and keeps the state of its runs
// beside it; the error-bounded coder leaves it alone.
struct CommittedBytes {
    uint64_t value = 0;
    // What the rate coder's blocks of the current run have spent so far.
    uint64_t spent_in_run = 0;
    // Per predictor, the quantizer step the rate coder last found for it in
    // the current run (0 before any): neighbouring blocks need similar steps,
    // so the next search starts there.
    std::array<float, 3> previous_steps{};
};

// Every block coder has this signature, so the assembly picks one per call by
// the codec's mode and runs the same framing around both.
using BlockCoder = BlockBody (*)(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed);

}  // namespace orvane
