// The few bytes before a segment's payload: predictor id and partial flag,
// then the sample count of a partial segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dense/dense_format.hpp"

namespace orvane::dense {

inline void append_segment_header(std::vector<uint8_t>& out, uint8_t predictor, size_t count, size_t segment_samples) {
    const bool partial = count < segment_samples;
    out.push_back(static_cast<uint8_t>(predictor | (partial ? kPartialFlag : 0)));
    if (partial) append_varint(out, static_cast<uint32_t>(count));
}

}  // namespace orvane::dense
