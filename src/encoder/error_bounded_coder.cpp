// The error-bounded block coder: closed-loop quantization to multiples of 2e and the error-token stream.
#include "encoder/error_bounded_coder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/block_record.hpp"
#include "common/compiler.hpp"
#include "common/error_tokens.hpp"
#include "common/finite.hpp"
#include "dispatch/dispatch.hpp"
#include "encoder/error_bounded_lanes.hpp"
#include "encoder/error_bounded_step.hpp"
#include "entropy/rans.hpp"

// Every x86-64 processor has SSE2; the token writer's four-lane steps use it
// there and plain loops elsewhere.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVANE_TOKEN_WRITER_SSE2 1
#else
#define ORVANE_TOKEN_WRITER_SSE2 0
#endif

namespace orvane {

namespace {

constexpr double kSmallestQuantum = -2147483648.0;
constexpr double kLargestQuantum = 2147483647.0;

// Anything at least this large cannot round into the 32-bit range.
constexpr double kRoundingLimit = 0x1p40;

inline double round_half_even(double value) {
    const double shifted = value + kRoundingShift;
    const double rounded = shifted - kRoundingShift;
    return rounded;
}

// What the decoder rebuilds from a quantum (an integer held in a double):
// the product and the sum are separate double roundings, then one rounding
// to float.
inline float reconstruct(double quantum, double delta, float prediction) {
    const double product = quantum * delta;
    const double sum = product + static_cast<double>(prediction);
    return static_cast<float>(sum);
}

// Nearest integer, ties to even, of the correctly rounded residual / delta,
// into `rounded`; false when it lies outside the 32-bit range.
bool exact_rounded_quantum(double residual, double delta, double& rounded) {
    const double scaled = residual / delta;
    if (!(std::fabs(scaled) < kRoundingLimit)) return false;
    rounded = round_half_even(scaled);
    return rounded >= kSmallestQuantum && rounded <= kLargestQuantum;
}

// Tokens whose value is below 2^14 (a varint of one or two bytes) are
// written as one 32-bit little-endian word: tag, low seven bits with the
// continuation bit, high seven bits. Every token stays within the room of the
// quanta it stands for (six bytes per quantum), and a token starts at most
// six bytes per quantum before it into the buffer, so the 32-bit store (one
// byte more than the longest short token) never leaves the buffer. The limit
// is kShortTokenLimit.

// Arithmetic rather than comparisons, which the compiler would turn into
// branches on data that follow no pattern. The second holds below 2^31.
inline uint32_t one_if_nonzero(uint32_t value) {
    return (value | (0u - value)) >> 31;
}
inline uint32_t one_if_wide(uint32_t value) {
    return (kVarintGroupMask - value) >> 31;
}

inline uint32_t short_token(uint8_t tag, uint32_t value) {
    return tag | ((value & kVarintGroupMask) << 8) | (one_if_wide(value) << 15) | ((value >> kVarintGroupBits) << 16);
}

// 0 for a value of 0 (no token), else 2 or 3.
inline size_t short_token_length(uint32_t value) {
    return (one_if_nonzero(value) << 1) + one_if_wide(value);
}

inline void store_short_token(uint32_t token, uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &token, sizeof token);
    } else {
        for (int byte = 0; byte < 4; ++byte) out[byte] = static_cast<uint8_t>(token >> (8 * byte));
    }
}

// The tokens due at one quantum when either the run it ends or its value
// is not short; out of line, so that the writer's state stays in registers.
[[gnu::noinline]] size_t write_long_tokens(uint32_t run, uint32_t value, uint8_t* out) {
    size_t written = 0;
    if (run != 0) written += write_error_token(kZeroRunTag, run, out + written);
    if (value != 0) written += write_error_token(kQuantumTag, value, out + written);
    return written;
}

// The error token stream, built one quantum at a time: a zero-run token is
// due when a non-zero quantum ends a run, and at the end.
class TokenWriter {
public:
    explicit TokenWriter(uint8_t* tokens) : tokens_(tokens) {}

