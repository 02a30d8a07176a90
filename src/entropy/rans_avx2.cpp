// AVX2 kernels of the rANS decoder: the slot table fill and eight-lane decoding.
#include <immintrin.h>

#include "entropy/rans_kernels.hpp"

namespace orvane::internal {

void fill_rans_slot_table_avx2(const uint16_t* frequency, const uint16_t* cumulative, uint32_t symbol_end,
                               uint32_t* slot_table) {
    const __m256i distances = _mm256_setr_epi32(0 << 8, 1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8);
    const __m256i eight_more = _mm256_set1_epi32(8 << 8);
    // In increasing symbol order, so that the stores that run past a
    // symbol's last slot are overwritten by the symbols after it, or land in
    // the room after the table. Every symbol, of any frequency, stores its
    // first sixteen entries without a test: most frequencies are small, and a
    // branch on each would be a guess. A symbol of frequency 0 stores sixteen
    // entries at the first slot of the next one, which that one overwrites.
    for (uint32_t symbol = 0; symbol < symbol_end; ++symbol) {
        const uint32_t count = frequency[symbol];
        __m256i entries =
            _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(symbol | ((count - 1) << 20))), distances);
        uint32_t* slot = slot_table + cumulative[symbol];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot), entries);
        entries = _mm256_add_epi32(entries, eight_more);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot + 8), entries);
        for (uint32_t filled = 16; filled < count; filled += 8) {
            entries = _mm256_add_epi32(entries, eight_more);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot + filled), entries);
        }
    }
}

namespace {

struct LaneVector {
    __m256i state;
    __m256i next;
    __m256i end;
};

struct StepResult {
    __m256i state;
    __m256i next;
    __m256i symbols;
    __m256i stop;  // all bits set in a lane that the scalar steps must take over
};

// f * q for 32-bit lanes whose products stay below 2^32, from two 32 x 32
// -> 64-bit multiplies, which have half the latency of a 32-bit one.
inline __m256i multiply_low(__m256i a, __m256i b) {
    const __m256i even = _mm256_mul_epu32(a, b);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// One decoder step of eight lanes: the scalar step, with the state formula
// f * (x >> 12) + slot - c written (f - 1) * (x >> 12) + (x >> 12) + (slot - c),
// which stays below 2^32 for every state below 2^32.
inline StepResult decode_step(const LaneVector& lanes, const uint32_t* slot_table, const uint8_t* data) {
    const __m256i low_twelve = _mm256_set1_epi32(0xFFF);
    const __m256i below_bound = _mm256_set1_epi32(0xFFFF);
    // Every lane that has a word left fetches it now, before its state is
    // known to need it, so that the fetch runs beside the table lookup
    // rather than after it. The gather reads the 32 bits ending with the
    // word (words start at least two bytes into the payload), and only in
    // those lanes.
    const __m256i has_word = _mm256_cmpgt_epi32(lanes.end, lanes.next);
    const __m256i word_end = _mm256_sub_epi32(lanes.next, _mm256_set1_epi32(2));
    const __m256i word = _mm256_srli_epi32(
        _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(data), word_end, has_word, 1),
        16);

    const __m256i slot = _mm256_and_si256(lanes.state, low_twelve);
    const __m256i entry = _mm256_i32gather_epi32(reinterpret_cast<const int*>(slot_table), slot, 4);
    const __m256i quotient = _mm256_srli_epi32(lanes.state, 12);
    const __m256i frequency_less_one = _mm256_srli_epi32(entry, 20);
    const __m256i distance = _mm256_and_si256(_mm256_srli_epi32(entry, 8), low_twelve);
    __m256i state = _mm256_add_epi32(multiply_low(frequency_less_one, quotient), quotient);
    state = _mm256_add_epi32(state, distance);

    // Lanes below 2^16 take their word.
    const __m256i renormalize = _mm256_cmpeq_epi32(_mm256_srli_epi32(state, 16), _mm256_setzero_si256());
    const __m256i missing = _mm256_andnot_si256(has_word, renormalize);
    const __m256i extended = _mm256_or_si256(_mm256_slli_epi32(state, 16), word);
    state = _mm256_blendv_epi8(state, extended, renormalize);
    const __m256i next = _mm256_add_epi32(lanes.next, _mm256_and_si256(renormalize, _mm256_set1_epi32(2)));
    // Still below 2^16: only a damaged payload gets here.
    const __m256i still_low = _mm256_cmpeq_epi32(_mm256_min_epu32(state, below_bound), state);
    return StepResult{state, next, _mm256_and_si256(entry, _mm256_set1_epi32(0xFF)),
                      _mm256_or_si256(missing, still_low)};
}

// The sixteen symbol bytes of lanes 0-7 (first) and 8-15, in lane order.
inline void store_symbols(__m256i first, __m256i second, uint8_t* out) {
    // Per 128-bit half: first 0-3, second 0-3 | first 4-7, second 4-7.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// The lanes of one payload in two vectors (lanes 0-7 and 8-15), loaded from
// and stored back to a RansLaneSet.
struct PayloadLanes {
    LaneVector low;
    LaneVector high;
};

PayloadLanes load_lanes(const RansLaneSet& lanes) {
    const auto load = [](const uint32_t* values) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
    };
    return PayloadLanes{LaneVector{load(lanes.state), load(lanes.next), load(lanes.end)},
                        LaneVector{load(lanes.state + 8), load(lanes.next + 8), load(lanes.end + 8)}};
}

void store_lanes(const PayloadLanes& vectors, RansLaneSet& lanes) {
    const auto store = [](uint32_t* values, __m256i vector) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(values), vector);
    };
    store(lanes.state, vectors.low.state);
    store(lanes.next, vectors.low.next);
    store(lanes.state + 8, vectors.high.state);
    store(lanes.next + 8, vectors.high.next);
}

