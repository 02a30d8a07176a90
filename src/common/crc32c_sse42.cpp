// CRC-32C on the processor's CRC32 instruction. Built with -msse4.2 and only
// reached through crc32c() after the processor reported SSE4.2.
#include <nmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {

uint32_t crc32c_sse42_update(uint32_t state, const uint8_t* data, size_t size) {
#if defined(__x86_64__) || defined(_M_X64)
    uint64_t crc = state;
    while (size >= 8) {
        uint64_t word;
        std::memcpy(&word, data, 8);
        crc = _mm_crc32_u64(crc, word);
        data += 8;
        size -= 8;
    }
    state = static_cast<uint32_t>(crc);
#endif
    while (size-- > 0) state = _mm_crc32_u8(state, *data++);
    return state;
}

}  // namespace orvane