    [[gnu::always_inline]] inline void add(int32_t quantum) {
        const uint32_t value = zigzag_encode(quantum);
        const uint32_t nonzero_mask = 0u - one_if_nonzero(value);
        const uint32_t run = pending_ & nonzero_mask;  // the run this quantum ends, if any
        if ((value | run) >= kShortTokenLimit) [[unlikely]] {
            written_ += write_long_tokens(run, value, tokens_ + written_);
            pending_ = value != 0 ? 0 : pending_ + 1;
            return;
        }
        // Both tokens are always stored and kept only when due, so that the
        // unpredictable mix of runs and values costs no branch.
        store_short_token(short_token(kZeroRunTag, run), tokens_ + written_);
        written_ += short_token_length(run);
        store_short_token(short_token(kQuantumTag, value), tokens_ + written_);
        written_ += short_token_length(value);
        pending_ = (pending_ + 1) & ~nonzero_mask;
    }

    // The tokens of four quanta, worked out side by side: each quantum owes
    // the run it ends (if any) and its value token (if not zero). Groups
    // whose values and runs are all short (every group of a block, unless a
    // quantum is huge) are settled this way, anything else quantum by
    // quantum.
    [[gnu::always_inline]] inline void add_four(const int32_t* quanta) {
        FourWords value_tokens;
        uint32_t pattern = 0;  // bit j set when quantum j is not zero
        if (!short_value_tokens(quanta, value_tokens, pattern) || pending_ >= kShortTokenLimit - 4) [[unlikely]] {
            add(quanta[0]);
            add(quanta[1]);
            add(quanta[2]);
            add(quanta[3]);
            return;
        }
        // Each token carries its length in its fourth byte, which is never
        // part of a short token: stores of later tokens overwrite it, and the
        // last one lies past the end of the stream. Absent tokens have
        // length 0 and are overwritten too.
        if (pattern == 0xF && pending_ == 0) [[likely]] {
            store_tagged_token(value_tokens[0]);
            store_tagged_token(value_tokens[1]);
            store_tagged_token(value_tokens[2]);
            store_tagged_token(value_tokens[3]);
            return;
        }
        const RunLayout& layout = kRunLayouts[pattern];
        FourWords run_tokens;
        short_run_tokens(layout, pending_, run_tokens);
        store_tagged_token(run_tokens[0]);
        store_tagged_token(value_tokens[0]);
        store_tagged_token(run_tokens[1]);
        store_tagged_token(value_tokens[1]);
        store_tagged_token(run_tokens[2]);
        store_tagged_token(value_tokens[2]);
        store_tagged_token(run_tokens[3]);
        store_tagged_token(value_tokens[3]);
        pending_ = layout.trailing + (pattern == 0 ? pending_ : 0);
    }

    // Writes the last run, if any; returns the length of the stream.
    size_t finish() {
        if (pending_ != 0) written_ += write_error_token(kZeroRunTag, pending_, tokens_ + written_);
        pending_ = 0;
        return written_;
    }

private:
    using FourWords = std::array<uint32_t, 4>;

    // The runs before the non-zero quanta of a group of four, by the group's
    // pattern of non-zero quanta (bit j for quantum j): the zeros just before
    // each non-zero quantum within the group, which lane is the first
    // non-zero one (the zeros pending from before the group belong to its
    // run), and the zeros after the last non-zero one.
    struct RunLayout {
        std::array<uint32_t, 4> gap;
        std::array<uint32_t, 4> first;
        uint32_t trailing;
    };

    static constexpr std::array<RunLayout, 16> kRunLayouts = [] {
        std::array<RunLayout, 16> layouts{};
        for (uint32_t pattern = 0; pattern < 16; ++pattern) {
            RunLayout& layout = layouts[pattern];
            uint32_t zeros = 0;
            bool seen = false;
            for (uint32_t lane = 0; lane < 4; ++lane) {
                if ((pattern >> lane & 1) == 0) {
                    ++zeros;
                    continue;
                }
                layout.gap[lane] = zeros;
                layout.first[lane] = seen ? 0 : 0xFFFFFFFFu;
                seen = true;
                zeros = 0;
            }
            layout.trailing = zeros;
        }
        return layouts;
    }();

#if ORVANE_TOKEN_WRITER_SSE2
    // Short tokens of four values below 2^14, each with its length (0 where
    // `present` is clear) in its fourth byte.
    static __m128i tagged_short_tokens(uint8_t tag, __m128i values, __m128i present) {
        const __m128i wide = _mm_xor_si128(
            _mm_cmpeq_epi32(_mm_srli_epi32(values, kVarintGroupBits), _mm_setzero_si128()), _mm_set1_epi32(-1));
        __m128i tokens = _mm_or_si128(_mm_set1_epi32(tag),
                                      _mm_slli_epi32(_mm_and_si128(values, _mm_set1_epi32(kVarintGroupMask)), 8));
        tokens = _mm_or_si128(tokens, _mm_and_si128(wide, _mm_set1_epi32(0x8000)));
        tokens = _mm_or_si128(tokens, _mm_slli_epi32(_mm_srli_epi32(values, kVarintGroupBits), 16));
        const __m128i length = _mm_and_si128(present, _mm_sub_epi32(_mm_set1_epi32(2), wide));
        return _mm_or_si128(tokens, _mm_slli_epi32(length, 24));
    }

