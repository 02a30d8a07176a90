// The closed loop with FMA. The loop is one long chain of dependent steps, so
// it runs on a guess of every code (from the thresholds alone, a short chain)
// and checks the guesses against the exact codes of the single-value quantizer
// (dead zone, polynomial cell estimate with its three fused multiply-adds as
// instructions, exact search beyond the tail start), keeping only steps whose
// guess was right and taking the exact code where it was not. Every value kept
// is computed by the operations the plain loop performs, in the same order and
// precision, so the records agree bit for bit.
//
// On up to sixteen interior thresholds in order, steps run in chunks of eight
// checked together by a vector form of the exact code; otherwise each step
// checks its own guess, or (more than sixteen thresholds) computes the exact
// code alone.
//
// This file alone is built with AVX2 and FMA and is reached only through the
// dispatch registry. The single-value steps it shares with the plain loop (the
// predictor, the cell estimate, the exact search, the dead zone) come from the
// same body headers, compiled here inside orvane::avx2 with this file's own
// absolute value and fused multiply-add, so no copy of them built with these
// instruction sets can stand in for the plain one elsewhere; it calls no inline
// function of ours outside that namespace.
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/compiler.hpp"

#include "model/closed_loop.hpp"

// The shared single-value steps, compiled here for this target alone.
namespace orvane::avx2 {

ORVANE_ALWAYS_INLINE float absolute(float value) {
    return _mm_cvtss_f32(_mm_andnot_ps(_mm_set_ss(-0.0f), _mm_set_ss(value)));
}

ORVANE_ALWAYS_INLINE float fused_multiply_add(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

#include "model/predictor_body.hpp"
#include "model/quantizer_step_body.hpp"

}  // namespace orvane::avx2

namespace orvane::simd {

namespace {

using avx2::absolute;
using avx2::is_finite_float;

// The quantizer's fields, copied into locals once per pass.
struct Quantizer {
    const float* codebook;
    size_t code_count;
    const float* interior;  // thresholds[1 ... levels - 1]
    ptrdiff_t interior_count;
    size_t zero_cell;
    float deadzone_width;
    float tail_start;
    PiecewisePolynomialQuantizer estimator;

    explicit Quantizer(const ClosedLoopQuantizer& q)
        : codebook(q.codebook),
          code_count(q.code_count),
          interior(q.thresholds + 1),
          interior_count(static_cast<ptrdiff_t>(q.levels) - 1),
          zero_cell(q.zero_cell),
          deadzone_width(q.deadzone_width),
          tail_start(q.tail_start),
          estimator(*q.estimator) {}

    // ECLMQuantizer::quantize(float) after its finiteness check.
    ORVANE_ALWAYS_INLINE uint8_t code(float value) const {
        return avx2::quantize_finite(estimator, interior, interior_count, zero_cell, deadzone_width, tail_start, value);
    }
};

// The code guessed from the thresholds alone: the cell is the count of
// interior thresholds at or below the residual, found by two compares of eight
// lanes, and its codebook value is one load away. That is a far shorter chain
// than the polynomial estimate, and the two agree on all but a few per cent of
// the residuals (the estimate is a fit of this very count).
constexpr size_t kGuessLanes = 16;

struct Guess {
    __m256 low;
    __m256 high;
    alignas(32) float offset[kGuessLanes + 1];
    uint8_t code[kGuessLanes + 1];
    bool usable = false;
    // Interior thresholds never decrease: the guessed cell is then the exact
    // search's cell.
    bool sorted = false;

    explicit Guess(const ClosedLoopQuantizer& q) {
        const size_t interior = q.levels - 1;
        if (q.levels < 2 || interior > kGuessLanes) {
            return;
        }
        alignas(32) float padded[kGuessLanes];
        for (size_t k = 0; k < kGuessLanes; ++k) {
            padded[k] = k < interior ? q.thresholds[1 + k] : std::numeric_limits<float>::infinity();
        }
        sorted = true;
        for (size_t k = 0; k + 1 < interior; ++k) {
            if (!(padded[k] <= padded[k + 1])) {
                sorted = false;
            }
        }
        low = _mm256_load_ps(padded);
        high = _mm256_load_ps(padded + 8);
        for (size_t cell = 0; cell <= kGuessLanes; ++cell) {
            size_t guessed = 0;
            if (cell <= interior && cell != q.zero_cell) {
                guessed = cell < q.zero_cell ? cell + 1 : cell;
            }
            if (guessed >= q.code_count) {
                return;
            }
            code[cell] = static_cast<uint8_t>(guessed);
            offset[cell] = q.codebook[guessed];
        }
        usable = true;
    }

