// The interleaved rANS coder: payload layout, frequency tables, encoding and decoding.
#include "entropy/rans.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/byte_order.hpp"
#include "common/corrupted.hpp"
#include "dispatch/dispatch.hpp"
#include "entropy/rans_kernels.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

constexpr size_t kFixedHeaderSize = 14;  // magic, symbol count, active symbol count
constexpr size_t kTableEntrySize = 3;
constexpr size_t kLaneRecordSize = 8;
constexpr uint32_t kSlotMask = kRansProbabilityScale - 1;
// The encoder emits a word when the state would leave 32 bits: x >= f * 2^20.
constexpr uint32_t kEncoderBoundShift = 32 - kRansProbabilityBits;
// Quotients x / f come from a multiply by ceil(2^44 / f). For every state the
// encoder divides (x < f * 2^20) and every f <= 4096 the product stays below
// 2^64 and the rounding error x * (ceil(2^44 / f) * f - 2^44) stays below
// 2^44, so the quotient is exact.
constexpr uint32_t kReciprocalShift = 44;

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void zero_frequency_symbol() {
    throw StreamError("symbol has zero frequency");
}

struct EncoderSymbol {
    uint64_t reciprocal;    // ceil(2^44 / f), 0 for an uncodable symbol
    uint32_t largest_kept;  // the largest state that takes the symbol without a word: f * 2^20 - 1
    uint16_t complement;    // 4096 - f, which is 4096 only for an uncodable symbol
    uint16_t cumulative;
};

constexpr uint16_t kUncodable = static_cast<uint16_t>(kRansProbabilityScale);

uint64_t reciprocal_of(uint32_t frequency) {
    return frequency == 0 ? 0 : ((uint64_t{1} << kReciprocalShift) + frequency - 1) / frequency;
}

// The reciprocals of every frequency a normalised table can hold, worked
// out once: 256 divisions per payload would cost as much as coding a few
// hundred symbols.
const std::array<uint64_t, kRansProbabilityScale + 1>& reciprocal_table() {
    static const std::array<uint64_t, kRansProbabilityScale + 1> table = [] {
        std::array<uint64_t, kRansProbabilityScale + 1> reciprocals{};
        for (uint32_t frequency = 0; frequency <= kRansProbabilityScale; ++frequency)
            reciprocals[frequency] = reciprocal_of(frequency);
        return reciprocals;
    }();
    return table;
}

std::array<EncoderSymbol, 256> encoder_table(const std::array<uint16_t, 256>& frequencies,
                                             const std::array<uint16_t, 257>& cumulative) {
    const std::array<uint64_t, kRansProbabilityScale + 1>& reciprocals = reciprocal_table();
    std::array<EncoderSymbol, 256> table;
    for (size_t s = 0; s < 256; ++s) {
        const uint32_t frequency = frequencies[s];
        EncoderSymbol& entry = table[s];
        // Larger frequencies only occur in tables changed by hand.
        entry.reciprocal = frequency <= kRansProbabilityScale ? reciprocals[frequency] : reciprocal_of(frequency);
        // A symbol of frequency 4096 never emits: every 32-bit state is below 2^32.
        const uint64_t bound = static_cast<uint64_t>(frequency) << kEncoderBoundShift;
        entry.largest_kept = frequency == 0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(bound - 1);
        entry.complement = static_cast<uint16_t>(kRansProbabilityScale - frequency);
        entry.cumulative = cumulative[s];
    }
    return table;
}

// One lane of the encoder: its state and the slot below the last word it
// emitted. Lanes fill their regions from the top down, so that each ends up
// holding its words in the order the decoder consumes them.
struct EncoderLane {
    uint32_t state;
    uint16_t* cursor;
};