    static void store_words(__m128i words, FourWords& out) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), words);
    }
#else
    // The short token of a value below 2^14, with its length (0 for a value
    // of 0, which has no token) in its fourth byte.
    static uint32_t tagged_short_token(uint8_t tag, uint32_t value) {
        return short_token(tag, value) | (static_cast<uint32_t>(short_token_length(value)) << 24);
    }
#endif

    // The value tokens of four quanta and their pattern of non-zero quanta;
    // false when some value is not short.
    [[gnu::always_inline]] static inline bool short_value_tokens(const int32_t* quanta, FourWords& tokens,
                                                                 uint32_t& pattern) {
#if ORVANE_TOKEN_WRITER_SSE2
        const __m128i signed_quanta = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quanta));
        const __m128i values = _mm_xor_si128(_mm_slli_epi32(signed_quanta, 1), _mm_srai_epi32(signed_quanta, 31));
        const __m128i zero = _mm_setzero_si128();
        const __m128i nonzero = _mm_xor_si128(_mm_cmpeq_epi32(values, zero), _mm_set1_epi32(-1));
        pattern = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(nonzero)));
        store_words(tagged_short_tokens(kQuantumTag, values, nonzero), tokens);
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(values, 2 * kVarintGroupBits), zero)) == 0xFFFF;
#else
        uint32_t high_bits = 0;
        pattern = 0;
        for (size_t lane = 0; lane < 4; ++lane) {
            const uint32_t value = zigzag_encode(quanta[lane]);
            high_bits |= value >> 14;
            pattern |= one_if_nonzero(value) << lane;
            tokens[lane] = tagged_short_token(kQuantumTag, value & (kShortTokenLimit - 1));
        }
        return high_bits == 0;
#endif
    }

    // The run tokens of a group of four with this layout.
    [[gnu::always_inline]] static inline void short_run_tokens(const RunLayout& layout, uint32_t pending,
                                                               FourWords& tokens) {
#if ORVANE_TOKEN_WRITER_SSE2
        const __m128i gaps = _mm_loadu_si128(reinterpret_cast<const __m128i*>(layout.gap.data()));
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(layout.first.data()));
        const __m128i runs = _mm_add_epi32(gaps, _mm_and_si128(first, _mm_set1_epi32(static_cast<int>(pending))));
        const __m128i present = _mm_xor_si128(_mm_cmpeq_epi32(runs, _mm_setzero_si128()), _mm_set1_epi32(-1));
        store_words(tagged_short_tokens(kZeroRunTag, runs, present), tokens);
#else
        for (size_t lane = 0; lane < 4; ++lane)
            tokens[lane] = tagged_short_token(kZeroRunTag, layout.gap[lane] + (layout.first[lane] & pending));
#endif
    }

    [[gnu::always_inline]] inline void store_tagged_token(uint32_t token) {
        store_short_token(token, tokens_ + written_);
        written_ += token >> 24;
    }

    uint8_t* tokens_;
    size_t written_ = 0;
    uint32_t pending_ = 0;  // zeros seen since the last token
};

StepSize step_size_for(float absolute_error) {
    const float delta = absolute_error + absolute_error;
    const float least_bound = absolute_error + kRoundingAllowance;
    const double delta_wide = delta;
    return StepSize{absolute_error, least_bound, delta_wide, 1.0 / delta_wide, 3.0 * delta_wide};
}

bool step_is_valid(float absolute_error) {
    const float delta = absolute_error + absolute_error;
    return is_finite_f32(delta) && delta > 0.0f;
}

// A quantum with its reconstruction and that reconstruction's distance from
// the sample, both in float as the decoder will see them.
struct Candidate {
    double quantum;
    float rebuilt;
    float error;
};