    ORVANE_ALWAYS_INLINE unsigned cell(float residual) const {
        const __m256 value = _mm256_set1_ps(residual);
        const unsigned below = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(low, value, _CMP_LE_OQ)));
        const unsigned above = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(high, value, _CMP_LE_OQ)));
        return static_cast<unsigned>(std::popcount(below) + std::popcount(above));
    }
};

enum class Speculation : uint8_t { None, Guess };

// Step by step: each step goes on with the guessed value while the exact code
// is worked out beside it, and takes the exact one where they differ.
template <PredictorMode Mode, Speculation Speculate>
class Loop {
public:
    Loop(const ClosedLoopQuantizer& quantizer, const Guess& guess, ClosedLoopTrack& track)
        : quantizer_(quantizer),
          guess_(guess),
          track_(track),
          residuals_(track.residuals),
          reconstruction_(track.reconstruction),
          codes_(track.codes),
          occurrences_(track.occurrences) {}

    // Returns Complete to go on.
    template <bool StopOnOverflow>
    ORVANE_ALWAYS_INLINE ClosedLoopEnd step(size_t i, float sample, float parameter) {
        float prediction = 0.0f;
        if (i >= 2) {
            prediction = avx2::predict_from_history<Mode>(parameter, previous_, before_previous_);
        } else if (i == 1) {
            prediction = previous_;
        }
        const float residual = sample - prediction;
        if (!is_finite_float(residual)) {
            return ClosedLoopEnd::NonFiniteResidual;
        }
        float offset = 0.0f;
        if constexpr (Speculate != Speculation::None) {
            const unsigned guessed = guess_.cell(residual);
            const uint8_t code = quantizer_.code(residual);
            offset = guess_.offset[guessed];
            if (code != guess_.code[guessed]) {
                // A real branch, never a select: the next step must not wait
                // for the exact code when the guess holds.
                ORVANE_BRANCH_BARRIER();
                if (code >= quantizer_.code_count) {
                    return ClosedLoopEnd::CodeOutsideCodebook;
                }
                offset = quantizer_.codebook[code];
            }
            return finish<StopOnOverflow>(i, residual, prediction + offset, code);
        } else {
            const uint8_t code = quantizer_.code(residual);
            if (code >= quantizer_.code_count) {
                return ClosedLoopEnd::CodeOutsideCodebook;
            }
            offset = quantizer_.codebook[code];
            return finish<StopOnOverflow>(i, residual, prediction + offset, code);
        }
    }

private:
    template <bool StopOnOverflow>
    ORVANE_ALWAYS_INLINE ClosedLoopEnd finish(size_t i, float residual, float rebuilt, uint8_t code) {
        if (!is_finite_float(rebuilt)) {
            if (StopOnOverflow) {
                return ClosedLoopEnd::Overflow;
            }
            track_.non_finite = true;
        }
        residuals_[i] = residual;
        reconstruction_[i] = rebuilt;
        codes_[i] = code;
        ++occurrences_[code];
        before_previous_ = previous_;
        previous_ = rebuilt;
        return ClosedLoopEnd::Complete;
    }

    const Quantizer quantizer_;
    const Guess& guess_;
    ClosedLoopTrack& track_;
    // The track's arrays, held here so that the stores through them need not
    // reload the pointers from the track.
    float* const residuals_;
    float* const reconstruction_;
    uint8_t* const codes_;
    uint32_t* const occurrences_;
    float previous_ = 0.0f;
    float before_previous_ = 0.0f;
};

// Exact codes of eight residuals at once, for thresholds in order: the
// single-value quantizer with every case computed and the right one picked by
// blends, every operation the same instruction on eight lanes, so that every
// lane rounds as the single-value form does. On thresholds in order the exact
// search beyond the tail start is the count of thresholds at or below the
// value. The clamps use the instructions whose operand order gives exactly the
// comparisons of the estimate (maxps(a, b) is a > b ? a : b, minps(a, b) is
// a < b ? a : b).
struct VectorQuantizer {
    __m256 scale;
    __m256 zero_limit;
    __m256 lower_limit;
    __m256 upper_limit;
    __m256 deadzone_width;
    __m256 tail_start;
    __m256 top;
    __m256 coefficient[4];  // coefficient j of segments 0 ... 5, by segment index
    __m256i estimator_top;
    __m256i estimator_zero_cell;
    __m256i zero_cell;
    alignas(32) float interior[kGuessLanes];
    size_t interior_count;

