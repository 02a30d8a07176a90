// The block record's framing and fixed fields, read and written.
#include "common/block_record.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_order.hpp"
#include "common/crc32c.hpp"

namespace orvane {

uint64_t read_body_size(const uint8_t* record) {
    return load_u32(record);
}

BlockFields read_block_fields(const uint8_t* record) {
    BlockFields fields;
    fields.sample_count = load_u32(record + kRecordSampleCountOffset);
    fields.predictor_mode = load_u8(record + kRecordPredictorModeOffset);
    fields.quantization_mode = load_u8(record + kRecordQuantizationModeOffset);
    fields.block_flags = load_u16(record + kRecordBlockFlagsOffset);
    fields.predictor_parameter = load_f32(record + kRecordPredictorParameterOffset);
    fields.model_scale = load_f32(record + kRecordModelScaleOffset);
    fields.model_shape = load_f32(record + kRecordModelShapeOffset);
    fields.level_count = load_u16(record + kRecordLevelCountOffset);
    fields.block_extension = load_u16(record + kRecordBlockExtensionOffset);
    fields.payload_size = load_u32(record + kRecordPayloadSizeOffset);
    return fields;
}

bool has_zero_padding(const uint8_t* record, uint64_t body_size, uint64_t record_size) {
    for (uint64_t offset = kRecordBodyOffset + body_size + kBodyCrcBytes; offset < record_size; ++offset) {
        if (record[offset] != 0) {
            return false;
        }
    }
    return true;
}

bool body_crc_matches(const uint8_t* record, uint64_t body_size) {
    return crc32c(record + kRecordBodyOffset, body_size) == load_u32(record + kRecordBodyOffset + body_size);
}

// The body is written in place and the prefix patched afterwards, which saves copying it through a second buffer.
void write_block_record(std::vector<uint8_t>& out, const BlockFields& fields, std::span<const float> codebook,
                        std::span<const uint8_t> payload) {
    const size_t prefix_at = out.size();
    append_u32(out, 0);
    const size_t body_at = out.size();
    append_u32(out, fields.sample_count);
    append_u8(out, fields.predictor_mode);
    append_u8(out, fields.quantization_mode);
    append_u16(out, fields.block_flags);
    append_f32(out, fields.predictor_parameter);
    append_f32(out, fields.model_scale);
    append_f32(out, fields.model_shape);
    append_u16(out, static_cast<uint16_t>(codebook.size()));
    append_u16(out, fields.block_extension);
    append_u32(out, static_cast<uint32_t>(payload.size()));
    for (const float level : codebook) append_f32(out, level);
    out.insert(out.end(), payload.begin(), payload.end());

    const size_t body_size = out.size() - body_at;
    store_u32(out.data() + prefix_at, static_cast<uint32_t>(body_size));
    append_u32(out, crc32c(out.data() + body_at, body_size));
    out.resize(prefix_at + static_cast<size_t>(record_size_for_body(body_size)), 0);
}

}  // namespace orvane
