// Vector kernels of the rANS decoder, for the decoder in rans.cpp only. They
// decode exactly what the scalar steps decode and stop short of anything
// that needs a check: the scalar steps then take over from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/compiler.hpp"

namespace orvane::internal {

// Whether the processor runs the vector kernels (AVX2, unless ORVANE_SIMD
// asks for the scalar code); decided once per process.
bool rans_vector_kernel_available();

// InterleavedRansDecoder::decode, with the vector kernel allowed or not; the
// result, or the exception, is the same either way.
std::vector<uint8_t> decode_rans(const uint8_t* data, size_t length, size_t expected_count, size_t maximum_count,
                                 bool vector_kernel);

// Sixteen lanes in the layout of the vector kernels: states, and byte
// offsets into the payload of each lane's next word and of its end.
struct RansLaneSet {
    uint32_t state[16];
    uint32_t next[16];
    uint32_t end[16];
};

// One 32-bit entry per slot: the symbol in bits 0-7, the slot's distance
// from the symbol's first slot in bits 8-19, the symbol's frequency less one
// in bits 20-31. Eight entries of room follow the last slot.
inline constexpr size_t kRansSlotTableSize = 4096 + 8;

// Fills the slot table from a valid frequency table (sum 4096).
#if ORVANE_X86
void fill_rans_slot_table_avx2(const uint16_t* frequency, const uint16_t* cumulative, uint32_t* slot_table);

// Decodes up to `groups` groups of sixteen symbols (symbol 16g + k by lane k)
// into out[0 .. 16 × groups), and returns how many it decoded. It stops
// before a group in which a lane needs a word it does not have or would
// need more than one word; that group and the rest are left to the scalar
// steps. `data` is the payload; every lane's offsets lie within it, its words
// start at least two bytes into it, and its length is below 2^31.
size_t decode_rans_groups_avx2(const uint32_t* slot_table, const uint8_t* data, RansLaneSet& lanes, uint8_t* out,
                               size_t groups);
#endif

}  // namespace orvane::internal