    explicit VectorQuantizer(const ClosedLoopQuantizer& q) {
        const PiecewisePolynomialQuantizer& e = *q.estimator;
        scale = _mm256_set1_ps(e.scale);
        zero_limit = _mm256_set1_ps(e.zero_limit);
        lower_limit = _mm256_set1_ps(e.lower_limit);
        upper_limit = _mm256_set1_ps(e.upper_limit);
        deadzone_width = _mm256_set1_ps(q.deadzone_width);
        tail_start = _mm256_set1_ps(q.tail_start);
        top = _mm256_set1_ps(static_cast<float>(e.cell_count - 1));
        for (int j = 0; j < 4; ++j) {
            coefficient[j] =
                _mm256_setr_ps(e.coefficients[0][j], e.coefficients[1][j], e.coefficients[2][j], e.coefficients[3][j],
                               e.coefficients[4][j], e.coefficients[5][j], 0.0f, 0.0f);
        }
        estimator_top = _mm256_set1_epi32(static_cast<int>(e.cell_count - 1));
        estimator_zero_cell = _mm256_set1_epi32(static_cast<int>(e.zero_cell));
        zero_cell = _mm256_set1_epi32(static_cast<int>(q.zero_cell));
        interior_count = q.levels - 1;
        for (size_t k = 0; k < kGuessLanes; ++k) {
            interior[k] = k < interior_count ? q.thresholds[1 + k] : 0.0f;
        }
    }

    // Per lane, how many interior thresholds are at or below the value: the
    // exact search's cell on thresholds in order.
    ORVANE_ALWAYS_INLINE __m256i cells(__m256 value) const {
        __m256i count = _mm256_setzero_si256();
        for (size_t k = 0; k < interior_count; ++k) {
            const __m256 at_or_below = _mm256_cmp_ps(_mm256_broadcast_ss(interior + k), value, _CMP_LE_OQ);
            count = _mm256_sub_epi32(count, _mm256_castps_si256(at_or_below));
        }
        return count;
    }

    ORVANE_ALWAYS_INLINE __m256i codes(__m256 value, __m256i exact_cells) const {
        const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), value);
        const __m256 scaled = _mm256_mul_ps(value, scale);
        const __m256 normalised = _mm256_min_ps(_mm256_max_ps(scaled, _mm256_set1_ps(-1.0f)), _mm256_set1_ps(1.0f));
        const __m256 shifted = _mm256_add_ps(normalised, _mm256_set1_ps(1.0f));
        const __m256 segment_position = _mm256_mul_ps(shifted, _mm256_set1_ps(3.0f));
        const __m256i segment = _mm256_min_epi32(_mm256_cvttps_epi32(segment_position), _mm256_set1_epi32(5));
        const __m256 tripled = _mm256_mul_ps(normalised, _mm256_set1_ps(3.0f));
        const __m256 offset = _mm256_add_ps(tripled, _mm256_set1_ps(3.0f));
        const __m256 u = _mm256_sub_ps(offset, _mm256_cvtepi32_ps(segment));
        const __m256 c0 = _mm256_permutevar8x32_ps(coefficient[0], segment);
        const __m256 c1 = _mm256_permutevar8x32_ps(coefficient[1], segment);
        const __m256 c2 = _mm256_permutevar8x32_ps(coefficient[2], segment);
        const __m256 c3 = _mm256_permutevar8x32_ps(coefficient[3], segment);
        const __m256 inner = _mm256_fmadd_ps(u, c3, c2);
        const __m256 middle = _mm256_fmadd_ps(u, inner, c1);
        const __m256 y = _mm256_fmadd_ps(u, middle, c0);
        const __m256 clamped = _mm256_min_ps(_mm256_max_ps(y, _mm256_setzero_ps()), top);
        __m256i cell = _mm256_cvttps_epi32(clamped);
        cell = blend(cell, estimator_top, _mm256_cmp_ps(value, upper_limit, _CMP_GE_OQ));
        cell = blend(cell, _mm256_setzero_si256(), _mm256_cmp_ps(value, lower_limit, _CMP_LE_OQ));
        cell = blend(cell, estimator_zero_cell, _mm256_cmp_ps(magnitude, zero_limit, _CMP_LE_OQ));
        cell = blend(cell, exact_cells, _mm256_cmp_ps(magnitude, tail_start, _CMP_GT_OQ));
        const __m256i one = _mm256_set1_epi32(1);
        const __m256 non_negative = _mm256_cmp_ps(value, _mm256_setzero_ps(), _CMP_GE_OQ);
        const __m256i resolved =
            blend(_mm256_sub_epi32(zero_cell, one), _mm256_add_epi32(zero_cell, one), non_negative);
        const __m256i in_zero_cell = _mm256_cmpeq_epi32(cell, zero_cell);
        cell = _mm256_blendv_epi8(cell, resolved, in_zero_cell);
        // code = cell + 1 below the zero cell.
        const __m256i below_zero_cell = _mm256_cmpgt_epi32(zero_cell, cell);
        const __m256i code = _mm256_sub_epi32(cell, below_zero_cell);
        const __m256 dead = _mm256_cmp_ps(magnitude, deadzone_width, _CMP_LE_OQ);
        return _mm256_andnot_si256(_mm256_castps_si256(dead), code);
    }

    static inline __m256i blend(__m256i otherwise, __m256i chosen, __m256 condition) {
        return _mm256_blendv_epi8(otherwise, chosen, _mm256_castps_si256(condition));
    }
};

