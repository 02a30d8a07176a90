// The adaptive models of the quanta and their binarization: a zero flag, a
// sign, a unary size class (class k holds magnitudes [2^k, 2^(k+1)); class 31
// is the escape that carries a sample's 32 bits verbatim) and the bits below
// the leading one. Every model starts at one half and adapts fast at first.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "dense/binary_coder.hpp"

namespace orvane::dense {

inline constexpr unsigned kMagnitudeContexts = 16;
inline constexpr unsigned kSignContexts = 3;
inline constexpr unsigned kEscapeClass = 31;
inline constexpr unsigned kModelledMantissaClasses = 31;
inline constexpr unsigned kFastShiftLimit = 4;
inline constexpr unsigned kSlowShiftLimit = 7;
inline constexpr uint8_t kCountLimit = 255;
// The magnitude an escaped sample contributes to the contexts of the next ones.
inline constexpr uint32_t kEscapeMagnitude = uint32_t{1} << 30;

// Adaptation shifts by count: min(bit_width(count + 1), limit), looked up rather than computed.
struct ShiftTables {
    std::array<uint8_t, 256> fast{};
    std::array<uint8_t, 256> slow{};
};

constexpr ShiftTables make_shift_tables() {
    ShiftTables tables;
    for (unsigned count = 0; count < 256; ++count) {
        const unsigned speed = static_cast<unsigned>(std::bit_width(count + 1));
        tables.fast[count] = static_cast<uint8_t>(std::min(speed, kFastShiftLimit));
        tables.slow[count] = static_cast<uint8_t>(std::min(speed, kSlowShiftLimit));
    }
    return tables;
}

inline constexpr ShiftTables kShifts = make_shift_tables();

// One binary decision: two probabilities of a zero that adapt at different
// speeds, averaged; the speed is ~1/(n+1) for the first observations.
struct BitModel {
    uint16_t fast = kProbabilityHalf;
    uint16_t slow = kProbabilityHalf;
    uint8_t count = 0;

    uint32_t p0() const { return (static_cast<uint32_t>(fast) + slow) >> 1; }

    void update(uint32_t bit) {
        const unsigned fast_shift = kShifts.fast[count];
        const unsigned slow_shift = kShifts.slow[count];
        if (bit == 0) {
            fast = static_cast<uint16_t>(fast + ((65536u - fast) >> fast_shift));
            slow = static_cast<uint16_t>(slow + ((65536u - slow) >> slow_shift));
        } else {
            fast = static_cast<uint16_t>(fast - (fast >> fast_shift));
            slow = static_cast<uint16_t>(slow - (slow >> slow_shift));
        }
        count = static_cast<uint8_t>(count + (count < kCountLimit ? 1 : 0));
    }
};

// All models of one segment plus the neighbourhood they are chosen by.
class QuantumModel {
public:
    template <typename Encoder>
    void encode(Encoder& coder, int64_t quantum) {
        const unsigned context = magnitude_context();
        BitModel& zero = zero_[context];
        if (quantum == 0) {
            coder.encode(zero.p0(), 0);
            zero.update(0);
            remember(0, 0);
            return;
        }
        coder.encode(zero.p0(), 1);
        zero.update(1);
        const uint32_t negative = quantum < 0 ? 1u : 0u;
        BitModel& sign = sign_[last_sign_];
        coder.encode(sign.p0(), negative);
        sign.update(negative);
        const uint32_t magnitude = static_cast<uint32_t>(negative ? -quantum : quantum);
        const unsigned size_class = static_cast<unsigned>(std::bit_width(magnitude)) - 1;
        encode_class(coder, context, size_class);
        if (size_class > 0) {
            const uint32_t top = (magnitude >> (size_class - 1)) & 1u;
            coder.encode(mantissa_[size_class].p0(), top);
            mantissa_[size_class].update(top);
            coder.encode_direct(magnitude, size_class - 1);
        }
        remember(magnitude, negative ? 2 : 1);
    }

    // The escape: flag, sign zero, class 31, then the sample's bits.
    template <typename Encoder>
    void encode_escape(Encoder& coder, uint32_t bits) {
        const unsigned context = magnitude_context();
        coder.encode(zero_[context].p0(), 1);
        zero_[context].update(1);
        coder.encode(sign_[last_sign_].p0(), 0);
        sign_[last_sign_].update(0);
        encode_class(coder, context, kEscapeClass);
        coder.encode_direct(bits, 32);
        remember(kEscapeMagnitude, 1);
    }