// Whether the window search can be skipped: true only when no neighbour of
// the rounded quantum k0 can come strictly closer to the sample. A neighbour
// lies at least δ from the exact value k0·δ + p, and each reconstruction
// strays from its exact value by its double roundings (relative to the
// operands k·δ and p, which may cancel) and one float rounding, together far
// less than (|x| + |p| + 3δ) × 2^-21 for both. If δ exceeds twice the current
// error by more than that, every neighbour is farther away; the final float
// rounding of the errors is monotonic and cannot reverse the order. All
// terms are exact or off by a relative 2^-53, negligible against the margin.
inline bool no_candidate_can_win(double sample, double prediction, float error, const StepSize& step_size) {
    const double reach = (std::fabs(sample) + std::fabs(prediction) + step_size.triple_delta) * kNeighbourSlack;
    const double gap = step_size.delta - 2.0 * static_cast<double>(error);
    return gap > reach;
}

// The candidates k0 - 2, k0 - 1, k0 + 1, k0 + 2 in this order; each must be
// strictly closer than the best so far, so the rounded quantum wins every tie
// and otherwise the smaller candidate does. The window stays centred on k0
// whichever candidate wins. Quanta are whole numbers far below 2^53, so
// doubles hold them exactly.
[[gnu::noinline]] Candidate search_window(float sample, float prediction, Candidate rounded,
                                          const StepSize& step_size) {
    Candidate best = rounded;
    for (const double offset : {-2.0, -1.0, 1.0, 2.0}) {
        const double quantum = rounded.quantum + offset;
        if (quantum < kSmallestQuantum || quantum > kLargestQuantum) continue;
        const float rebuilt = reconstruct(quantum, step_size.delta, prediction);
        const float error = std::fabs(sample - rebuilt);
        if (best.error > error) best = Candidate{quantum, rebuilt, error};
    }
    return best;
}

// Where a closed loop puts each sample's quantum and reconstruction: the
// arrays of quantize_error_bounded, or straight into a token stream.
struct QuantaAndReconstruction {
    int32_t* quanta;
    float* reconstruction;

    [[gnu::always_inline]] inline void put(size_t i, int32_t quantum, float rebuilt) {
        quanta[i] = quantum;
        reconstruction[i] = rebuilt;
    }
};

// The quanta alone, for the block coders, which write the tokens afterwards
// four quanta at a time.
struct QuantaOnly {
    int32_t* quanta;

    [[gnu::always_inline]] inline void put(size_t i, int32_t quantum, float) { quanta[i] = quantum; }
};

// One block's closed loop, advanced one sample at a time so that two blocks
// can run interleaved: each sample depends on the one before through a chain
// of some thirty cycles of latency, and a second independent chain fills them.
template <typename Sink>
struct ClosedLoop {
    const float* samples;
    PredictorMode mode;
    float parameter;
    Sink sink;
    float previous = 0.0f;
    float before_previous = 0.0f;

    // The prediction of sample i. From index 2 on (`Settled`) the rule no
    // longer depends on the index, so the caller passes the constant 2 and the
    // index tests fold away.
    template <bool Settled>
    [[gnu::always_inline]] inline float predict(size_t i) const {
        return predict_sample(mode, parameter, Settled ? 2 : i, previous, before_previous);
    }

    template <bool Settled = false>
    [[gnu::always_inline]] inline QuantizationFailure step(size_t i, const StepSize& step_size) {
        const float sample = samples[i];
        const float prediction = predict<Settled>(i);
        const double sample_wide = sample;
        const double prediction_wide = prediction;
        const double residual = sample_wide - prediction_wide;

        const double estimate = residual * step_size.inverse_delta;
        double quantum = round_half_even(estimate);
        const double offset = std::fabs(estimate - quantum);
        if (!(std::fabs(estimate) < kFastQuantumLimit && offset < kFastTieLimit)) [[unlikely]] {
            if (!is_finite_f32(prediction)) return QuantizationFailure::PredictorOverflow;
            if (!exact_rounded_quantum(residual, step_size.delta, quantum)) return QuantizationFailure::QuantumOverflow;
        }

        // Usually the rounded quantum is provably the best of its window and
        // the neighbours need not be rebuilt at all.
        Candidate best{quantum, reconstruct(quantum, step_size.delta, prediction), 0.0f};
        best.error = std::fabs(sample - best.rebuilt);
        if (!no_candidate_can_win(sample_wide, prediction_wide, best.error, step_size)) [[unlikely]]
            best = search_window(sample, prediction, best, step_size);

        // A reconstruction that is not finite leaves an error that is not
        // finite either, which fails the first comparison.
        if (!(best.error <= step_size.least_bound)) [[unlikely]] {
            const float magnitude = std::fabs(sample) > 1.0f ? std::fabs(sample) : 1.0f;
            const float allowance = magnitude * kRoundingAllowance;
            const float bound = step_size.absolute_error + allowance;
            if (!is_finite_f32(best.rebuilt) || best.error > bound) return QuantizationFailure::NotRepresentable;
        }

        sink.put(i, static_cast<int32_t>(best.quantum), best.rebuilt);
        before_previous = previous;
        previous = best.rebuilt;
        return QuantizationFailure::None;
    }

