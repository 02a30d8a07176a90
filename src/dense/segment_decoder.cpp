// Segment decoding: the same traversal as the encoder, with each visit
// decoding a quantum (or an escaped sample) and rebuilding the sample.
#include "dense/segment_decoder.hpp"

#include <bit>
#include <cmath>

#include "common/byte_order.hpp"
#include "common/compiler.hpp"
#include "dense/binary_coder.hpp"
#include "dense/dense_errors.hpp"
#include "dense/dense_format.hpp"
#include "dense/grid.hpp"
#include "dense/predictors.hpp"
#include "dense/quantum_model.hpp"
#include "dense/reconstruction.hpp"
#include "orvane/errors.hpp"

namespace orvane::dense {

namespace {

// Turns one segment body back into floats. One header parser serves both entry points: the count
// query keeps just the sample count, while the decoder also uses the predictor, its parameters and
// the payload offset. Control then splits three ways: a raw copy, grid indices summed from quanta,
// or a predictor traversal that adds a scaled quantum to each prediction. The last two share a
// binary decoder and an adaptive model, so symbols must be read in exactly the order they were
// coded.
struct SegmentHeader {
    uint8_t predictor = 0;
    size_t count = 0;
    size_t size = 0;  // bytes before the payload
    Coefficients coefficients{};
    double grid = 0.0;
};

SegmentHeader parse_segment_header(const uint8_t* body, size_t size, size_t segment_samples) {
    if (size == 0) throw CorruptedStreamException(kErrorSegment);
    const uint8_t first = body[0];
    SegmentHeader header;
    header.predictor = first & kPredictorMask;
    header.count = segment_samples;
    header.size = 1;
    if ((first & kReservedBodyBits) != 0 ||
        (!is_coded_predictor(header.predictor) && header.predictor != kPredictorGrid &&
         header.predictor != kPredictorVerbatim))
        throw CorruptedStreamException(kErrorSegment);
    if (first & kPartialFlag) {
        uint32_t count = 0;
        const size_t used = read_varint(body + 1, body + size, count);
        // A partial count runs from 1 to segment_samples - 1; a full segment must come without the
        // flag, matching how the encoder sets it.
        if (used == 0 || count == 0 || count >= segment_samples) throw CorruptedStreamException(kErrorSegment);
        header.count = count;
        header.size += used;
    }
    // Exact equality lets the verbatim copy run without bounds checks: 3 samples need a payload of
    // exactly 12 bytes.
    if (header.predictor == kPredictorVerbatim && size - header.size != 4 * header.count)
        throw CorruptedStreamException(kErrorSegment);
    if (header.predictor == kPredictorDifferenceAutoregressive) {
        if (size - header.size < 2 * kAutoregressiveOrder) throw CorruptedStreamException(kErrorSegment);
        for (size_t k = 0; k < kAutoregressiveOrder; ++k)
            header.coefficients[k] = static_cast<int16_t>(load_u16(body + header.size + 2 * k));
        header.size += 2 * kAutoregressiveOrder;
    }
    if (header.predictor == kPredictorGrid) {
        if (size - header.size < sizeof(double)) throw CorruptedStreamException(kErrorSegment);
        header.grid = std::bit_cast<double>(load_u64(body + header.size));
        // NaN, infinities, zero and negative steps all stop here, before any index is scaled by
        // the step.
        if (!std::isfinite(header.grid) || !(header.grid > 0.0)) throw CorruptedStreamException(kErrorSegment);
        header.size += sizeof(double);
    }
    return header;
}

}  // namespace

size_t segment_body_count(const uint8_t* body, size_t size, size_t segment_samples) {
    // The whole header is parsed, so bad coefficients or a bad grid step throw here too, not just
    // a bad count.
    return parse_segment_header(body, size, segment_samples).count;
}

void decode_segment(const uint8_t* body, size_t size, size_t segment_samples, double error_bound, float* out) {
    const SegmentHeader header = parse_segment_header(body, size, segment_samples);
    const uint8_t* payload = body + header.size;
    if (header.predictor == kPredictorVerbatim) {
        for (size_t i = 0; i < header.count; ++i) out[i] = load_f32(payload + 4 * i);
        return;
    }
    BinaryDecoder coder(payload, body + size);
    // Starts afresh for each segment, as in the encoder; carried-over state would shift the
    // probabilities and garble the symbols.
    QuantumModel model;
    if (header.predictor == kPredictorGrid) {
        int64_t previous = 0;
        for (size_t i = 0; i < header.count; ++i) {
            int64_t quantum = 0;
            uint32_t bits = 0;
            if (model.decode(coder, quantum, bits)) {
                out[i] = std::bit_cast<float>(bits);
                // The next quantum is relative to this index, so it must be derived from the
                // escaped sample exactly as the encoder does.
                previous = grid_index_after_escape(out[i], header.grid, previous);
            } else {
                // Quanta 5 then -2 give indices 5 then 3.
                previous += quantum;
                out[i] = grid_value(previous, header.grid);
            }
        }
        return;
    }
    const double step = quantum_step(error_bound);
    // With a bound of 0.5 the step is 1.0, so prediction 10.25 and quantum 3 rebuild 13.25.
    traverse(header.predictor, header.coefficients, out, header.count,
             [&](size_t, double prediction) ORVANE_ALWAYS_INLINE_LAMBDA -> float {
                 int64_t quantum = 0;
                 uint32_t bits = 0;
                 if (model.decode(coder, quantum, bits)) return std::bit_cast<float>(bits);
                 return reconstruct(prediction, quantum, step);
             });
}

}  // namespace orvane::dense
