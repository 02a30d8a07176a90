// Joining and splitting streams at block boundaries, by copying block records
// as they are: nothing is decoded or compressed again, and the samples decoded
// from the result equal those decoded from the input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// One version 6 stream, indexed when asked, holding the block records of every frame of `parts` in order. Each
// part is a sequence of complete streams written back to back (an incremental stream, such as StreamEncoder
// writes, or a single stream). Every frame is checked as whole-stream decompression checks its header, framing,
// record checksums and index footer (CorruptedStreamException and its subclasses, with the readers' messages);
// the record bodies are not decoded. Frames that cannot form one stream raise std::invalid_argument: frames of
// both modes ("frames differ in quantization mode"), or a block shorter than 2048 samples anywhere but last
// ("only the last joined block may hold fewer than 2048 samples"). Frames without samples contribute nothing.
std::vector<uint8_t> join_streams(std::span<const std::span<const uint8_t>> parts, bool indexed);

// The inverse: the records of one whole stream as frames of `blocks_per_frame` blocks each (the last frame may
// hold fewer), written back to back as an incremental stream, each frame indexed when asked. A stream without
// samples gives one frame without samples. `blocks_per_frame` 0 raises std::invalid_argument
// "blocks per frame must be positive"; bytes after the stream raise CorruptedStreamException
// "inconsistent stream framing".
std::vector<uint8_t> split_stream(std::span<const uint8_t> stream, uint32_t blocks_per_frame, bool indexed);

}  // namespace orvane