// One encoder step of a lane. Whether a word is emitted is data-dependent
// and unpredictable, so it costs no branch: the store below the cursor is
// unconditional and the cursor only moves when the word is kept. A lane's
// region has one slot per symbol of the lane and a lane keeps at most one
// word per symbol, so the store never lands below the region.
//
// The new state x / f * 4096 + x mod f + c is written x + c + (x / f) * (4096
// - f). Uncodable symbols are not checked here: their complement of 4096 is
// collected in `seen` and reported once all symbols are coded, before any
// output is written.
[[gnu::always_inline]] inline void encode_symbol(EncoderLane& lane, const EncoderSymbol& symbol, uint32_t& seen) {
    const uint32_t complement = symbol.complement;
    seen |= complement;
    uint32_t x = lane.state;
    // 1 when x > largest_kept; arithmetic, so that it stays a select.
    const uint64_t emit = (static_cast<uint64_t>(symbol.largest_kept) - x) >> 63;
    lane.cursor[-1] = static_cast<uint16_t>(x);
    lane.cursor -= emit;
    x >>= 16 * emit;
    const uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(x) * symbol.reciprocal) >> kReciprocalShift);
    lane.state = x + symbol.cumulative + quotient * complement;
}

// Lanes are independent, so the encoder runs four of them at a time over the
// whole input: their states and cursors stay in registers, and four chains
// of multiplies keep the processor busy. Lane k codes symbols k, k + 16, ...
// from the last one down; `full_groups` counts the complete groups of
// sixteen, and lanes below `partial` own one more symbol in the group after.
void encode_lanes(const uint8_t* symbols, size_t full_groups, size_t partial,
                  const std::array<EncoderSymbol, 256>& table, std::array<EncoderLane, kRansLanes>& lanes,
                  uint32_t& seen) {
    constexpr size_t kLanesAtOnce = 4;
    const uint8_t* const top = symbols + full_groups * kRansLanes;
    for (size_t first = 0; first < kRansLanes; first += kLanesAtOnce) {
        EncoderLane a = lanes[first];
        EncoderLane b = lanes[first + 1];
        EncoderLane c = lanes[first + 2];
        EncoderLane d = lanes[first + 3];
        uint32_t seen_here = 0;
        if (first < partial) encode_symbol(a, table[top[first]], seen_here);
        if (first + 1 < partial) encode_symbol(b, table[top[first + 1]], seen_here);
        if (first + 2 < partial) encode_symbol(c, table[top[first + 2]], seen_here);
        if (first + 3 < partial) encode_symbol(d, table[top[first + 3]], seen_here);
        for (const uint8_t* group = top; group != symbols;) {
            group -= kRansLanes;
            const uint8_t* own = group + first;
            encode_symbol(a, table[own[0]], seen_here);
            encode_symbol(b, table[own[1]], seen_here);
            encode_symbol(c, table[own[2]], seen_here);
            encode_symbol(d, table[own[3]], seen_here);
        }
        lanes[first] = a;
        lanes[first + 1] = b;
        lanes[first + 2] = c;
        lanes[first + 3] = d;
        seen |= seen_here;
    }
}

using DecoderLane = internal::RansDecoderLane;

// What the decoder needs of a slot: its symbol, the symbol's frequency and
// the slot's distance from the symbol's first slot.
struct SlotEntry {
    uint32_t symbol;
    uint32_t frequency;
    uint32_t distance;
};

// The scalar steps' tables: a symbol per slot, and the frequency table.
struct ByteSlots {
    const internal::RansDecoding& decoding;

    SlotEntry operator()(uint32_t slot) const {
        const uint32_t symbol = decoding.slot_symbol[slot];
        return SlotEntry{symbol, decoding.frequency[symbol], slot - decoding.cumulative[symbol]};
    }
};

// The vector kernel's slot table, which holds all three, once it is filled.
struct PackedSlots {
    const internal::RansDecoding& decoding;

    SlotEntry operator()(uint32_t slot) const {
        const uint32_t entry = decoding.slot_table[slot];
        return SlotEntry{entry & 0xFF, (entry >> 20) + 1, (entry >> 8) & kSlotMask};
    }
};