// The closed loop in chunks of eight. Worked out step by step beside the
// guess, the exact code costs more instructions than the chain leaves room
// for, all the more with two passes side by side. Here a chunk's steps run on
// the guessed codes alone; then the exact codes of the chunk's residuals are
// computed eight at a time and compared. The steps up to the
// first difference stand; the step that differs takes its exact code and the
// loop goes on from there, so every step that is kept used the exact code.
// Reaching a non-finite value ends a chunk early, and its consequence (an
// error, or the non-finite mark) is drawn only once the steps before it are
// known to stand.
constexpr size_t kChunkSteps = 8;
constexpr size_t kVectorLanes = 8;

template <PredictorMode Mode>
class ChunkedLoop {
public:
    ChunkedLoop(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer, const Guess& guess,
                const VectorQuantizer& vector_quantizer, ClosedLoopTrack& track, bool stop_on_overflow)
        : samples_(input.samples),
          count_(input.count),
          parameter_(input.parameter),
          codebook_(quantizer.codebook),
          code_count_(quantizer.code_count),
          guess_(guess),
          vector_(vector_quantizer),
          track_(track),
          stop_on_overflow_(stop_on_overflow) {
        twice_parameter_ = _mm256_set1_ps(parameter_ + parameter_);
        track_.binned = track.cell_sums != nullptr;
    }

    bool finished() const { return position_ >= count_ || end_ != ClosedLoopEnd::Complete; }
    ClosedLoopEnd end() const { return end_; }
    size_t end_position() const { return end_position_; }

    // Starts a chunk at the current position.
    ORVANE_ALWAYS_INLINE void begin() {
        made_ = 0;
        event_ = Event::None;
        going_ = true;
        limit_ = count_ - position_ < kChunkSteps ? count_ - position_ : kChunkSteps;
        previous_ = _mm256_set1_ps(committed_previous_);
        before_previous_ = _mm256_set1_ps(committed_before_previous_);
    }