// One group of a payload: both halves' steps, and whether any lane must stop.
struct GroupStep {
    StepResult low;
    StepResult high;
    bool stop;
};

inline GroupStep decode_group(const PayloadLanes& lanes, const uint32_t* slot_table, const uint8_t* data) {
    const StepResult low = decode_step(lanes.low, slot_table, data);
    const StepResult high = decode_step(lanes.high, slot_table, data);
    const bool stop = !_mm256_testz_si256(_mm256_or_si256(low.stop, high.stop), _mm256_set1_epi32(-1));
    return GroupStep{low, high, stop};
}

inline void commit_group(const GroupStep& step, PayloadLanes& lanes, uint8_t* out) {
    lanes.low.state = step.low.state;
    lanes.low.next = step.low.next;
    lanes.high.state = step.high.state;
    lanes.high.next = step.high.next;
    store_symbols(step.low.symbols, step.high.symbols, out);
}

}  // namespace

size_t decode_rans_groups_avx2(const uint32_t* slot_table, const uint8_t* data, RansLaneSet& lanes, uint8_t* out,
                               size_t groups) {
    PayloadLanes vectors = load_lanes(lanes);
    size_t group = 0;
    for (; group < groups; ++group) {
        const GroupStep step = decode_group(vectors, slot_table, data);
        if (step.stop) break;
        commit_group(step, vectors, out + 16 * group);
    }
    store_lanes(vectors, lanes);
    return group;
}

// A payload's groups are one chain of table lookups after another, each
// waiting on the last; two payloads' chains side by side fill each other's
// waits.
size_t decode_rans_group_pairs_avx2(const uint32_t* first_table, const uint8_t* first_data, RansLaneSet& first_lanes,
                                    uint8_t* first_out, const uint32_t* second_table, const uint8_t* second_data,
                                    RansLaneSet& second_lanes, uint8_t* second_out, size_t groups) {
    PayloadLanes first = load_lanes(first_lanes);
    PayloadLanes second = load_lanes(second_lanes);
    size_t group = 0;
    for (; group < groups; ++group) {
        const GroupStep first_step = decode_group(first, first_table, first_data);
        const GroupStep second_step = decode_group(second, second_table, second_data);
        if (first_step.stop || second_step.stop) break;
        commit_group(first_step, first, first_out + 16 * group);
        commit_group(second_step, second, second_out + 16 * group);
    }
    store_lanes(first, first_lanes);
    store_lanes(second, second_lanes);
    return group;
}

}  // namespace orvane::internal