// One decoder step of a lane. A valid lane needs at most one word per symbol,
// and whether it does is data-dependent and unpredictable, so that word is
// taken by arithmetic rather than a branch. The load is always in bounds: a
// lane without words left reads the two bytes before its end, which lie
// inside the payload (words start after the lane records), and discards them.
// Further words only occur in damaged payloads and take the loop.
template <typename Slots>
inline uint8_t decode_symbol(DecoderLane& lane, const Slots& slots) {
    const uint64_t x = lane.state;
    const uint32_t slot = static_cast<uint32_t>(x) & kSlotMask;
    const SlotEntry entry = slots(slot);
    uint64_t next = static_cast<uint64_t>(entry.frequency) * (x >> kRansProbabilityBits) + entry.distance;
    if (next > std::numeric_limits<uint32_t>::max()) [[unlikely]]
        throw_corrupted("rANS state overflow");
    // 1 when next < 2^16 (next is below 2^32, so the difference wraps only
    // then); arithmetic for the same reason as in the encoder.
    const uint64_t renormalize = (next - kRansLowerBound) >> 63;
    const uint64_t has_word = lane.next != lane.end ? 1 : 0;
    if (renormalize > has_word) [[unlikely]]
        throw_corrupted("rANS underflow");
    const uint64_t word = load_u16(lane.next - 2 + 2 * has_word);
    next = (next << (16 * renormalize)) | (word & (0 - renormalize));
    lane.next += 2 * renormalize;
    while (next < kRansLowerBound) [[unlikely]] {
            if (lane.next == lane.end) throw_corrupted("rANS underflow");
            next = (next << 16) | load_u16(lane.next);
            lane.next += 2;
        }
    lane.state = next;
    return static_cast<uint8_t>(entry.symbol);
}

// The rank-th largest (1-based) of `count` keys below 2^31, which it
// reorders: radix selection on one byte at a time from the top, then a plain
// sort once few candidates are left. Branch-light, unlike a comparison-based
// selection, whose every step is a coin toss on data like these.
int32_t select_descending(int32_t* keys, size_t count, uint32_t rank) {
    for (int shift = 24;; shift -= 8) {
        if (count <= 16 || shift < 0) {
            std::sort(keys, keys + count, std::greater<int32_t>());
            return keys[rank - 1];
        }
        // Two histograms, so that runs of one digit do not wait on their own
        // previous increment.
        std::array<std::array<uint32_t, 256>, 2> histogram{};
        size_t i = 0;
        for (; i + 2 <= count; i += 2) {
            ++histogram[0][(keys[i] >> shift) & 0xFF];
            ++histogram[1][(keys[i + 1] >> shift) & 0xFF];
        }
        if (i < count) ++histogram[0][(keys[i] >> shift) & 0xFF];
        int32_t digit = 255;
        while (rank > histogram[0][digit] + histogram[1][digit]) {
            rank -= histogram[0][digit] + histogram[1][digit];
            --digit;
        }
        size_t kept = 0;
        for (i = 0; i < count; ++i) {
            const int32_t key = keys[i];
            keys[kept] = key;
            kept += ((key >> shift) & 0xFF) == digit ? 1 : 0;
        }
        count = kept;
    }
}

