// The block record's framing and fixed fields, read and written.
#include "common/block_record.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "common/wire_fields.hpp"

namespace orvane {

namespace {

// A body's fixed fields in wire order; the codebook or the payload follows them.
using FieldLayout = WireLayout<WireField<&BlockFields::sample_count, kRecordSampleCountOffset>,
                               WireField<&BlockFields::predictor_mode, kRecordPredictorModeOffset>,
                               WireField<&BlockFields::quantization_mode, kRecordQuantizationModeOffset>,
                               WireField<&BlockFields::block_flags, kRecordBlockFlagsOffset>,
                               WireField<&BlockFields::predictor_parameter, kRecordPredictorParameterOffset>,
                               WireField<&BlockFields::model_scale, kRecordModelScaleOffset>,
                               WireField<&BlockFields::model_shape, kRecordModelShapeOffset>,
                               WireField<&BlockFields::level_count, kRecordLevelCountOffset>,
                               WireField<&BlockFields::block_extension, kRecordBlockExtensionOffset>,
                               WireField<&BlockFields::payload_size, kRecordPayloadSizeOffset>>;
// Pins the fixed fields to record bytes 4 up to 32, so a change at either end that leaves the
// header's offsets behind stops the build.
static_assert(FieldLayout::begin == kRecordBodyOffset && FieldLayout::end == kRecordCodebookOffset);

}  // namespace

uint64_t read_body_size(const uint8_t* record) {
    return load_u32(record);
}

BlockFields read_block_fields(const uint8_t* record) {
    BlockFields fields;
    FieldLayout::read(record, fields);
    return fields;
}

// The scan starts right after the CRC: a 100-byte body in a 128-byte record has bytes 108 to 127
// checked. A 56-byte body fills its 64-byte record exactly, so the loop never runs and the result
// is true.
bool has_zero_padding(const uint8_t* record, uint64_t body_size, uint64_t record_size) {
    for (uint64_t offset = kRecordBodyOffset + body_size + kBodyCrcBytes; offset < record_size; ++offset) {
        if (record[offset] != 0) {
            return false;
        }
    }
    return true;
}

// Covers neither the size prefix nor the padding. The caller must already know that body_size + 8
// bytes are readable from `record`.
bool body_crc_matches(const uint8_t* record, uint64_t body_size) {
    return crc32c(record + kRecordBodyOffset, body_size) == load_u32(record + kRecordBodyOffset + body_size);
}

// The body is written in place and the prefix patched afterwards, which saves copying it through a second buffer.
void write_block_record(std::vector<uint8_t>& out, const BlockFields& fields, std::span<const float> codebook,
                        std::span<const uint8_t> payload) {
    // Positions are kept as indexes because the appends below may reallocate `out`, which may
    // already hold earlier records.
    const size_t prefix_at = out.size();
    append_u32(out, 0);
    const size_t body_at = out.size();
    BlockFields framed = fields;
    framed.level_count = static_cast<uint16_t>(codebook.size());
    framed.payload_size = static_cast<uint32_t>(payload.size());
    FieldLayout::append(out, framed);
    for (const float level : codebook) append_f32(out, level);
    out.insert(out.end(), payload.begin(), payload.end());

    const size_t body_size = out.size() - body_at;
    // The prefix counts the body alone, without itself, the CRC or the padding.
    store_u32(out.data() + prefix_at, static_cast<uint32_t>(body_size));
    append_u32(out, crc32c(out.data() + body_at, body_size));
    // Padding is measured from this record's own start, not from the start of `out`: a 100-byte
    // body takes 108 framed bytes and gains 20 zeros to reach 128.
    out.resize(prefix_at + static_cast<size_t>(record_size_for_body(body_size)), 0);
}

}  // namespace orvane
