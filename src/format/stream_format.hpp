// The OrvaneStream wire format: constants, field layouts and the small helpers
// (checksum, little-endian loads and appends, size rules) shared by every
// reader and by the encoder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

inline constexpr uint32_t kStreamMagic = 0x4F52564E;  // "NVRO" on the wire
inline constexpr uint32_t kIndexMagic = 0x4F494458;   // "XDIO" on the wire
inline constexpr uint16_t kWireVersion = 6;
inline constexpr uint16_t kLegacyWireVersion = 5;
inline constexpr uint64_t kSamplesPerBlock = 2048;
inline constexpr uint64_t kStreamHeaderSize = 64;
inline constexpr uint64_t kRecordAlignment = 64;
inline constexpr uint64_t kMinBodySize = 28;
inline constexpr uint64_t kMaxBodySize = 16777216;
inline constexpr uint64_t kIndexEntrySize = 16;
inline constexpr uint64_t kIndexFooterFixedSize = 12;

// StreamDecoder never buffers more than this many bytes.
inline constexpr uint64_t kStreamDecoderBufferLimit = uint64_t{1} << 28;

inline constexpr uint32_t kFlagErrorBounded = 1;
inline constexpr uint32_t kFlagIndexed = 2;
inline constexpr uint32_t kKnownFlags = kFlagErrorBounded | kFlagIndexed;

enum class QuantizationMode : uint8_t { Codebook = 0, ErrorBounded = 1 };

// The 64-byte header at the start of every stream.
struct StreamHeader {
    uint32_t magic = kStreamMagic;
    uint16_t version = kWireVersion;
    uint16_t header_extension = 0;
    uint64_t sample_count = 0;
    uint32_t block_count = 0;
    uint32_t flags = 0;
    // offsets 24..63 are reserved and zero
};

// Offsets of the header fields.
inline constexpr size_t kHeaderMagicOffset = 0;
inline constexpr size_t kHeaderVersionOffset = 4;
inline constexpr size_t kHeaderExtensionOffset = 6;
inline constexpr size_t kHeaderSampleCountOffset = 8;
inline constexpr size_t kHeaderBlockCountOffset = 16;
inline constexpr size_t kHeaderFlagsOffset = 20;
inline constexpr size_t kHeaderReservedOffset = 24;

// A framed block record: body_size prefix, body, CRC32-C, zero padding.
struct BlockRecord {
    uint32_t body_size = 0;
    uint32_t body_crc = 0;
    uint64_t record_size = 0;
};

// Offsets inside a block record, counted from its body_size prefix.
inline constexpr size_t kRecordBodyOffset = 4;
inline constexpr size_t kRecordSampleCountOffset = 4;
inline constexpr size_t kRecordPredictorModeOffset = 8;
inline constexpr size_t kRecordQuantizationModeOffset = 9;
inline constexpr size_t kRecordBlockFlagsOffset = 10;
inline constexpr size_t kRecordPredictorParameterOffset = 12;
inline constexpr size_t kRecordModelScaleOffset = 16;
inline constexpr size_t kRecordModelShapeOffset = 20;
inline constexpr size_t kRecordLevelCountOffset = 24;
inline constexpr size_t kRecordBlockExtensionOffset = 26;
inline constexpr size_t kRecordPayloadSizeOffset = 28;
inline constexpr size_t kRecordCodebookOffset = 32;

// One 16-byte entry of the block index footer.
struct BlockIndexEntry {
    uint64_t offset = 0;
    uint32_t first_sample = 0;
    uint32_t sample_count = 0;

    friend bool operator==(const BlockIndexEntry&, const BlockIndexEntry&) = default;
};

// CRC-32C (Castagnoli, reflected 0x82F63B78, init and final xor 0xFFFFFFFF).
// Uses the processor's CRC32 instruction when available.
uint32_t crc32c(const uint8_t* data, size_t size);

// The table-driven form, always available; the hardware form must match it.
uint32_t crc32c_portable(const uint8_t* data, size_t size);

// True when crc32c runs on the processor's CRC32 instruction.
bool crc32c_uses_hardware();

inline uint8_t load_u8(const uint8_t* p) { return p[0]; }

inline uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t load_u64(const uint8_t* p) {
    return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}

inline float load_f32(const uint8_t* p) { return std::bit_cast<float>(load_u32(p)); }

inline void append_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }

inline void append_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void append_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void append_f32(std::vector<uint8_t>& out, float v) { append_u32(out, std::bit_cast<uint32_t>(v)); }

inline void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A record occupies body + 8 bytes (prefix and CRC) rounded up to 64.
inline constexpr uint64_t record_size_for_body(uint64_t body_size) {
    return (body_size + 71) & ~uint64_t{63};
}

// ceil(n / 2048), written so that it cannot overflow.
inline constexpr uint64_t block_count_for(uint64_t sample_count) {
    return sample_count / kSamplesPerBlock + (sample_count % kSamplesPerBlock != 0 ? 1 : 0);
}

inline constexpr uint64_t index_footer_size(uint64_t block_count) {
    return kIndexEntrySize * block_count + kIndexFooterFixedSize;
}

// Finite means a magnitude of at most the largest float; NaN fails.
inline bool is_finite_f32(float v) {
    return (std::bit_cast<uint32_t>(v) & 0x7F800000u) != 0x7F800000u;
}

}  // namespace orvane