// The missing units go one each to the symbols in ranked order (largest
// fraction first, the lower symbol first among equal fractions), wrapping
// around after all 256. So every symbol gets missing / 256 units, and the
// first missing % 256 of the ranking one more; those only need to be known
// as a set. Fractions lie in [0, 1), and their 31-bit fixed-point keys
// (truncated, so never out of order) settle every symbol whose key differs
// from that of the last one taken; only the symbols sharing that key need
// their exact fractions compared.
void distribute_missing_units(const std::array<double, 256>& fraction, uint32_t missing,
                              std::array<uint16_t, 256>& frequencies) {
    const uint32_t rounds = missing / 256;
    if (rounds != 0) {
        for (uint16_t& frequency : frequencies) frequency = static_cast<uint16_t>(frequency + rounds);
    }
    const uint32_t wanted = missing % 256;
    if (wanted == 0) return;

    std::array<int32_t, 256> key;
    for (size_t s = 0; s < 256; ++s) key[s] = static_cast<int32_t>(fraction[s] * 2147483648.0);
    // Zero keys (mostly symbols of weight 0) rank last; the selection only
    // sees the others.
    std::array<int32_t, 256> candidates;
    size_t positive = 0;
    for (size_t s = 0; s < 256; ++s) {
        candidates[positive] = key[s];
        positive += key[s] > 0 ? 1 : 0;
    }
    const int32_t threshold = wanted <= positive ? select_descending(candidates.data(), positive, wanted) : 0;

    uint32_t above = 0;
    for (size_t s = 0; s < 256; ++s) {
        const int32_t taken = key[s] > threshold ? 1 : 0;
        frequencies[s] = static_cast<uint16_t>(frequencies[s] + taken);
        above += static_cast<uint32_t>(taken);
    }
    std::array<uint8_t, 256> tied;
    uint32_t tied_count = 0;
    for (size_t s = 0; s < 256; ++s) {
        tied[tied_count] = static_cast<uint8_t>(s);
        tied_count += key[s] == threshold ? 1 : 0;
    }
    const uint32_t still_wanted = wanted - above;
    // The tied symbols are listed in increasing order; unless their exact
    // fractions differ, that is already their rank.
    bool equal = true;
    for (uint32_t t = 1; t < tied_count; ++t) equal = equal && fraction[tied[t]] == fraction[tied[0]];
    if (!equal) {
        std::partial_sort(tied.begin(), tied.begin() + still_wanted, tied.begin() + tied_count,
                          [&](uint8_t a, uint8_t b) {
                              if (fraction[a] != fraction[b]) return fraction[a] > fraction[b];
                              return a < b;
                          });
    }
    for (uint32_t t = 0; t < still_wanted; ++t) ++frequencies[tied[t]];
}

// Only symbols raised to the minimum of 1 push the sum over the scale. One
// unit at a time comes back from the largest frequency above 1, the lower
// symbol first among equals: a max-heap of frequency and inverted symbol
// yields exactly that sequence.
void take_back_excess_units(uint32_t excess, std::array<uint16_t, 256>& frequencies) {
    std::array<uint32_t, 256> heap;
    size_t size = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        if (frequencies[s] > 1) heap[size++] = (static_cast<uint32_t>(frequencies[s]) << 8) | (255 - s);
    }
    std::make_heap(heap.begin(), heap.begin() + size);
    for (; excess != 0; --excess) {
        std::pop_heap(heap.begin(), heap.begin() + size);
        const uint32_t lowered = heap[size - 1] - 256;
        const uint32_t symbol = 255 - (lowered & 0xFF);
        frequencies[symbol] = static_cast<uint16_t>(lowered >> 8);
        if ((lowered >> 8) > 1) {
            heap[size - 1] = lowered;
            std::push_heap(heap.begin(), heap.begin() + size);
        } else {
            --size;
        }
    }
}

// Below this many symbols, filling the vector kernel's slot table costs more
// than the kernel saves.
constexpr size_t kVectorKernelMinimumCount = 512;

#if ORVANE_X86
internal::RansLaneSet lane_set(const internal::RansDecoding& decoding) {
    internal::RansLaneSet set;
    for (size_t k = 0; k < kRansLanes; ++k) {
        set.state[k] = static_cast<uint32_t>(decoding.lanes[k].state);
        set.next[k] = static_cast<uint32_t>(decoding.lanes[k].next - decoding.data);
        set.end[k] = static_cast<uint32_t>(decoding.lanes[k].end - decoding.data);
    }
    return set;
}

void take_lane_set(const internal::RansLaneSet& set, internal::RansDecoding& decoding) {
    for (size_t k = 0; k < kRansLanes; ++k) {
        decoding.lanes[k].state = set.state[k];
        decoding.lanes[k].next = decoding.data + set.next[k];
    }
}
#endif

