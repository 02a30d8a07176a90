// A framed block record: the partition into blocks, the framing around a body
// (u32 body_size, the body, u32 CRC32-C of the body, zero padding to 64) and
// the body's fixed fields, with the one reader and writer of each.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

inline constexpr uint64_t kSamplesPerBlock = 2048;

inline constexpr uint64_t kRecordAlignment = 64;
inline constexpr uint64_t kBodySizePrefixBytes = 4;
inline constexpr uint64_t kBodyCrcBytes = 4;
inline constexpr uint64_t kRecordFramingBytes = kBodySizePrefixBytes + kBodyCrcBytes;

// Offsets inside a block record, counted from its body_size prefix; the fixed fields end where the codebook
// (codebook blocks) or the payload (error-bounded blocks) begins.
inline constexpr uint64_t kRecordBodyOffset = kBodySizePrefixBytes;
inline constexpr uint64_t kRecordSampleCountOffset = 4;
inline constexpr uint64_t kRecordPredictorModeOffset = 8;
inline constexpr uint64_t kRecordQuantizationModeOffset = 9;
inline constexpr uint64_t kRecordBlockFlagsOffset = 10;
inline constexpr uint64_t kRecordPredictorParameterOffset = 12;
inline constexpr uint64_t kRecordModelScaleOffset = 16;
inline constexpr uint64_t kRecordModelShapeOffset = 20;
inline constexpr uint64_t kRecordLevelCountOffset = 24;
inline constexpr uint64_t kRecordBlockExtensionOffset = 26;
inline constexpr uint64_t kRecordPayloadSizeOffset = 28;
inline constexpr uint64_t kRecordCodebookOffset = 32;

inline constexpr uint64_t kFixedBodySize = kRecordCodebookOffset - kRecordBodyOffset;
inline constexpr uint64_t kMinBodySize = kFixedBodySize;
inline constexpr uint64_t kMaxBodySize = uint64_t{1} << 24;
inline constexpr uint64_t kBytesPerLevel = 4;
inline constexpr uint64_t kMinLevelCount = 4;
inline constexpr uint64_t kMaxLevelCount = 256;

enum class QuantizationMode : uint8_t { Codebook = 0, ErrorBounded = 1 };

// The fixed fields of a body, as they stand on the wire.
struct BlockFields {
    uint32_t sample_count = 0;
    uint8_t predictor_mode = 0;
    uint8_t quantization_mode = 0;
    uint16_t block_flags = 0;
    float predictor_parameter = 0.0f;
    float model_scale = 0.0f;
    float model_shape = 0.0f;
    uint16_t level_count = 0;
    uint16_t block_extension = 0;
    uint32_t payload_size = 0;
};

// A record occupies body + prefix + CRC rounded up to the alignment.
inline constexpr uint64_t record_size_for_body(uint64_t body_size) {
    return (body_size + kRecordFramingBytes + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
}

// The body_size a record may declare.
inline constexpr bool is_valid_body_size(uint64_t body_size) {
    return body_size >= kMinBodySize && body_size <= kMaxBodySize;
}

// ceil(n / kSamplesPerBlock), written so that it cannot overflow.
inline constexpr uint64_t block_count_for(uint64_t sample_count) {
    return sample_count / kSamplesPerBlock + (sample_count % kSamplesPerBlock != 0 ? 1 : 0);
}

// The samples of block `block` of a stream of `sample_count` samples, for block < block_count_for(sample_count).
inline constexpr uint64_t block_sample_count(uint64_t sample_count, uint64_t block) {
    const uint64_t remaining = sample_count - block * kSamplesPerBlock;
    return remaining < kSamplesPerBlock ? remaining : kSamplesPerBlock;
}

// The body_size prefix of the record at `record` (4 readable bytes).
uint64_t read_body_size(const uint8_t* record);

// The fixed fields of the record at `record`, whose body holds at least kFixedBodySize bytes; nothing is checked.
BlockFields read_block_fields(const uint8_t* record);

// Whether the bytes after the body's CRC up to record_size are zero.
bool has_zero_padding(const uint8_t* record, uint64_t body_size, uint64_t record_size);

// Whether the CRC32-C after the body matches it.
bool body_crc_matches(const uint8_t* record, uint64_t body_size);

// Appends one whole record: prefix, fixed fields (fields.level_count and fields.payload_size are taken from the
// spans), codebook, payload, CRC and padding. The body must stay within kMaxBodySize.
void write_block_record(std::vector<uint8_t>& out, const BlockFields& fields, std::span<const float> codebook,
                        std::span<const uint8_t> payload);

}  // namespace orvane
