// Interleaved rANS coder for byte symbols: sixteen 32-bit states, 12-bit
// probabilities, 16-bit renormalisation words. Symbol i of a payload always
// belongs to lane i mod 16, so consecutive symbols never wait on each other.
//
// Payload (little-endian): magic "OSR1", symbol count n (u64), active symbol
// count a (u16), a entries of (symbol u8, frequency u16) in increasing symbol
// order, sixteen lane records (final state u32, word count u32), then the
// words of lane 0 ... lane 15 in the order the decoder consumes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

inline constexpr uint32_t kRansMagic = 0x3152534Fu;  // bytes "OSR1"
inline constexpr uint32_t kRansProbabilityBits = 12;
inline constexpr uint32_t kRansProbabilityScale = 1u << kRansProbabilityBits;
inline constexpr size_t kRansLanes = 16;
inline constexpr uint32_t kRansLowerBound = 1u << 16;
// Fixed part plus a full table: 142 + 3 * 256 bytes.
inline constexpr size_t kRansMaxPayloadOverhead = 910;
// Largest symbol count whose scratch payload (2n + 1024 bytes) fits in size_t.
inline constexpr size_t kRansMaxSymbolCount = 0x7FFFFFFFFFFFFDFFull;

// Room an output buffer needs for a payload of `count` symbols.
constexpr size_t rans_payload_bound(size_t count) {
    return kRansMaxPayloadOverhead + 2 * count;
}

class InterleavedRansEncoder {
public:
    explicit InterleavedRansEncoder(const std::vector<float>& weights);

    // Turns weights indexed by symbol value into frequencies summing to 4096;
    // every symbol of positive weight keeps a frequency of at least 1.
    void normalize(const std::vector<float>& weights);

    // Writes the payload of `count` symbols into `out`, which must hold
    // rans_payload_bound(count) bytes; returns the bytes written. On failure
    // `out` is left untouched.
    size_t encode_block(const uint8_t* symbols, size_t count, uint8_t* out) const;

    std::vector<uint8_t> encode(const uint8_t* symbols, size_t count) const;

    std::array<uint16_t, 256> frequencies{};
    std::array<uint16_t, 257> cumulative{};
};

class InterleavedRansDecoder {
public:
    // Decodes one payload occupying exactly `length` bytes. `expected_count`
    // of 0 accepts any symbol count up to `maximum_count`. Every malformed
    // payload raises CorruptedStreamException.
    static std::vector<uint8_t> decode(const uint8_t* data, size_t length, size_t expected_count, size_t maximum_count);
};

}  // namespace orvane