// Decodes as many whole groups of sixteen symbols as the vector kernel can
// take; the lanes are left where the scalar steps go on. The kernel decodes
// exactly what the scalar steps would, and stops before a group that needs
// any check.
void decode_with_vector_kernel(internal::RansDecoding& decoding, uint8_t* symbols) {
#if !ORVANE_X86
    (void)decoding, (void)symbols;
#else
    internal::RansLaneSet set = lane_set(decoding);
    const size_t groups =
        internal::decode_rans_groups_avx2(decoding.slot_table, decoding.data, set, symbols + decoding.decoded,
                                          (decoding.count - decoding.decoded) / kRansLanes);
    take_lane_set(set, decoding);
    decoding.decoded += groups * kRansLanes;
#endif
}

// The scalar steps from `decoded` on, then the check of the final states.
template <typename Slots>
void decode_rest(internal::RansDecoding& decoding, const Slots& slots, uint8_t* symbols) {
    const size_t count = decoding.count;
    size_t i = decoding.decoded;
    // A local copy: the symbol stores could otherwise alias the lanes and keep them out of registers.
    std::array<DecoderLane, kRansLanes> lanes;
    for (size_t k = 0; k < kRansLanes; ++k) lanes[k] = decoding.lanes[k];
    for (; count - i >= kRansLanes; i += kRansLanes) {
#pragma GCC unroll 16
        for (size_t k = 0; k < kRansLanes; ++k) symbols[i + k] = decode_symbol(lanes[k], slots);
    }
    for (; i < count; ++i) symbols[i] = decode_symbol(lanes[i % kRansLanes], slots);
    for (size_t k = 0; k < kRansLanes; ++k) decoding.lanes[k] = lanes[k];
    decoding.decoded = count;

    for (const DecoderLane& lane : lanes) {
        if (lane.state != kRansLowerBound || lane.next != lane.end) throw_corrupted("inconsistent final rANS state");
    }
}

}  // namespace

bool internal::rans_vector_kernel_available() {
    return dispatch::avx2_kernels();
}

InterleavedRansEncoder::InterleavedRansEncoder(const std::vector<float>& weights) {
    normalize(weights);
}

void InterleavedRansEncoder::normalize(const std::vector<float>& weights) {
    std::array<double, 256> weight{};
    if (weights.empty()) {
        weight.fill(1.0);
    } else {
        const size_t used = std::min<size_t>(weights.size(), 256);
        for (size_t s = 0; s < used; ++s) {
            const float value = weights[s];
            // Negative and NaN weights fail the comparison and count as 0. An
            // infinite weight counts as the largest finite one, which keeps
            // every share below a finite total.
            const float positive = value > 0.0f ? value : 0.0f;
            const float largest = std::numeric_limits<float>::max();
            const float clamped = positive < largest ? positive : largest;
            weight[s] = static_cast<double>(clamped);
        }
    }
    double total = 0.0;
    for (size_t s = 0; s < 256; ++s) total += weight[s];
    if (total <= 0.0) {
        weight.fill(1.0);
        total = 256.0;
    }

    // A weight never exceeds the total, so the scaled share lies in
    // [0, 4096] and truncation to an integer is its floor.
    std::array<double, 256> fraction;
    uint32_t sum = 0;
    for (size_t s = 0; s < 256; ++s) {
        const double share = weight[s] / total;
        const double scaled = share * static_cast<double>(kRansProbabilityScale);
        const int32_t whole = static_cast<int32_t>(scaled);
        fraction[s] = scaled - static_cast<double>(whole);
        const int32_t raised = whole < 1 ? 1 : whole;
        const int32_t frequency = weight[s] > 0.0 ? raised : 0;
        frequencies[s] = static_cast<uint16_t>(frequency);
        sum += static_cast<uint32_t>(frequency);
    }

    if (sum < kRansProbabilityScale) {
        distribute_missing_units(fraction, kRansProbabilityScale - sum, frequencies);
        sum = kRansProbabilityScale;
    }
    if (sum > kRansProbabilityScale) take_back_excess_units(sum - kRansProbabilityScale, frequencies);

    cumulative[0] = 0;
    for (size_t s = 0; s < 256; ++s) {
        cumulative[s + 1] = static_cast<uint16_t>(cumulative[s] + frequencies[s]);
    }
}