    // Step j of the chunk on the guessed code; false once the chunk is over.
    ORVANE_ALWAYS_INLINE bool speculate(size_t j) {
        if (!going_ || j >= limit_) {
            going_ = false;
            return false;
        }
        const size_t i = position_ + j;
        const float sample = samples_[i];
        // The guess asks "t <= x - p" as "p' <= (x + before) - t", where p' is
        // the part of the prediction that waits for the last rebuilt sample;
        // the chain values sit in all lanes, so nothing is broadcast on the
        // way. Rearranged, the comparison may round differently near a
        // threshold, which only makes the guess wrong now and then.
        __m256 prediction;
        __m256 leading;
        float lifted = sample;
        if (i >= 2 && Mode != PredictorMode::Previous) {
            if constexpr (Mode == PredictorMode::Harmonic) {
                leading = _mm256_mul_ps(twice_parameter_, previous_);
            } else {
                leading = _mm256_add_ps(previous_, previous_);
            }
            prediction = _mm256_sub_ps(leading, before_previous_);
            lifted = sample + _mm_cvtss_f32(_mm256_castps256_ps128(before_previous_));
        } else {
            prediction = i >= 1 ? previous_ : _mm256_setzero_ps();
            leading = prediction;
        }
        const __m256 bound = _mm256_set1_ps(lifted);
        const unsigned below = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(leading, _mm256_sub_ps(bound, guess_.low), _CMP_LE_OQ)));
        const unsigned above = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(leading, _mm256_sub_ps(bound, guess_.high), _CMP_LE_OQ)));
        const unsigned guessed = static_cast<unsigned>(std::popcount(below) + std::popcount(above));
        const __m256 rebuilt = _mm256_add_ps(prediction, _mm256_broadcast_ss(guess_.offset + guessed));
        const float predicted = _mm_cvtss_f32(_mm256_castps256_ps128(prediction));
        const float residual = sample - predicted;
        if (!is_finite_float(residual)) {
            event_ = Event::NonFiniteResidual;
            going_ = false;
            return false;
        }
        const float value = _mm_cvtss_f32(_mm256_castps256_ps128(rebuilt));
        predictions_[j] = predicted;
        residuals_[j] = residual;
        guessed_[j] = guessed;
        rebuilt_[j] = value;
        made_ = j + 1;
        if (!is_finite_float(value)) {
            event_ = Event::NonFiniteRebuilt;
            going_ = false;
            return false;
        }
        before_previous_ = previous_;
        previous_ = rebuilt;
        return true;
    }

    // Checks the chunk's steps against the exact codes and keeps those that stand.
    ORVANE_ALWAYS_INLINE void settle() {
        for (size_t j = made_; j < kVectorLanes; ++j) {
            residuals_[j] = 0.0f;
        }
        const __m256 values = _mm256_load_ps(residuals_);
        const __m256i exact_cells = vector_.cells(values);
        const __m256i exact_codes = vector_.codes(values, exact_cells);
        alignas(32) int32_t codes[kVectorLanes];
        alignas(32) int32_t cells[kVectorLanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(codes), exact_codes);
        _mm256_store_si256(reinterpret_cast<__m256i*>(cells), exact_cells);

        size_t kept = 0;
        while (kept < made_ && static_cast<uint32_t>(codes[kept]) == guess_.code[guessed_[kept]]) {
            keep(kept, residuals_[kept], rebuilt_[kept], guess_.code[guessed_[kept]], cells[kept]);
            ++kept;
        }
        if (kept < made_) {
            // The first step whose guess was wrong takes its exact code.
            const uint32_t code = static_cast<uint32_t>(codes[kept]);
            if (code >= code_count_) {
                fail(ClosedLoopEnd::CodeOutsideCodebook, kept);
                return;
            }
            const float rebuilt = predictions_[kept] + codebook_[code];
            if (!is_finite_float(rebuilt)) {
                if (stop_on_overflow_) {
                    fail(ClosedLoopEnd::Overflow, kept);
                    return;
                }
                track_.non_finite = true;
            }
            keep(kept, residuals_[kept], rebuilt, static_cast<uint8_t>(code), cells[kept]);
            advance(kept + 1, rebuilt);
            return;
        }
        if (event_ == Event::NonFiniteRebuilt) {
            if (stop_on_overflow_) {
                fail(ClosedLoopEnd::Overflow, made_ - 1);
                return;
            }
            track_.non_finite = true;
        }
        if (made_ > 0) {
            advance(made_, rebuilt_[made_ - 1]);
        }
        if (event_ == Event::NonFiniteResidual) {
            fail(ClosedLoopEnd::NonFiniteResidual, 0);
        }
    }