    QuantizationFailure run(size_t begin, size_t end, const StepSize& step_size) {
        for (size_t i = begin; i < end; ++i) {
            const QuantizationFailure failure = step(i, step_size);
            if (failure != QuantizationFailure::None) [[unlikely]]
                return failure;
        }
        return QuantizationFailure::None;
    }
};

// The quanta of one block.
using BlockQuanta = std::array<int32_t, kSamplesPerBlock>;

ClosedLoop<QuantaOnly> quanta_loop_for(const BlockInput& block, BlockQuanta& quanta) {
    return ClosedLoop<QuantaOnly>{block.samples, block.predictor_mode, block.predictor_parameter,
                                  QuantaOnly{quanta.data()}};
}

using GroupLoops = std::array<ClosedLoop<QuantaOnly>, kErrorBoundedGroupLimit>;

// Advances N loops together over samples [0, common); returns where they
// stopped, and sets `failed` if a step failed there.
template <size_t N>
size_t run_together(ClosedLoop<QuantaOnly>* loops, size_t common, const StepSize& step_size, bool& failed) {
    size_t i = 0;
    for (; i < common && i < 2; ++i) {
        bool any = false;
        for (size_t k = 0; k < N; ++k) any |= loops[k].step(i, step_size) != QuantizationFailure::None;
        if (any) [[unlikely]] {
            failed = true;
            return i;
        }
    }
    for (; i < common; ++i) {
        bool any = false;
        for (size_t k = 0; k < N; ++k) any |= loops[k].template step<true>(i, step_size) != QuantizationFailure::None;
        if (any) [[unlikely]] {
            failed = true;
            return i;
        }
    }
    return common;
}

// The most plain chains interleaved: beyond four, their registers spill and
// the steps slow down.
constexpr size_t kPlainChains = 4;

// Runs loops[first, first + count) to the end of their blocks, in sets of
// interleaved plain chains; false when a step failed.
bool run_plain(GroupLoops& loops, const BlockInput* blocks, size_t count, const StepSize& step_size) {
    for (size_t first = 0; first < count; first += kPlainChains) {
        const size_t chains = std::min(kPlainChains, count - first);
        size_t common = kSamplesPerBlock;
        for (size_t k = first; k < first + chains; ++k) common = std::min(common, blocks[k].count);
        bool failed = false;
        size_t i = 0;
        switch (chains) {
            case 2: i = run_together<2>(&loops[first], common, step_size, failed); break;
            case 3: i = run_together<3>(&loops[first], common, step_size, failed); break;
            case 4: i = run_together<4>(&loops[first], common, step_size, failed); break;
            default: break;
        }
        for (size_t k = first; k < first + chains && !failed; ++k)
            failed = loops[k].run(i, blocks[k].count, step_size) != QuantizationFailure::None;
        if (failed) return false;
    }
    return true;
}

#if ORVANE_X86
// Smaller groups leave too many lanes idle to gain on the plain chains.
constexpr size_t kSmallestLaneGroup = 4;
static_assert(kErrorBoundedGroupLimit <= kErrorBoundedLanes);

// The lanes of the first `count` loops (all past their first two steps);
// the spare lanes repeat lane 0, writing the same quanta to the same place.
ErrorBoundedLanes lanes_of(const GroupLoops& loops, size_t count) {
    ErrorBoundedLanes lanes{};
    for (size_t k = 0; k < kErrorBoundedLanes; ++k) {
        const ClosedLoop<QuantaOnly>& loop = loops[k < count ? k : 0];
        lanes.samples[k] = loop.samples;
        lanes.quanta[k] = loop.sink.quanta;
        lanes.coefficient[k] = previous_sample_weight(loop.mode, loop.parameter);
        if (loop.mode == PredictorMode::Previous) lanes.holds_previous |= 1u << k;
        lanes.previous[k] = loop.previous;
        lanes.before_previous[k] = loop.before_previous;
    }
    return lanes;
}

