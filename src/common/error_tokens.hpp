// The error token grammar of error-bounded blocks: a token is a tag byte and a
// LEB128 varint. Tag 0 is a run of zero quanta (the value its length), tag 1 one
// non-zero quantum (the value its zigzag code). A value below 2^7 takes one
// varint group, below 2^14 two (a short token), up to five for 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr uint8_t kZeroRunTag = 0;
inline constexpr uint8_t kQuantumTag = 1;

inline constexpr uint32_t kVarintGroupBits = 7;
inline constexpr uint32_t kVarintContinuation = 0x80;  // set on every group but the last
inline constexpr uint32_t kVarintGroupMask = 0x7F;
// The fifth group holds the top four bits of a 32-bit value.
inline constexpr unsigned kVarintLastGroup = 4;
inline constexpr uint32_t kVarintLastGroupLimit = 0x0F;
// Values of one or two varint groups: a token of at most three bytes.
inline constexpr uint32_t kShortTokenLimit = 1u << (2 * kVarintGroupBits);

// The most token bytes a reader accepts for a block of n samples: 7 × n + 2.
inline constexpr size_t error_token_limit(size_t sample_count) {
    return size_t{7} * sample_count + 2;
}

inline uint32_t zigzag_encode(int32_t quantum) {
    const uint32_t bits = static_cast<uint32_t>(quantum);
    return quantum >= 0 ? bits << 1 : ~(bits << 1);
}

inline int32_t zigzag_decode(uint32_t value) {
    const uint32_t sign_mask = 0u - (value & 1u);
    return static_cast<int32_t>((value >> 1) ^ sign_mask);
}

// Writes the varint of `value` at `out` (room for five bytes) and returns its length.
inline size_t write_varint(uint32_t value, uint8_t* out) {
    size_t written = 0;
    while (value >= kVarintContinuation) {
        out[written++] = static_cast<uint8_t>(value | kVarintContinuation);
        value >>= kVarintGroupBits;
    }
    out[written++] = static_cast<uint8_t>(value);
    return written;
}

// Writes one token at `out` (room for six bytes) and returns its length.
inline size_t write_error_token(uint8_t tag, uint32_t value, uint8_t* out) {
    out[0] = tag;
    return 1 + write_varint(value, out + 1);
}

}  // namespace orvane