private:
    enum class Event : uint8_t { None, NonFiniteResidual, NonFiniteRebuilt };

    ORVANE_ALWAYS_INLINE void keep(size_t j, float residual, float rebuilt, uint8_t code, int32_t cell) {
        const size_t i = position_ + j;
        track_.residuals[i] = residual;
        track_.reconstruction[i] = rebuilt;
        track_.codes[i] = code;
        ++track_.occurrences[code];
        if (track_.cell_sums != nullptr) {
            track_.cell_sums[cell] += static_cast<double>(residual);
            ++track_.cell_counts[cell];
        }
    }

    // The steps [0, steps) of the chunk stand, the last rebuilding `last`.
    ORVANE_ALWAYS_INLINE void advance(size_t steps, float last) {
        const size_t last_index = position_ + steps - 1;
        committed_before_previous_ = steps >= 2 ? track_.reconstruction[last_index - 1] : committed_previous_;
        committed_previous_ = last;
        position_ += steps;
    }

    // Ends the pass at step j of the chunk (positions are relative to it).
    ORVANE_ALWAYS_INLINE void fail(ClosedLoopEnd end, size_t j) {
        end_ = end;
        end_position_ = position_ + j;
    }

    const float* samples_;
    size_t count_;
    float parameter_;
    const float* codebook_;
    size_t code_count_;
    const Guess& guess_;
    const VectorQuantizer& vector_;
    ClosedLoopTrack& track_;
    bool stop_on_overflow_;

    size_t position_ = 0;  // first step of the current chunk
    float committed_previous_ = 0.0f;
    float committed_before_previous_ = 0.0f;
    ClosedLoopEnd end_ = ClosedLoopEnd::Complete;
    size_t end_position_ = 0;

    // The chunk in flight.
    size_t limit_ = 0;
    size_t made_ = 0;
    bool going_ = false;
    Event event_ = Event::None;
    __m256 twice_parameter_;
    __m256 previous_;
    __m256 before_previous_;
    alignas(32) float predictions_[kChunkSteps];
    alignas(32) float residuals_[kVectorLanes];
    alignas(32) float rebuilt_[kChunkSteps];
    unsigned guessed_[kChunkSteps];
};

template <PredictorMode Mode>
ClosedLoopEnd chunked_single(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer, const Guess& guess,
                             ClosedLoopTrack& track, bool stop_on_overflow) {
    const VectorQuantizer vector_quantizer(quantizer);
    ChunkedLoop<Mode> loop(input, quantizer, guess, vector_quantizer, track, stop_on_overflow);
    while (!loop.finished()) {
        loop.begin();
        for (size_t j = 0; j < kChunkSteps; ++j) {
            if (!loop.speculate(j)) {
                break;
            }
        }
        loop.settle();
    }
    return loop.end();
}

// Two chunked loops whose chunks are stepped side by side. Each keeps its own
// position; the failure reported is the one the plain loops, stepping the
// first loop and then the second at every sample, would meet first.
template <PredictorMode Mode>
ClosedLoopEnd chunked_together(const ClosedLoopInput& input, const ClosedLoopQuantizer& first, const Guess& first_guess,
                               ClosedLoopTrack& first_track, const ClosedLoopQuantizer& second,
                               const Guess& second_guess, ClosedLoopTrack& second_track) {
    const VectorQuantizer first_vector(first);
    const VectorQuantizer second_vector(second);
    ChunkedLoop<Mode> a(input, first, first_guess, first_vector, first_track, false);
    ChunkedLoop<Mode> b(input, second, second_guess, second_vector, second_track, false);
    // A loop that fails stops; the other runs on (to its end or its own
    // failure), which decides which failure comes first.
    while (!a.finished() || !b.finished()) {
        const bool a_runs = !a.finished();
        const bool b_runs = !b.finished();
        if (a_runs) a.begin();
        if (b_runs) b.begin();
        bool a_going = a_runs;
        bool b_going = b_runs;
        for (size_t j = 0; j < kChunkSteps && (a_going || b_going); ++j) {
            if (a_going) a_going = a.speculate(j);
            if (b_going) b_going = b.speculate(j);
        }
        if (a_runs) a.settle();
        if (b_runs) b.settle();
    }
    const bool a_failed = a.end() != ClosedLoopEnd::Complete;
    const bool b_failed = b.end() != ClosedLoopEnd::Complete;
    if (a_failed && (!b_failed || a.end_position() <= b.end_position())) {
        return a.end();
    }
    if (b_failed) {
        return b.end();
    }
    return ClosedLoopEnd::Complete;
}

