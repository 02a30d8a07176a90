// The binary arithmetic coder: a 32-bit range coder with byte-wise carry
// propagation and 16-bit probabilities. The encoder never writes the first
// byte (the coded value lies below 1, so it is always zero) and drops the
// trailing zero bytes of its flush; the decoder reads zero past the end of
// a body, which restores both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::dense {

inline constexpr uint32_t kProbabilityBits = 16;
inline constexpr uint32_t kProbabilityHalf = 1u << (kProbabilityBits - 1);
inline constexpr uint32_t kRangeTop = 1u << 24;

class BinaryEncoder {
public:
    // Appends to `out`, which may already hold bytes (the segment header).
    explicit BinaryEncoder(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}

    // Codes `bit` where `p0` (1..65535) is the probability of a zero in 1/65536.
    void encode(uint32_t p0, uint32_t bit) {
        const uint32_t bound = (range_ >> kProbabilityBits) * p0;
        if (bit == 0) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        while (range_ < kRangeTop) {
            range_ <<= 8;
            shift_low();
        }
    }

    // Bits at probability one half, most significant first: the range is halved, no model is consulted.
    void encode_direct(uint32_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            range_ >>= 1;
            if ((value >> i) & 1u) low_ += range_;
            while (range_ < kRangeTop) {
                range_ <<= 8;
                shift_low();
            }
        }
    }

    // Ends the code with the value in [low, low + range) that has the most
    // trailing zero bytes, then drops those bytes.
    void finish() {
        for (unsigned kept = 1; kept <= 4; ++kept) {
            const uint64_t mask = (uint64_t{1} << (32 - 8 * kept)) - 1;
            const uint64_t value = (low_ + mask) & ~mask;
            if (value < low_ + range_) {
                low_ = value;
                break;
            }
        }
        for (int i = 0; i < 5; ++i) shift_low();
        while (out_.size() > start_ && out_.back() == 0) out_.pop_back();
    }

private:
    void shift_low() {
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t pending = cache_;
            do {
                if (started_) out_.push_back(static_cast<uint8_t>(pending + carry));
                started_ = true;
                pending = 0xFF;
            } while (--cache_size_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        ++cache_size_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<uint8_t>& out_;
    size_t start_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    bool started_ = false;
};

class BinaryDecoder {
public:
    BinaryDecoder(const uint8_t* data, const uint8_t* end) : next_(data), end_(end) {
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
    }

    uint32_t decode(uint32_t p0) {
        const uint32_t bound = (range_ >> kProbabilityBits) * p0;
        uint32_t bit;
        if (code_ < bound) {
            range_ = bound;
            bit = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = 1;
        }
        while (range_ < kRangeTop) {
            range_ <<= 8;
            code_ = (code_ << 8) | next_byte();
        }
        return bit;
    }

    uint32_t decode_direct(unsigned bits) {
        uint32_t value = 0;
        for (unsigned i = 0; i < bits; ++i) {
            range_ >>= 1;
            const uint32_t bit = code_ >= range_ ? 1u : 0u;
            code_ -= range_ & (0u - bit);
            value = (value << 1) | bit;
            while (range_ < kRangeTop) {
                range_ <<= 8;
                code_ = (code_ << 8) | next_byte();
            }
        }
        return value;
    }

private:
    uint32_t next_byte() { return next_ < end_ ? *next_++ : 0u; }

    const uint8_t* next_;
    const uint8_t* end_;
    uint32_t code_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace orvane::dense
