// The rANS decoder's steps, for the readers that decode several payloads at
// once, and its vector kernels. The kernels decode exactly what the scalar
// steps decode and stop short of anything that needs a check: the scalar
// steps then take over from there.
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

// One 32-bit entry per slot: the symbol in bits 0-7, the slot's distance
// from the symbol's first slot in bits 8-19, the symbol's frequency less one
// in bits 20-31. Sixteen entries of room follow the last slot.
inline constexpr size_t kRansSlotTableSize = 4096 + 16;

struct RansDecoderLane {
    uint64_t state;
    const uint8_t* next;  // next unread word
    const uint8_t* end;   // one past the lane's last word
};

// A payload whose layout has been checked, and how far its decoding has come:
// decode_rans split into steps, so that a reader can run the vector kernel
// over two payloads at once (their chains of table lookups fill each other's
// waits) and still meet every failure of each payload where decode_rans
// meets it.
struct RansDecoding {
    const uint8_t* data;
    size_t count;    // symbols in the payload
    size_t decoded;  // symbols decoded so far, a multiple of sixteen until the last steps
    bool vector_kernel;
    uint16_t frequency[256];
    uint16_t cumulative[256];
    RansDecoderLane lanes[16];
    // The slot table of the vector kernel when it runs, else the symbol of each slot.
    alignas(32) uint32_t slot_table[kRansSlotTableSize];
    uint8_t slot_symbol[4096];
};

// Checks the payload's layout and frequency table, with every failure of
// decode_rans up to its first symbol, and readies the decoding.
void start_rans_decoding(const uint8_t* data, size_t length, size_t expected_count, size_t maximum_count,
                         bool vector_kernel, RansDecoding& decoding);

// Decodes whole groups of sixteen symbols of both payloads, side by side, for
// as long as the vector kernel can take both; never fails.
void advance_rans_decodings(RansDecoding& first, uint8_t* first_out, RansDecoding& second, uint8_t* second_out);

// Decodes the rest of the payload into out[decoded .. count) and checks the
// final states: what decode_rans does after its checks of the layout, with its
// failures.
void finish_rans_decoding(RansDecoding& decoding, uint8_t* out);

// Sixteen lanes in the layout of the vector kernels: states, and byte
// offsets into the payload of each lane's next word and of its end.
struct RansLaneSet {
    uint32_t state[16];
    uint32_t next[16];
    uint32_t end[16];
};

#if ORVANE_X86
// Fills the slot table from a valid frequency table (sum 4096) whose symbols
// from `symbol_end` on all have frequency 0.
void fill_rans_slot_table_avx2(const uint16_t* frequency, const uint16_t* cumulative, uint32_t symbol_end,
                               uint32_t* slot_table);

// Decodes up to `groups` groups of sixteen symbols (symbol 16g + k by lane k)
// into out[0 .. 16 × groups), and returns how many it decoded. It stops
// before a group in which a lane needs a word it does not have or would
// need more than one word; that group and the rest are left to the scalar
// steps. `data` is the payload; every lane's offsets lie within it, its words
// start at least two bytes into it, and its length is below 2^31.
size_t decode_rans_groups_avx2(const uint32_t* slot_table, const uint8_t* data, RansLaneSet& lanes, uint8_t* out,
                               size_t groups);

// decode_rans_groups_avx2 over two payloads at once: up to `groups` groups of
// each, stopping before the first group that either would stop before.
size_t decode_rans_group_pairs_avx2(const uint32_t* first_table, const uint8_t* first_data, RansLaneSet& first_lanes,
                                    uint8_t* first_out, const uint32_t* second_table, const uint8_t* second_data,
                                    RansLaneSet& second_lanes, uint8_t* second_out, size_t groups);
#endif

}  // namespace orvane::internal