template <PredictorMode Mode, Speculation Speculate, bool StopOnOverflow>
ClosedLoopEnd single_with(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer, const Guess& guess,
                          ClosedLoopTrack& track) {
    Loop<Mode, Speculate> loop(quantizer, guess, track);
    for (size_t i = 0; i < input.count; ++i) {
        const ClosedLoopEnd end = loop.template step<StopOnOverflow>(i, input.samples[i], input.parameter);
        if (end != ClosedLoopEnd::Complete) {
            return end;
        }
    }
    return ClosedLoopEnd::Complete;
}

template <PredictorMode Mode, bool StopOnOverflow>
ClosedLoopEnd single(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer, ClosedLoopTrack& track) {
    const Guess guess(quantizer);
    if (guess.usable && guess.sorted) {
        return chunked_single<Mode>(input, quantizer, guess, track, StopOnOverflow);
    }
    if (guess.usable) {
        return single_with<Mode, Speculation::Guess, StopOnOverflow>(input, quantizer, guess, track);
    }
    return single_with<Mode, Speculation::None, StopOnOverflow>(input, quantizer, guess, track);
}

template <PredictorMode Mode, Speculation Speculate>
ClosedLoopEnd together_with(const ClosedLoopInput& input, const ClosedLoopQuantizer& first, const Guess& first_guess,
                            ClosedLoopTrack& first_track, const ClosedLoopQuantizer& second, const Guess& second_guess,
                            ClosedLoopTrack& second_track) {
    Loop<Mode, Speculate> first_loop(first, first_guess, first_track);
    Loop<Mode, Speculate> second_loop(second, second_guess, second_track);
    for (size_t i = 0; i < input.count; ++i) {
        const float sample = input.samples[i];
        ClosedLoopEnd end = first_loop.template step<false>(i, sample, input.parameter);
        if (end != ClosedLoopEnd::Complete) {
            return end;
        }
        end = second_loop.template step<false>(i, sample, input.parameter);
        if (end != ClosedLoopEnd::Complete) {
            return end;
        }
    }
    return ClosedLoopEnd::Complete;
}

template <PredictorMode Mode>
ClosedLoopEnd together(const ClosedLoopInput& input, const ClosedLoopQuantizer& first, ClosedLoopTrack& first_track,
                       const ClosedLoopQuantizer& second, ClosedLoopTrack& second_track) {
    const Guess first_guess(first);
    const Guess second_guess(second);
    if (first_guess.usable && second_guess.usable && first_guess.sorted && second_guess.sorted) {
        return chunked_together<Mode>(input, first, first_guess, first_track, second, second_guess, second_track);
    }
    if (first_guess.usable && second_guess.usable) {
        return together_with<Mode, Speculation::Guess>(input, first, first_guess, first_track, second, second_guess,
                                                       second_track);
    }
    return together_with<Mode, Speculation::None>(input, first, first_guess, first_track, second, second_guess,
                                                  second_track);
}

template <bool StopOnOverflow>
ClosedLoopEnd single_for_mode(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer,
                              ClosedLoopTrack& track) {
    switch (input.mode) {
        case PredictorMode::Harmonic: return single<PredictorMode::Harmonic, StopOnOverflow>(input, quantizer, track);
        case PredictorMode::Linear: return single<PredictorMode::Linear, StopOnOverflow>(input, quantizer, track);
        case PredictorMode::Previous:
        default:  // any other value predicts as Previous
            return single<PredictorMode::Previous, StopOnOverflow>(input, quantizer, track);
    }
}

}  // namespace

ClosedLoopEnd closed_loop_avx2(const ClosedLoopInput& input, const ClosedLoopQuantizer& quantizer,
                               ClosedLoopTrack& track, bool stop_on_overflow) {
    if (stop_on_overflow) {
        return single_for_mode<true>(input, quantizer, track);
    }
    return single_for_mode<false>(input, quantizer, track);
}

ClosedLoopEnd closed_loops_together_avx2(const ClosedLoopInput& input, const ClosedLoopQuantizer& first,
                                         ClosedLoopTrack& first_track, const ClosedLoopQuantizer& second,
                                         ClosedLoopTrack& second_track) {
    switch (input.mode) {
        case PredictorMode::Harmonic:
            return together<PredictorMode::Harmonic>(input, first, first_track, second, second_track);
        case PredictorMode::Linear:
            return together<PredictorMode::Linear>(input, first, first_track, second, second_track);
        case PredictorMode::Previous:
        default: return together<PredictorMode::Previous>(input, first, first_track, second, second_track);
    }
}

}  // namespace orvane::simd
