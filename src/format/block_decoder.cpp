// The block record decoder: framing checks, body parsing and the rebuild of a block's samples.
#include "format/block_decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/compiler.hpp"
#include "common/corrupted.hpp"
#include "common/error_tokens.hpp"
#include "common/finite.hpp"
#include "dispatch/dispatch.hpp"
#include "entropy/rans.hpp"
#include "entropy/rans_kernels.hpp"
#include "format/rebuild_kernels.hpp"
#include "model/predictor.hpp"
#include "orvane/errors.hpp"

namespace orvane::internal {
namespace {

// The largest harmonic coefficient a record may carry: 0.999 plus room for the encoder's float rounding.
const float kHarmonicParameterLimit = std::bit_cast<float>(uint32_t{0x3F7FBE88});
constexpr size_t kCodebookSymbolLimit = size_t{1} << 30;

// One reconstruction step of each block kind: the sample from its prediction and the block's value at index i.
struct CodebookStep {
    const uint8_t* symbols;
    const float* levels;

    float operator()(uint32_t i, float prediction) const {
        const float sample = prediction + levels[symbols[i]];
        return sample;
    }
};

struct ErrorBoundedStep {
    const int32_t* quanta;
    double delta;

    float operator()(uint32_t i, float prediction) const {
        // Separate multiply and add in double, then a single rounding to float: the encoder's closed loop made
        // exactly these roundings.
        const double product = static_cast<double>(quanta[i]) * delta;
        const double sum = product + static_cast<double>(prediction);
        const float sample = static_cast<float>(sum);
        return sample;
    }
};

// The rebuild loops are instantiated once per predictor so that the mode switch inside predict_sample folds away
// at compile time. The first two samples take the index-dependent start of the prediction rule; from index 2 on
// the rule no longer depends on the index, so the loop passes the constant 2 and the index tests fold away too.
// Per sample that leaves exactly one prediction and one reconstruction step on the dependency chain.
template <PredictorMode Mode, typename Step>
void rebuild_samples(uint32_t count, const Step& step, float parameter, float history1, float history2, float* out) {
    float previous = history1;
    float before_previous = history2;
    uint32_t i = 0;
    for (; i < count && i < 2; ++i) {
        const float prediction = predict_sample(Mode, parameter, i, previous, before_previous);
        const float sample = step(i, prediction);
        if (!is_finite_f32(sample)) {
            throw_corrupted("non-finite reconstruction");
        }
        out[i] = sample;
        before_previous = previous;
        previous = sample;
    }
    for (; i < count; ++i) {
        const float prediction = predict_sample(Mode, parameter, 2, previous, before_previous);
        const float sample = step(i, prediction);
        if (!is_finite_f32(sample)) {
            throw_corrupted("non-finite reconstruction");
        }
        out[i] = sample;
        before_previous = previous;
        previous = sample;
    }
}

template <typename Step>
void rebuild_samples(PredictorMode mode, uint32_t count, const Step& step, float parameter, float history1,
                     float history2, float* out) {
    switch (mode) {
        case PredictorMode::Previous:
            rebuild_samples<PredictorMode::Previous>(count, step, parameter, history1, history2, out);
            break;
        case PredictorMode::Harmonic:
            rebuild_samples<PredictorMode::Harmonic>(count, step, parameter, history1, history2, out);
            break;
        case PredictorMode::Linear:
            rebuild_samples<PredictorMode::Linear>(count, step, parameter, history1, history2, out);
            break;
    }
}

// Whether any of `count` samples is NaN or infinite: an exponent of all ones carries into the top bit. Plain integer
// steps that vectorise, run once over a rebuilt block rather than on its chain of roundings.
bool any_non_finite(const float* samples, uint32_t count) {
    constexpr uint32_t kLowestExponentBit = kFloatExponentMask & (0u - kFloatExponentMask);
    uint32_t carried = 0;
    for (uint32_t i = 0; i < count; ++i) {
        carried |= (std::bit_cast<uint32_t>(samples[i]) & kFloatExponentMask) + kLowestExponentBit;
    }
    return (carried >> 31) != 0;
}

// Several blocks' chains in one loop, each with exactly the steps of rebuild_samples: a block's chain of roundings
// leaves the processor waiting on latency, and independent chains side by side fill that wait. One prediction rule
// serves every predictor, so that blocks of any mix of modes share a loop: the linear rule is the harmonic one with
// a doubled parameter of 2 (2 × x rounds exactly as x + x does), and the previous-sample rule is selected per
// chain, a choice that is the same for a chain's every sample. The samples' finiteness is tested once the chains
// are done, off their path; true when any chain failed.
template <size_t N, bool AllPrevious, typename Step>
bool rebuild_sample_group(uint32_t count, const std::array<Step, N>& steps, const std::array<float, N>& doubled,
                          const std::array<bool, N>& keeps_previous, float* const* out) {
    std::array<float, N> previous{};
    std::array<float, N> before_previous{};
    bool non_finite = false;
    auto step_all = [&](uint32_t i, uint32_t rule_index) {
        for (size_t k = 0; k < N; ++k) {
            float prediction = 0.0f;
            if (rule_index == 1 || (rule_index == 2 && AllPrevious)) {
                prediction = previous[k];
            } else if (rule_index == 2) {
                const float scaled = doubled[k] * previous[k];
                const float harmonic = scaled - before_previous[k];
                prediction = keeps_previous[k] ? previous[k] : harmonic;
            }
            const float sample = steps[k](i, prediction);
            out[k][i] = sample;
            before_previous[k] = previous[k];
            previous[k] = sample;
        }
    };
    if (count > 0) {
        step_all(0, 0);
    }
    if (count > 1) {
        step_all(1, 1);
    }
    for (uint32_t i = 2; i < count; ++i) {
        step_all(i, 2);
    }
    for (size_t k = 0; k < N; ++k) {
        non_finite |= any_non_finite(out[k], count);
    }
    return non_finite;
}

template <size_t N, typename Step, typename MakeStep>
bool rebuild_group_with(const PreparedBlock* const* blocks, float* const* out, const MakeStep& make_step) {
    std::array<Step, N> steps;
    std::array<float, N> doubled;
    std::array<bool, N> keeps_previous;
    bool all_previous = true;
    for (size_t k = 0; k < N; ++k) {
        const PreparedBlock& block = *blocks[k];
        steps[k] = make_step(block);
        doubled[k] = previous_sample_weight(block.predictor_mode, block.predictor_parameter);
        keeps_previous[k] = block.predictor_mode == PredictorMode::Previous;
        all_previous = all_previous && keeps_previous[k];
    }
    const uint32_t count = blocks[0]->sample_count;
    if (all_previous) {
        return rebuild_sample_group<N, true>(count, steps, doubled, keeps_previous, out);
    }
    return rebuild_sample_group<N, false>(count, steps, doubled, keeps_previous, out);
}

template <size_t N>
bool rebuild_group_of(const PreparedBlock* const* blocks, float* const* out) {
    if (blocks[0]->quantization_mode == static_cast<uint8_t>(QuantizationMode::ErrorBounded)) {
        return rebuild_group_with<N, ErrorBoundedStep>(blocks, out, [](const PreparedBlock& block) {
            return ErrorBoundedStep{block.quanta.data(), block.delta};
        });
    }
    return rebuild_group_with<N, CodebookStep>(blocks, out, [](const PreparedBlock& block) {
        return CodebookStep{block.symbols.data(), block.levels.data()};
    });
}

// The scalar loops take up to this many blocks at once: beyond it their chains no longer fit the registers.
constexpr size_t kScalarGroupLimit = 8;

bool rebuild_scalar_group(const PreparedBlock* const* blocks, float* const* out, size_t count) {
    switch (count) {
        case 1: return rebuild_group_of<1>(blocks, out);
        case 2: return rebuild_group_of<2>(blocks, out);
        case 3: return rebuild_group_of<3>(blocks, out);
        case 4: return rebuild_group_of<4>(blocks, out);
        case 5: return rebuild_group_of<5>(blocks, out);
        case 6: return rebuild_group_of<6>(blocks, out);
        case 7: return rebuild_group_of<7>(blocks, out);
        default: return rebuild_group_of<kScalarGroupLimit>(blocks, out);
    }
}

static_assert(kRebuildGroupLimit <= kRebuildLaneLimit);

bool vector_rebuild_available() {
    return ORVANE_X86 && dispatch::avx2_kernels();
}

// Up to sixteen error-bounded blocks in the vector kernel, four to a vector; lanes past the last block rebuild
// zeros into a scratch array. True when any block failed.
bool rebuild_error_bounded_group_vector(const PreparedBlock* const* blocks, float* const* out, size_t count) {
#if !ORVANE_X86
    (void)blocks, (void)out, (void)count;
    return true;
#else
    static const std::array<int32_t, kSamplesPerBlock> padding_quanta{};
    std::array<float, kSamplesPerBlock> padding_out;
    std::array<RebuildLane, kRebuildLaneLimit> lanes{};
    const size_t lane_count = (count + 3) / 4 * 4;
    bool all_previous = true;
    for (size_t k = 0; k < lane_count; ++k) {
        if (k < count) {
            const PreparedBlock& block = *blocks[k];
            const bool keeps_previous = block.predictor_mode == PredictorMode::Previous;
            lanes[k] =
                RebuildLane{block.quanta.data(), out[k], block.delta,
                            previous_sample_weight(block.predictor_mode, block.predictor_parameter), keeps_previous};
            all_previous = all_previous && keeps_previous;
        } else {
            lanes[k] = RebuildLane{padding_quanta.data(), padding_out.data(), 0.0, 0.0f, true};
        }
    }
    // The padding lanes rebuild zeros, which never count as a failure.
    return rebuild_error_bounded_lanes_avx2(lanes.data(), lane_count, blocks[0]->sample_count, all_previous);
#endif
}

// Index of the first symbol outside the codebook, or `count`. The maximum is a plain reduction that vectorises;
// the position is only searched for in a damaged block.
uint32_t first_symbol_outside_codebook(const uint8_t* symbols, uint32_t count, uint32_t level_count) {
    uint8_t largest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        largest = symbols[i] > largest ? symbols[i] : largest;
    }
    if (largest < level_count) {
        return count;
    }
    uint32_t i = 0;
    while (symbols[i] < level_count) {
        ++i;
    }
    return i;
}

// One token whose value takes one or two varint groups, read from the front of a little-endian window of at
// least three bytes (bytes past the token may belong to the next one).
struct ShortToken {
    uint32_t length;   // 2 or 3 bytes
    uint32_t value;    // zero when the token is not usable here
    uint32_t advance;  // quanta it produces: the run length, or 1
    int32_t quantum;   // zero for a run
    bool usable;       // tag 0 or 1, one or two groups, a non-zero value
};

inline ShortToken read_short_token(uint64_t window) {
    const uint32_t tag = static_cast<uint32_t>(window) & 0xFF;
    const uint32_t continued = static_cast<uint32_t>(window >> 15) & 1u;
    const uint32_t second_group_mask = 0u - continued;
    const uint32_t low = static_cast<uint32_t>(window >> 8) & kVarintGroupMask;
    // The second group's bits land in value bits 7-13; its own continuation bit lands on bit 14.
    const uint32_t high = static_cast<uint32_t>(window >> 9) & (0x7F80u & second_group_mask);
    const uint32_t value = low | (high & 0x3F80u);
    const bool quantum_tag = tag == kQuantumTag;
    ShortToken token{};
    token.length = 2 + continued;
    token.value = value;
    token.advance = quantum_tag ? 1 : value;
    token.quantum = zigzag_decode(value) & static_cast<int32_t>(0u - static_cast<uint32_t>(quantum_tag));
    token.usable = (tag & ~uint32_t{kQuantumTag}) == 0 && (high & 0x4000u) == 0 && value != 0;
    return token;
}

// What a two-byte token of tag 0 or 1 gives: its quantum (zero for a run) and how many quanta it produces. The table
// is indexed by the value byte, with the tag's low bit above it. A value byte the fast steps do not take (0, or one
// whose value continues into a second group) produces more quanta than any block holds, so that the test every fast
// step makes, that its tokens stay inside the block, turns it away.
struct TwoByteToken {
    int32_t quantum;
    uint32_t advance;
};

constexpr uint32_t kTwoByteTokenIndexMask = 0x1FF;
constexpr uint32_t kRejectedAdvance = 1u << 20;

constexpr std::array<TwoByteToken, kTwoByteTokenIndexMask + 1> make_two_byte_tokens() {
    std::array<TwoByteToken, kTwoByteTokenIndexMask + 1> table{};
    for (uint32_t index = 0; index <= kTwoByteTokenIndexMask; ++index) {
        const uint32_t value = index & 0xFF;
        const bool quantum_tag = (index >> 8) == kQuantumTag;
        if (value == 0 || value >= kVarintContinuation) {
            table[index] = TwoByteToken{0, kRejectedAdvance};
        } else if (quantum_tag) {
            const uint32_t sign_mask = 0u - (value & 1u);
            table[index] = TwoByteToken{static_cast<int32_t>((value >> 1) ^ sign_mask), 1};
        } else {
            table[index] = TwoByteToken{0, value};
        }
    }
    return table;
}

constexpr std::array<TwoByteToken, kTwoByteTokenIndexMask + 1> kTwoByteTokens = make_two_byte_tokens();

// Four bytes, the first in the top byte: two two-byte tokens then each hold their value byte below their tag.
inline uint32_t load_u32_big_endian(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t load_u64_big_endian(const uint8_t* p) {
    return (static_cast<uint64_t>(load_u32_big_endian(p)) << 32) | load_u32_big_endian(p + 4);
}

// Expands the error token string into exactly `count` quanta, validating all of it before anything is rebuilt.
// `quanta` must hold `count` zeros on entry.
//
// Most tokens are a tag of 0 or 1 and a one-byte varint. Those are taken without a branch on the tag (runs of zeros
// need no stores, the array being zero already), two at a time where both are. Pairs of tokens whose values take
// one or two varint groups come next, from one 64-bit load. Every other token, and every token that would fail,
// goes through the exact token-by-token path, which reports the failure; a fast step only ever takes tokens that
// path would accept, so failures and their order are the same.
void expand_error_tokens(const uint8_t* bytes, size_t length, uint32_t count, int32_t* quanta) {
    size_t position = 0;
    uint32_t produced = 0;
    while (position < length && produced < count) {
        // Four such tokens at a time, from one 64-bit load: a single test covers all four. Every advance is at least
        // 1, so with their sum inside the block each store is too.
        while (length - position >= 8) {
            const uint64_t word = load_u64_big_endian(bytes + position);
            const TwoByteToken first = kTwoByteTokens[(word >> 48) & kTwoByteTokenIndexMask];
            const TwoByteToken second = kTwoByteTokens[(word >> 32) & kTwoByteTokenIndexMask];
            const TwoByteToken third = kTwoByteTokens[(word >> 16) & kTwoByteTokenIndexMask];
            const TwoByteToken fourth = kTwoByteTokens[word & kTwoByteTokenIndexMask];
            const uint32_t advance = first.advance + second.advance + third.advance + fourth.advance;
            if ((word & 0xFE00FE00FE00FE00u) != 0 || advance > count - produced) {
                break;
            }
            uint32_t at = produced;
            quanta[at] = first.quantum;
            at += first.advance;
            quanta[at] = second.quantum;
            at += second.advance;
            quanta[at] = third.quantum;
            at += third.advance;
            quanta[at] = fourth.quantum;
            produced += advance;
            position += 8;
        }
        // Two at a time, from one 32-bit load.
        while (length - position >= 4) {
            const uint32_t word = load_u32_big_endian(bytes + position);
            const TwoByteToken first = kTwoByteTokens[(word >> 16) & kTwoByteTokenIndexMask];
            const TwoByteToken second = kTwoByteTokens[word & kTwoByteTokenIndexMask];
            // Tags of 0 or 1, and the runs inside the block (which turns away the values the table rejects).
            if ((word & 0xFE00FE00u) != 0 || first.advance + second.advance > count - produced) {
                break;
            }
            // A run stores the zero its first quantum already holds.
            quanta[produced] = first.quantum;
            quanta[produced + first.advance] = second.quantum;
            produced += first.advance + second.advance;
            position += 4;
        }
        // Two tokens of one- or two-group values (six bytes at most) from one 64-bit load. Both advances are below
        // 2^14, so their sum cannot wrap.
        if (length - position >= 8) {
            const uint64_t window = load_u64(bytes + position);
            const ShortToken first = read_short_token(window);
            const ShortToken second = read_short_token(window >> (8 * first.length));
            if (first.usable && second.usable && first.advance + second.advance <= count - produced) {
                quanta[produced] = first.quantum;
                quanta[produced + first.advance] = second.quantum;
                produced += first.advance + second.advance;
                position += first.length + second.length;
                continue;
            }
        }
        if (length - position >= 2 && produced < count) {
            const uint32_t tag = bytes[position];
            const uint32_t value = bytes[position + 1];
            const bool zero_run = tag == kZeroRunTag;
            const bool simple = tag <= kQuantumTag && value != 0 && value < kVarintContinuation &&
                                (!zero_run || value <= count - produced);
            if (simple) {
                const int32_t quantum = zigzag_decode(value);
                quanta[produced] = zero_run ? 0 : quantum;
                produced += zero_run ? value : 1;
                position += 2;
                continue;
            }
        }
        if (position >= length || produced >= count) {
            break;
        }

        const uint8_t tag = bytes[position];
        size_t cursor = position + 1;
        uint32_t value = 0;
        for (unsigned group = 0;; ++group) {
            if (cursor >= length) {
                throw_corrupted("truncated error token varint");
            }
            const uint8_t byte = bytes[cursor];
            ++cursor;
            if (group == kVarintLastGroup && byte > kVarintLastGroupLimit) {
                throw_corrupted("error token varint overflow");
            }
            value |= static_cast<uint32_t>(byte & kVarintGroupMask) << (kVarintGroupBits * group);
            if ((byte & kVarintContinuation) == 0) {
                break;
            }
        }
        if (tag == kZeroRunTag) {
            if (value == 0 || value > count - produced) {
                throw_corrupted("invalid zero-run length");
            }
            produced += value;
        } else if (tag == kQuantumTag) {
            if (value == 0) {
                throw_corrupted("zero encoded as non-zero quantum");
            }
            quanta[produced] = zigzag_decode(value);
            ++produced;
        } else {
            throw_corrupted("invalid error token tag");
        }
        position = cursor;
    }
    if (produced != count || position != length) {
        throw_corrupted("inconsistent error token stream");
    }
}

// What the record's fixed part says about its body, once checked.
struct RecordHead {
    uint64_t body_size;
    float model_scale;
    float model_shape;
    uint16_t level_count;
    uint32_t payload_size;
};

[[noreturn]] void throw_error_payload_failure(const CorruptedStreamException& error) {
    throw CorruptedStreamException(std::string("invalid error rANS payload: ") + error.what());
}

// An error-bounded body up to its token payload, whose decoding is started in `decoding`.
void start_error_bounded_body(const uint8_t* data, const RecordHead& head, PreparedBlock& block,
                              RansDecoding& decoding) {
    if (head.level_count != 0) {
        throw_corrupted("error mode cannot contain a codebook");
    }
    if (head.payload_size != head.body_size - kFixedBodySize) {
        throw_corrupted("invalid compressed payload length");
    }
    if (!(head.model_scale > 0.0f)) {
        throw_corrupted("invalid error-bounded delta");
    }
    try {
        start_rans_decoding(data + kRecordCodebookOffset, head.payload_size, 0, error_token_limit(block.sample_count),
                            rans_vector_kernel_available(), decoding);
    } catch (const CorruptedStreamException& error) {
        throw_error_payload_failure(error);
    }
}

// The rest of the body: the tokens decoded, then expanded into quanta.
void finish_error_bounded_body(const RecordHead& head, PreparedBlock& block, RansDecoding& decoding) {
    try {
        finish_rans_decoding(decoding, block.tokens.data());
    } catch (const CorruptedStreamException& error) {
        throw_error_payload_failure(error);
    }
    if (decoding.count > error_token_limit(block.sample_count)) {
        throw_corrupted("oversized error token stream");
    }
    std::fill_n(block.quanta.data(), block.sample_count, int32_t{0});
    expand_error_tokens(block.tokens.data(), decoding.count, block.sample_count, block.quanta.data());
    block.delta = static_cast<double>(head.model_scale);
}

void prepare_codebook_body(const uint8_t* data, const RecordHead& head, PreparedBlock& block) {
    const uint64_t body_size = head.body_size;
    const float model_scale = head.model_scale;
    const float model_shape = head.model_shape;
    const uint16_t level_count = head.level_count;
    const uint32_t payload_size = head.payload_size;
    if (model_scale < 0.0f || model_shape < 0.2f || model_shape > 5.0f) {
        throw_corrupted("invalid GED parameters");
    }
    if (level_count < kMinLevelCount || level_count > kMaxLevelCount) {
        throw_corrupted("invalid quantizer codebook size");
    }
    for (uint32_t k = 0; k < level_count; ++k) {
        if (kFixedBodySize + kBytesPerLevel * (uint64_t{k} + 1) > body_size) {
            throw_corrupted("OrvaneStream block buffer overrun");
        }
        const float level = load_f32(data + kRecordCodebookOffset + kBytesPerLevel * uint64_t{k});
        if (!is_finite_f32(level)) {
            throw_corrupted("non-finite codebook level");
        }
        block.levels[k] = level;
    }
    // Every level fitted in the body, so this subtraction cannot wrap.
    if (payload_size != body_size - kFixedBodySize - kBytesPerLevel * uint64_t{level_count}) {
        throw_corrupted("invalid compressed payload length");
    }
    try {
        const uint8_t* payload = data + kRecordCodebookOffset + kBytesPerLevel * uint64_t{level_count};
        block.symbols = InterleavedRansDecoder::decode(payload, payload_size, block.sample_count, kCodebookSymbolLimit);
    } catch (const CorruptedStreamException& error) {
        throw CorruptedStreamException(std::string("invalid rANS payload: ") + error.what());
    }
    // The decoder enforces the expected count; this guards the rebuild against reading past the symbols.
    if (block.symbols.size() != block.sample_count) {
        throw_corrupted("invalid rANS payload: rANS symbol count mismatch");
    }
    block.level_count = level_count;
    block.symbols_inside_codebook =
        first_symbol_outside_codebook(block.symbols.data(), block.sample_count, level_count);
}

bool is_error_bounded(const PreparedBlock& block) {
    return block.quantization_mode == static_cast<uint8_t>(QuantizationMode::ErrorBounded);
}

// Every check of the record up to its body, with the block's fields filled in.
RecordHead check_record_head(const uint8_t* data, uint64_t size, uint64_t output_length, PreparedBlock& block) {
    if (data == nullptr) {
        throw_corrupted("null compressed block pointer");
    }
    if (size < kBodySizePrefixBytes) {
        throw_corrupted("OrvaneStream block buffer overrun");
    }
    const uint64_t body_size = read_body_size(data);
    if (!is_valid_body_size(body_size)) {
        throw_corrupted("invalid block body size");
    }
    const uint64_t record_size = record_size_for_body(body_size);
    if (size < record_size) {
        throw_corrupted("truncated block record");
    }
    if (!has_zero_padding(data, body_size, record_size)) {
        throw_corrupted("non-zero block padding");
    }
    if (!body_crc_matches(data, body_size)) {
        throw_corrupted("block CRC32-C mismatch");
    }

    const BlockFields fields = read_block_fields(data);
    const uint32_t sample_count = fields.sample_count;
    if (fields.block_flags != 0) {
        throw_corrupted("unsupported block flags");
    }
    if (fields.predictor_mode > static_cast<uint8_t>(PredictorMode::Linear)) {
        throw_corrupted("invalid predictor mode");
    }
    if (fields.quantization_mode > static_cast<uint8_t>(QuantizationMode::ErrorBounded)) {
        throw_corrupted("invalid quantization mode");
    }
    if (sample_count == 0 || sample_count > kSamplesPerBlock || sample_count > output_length) {
        throw_corrupted("invalid block sample count");
    }
    const float parameter = fields.predictor_parameter;
    if (fields.block_extension != 0) {
        throw_corrupted("unsupported block extension");
    }
    const auto predictor_mode = static_cast<PredictorMode>(fields.predictor_mode);
    if (!is_finite_f32(parameter) ||
        (predictor_mode == PredictorMode::Harmonic && std::fabs(parameter) > kHarmonicParameterLimit)) {
        throw_corrupted("invalid harmonic predictor parameter");
    }
    const float model_scale = fields.model_scale;
    const float model_shape = fields.model_shape;
    const uint16_t level_count = fields.level_count;
    const uint32_t payload_size = fields.payload_size;
    if (!is_finite_f32(model_scale) || !is_finite_f32(model_shape)) {
        throw_corrupted("non-finite block model parameter");
    }

    block.sample_count = sample_count;
    block.record_size = record_size;
    block.quantization_mode = fields.quantization_mode;
    block.predictor_mode = predictor_mode;
    block.predictor_parameter = parameter;
    return RecordHead{body_size, model_scale, model_shape, level_count, payload_size};
}

void prepare_body(const uint8_t* data, const RecordHead& head, PreparedBlock& block) {
    if (is_error_bounded(block)) {
        RansDecoding decoding;
        start_error_bounded_body(data, head, block, decoding);
        finish_error_bounded_body(head, block, decoding);
    } else {
        prepare_codebook_body(data, head, block);
    }
}

}  // namespace

void prepare_block_record(const uint8_t* data, uint64_t size, uint64_t output_length, PreparedBlock& block) {
    const RecordHead head = check_record_head(data, size, output_length, block);
    prepare_body(data, head, block);
}

// The second block's failures wait in second_failure; the first's are thrown at once. So the order in which the
// two blocks' steps run changes nothing a reader sees.
void prepare_block_pair(const uint8_t* data, uint64_t size, uint64_t first_length, uint64_t second_length,
                        PreparedBlock& first, PreparedBlock& second, std::exception_ptr& second_failure) {
    second_failure = nullptr;
    const RecordHead first_head = check_record_head(data, size, first_length, first);
    const uint8_t* const second_data = data + first.record_size;
    const uint64_t second_size = size - first.record_size;
    if (!is_error_bounded(first)) {
        prepare_body(data, first_head, first);
        try {
            prepare_block_record(second_data, second_size, second_length, second);
        } catch (...) {
            second_failure = std::current_exception();
        }
        return;
    }
    RansDecoding first_decoding;
    start_error_bounded_body(data, first_head, first, first_decoding);
    RecordHead second_head{};
    RansDecoding second_decoding;
    bool second_started = false;
    try {
        second_head = check_record_head(second_data, second_size, second_length, second);
        if (is_error_bounded(second)) {
            start_error_bounded_body(second_data, second_head, second, second_decoding);
            second_started = true;
        } else {
            prepare_codebook_body(second_data, second_head, second);
        }
    } catch (...) {
        second_failure = std::current_exception();
    }
    if (second_started) {
        advance_rans_decodings(first_decoding, first.tokens.data(), second_decoding, second.tokens.data());
    }
    finish_error_bounded_body(first_head, first, first_decoding);
    if (second_started) {
        try {
            finish_error_bounded_body(second_head, second, second_decoding);
        } catch (...) {
            second_failure = std::current_exception();
        }
    }
}

void rebuild_block(const PreparedBlock& block, float* out, float history1, float history2) {
    if (is_error_bounded(block)) {
        const ErrorBoundedStep step{block.quanta.data(), block.delta};
        rebuild_samples(block.predictor_mode, block.sample_count, step, block.predictor_parameter, history1, history2,
                        out);
        return;
    }
    // Samples before the first bad symbol are rebuilt (and may fail on their own) before the symbol is reported.
    const CodebookStep step{block.symbols.data(), block.levels.data()};
    rebuild_samples(block.predictor_mode, block.symbols_inside_codebook, step, block.predictor_parameter, history1,
                    history2, out);
    if (block.symbols_inside_codebook != block.sample_count) {
        throw_corrupted("symbol exceeds codebook");
    }
}

bool can_rebuild_together(const PreparedBlock& first, const PreparedBlock& other) {
    if (first.quantization_mode != other.quantization_mode || first.sample_count != other.sample_count) {
        return false;
    }
    return is_error_bounded(first) ||
           (first.symbols_inside_codebook == first.sample_count && other.symbols_inside_codebook == other.sample_count);
}

void rebuild_block_group(const PreparedBlock* const* blocks, float* const* out, size_t count) {
    if (count == 0) {
        return;
    }
    if (count == 1) {
        rebuild_block(*blocks[0], out[0], 0.0f, 0.0f);
        return;
    }
    bool failed = false;
    if (vector_rebuild_available() && is_error_bounded(*blocks[0])) {
        failed = rebuild_error_bounded_group_vector(blocks, out, count);
    } else {
        for (size_t first = 0; first < count; first += kScalarGroupLimit) {
            failed |= rebuild_scalar_group(blocks + first, out + first, std::min(kScalarGroupLimit, count - first));
        }
    }
    // Rare: the blocks are rebuilt again one by one, so that the first failing one reports its failure.
    if (failed) {
        for (size_t k = 0; k < count; ++k) {
            rebuild_block(*blocks[k], out[k], 0.0f, 0.0f);
        }
        throw_corrupted("non-finite reconstruction");
    }
}

BlockDecodeResult decode_block_record(const uint8_t* data, uint64_t size, std::span<float> out, float history1,
                                      float history2) {
    PreparedBlock block;
    prepare_block_record(data, size, out.size(), block);
    rebuild_block(block, out.data(), history1, history2);
    return BlockDecodeResult{block.sample_count, block.record_size, block.quantization_mode};
}

}  // namespace orvane::internal
