// The 64-byte header at the start of every stream: its fields, its one reader
// and writer, and the checks every reader makes of it first.
//
//   u32 magic | u16 version | u16 header_extension | u64 sample_count
//   | u32 block_count | u32 flags | 40 reserved zero bytes
#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

inline constexpr uint32_t kStreamMagic = 0x4F52564E;  // "NVRO" on the wire
inline constexpr uint16_t kWireVersion = 6;
inline constexpr uint16_t kLegacyWireVersion = 5;
inline constexpr uint64_t kStreamHeaderSize = 64;
// block_count is a 32-bit field.
inline constexpr uint64_t kMaxBlockCount = 0xFFFFFFFFull;

inline constexpr uint32_t kFlagErrorBounded = 1;
inline constexpr uint32_t kFlagIndexed = 2;
inline constexpr uint32_t kKnownFlags = kFlagErrorBounded | kFlagIndexed;

// Offsets of the header fields.
inline constexpr uint64_t kHeaderMagicOffset = 0;
inline constexpr uint64_t kHeaderVersionOffset = 4;
inline constexpr uint64_t kHeaderExtensionOffset = 6;
inline constexpr uint64_t kHeaderSampleCountOffset = 8;
inline constexpr uint64_t kHeaderBlockCountOffset = 16;
inline constexpr uint64_t kHeaderFlagsOffset = 20;
inline constexpr uint64_t kHeaderReservedOffset = 24;

inline constexpr const char* kDeprecatedIndexedV5Message =
    "Wire format v5 indexed footers are deprecated. Re-encode using v6.";

struct StreamHeader {
    uint32_t magic = kStreamMagic;
    uint16_t version = kWireVersion;
    uint16_t header_extension = 0;
    uint64_t sample_count = 0;
    uint32_t block_count = 0;
    uint32_t flags = 0;

    bool error_bounded() const { return (flags & kFlagErrorBounded) != 0; }
    bool indexed() const { return (flags & kFlagIndexed) != 0; }
    bool has_unknown_flags() const { return (flags & ~kKnownFlags) != 0; }
};

// The fields of the header at `data`, which holds at least kHeaderReservedOffset bytes; nothing is checked.
StreamHeader read_stream_header(const uint8_t* data);

// Appends the 64 header bytes, the reserved ones zero.
void write_stream_header(std::vector<uint8_t>& out, const StreamHeader& header);

// The checks every reader makes first, in this order: the magic ("invalid OrvaneStream magic"), the header
// extension ("unsupported stream header extension"), then the version: a version 5 stream with an index is
// DeprecatedWireFormatException, any version but 5 and 6 UnsupportedWireFormatException. Each field is looked at
// only once `available` covers it, else "OrvaneStream buffer overrun". Returns the fields; the reserved bytes,
// the flags and the block count are each reader's own to check, in its own order.
StreamHeader check_stream_header_prefix(const uint8_t* data, uint64_t available);

// "non-zero stream-header padding" unless the reserved bytes are zero; "OrvaneStream buffer overrun" when the
// header is incomplete.
void check_stream_header_padding(const uint8_t* data, uint64_t available);

// What the whole-stream readers (decompression, the stream query, the layout walk) check of a header before its
// counts: the prefix, the padding, then the flags ("unsupported global stream flags").
StreamHeader check_whole_stream_header(const uint8_t* data, uint64_t available);

}  // namespace orvane
