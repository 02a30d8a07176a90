// CRC-32C: a slicing-by-8 table form for any processor and a dispatcher that
// prefers the CRC32 instruction (crc32c_sse42.cpp) when the processor has it.
#include "common/crc32c.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_order.hpp"
#include "common/compiler.hpp"
#include "common/cpu_features.hpp"

namespace orvane {

#if ORVANE_X86
uint32_t crc32c_sse42_update(uint32_t state, const uint8_t* data, size_t size);
#endif

namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78u;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables make_slice_tables() {
    SliceTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kCastagnoliReflected : 0u);
        t[0][b] = crc;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    return t;
}

constexpr SliceTables kTables = make_slice_tables();

uint32_t portable_update(uint32_t crc, const uint8_t* data, size_t size) {
    while (size >= 8) {
        const uint32_t lo = crc ^ load_u32(data);
        const uint32_t hi = load_u32(data + 4);
        crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
              kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *data++) & 0xFFu];
    return crc;
}

}  // namespace

uint32_t crc32c_portable(const uint8_t* data, size_t size) {
    return ~portable_update(0xFFFFFFFFu, data, size);
}

bool crc32c_uses_hardware() {
    // The same checksum as the table form, so the ORVANE_SIMD override does not apply.
    return cpu_features().sse42;
}

uint32_t crc32c(const uint8_t* data, size_t size) {
#if ORVANE_X86
    if (crc32c_uses_hardware()) return ~crc32c_sse42_update(0xFFFFFFFFu, data, size);
#endif
    return crc32c_portable(data, size);
}

}  // namespace orvane
