#include "entropy/rans.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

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

// The payload is a wire format of its own, read and written byte by byte so
// that its layout never depends on the host.
inline uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_u64(const uint8_t* p) {
    return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}
inline void put_u16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
inline void put_u32(uint8_t* p, uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) p[byte] = static_cast<uint8_t>(value >> (8 * byte));
}
inline void put_u64(uint8_t* p, uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) p[byte] = static_cast<uint8_t>(value >> (8 * byte));
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void corrupted(const char* message) {
    throw CorruptedStreamException(message);
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void zero_frequency_symbol() {
    throw StreamError("symbol has zero frequency");
}

struct EncoderSymbol {
    uint64_t reciprocal;  // ceil(2^44 / frequency), 0 for an uncodable symbol
    uint32_t frequency;
    uint32_t cumulative;
};

// One encoder step of a lane. Whether a word is emitted is data-dependent
// and unpredictable, so it costs no branch: the store is unconditional, the
// cursor only advances when the word is kept, and a lane's scratch region has
// one slot per symbol, so the store never lands beyond it.
inline void encode_symbol(uint32_t& lane_state, uint16_t*& cursor, const EncoderSymbol& symbol) {
    if (symbol.frequency == 0) [[unlikely]] zero_frequency_symbol();
    uint32_t x = lane_state;
    const uint64_t bound = static_cast<uint64_t>(symbol.frequency) << kEncoderBoundShift;
    // 1 when x >= bound (bound >= 2^20 here); arithmetic, so that the
    // compiler does not turn it back into a branch.
    const uint64_t emit = (bound - 1 - x) >> 63;
    *cursor = static_cast<uint16_t>(x);
    cursor += emit;
    x >>= 16 * emit;
    const uint32_t quotient =
        static_cast<uint32_t>((static_cast<uint64_t>(x) * symbol.reciprocal) >> kReciprocalShift);
    const uint32_t remainder = x - quotient * symbol.frequency;
    lane_state = (quotient << kRansProbabilityBits) + remainder + symbol.cumulative;
}

// Codes a group of sixteen consecutive symbols, last symbol first, with the
// lanes written out so that every lane's state stays at a fixed place.
template <size_t... Step>
inline void encode_group(const uint8_t* group, const std::array<EncoderSymbol, 256>& table,
                         std::array<uint32_t, kRansLanes>& state, std::array<uint16_t*, kRansLanes>& cursor,
                         std::index_sequence<Step...>) {
    constexpr size_t kLast = kRansLanes - 1;
    (encode_symbol(state[kLast - Step], cursor[kLast - Step], table[group[kLast - Step]]), ...);
}

struct DecoderLane {
    uint64_t state;
    const uint8_t* next;  // next unread word
    const uint8_t* end;   // one past the lane's last word
};

struct DecoderTables {
    uint8_t slot_symbol[kRansProbabilityScale];
    uint16_t frequency[256];
    uint16_t cumulative[256];
};

// One decoder step of a lane. A valid lane needs at most one word per symbol,
// and whether it does is data-dependent and unpredictable, so that word is
// taken by arithmetic rather than a branch. The load is always in bounds: a
// lane without words left reads the two bytes before its end, which lie
// inside the payload (words start after the lane records), and discards them.
// Further words only occur in damaged payloads and take the loop.
inline uint8_t decode_symbol(DecoderLane& lane, const DecoderTables& tables) {
    const uint64_t x = lane.state;
    const uint32_t slot = static_cast<uint32_t>(x) & kSlotMask;
    const uint8_t symbol = tables.slot_symbol[slot];
    uint64_t next = static_cast<uint64_t>(tables.frequency[symbol]) * (x >> kRansProbabilityBits) +
                    slot - tables.cumulative[symbol];
    if (next > std::numeric_limits<uint32_t>::max()) [[unlikely]] corrupted("rANS state overflow");
    // 1 when next < 2^16 (next is below 2^32, so the difference wraps only
    // then); arithmetic for the same reason as in the encoder.
    const uint64_t renormalize = (next - kRansLowerBound) >> 63;
    const uint64_t has_word = lane.next != lane.end ? 1 : 0;
    if (renormalize > has_word) [[unlikely]] corrupted("rANS underflow");
    const uint64_t word = get_u16(lane.next - 2 + 2 * has_word);
    next = (next << (16 * renormalize)) | (word & (0 - renormalize));
    lane.next += 2 * renormalize;
    while (next < kRansLowerBound) [[unlikely]] {
        if (lane.next == lane.end) corrupted("rANS underflow");
        next = (next << 16) | get_u16(lane.next);
        lane.next += 2;
    }
    lane.state = next;
    return symbol;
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

}  // namespace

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

size_t InterleavedRansEncoder::encode_block(const uint8_t* symbols, size_t count, uint8_t* out) const {
    if (out == nullptr) throw std::invalid_argument("null rANS output buffer");
    if (count > 0 && symbols == nullptr) throw std::invalid_argument("null rANS symbol input");
    if (count > kRansMaxSymbolCount) throw std::length_error("rANS input is too large");

    std::array<EncoderSymbol, 256> table;
    size_t active = 0;
    for (size_t s = 0; s < 256; ++s) {
        const uint32_t frequency = frequencies[s];
        const uint64_t reciprocal =
            frequency == 0 ? 0 : ((uint64_t{1} << kReciprocalShift) + frequency - 1) / frequency;
        table[s] = EncoderSymbol{reciprocal, frequency, cumulative[s]};
        active += frequency != 0 ? 1 : 0;
    }

    // Words are collected per lane in the order they are produced and copied
    // out reversed once every symbol is coded, so a failure leaves `out`
    // untouched. Lane k holds count / 16 symbols, plus one for the first
    // count % 16 lanes, and emits at most one word per symbol.
    std::unique_ptr<uint16_t[]> scratch(count > 0 ? new uint16_t[count] : nullptr);
    std::array<uint16_t*, kRansLanes> lane_begin;
    std::array<uint16_t*, kRansLanes> cursor;
    std::array<uint32_t, kRansLanes> state;
    const size_t per_lane = count / kRansLanes;
    const size_t partial = count % kRansLanes;
    uint16_t* region = scratch.get();
    for (size_t k = 0; k < kRansLanes; ++k) {
        lane_begin[k] = region;
        cursor[k] = region;
        state[k] = kRansLowerBound;
        region += per_lane + (k < partial ? 1 : 0);
    }

    size_t i = count;
    const size_t whole_groups = count - partial;
    while (i > whole_groups) {
        --i;
        encode_symbol(state[i % kRansLanes], cursor[i % kRansLanes], table[symbols[i]]);
    }
    while (i > 0) {
        i -= kRansLanes;
        const uint8_t* group = symbols + i;
        encode_group(group, table, state, cursor, std::make_index_sequence<kRansLanes>());
    }

    uint8_t* o = out;
    put_u32(o, kRansMagic);
    put_u64(o + 4, count);
    put_u16(o + 12, static_cast<uint16_t>(active));
    o += kFixedHeaderSize;
    for (size_t s = 0; s < 256; ++s) {
        if (frequencies[s] == 0) continue;
        o[0] = static_cast<uint8_t>(s);
        put_u16(o + 1, frequencies[s]);
        o += kTableEntrySize;
    }
    for (size_t k = 0; k < kRansLanes; ++k) {
        put_u32(o, state[k]);
        put_u32(o + 4, static_cast<uint32_t>(cursor[k] - lane_begin[k]));
        o += kLaneRecordSize;
    }
    for (size_t k = 0; k < kRansLanes; ++k) {
        for (const uint16_t* word = cursor[k]; word != lane_begin[k];) {
            --word;
            put_u16(o, *word);
            o += 2;
        }
    }
    return static_cast<size_t>(o - out);
}

std::vector<uint8_t> InterleavedRansEncoder::encode(const uint8_t* symbols, size_t count) const {
    if (count > kRansMaxSymbolCount) throw std::length_error("rANS input is too large");
    if (count > 0 && symbols == nullptr) throw std::invalid_argument("null rANS symbol input");
    std::vector<uint8_t> payload(2 * count + 1024);
    payload.resize(encode_block(symbols, count, payload.data()));
    return payload;
}

std::vector<uint8_t> InterleavedRansDecoder::decode(const uint8_t* data, size_t length,
                                                    size_t expected_count, size_t maximum_count) {
    if (data == nullptr) corrupted("null rANS input");
    if (length < 4) corrupted("truncated rANS stream");
    if (get_u32(data) != kRansMagic) corrupted("bad rANS magic");
    if (length < 12) corrupted("truncated rANS stream");
    const uint64_t count = get_u64(data + 4);
    if (expected_count != 0 && count != expected_count) corrupted("rANS symbol count mismatch");
    if (count > maximum_count) corrupted("unreasonable rANS symbol count");
    if (length < kFixedHeaderSize) corrupted("truncated rANS stream");
    const uint32_t active = get_u16(data + 12);
    if (active == 0 || active > 256) corrupted("invalid rANS active-symbol count");

    // The tables live on the stack; the output is the only allocation, made
    // once the whole layout has been validated.
    DecoderTables tables;
    std::memset(tables.frequency, 0, sizeof tables.frequency);
    size_t position = kFixedHeaderSize;
    // 32 bits: 256 entries of up to 65535 cannot wrap around to 4096.
    uint32_t sum = 0;
    for (uint32_t entry = 0; entry < active; ++entry) {
        if (length - position < kTableEntrySize) corrupted("truncated rANS stream");
        const uint8_t symbol = data[position];
        const uint16_t frequency = get_u16(data + position + 1);
        position += kTableEntrySize;
        if (frequency == 0 || tables.frequency[symbol] != 0) {
            corrupted("invalid or duplicate rANS frequency entry");
        }
        tables.frequency[symbol] = frequency;
        sum += frequency;
    }
    if (sum != kRansProbabilityScale) corrupted("invalid rANS frequency table");
    uint32_t running = 0;
    for (size_t s = 0; s < 256; ++s) {
        tables.cumulative[s] = static_cast<uint16_t>(running);
        running += tables.frequency[s];
    }

    std::array<DecoderLane, kRansLanes> lanes;
    std::array<uint32_t, kRansLanes> word_count;
    for (size_t k = 0; k < kRansLanes; ++k) {
        if (length - position < kLaneRecordSize) corrupted("truncated rANS stream");
        lanes[k].state = get_u32(data + position);
        word_count[k] = get_u32(data + position + 4);
        position += kLaneRecordSize;
    }
    for (size_t k = 0; k < kRansLanes; ++k) {
        const uint64_t lane_bytes = 2 * static_cast<uint64_t>(word_count[k]);
        if (lane_bytes > length - position) corrupted("truncated rANS words");
        lanes[k].next = data + position;
        position += lane_bytes;
        lanes[k].end = data + position;
    }
    if (position != length) corrupted("trailing rANS data");

    for (size_t s = 0; s < 256; ++s) {
        if (tables.frequency[s] != 0) {
            std::memset(tables.slot_symbol + tables.cumulative[s], static_cast<int>(s), tables.frequency[s]);
        }
    }

    std::vector<uint8_t> output(count);
    uint8_t* symbols = output.data();
    size_t i = 0;
    for (; count - i >= kRansLanes; i += kRansLanes) {
#pragma GCC unroll 16
        for (size_t k = 0; k < kRansLanes; ++k) symbols[i + k] = decode_symbol(lanes[k], tables);
    }
    for (; i < count; ++i) symbols[i] = decode_symbol(lanes[i % kRansLanes], tables);

    for (const DecoderLane& lane : lanes) {
        if (lane.state != kRansLowerBound || lane.next != lane.end) corrupted("inconsistent final rANS state");
    }
    return output;
}

}  // namespace orvane