namespace {

// Words of small inputs are collected on the stack; larger ones take one
// allocation.
constexpr size_t kStackWords = 16384;

// Codes `count` symbols into per-lane word regions, then hands the lanes to
// `write`, which must copy lane k's words from lanes[k].cursor to the end of
// its region, `region_end[k]`. Nothing is handed over when a symbol has
// frequency 0.
template <typename Write>
auto code_then_write(const InterleavedRansEncoder& encoder, const uint8_t* symbols, size_t count, Write&& write) {
    const std::array<EncoderSymbol, 256> table = encoder_table(encoder.frequencies, encoder.cumulative);
    std::array<uint16_t, kStackWords> stack_words;
    std::unique_ptr<uint16_t[]> heap_words;
    uint16_t* words = stack_words.data();
    if (count > kStackWords) {
        heap_words.reset(new uint16_t[count]);
        words = heap_words.get();
    }
    // Lane k holds count / 16 symbols, plus one for the first count % 16
    // lanes, and emits at most one word per symbol.
    const size_t full_groups = count / kRansLanes;
    const size_t partial = count % kRansLanes;
    std::array<EncoderLane, kRansLanes> lanes;
    std::array<const uint16_t*, kRansLanes> region_end;
    uint16_t* region = words;
    for (size_t k = 0; k < kRansLanes; ++k) {
        region += full_groups + (k < partial ? 1 : 0);
        lanes[k] = EncoderLane{kRansLowerBound, region};
        region_end[k] = region;
    }
    uint32_t seen = 0;
    encode_lanes(symbols, full_groups, partial, table, lanes, seen);
    if ((seen & kUncodable) != 0) zero_frequency_symbol();
    return write(lanes, region_end);
}

// The fixed part, the table and the lane records; returns the end.
uint8_t* write_payload_head(const InterleavedRansEncoder& encoder, size_t count,
                            const std::array<EncoderLane, kRansLanes>& lanes,
                            const std::array<const uint16_t*, kRansLanes>& region_end, uint8_t* o) {
    size_t active = 0;
    for (size_t s = 0; s < 256; ++s) active += encoder.frequencies[s] != 0 ? 1 : 0;
    store_u32(o, kRansMagic);
    store_u64(o + 4, count);
    store_u16(o + 12, static_cast<uint16_t>(active));
    o += kFixedHeaderSize;
    for (size_t s = 0; s < 256; ++s) {
        if (encoder.frequencies[s] == 0) continue;
        o[0] = static_cast<uint8_t>(s);
        store_u16(o + 1, encoder.frequencies[s]);
        o += kTableEntrySize;
    }
    for (size_t k = 0; k < kRansLanes; ++k) {
        store_u32(o, lanes[k].state);
        store_u32(o + 4, static_cast<uint32_t>(region_end[k] - lanes[k].cursor));
        o += kLaneRecordSize;
    }
    return o;
}

// Each lane's words are already in the order the decoder reads them.
uint8_t* write_payload_words(const std::array<EncoderLane, kRansLanes>& lanes,
                             const std::array<const uint16_t*, kRansLanes>& region_end, uint8_t* o) {
    for (size_t k = 0; k < kRansLanes; ++k) {
        const size_t word_count = static_cast<size_t>(region_end[k] - lanes[k].cursor);
        if constexpr (std::endian::native == std::endian::little) {
            if (word_count != 0) std::memcpy(o, lanes[k].cursor, 2 * word_count);
            o += 2 * word_count;
        } else {
            for (const uint16_t* word = lanes[k].cursor; word != region_end[k]; ++word) {
                store_u16(o, *word);
                o += 2;
            }
        }
    }
    return o;
}

size_t payload_size(const InterleavedRansEncoder& encoder, const std::array<EncoderLane, kRansLanes>& lanes,
                    const std::array<const uint16_t*, kRansLanes>& region_end) {
    size_t active = 0;
    for (size_t s = 0; s < 256; ++s) active += encoder.frequencies[s] != 0 ? 1 : 0;
    size_t word_count = 0;
    for (size_t k = 0; k < kRansLanes; ++k) word_count += static_cast<size_t>(region_end[k] - lanes[k].cursor);
    return kFixedHeaderSize + kTableEntrySize * active + kLaneRecordSize * kRansLanes + 2 * word_count;
}

}  // namespace

