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

// One binary decision: two probabilities of a zero that adapt at different
// speeds, averaged; the speed is ~1/(n+1) for the first observations.
struct BitModel {
    uint16_t fast = kProbabilityHalf;
    uint16_t slow = kProbabilityHalf;
    uint8_t count = 0;

    uint32_t p0() const { return (static_cast<uint32_t>(fast) + slow) >> 1; }

    void update(uint32_t bit) {
        const unsigned speed = static_cast<unsigned>(std::bit_width(static_cast<unsigned>(count) + 1));
        const unsigned fast_shift = std::min(speed, kFastShiftLimit);
        const unsigned slow_shift = std::min(speed, kSlowShiftLimit);
        if (bit == 0) {
            fast = static_cast<uint16_t>(fast + ((65536u - fast) >> fast_shift));
            slow = static_cast<uint16_t>(slow + ((65536u - slow) >> slow_shift));
        } else {
            fast = static_cast<uint16_t>(fast - (fast >> fast_shift));
            slow = static_cast<uint16_t>(slow - (slow >> slow_shift));
        }
        if (count < kCountLimit) ++count;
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

    // Unary: "class > j" for j = 0, 1, ... until a zero or j = 30.
    template <typename Encoder>
    void encode_class(Encoder& coder, unsigned context, unsigned size_class) {
        for (unsigned j = 0; j < kEscapeClass; ++j) {
            const uint32_t more = size_class > j ? 1u : 0u;
            coder.encode(class_[context][j].p0(), more);
            class_[context][j].update(more);
            if (!more) return;
        }
    }

    template <typename Decoder>
    unsigned decode_class(Decoder& coder, unsigned context) {
        unsigned j = 0;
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
    uint32_t previous_ = 0;
    uint32_t before_previous_ = 0;
    unsigned last_sign_ = 0;
};

}  // namespace orvane::dense
