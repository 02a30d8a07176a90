// The whole-stream reader: every check of the header, the records and the
// index footer, and the samples rebuilt into the caller's array.
#pragma once

#include <cstdint>
#include <span>

namespace orvane::internal {

// Decodes the stream that fills `stream` exactly into `out`, whose length must be the stream's sample count.
// Every failure is a CorruptedStreamException (or one of its subclasses); `out` is then unspecified.
void decompress_stream(std::span<const uint8_t> stream, std::span<float> out);

}  // namespace orvane::internal