size_t InterleavedRansEncoder::encode_block(const uint8_t* symbols, size_t count, uint8_t* out) const {
    if (out == nullptr) throw std::invalid_argument("null rANS output buffer");
    if (count > 0 && symbols == nullptr) throw std::invalid_argument("null rANS symbol input");
    if (count > kRansMaxSymbolCount) throw std::length_error("rANS input is too large");
    return code_then_write(*this, symbols, count, [&](const auto& lanes, const auto& region_end) {
        uint8_t* o = write_payload_head(*this, count, lanes, region_end, out);
        o = write_payload_words(lanes, region_end, o);
        return static_cast<size_t>(o - out);
    });
}

// The payload is exactly what encode_block writes into a bound-sized buffer,
// cut to its length; here it is sized first and written once.
std::vector<uint8_t> InterleavedRansEncoder::encode(const uint8_t* symbols, size_t count) const {
    if (count > kRansMaxSymbolCount) throw std::length_error("rANS input is too large");
    if (count > 0 && symbols == nullptr) throw std::invalid_argument("null rANS symbol input");
    return code_then_write(*this, symbols, count, [&](const auto& lanes, const auto& region_end) {
        std::vector<uint8_t> payload(payload_size(*this, lanes, region_end));
        uint8_t* o = write_payload_head(*this, count, lanes, region_end, payload.data());
        write_payload_words(lanes, region_end, o);
        return payload;
    });
}

std::vector<uint8_t> InterleavedRansDecoder::decode(const uint8_t* data, size_t length, size_t expected_count,
                                                    size_t maximum_count) {
    return internal::decode_rans(data, length, expected_count, maximum_count, internal::rans_vector_kernel_available());
}

std::vector<uint8_t> internal::decode_rans(const uint8_t* data, size_t length, size_t expected_count,
                                           size_t maximum_count, bool vector_kernel) {
    // The tables live on the stack; the output is the only allocation, made
    // once the whole layout has been validated.
    RansDecoding decoding;
    start_rans_decoding(data, length, expected_count, maximum_count, vector_kernel, decoding);
    std::vector<uint8_t> output(decoding.count);
    finish_rans_decoding(decoding, output.data());
    return output;
}

