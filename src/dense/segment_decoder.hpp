// Decoding of one segment body (already checked against its CRC32-C).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::dense {

// The sample count a body declares: the segment size, or the count of a
// partial segment. Throws CorruptedStreamException on a malformed header.
size_t segment_body_count(const uint8_t* body, size_t size, size_t segment_samples);

// Decodes a body into out[0, count), count being segment_body_count().
void decode_segment(const uint8_t* body, size_t size, size_t segment_samples, double error_bound, float* out);

}  // namespace orvane::dense