// Advances the first `count` loops together over samples [2, common) in
// vector lanes; each step some lane cannot take there runs through the plain
// step in every lane. False when a step failed.
bool advance_in_lanes(GroupLoops& loops, size_t count, size_t common, const StepSize& step_size) {
    ErrorBoundedLanes lanes = lanes_of(loops, count);
    bool failed = false;
    for (size_t i = 2; i < common; ++i) {
        if (common - i >= kErrorBoundedLaneChunk) {
            i = avx2::advance_error_bounded_lanes(lanes, i, common, step_size);
            if (i == common) break;
        }
        for (size_t k = 0; k < count; ++k) {
            ClosedLoop<QuantaOnly>& loop = loops[k];
            loop.previous = lanes.previous[k];
            loop.before_previous = lanes.before_previous[k];
            failed |= loop.template step<true>(i, step_size) != QuantizationFailure::None;
            lanes.previous[k] = loop.previous;
            lanes.before_previous[k] = loop.before_previous;
        }
        if (failed) [[unlikely]]
            return false;
        for (size_t k = count; k < kErrorBoundedLanes; ++k) {
            lanes.previous[k] = lanes.previous[0];
            lanes.before_previous[k] = lanes.before_previous[0];
        }
    }
    for (size_t k = 0; k < count; ++k) {
        loops[k].previous = lanes.previous[k];
        loops[k].before_previous = lanes.before_previous[k];
    }
    return true;
}

// Runs the first `count` loops to the end of their blocks: their first two
// steps plainly, then together in lanes while all have samples, then each
// alone; false when a step failed.
bool run_in_lanes(GroupLoops& loops, const BlockInput* blocks, size_t count, const StepSize& step_size) {
    size_t common = kSamplesPerBlock;
    for (size_t k = 0; k < count; ++k) {
        if (loops[k].run(0, 2, step_size) != QuantizationFailure::None) return false;
        common = std::min(common, blocks[k].count);
    }
    if (!advance_in_lanes(loops, count, common, step_size)) return false;
    for (size_t k = 0; k < count; ++k)
        if (loops[k].run(common, blocks[k].count, step_size) != QuantizationFailure::None) return false;
    return true;
}

// Whether the lanes pay for this group.
bool lanes_pay(const BlockInput* blocks, size_t count) {
    if (count < kSmallestLaneGroup || !dispatch::avx2_kernels()) return false;
    for (size_t k = 0; k < count; ++k)
        if (blocks[k].count < 2 + kErrorBoundedLaneChunk) return false;
    return true;
}
#endif

// Runs the first `count` loops to the end of their blocks; false when a step
// failed (the loops are then left anywhere).
bool run_group(GroupLoops& loops, const BlockInput* blocks, size_t count, const StepSize& step_size) {
#if ORVANE_X86
    if (lanes_pay(blocks, count)) return run_in_lanes(loops, blocks, count, step_size);
#endif
    return run_plain(loops, blocks, count, step_size);
}

// The byte counts of the tokens and the rANS payload of one quantized block.
BlockBody body_from_quanta(const BlockQuanta& quanta, const BlockInput& block, float absolute_error) {
    const size_t count = block.count;
    std::array<uint8_t, kSamplesPerBlock * kMaxErrorTokenBytesPerSample> tokens;
    const size_t token_count = write_error_tokens(quanta.data(), count, tokens.data());

    // Four interleaved tables: runs of one byte value (tags, mostly) would
    // otherwise wait on their own previous increment.
    std::array<std::array<uint32_t, 256>, 4> occurrences{};
    size_t i = 0;
    for (; i + 4 <= token_count; i += 4) {
        ++occurrences[0][tokens[i]];
        ++occurrences[1][tokens[i + 1]];
        ++occurrences[2][tokens[i + 2]];
        ++occurrences[3][tokens[i + 3]];
    }
    for (; i < token_count; ++i) ++occurrences[0][tokens[i]];
    std::vector<float> weights(256);
    for (size_t symbol = 0; symbol < 256; ++symbol) {
        const uint32_t total =
            occurrences[0][symbol] + occurrences[1][symbol] + occurrences[2][symbol] + occurrences[3][symbol];
        weights[symbol] = static_cast<float>(total);
    }

    BlockBody body;
    body.quantization_mode = QuantizationMode::ErrorBounded;
    body.predictor_mode = block.predictor_mode;
    body.predictor_parameter = block.predictor_parameter;
    body.model_scale = absolute_error + absolute_error;
    body.model_shape = 2.0f;
    const InterleavedRansEncoder encoder(weights);
    body.payload = encoder.encode(tokens.data(), token_count);
    return body;
}

}  // namespace