    // Returns true for an escape (bits in `bits`), false for a quantum.
    template <typename Decoder>
    bool decode(Decoder& coder, int64_t& quantum, uint32_t& bits) {
        const unsigned context = magnitude_context();
        BitModel& zero = zero_[context];
        const uint32_t nonzero = coder.decode(zero.p0());
        zero.update(nonzero);
        if (nonzero == 0) {
            quantum = 0;
            remember(0, 0);
            return false;
        }
        BitModel& sign = sign_[last_sign_];
        const uint32_t negative = coder.decode(sign.p0());
        sign.update(negative);
        const unsigned size_class = decode_class(coder, context);
        if (size_class == kEscapeClass) {
            bits = coder.decode_direct(32);
            remember(kEscapeMagnitude, 1);
            return true;
        }
        uint32_t magnitude = 1;
        if (size_class > 0) {
            const uint32_t top = coder.decode(mantissa_[size_class].p0());
            mantissa_[size_class].update(top);
            magnitude = (2u | top) << (size_class - 1);
            magnitude |= coder.decode_direct(size_class - 1);
        }
        quantum = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        remember(magnitude, negative ? 2 : 1);
        return false;
    }

private:
    unsigned magnitude_context() const {
        const uint64_t weighted = 2 * uint64_t{previous_} + before_previous_;
        return std::min(static_cast<unsigned>(std::bit_width(weighted)), kMagnitudeContexts - 1);
    }

    void remember(uint32_t magnitude, unsigned sign_context) {
        before_previous_ = previous_;
        previous_ = magnitude;
        last_sign_ = sign_context;
    }

    // The class expected in a context: 2a + b is about three times the previous magnitudes.
    static unsigned expected_class(unsigned context) { return context >= 2 ? context - 2 : 0; }

    // Unary from the expected class m: "class >= m", then "class > j" for j = m, m+1, ... until a zero or
    // j = 30, or "class < j" for j = m-1, m-2, ..., 1 until a zero.
    template <typename Encoder>
    void encode_class(Encoder& coder, unsigned context, unsigned size_class) {
        const unsigned expected = expected_class(context);
        if (expected > 0) {
            const uint32_t at_least = size_class >= expected ? 1u : 0u;
            coder.encode(at_least_[context].p0(), at_least);
            at_least_[context].update(at_least);
            if (!at_least) {
                for (unsigned j = expected - 1; j >= 1; --j) {
                    const uint32_t less = size_class < j ? 1u : 0u;
                    coder.encode(below_[context][j].p0(), less);
                    below_[context][j].update(less);
                    if (!less) return;
                }
                return;
            }
        }
        for (unsigned j = expected; j < kEscapeClass; ++j) {
            const uint32_t more = size_class > j ? 1u : 0u;
            coder.encode(class_[context][j].p0(), more);
            class_[context][j].update(more);
            if (!more) return;
        }
    }

    template <typename Decoder>
    unsigned decode_class(Decoder& coder, unsigned context) {
        const unsigned expected = expected_class(context);
        if (expected > 0) {
            const uint32_t at_least = coder.decode(at_least_[context].p0());
            at_least_[context].update(at_least);
            if (!at_least) {
                unsigned j = expected - 1;
                for (; j >= 1; --j) {
                    const uint32_t less = coder.decode(below_[context][j].p0());
                    below_[context][j].update(less);
                    if (!less) break;
                }
                return j;
            }
        }
        unsigned j = expected;
        while (j < kEscapeClass) {
            const uint32_t more = coder.decode(class_[context][j].p0());
            class_[context][j].update(more);
            if (!more) break;
            ++j;
        }
        return j;
    }

    std::array<BitModel, kMagnitudeContexts> zero_{};
    std::array<BitModel, kSignContexts> sign_{};
    std::array<std::array<BitModel, kEscapeClass>, kMagnitudeContexts> class_{};
    std::array<BitModel, kModelledMantissaClasses> mantissa_{};
    std::array<BitModel, kMagnitudeContexts> at_least_{};
    std::array<std::array<BitModel, kMagnitudeContexts>, kMagnitudeContexts> below_{};
    uint32_t previous_ = 0;
    uint32_t before_previous_ = 0;
    unsigned last_sign_ = 0;
};

}  // namespace orvane::dense
