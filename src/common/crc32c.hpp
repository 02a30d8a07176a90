// CRC-32C (Castagnoli, reflected 0x82F63B78, init and final xor 0xFFFFFFFF),
// the checksum of block bodies and of the index footer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// Uses the processor's CRC32 instruction when available.
uint32_t crc32c(const uint8_t* data, size_t size);

// The table-driven form, always available; the hardware form must match it.
uint32_t crc32c_portable(const uint8_t* data, size_t size);

// True when crc32c runs on the processor's CRC32 instruction.
bool crc32c_uses_hardware();

}  // namespace orvane