[[noreturn]] void raise_quantization_failure(QuantizationFailure failure) {
    switch (failure) {
        case QuantizationFailure::InvalidStep:
            throw std::invalid_argument("absolute error bound is too large or too small");
        case QuantizationFailure::PredictorOverflow: throw std::overflow_error("predictor overflow");
        case QuantizationFailure::QuantumOverflow: throw std::overflow_error("error-bounded residual quantum overflow");
        case QuantizationFailure::NotRepresentable:
        case QuantizationFailure::None:
        default: throw std::overflow_error("requested error bound is not representable for input scale");
    }
}

void quantize_error_bounded(const float* samples, size_t count, PredictorMode mode, float parameter,
                            float absolute_error, int32_t* quanta, float* reconstruction) {
    if (!step_is_valid(absolute_error)) raise_quantization_failure(QuantizationFailure::InvalidStep);
    ClosedLoop<QuantaAndReconstruction> loop{samples, mode, parameter, QuantaAndReconstruction{quanta, reconstruction}};
    const QuantizationFailure failure = loop.run(0, count, step_size_for(absolute_error));
    if (failure != QuantizationFailure::None) raise_quantization_failure(failure);
}

size_t write_error_tokens(const int32_t* quanta, size_t count, uint8_t* tokens) {
    TokenWriter writer(tokens);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) writer.add_four(quanta + i);
    for (; i < count; ++i) writer.add(quanta[i]);
    return writer.finish();
}

BlockBody code_error_bounded_block(const BlockInput& block, const OrvaneCodec& codec, CommittedBytes& committed) {
    (void)committed;
    if (block.count > kSamplesPerBlock) throw std::invalid_argument("block coder input exceeds one block");
    const float absolute_error = codec.absolute_error();
    if (!step_is_valid(absolute_error)) raise_quantization_failure(QuantizationFailure::InvalidStep);

    BlockQuanta quanta;
    ClosedLoop<QuantaOnly> loop = quanta_loop_for(block, quanta);
    const QuantizationFailure failure = loop.run(0, block.count, step_size_for(absolute_error));
    if (failure != QuantizationFailure::None) raise_quantization_failure(failure);
    return body_from_quanta(quanta, block, absolute_error);
}

void code_error_bounded_group(const BlockInput* blocks, size_t count, const OrvaneCodec& codec,
                              ErrorBoundedResult* results) {
    if (count == 0) return;
    if (count > kErrorBoundedGroupLimit) throw std::invalid_argument("too many blocks for one group");
    for (size_t k = 0; k < count; ++k) {
        if (blocks[k].count > kSamplesPerBlock) throw std::invalid_argument("block coder input exceeds one block");
        results[k] = ErrorBoundedResult{};
    }
    const float absolute_error = codec.absolute_error();
    if (!step_is_valid(absolute_error)) {
        results[0].failure = QuantizationFailure::InvalidStep;
        return;
    }
    const StepSize step_size = step_size_for(absolute_error);

    std::array<BlockQuanta, kErrorBoundedGroupLimit> quanta;
    GroupLoops loops;
    for (size_t k = 0; k < count; ++k) loops[k] = quanta_loop_for(blocks[k], quanta[k]);

    // Any failure stops the loops: the blocks are then coded again one by
    // one, in order, up to the first failing one, so the failure reported is
    // that of the first failing block whatever the others do.
    const bool failed = !run_group(loops, blocks, count, step_size);
    for (size_t k = 0; k < count; ++k) {
        if (failed) {
            loops[k] = quanta_loop_for(blocks[k], quanta[k]);
            results[k].failure = loops[k].run(0, blocks[k].count, step_size);
            if (results[k].failure != QuantizationFailure::None) return;
        }
        results[k].body = body_from_quanta(quanta[k], blocks[k], absolute_error);
    }
}

}  // namespace orvane