void internal::start_rans_decoding(const uint8_t* data, size_t length, size_t expected_count, size_t maximum_count,
                                   bool vector_kernel, RansDecoding& decoding) {
    if (data == nullptr) throw_corrupted("null rANS input");
    if (length < 4) throw_corrupted("truncated rANS stream");
    if (load_u32(data) != kRansMagic) throw_corrupted("bad rANS magic");
    if (length < 12) throw_corrupted("truncated rANS stream");
    const uint64_t count = load_u64(data + 4);
    if (expected_count != 0 && count != expected_count) throw_corrupted("rANS symbol count mismatch");
    if (count > maximum_count) throw_corrupted("unreasonable rANS symbol count");
    if (length < kFixedHeaderSize) throw_corrupted("truncated rANS stream");
    const uint32_t active = load_u16(data + 12);
    if (active == 0 || active > 256) throw_corrupted("invalid rANS active-symbol count");

    std::memset(decoding.frequency, 0, sizeof decoding.frequency);
    size_t position = kFixedHeaderSize;
    // 32 bits: 256 entries of up to 65535 cannot wrap around to 4096.
    uint32_t sum = 0;
    uint32_t symbol_end = 0;  // one past the largest symbol of the table
    for (uint32_t entry = 0; entry < active; ++entry) {
        if (length - position < kTableEntrySize) throw_corrupted("truncated rANS stream");
        const uint8_t symbol = data[position];
        const uint16_t frequency = load_u16(data + position + 1);
        position += kTableEntrySize;
        if (frequency == 0 || decoding.frequency[symbol] != 0) {
            throw_corrupted("invalid or duplicate rANS frequency entry");
        }
        decoding.frequency[symbol] = frequency;
        sum += frequency;
        symbol_end = std::max<uint32_t>(symbol_end, symbol + 1u);
    }
    if (sum != kRansProbabilityScale) throw_corrupted("invalid rANS frequency table");
    uint32_t running = 0;
    for (size_t s = 0; s < 256; ++s) {
        decoding.cumulative[s] = static_cast<uint16_t>(running);
        running += decoding.frequency[s];
    }

    std::array<uint32_t, kRansLanes> word_count;
    for (size_t k = 0; k < kRansLanes; ++k) {
        if (length - position < kLaneRecordSize) throw_corrupted("truncated rANS stream");
        decoding.lanes[k].state = load_u32(data + position);
        word_count[k] = load_u32(data + position + 4);
        position += kLaneRecordSize;
    }
    for (size_t k = 0; k < kRansLanes; ++k) {
        const uint64_t lane_bytes = 2 * static_cast<uint64_t>(word_count[k]);
        if (lane_bytes > length - position) throw_corrupted("truncated rANS words");
        decoding.lanes[k].next = data + position;
        position += lane_bytes;
        decoding.lanes[k].end = data + position;
    }
    if (position != length) throw_corrupted("trailing rANS data");

    decoding.data = data;
    decoding.count = count;
    decoding.decoded = 0;
    decoding.vector_kernel = ORVANE_X86 && vector_kernel && count >= kVectorKernelMinimumCount &&
                             length <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
#if ORVANE_X86
    if (decoding.vector_kernel) {
        fill_rans_slot_table_avx2(decoding.frequency, decoding.cumulative, symbol_end, decoding.slot_table);
        return;
    }
#endif
    for (size_t s = 0; s < 256; ++s) {
        if (decoding.frequency[s] != 0) {
            std::memset(decoding.slot_symbol + decoding.cumulative[s], static_cast<int>(s), decoding.frequency[s]);
        }
    }
}

void internal::advance_rans_decodings(RansDecoding& first, uint8_t* first_out, RansDecoding& second,
                                      uint8_t* second_out) {
#if !ORVANE_X86
    (void)first, (void)first_out, (void)second, (void)second_out;
#else
    if (!first.vector_kernel || !second.vector_kernel) return;
    RansLaneSet first_set = lane_set(first);
    RansLaneSet second_set = lane_set(second);
    const size_t groups = std::min(first.count - first.decoded, second.count - second.decoded) / kRansLanes;
    const size_t done =
        decode_rans_group_pairs_avx2(first.slot_table, first.data, first_set, first_out + first.decoded,
                                     second.slot_table, second.data, second_set, second_out + second.decoded, groups);
    take_lane_set(first_set, first);
    take_lane_set(second_set, second);
    first.decoded += done * kRansLanes;
    second.decoded += done * kRansLanes;
#endif
}

void internal::finish_rans_decoding(RansDecoding& decoding, uint8_t* out) {
    if (decoding.vector_kernel) {
        decode_with_vector_kernel(decoding, out);
        decode_rest(decoding, PackedSlots{decoding}, out);
    } else {
        decode_rest(decoding, ByteSlots{decoding}, out);
    }
}

}  // namespace orvane
