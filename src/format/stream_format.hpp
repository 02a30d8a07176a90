// The OrvaneStream wire format in one include: the layout the encoder and the
// readers share lives in common/; this adds the readers' own limits.
#pragma once

#include <cstdint>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "common/finite.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"

namespace orvane {

// StreamDecoder never buffers more than this many bytes.
inline constexpr uint64_t kStreamDecoderBufferLimit = uint64_t{1} << 28;

}  // namespace orvane
