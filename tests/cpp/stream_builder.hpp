// Test-side construction of OrvaneStream bytes, independent of the encoder: block bodies from explicit fields,
// rANS payloads from explicit symbols, framing with CRC32-C and padding, an optional index footer, and the
// samples a correct reader must rebuild. It also holds the catalogue of damaged streams that every reader's tests
// run through, with the outcome each reader must report.
//
// Header-only so that tests and benchmarks share it; it uses no test framework.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/block_record.hpp"
#include "common/byte_order.hpp"
#include "common/crc32c.hpp"
#include "common/index_footer.hpp"
#include "common/stream_header.hpp"
#include "entropy/rans.hpp"
#include "model/predictor.hpp"
#include "orvane/errors.hpp"

namespace orvane::test {

// ---------------------------------------------------------------------------------------------------------------
// Byte patching

inline void put_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes.at(at) = static_cast<uint8_t>(value);
    bytes.at(at + 1) = static_cast<uint8_t>(value >> 8);
}

// Writes the low byte first, so 0x01020304 is stored as 04 03 02 01. It only overwrites and never
// grows the vector: at() throws std::out_of_range at the first byte past the end, and the bytes
// before it are already changed by then.
inline void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Same byte order as put_u32 over eight bytes. The 64-bit fields it patches are the header's
// sample count at offset 8 and the record offsets in the index entries.
inline void put_u64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) {
        bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Stores the bit pattern, so a NaN, an infinity or -0.0 reaches the reader as that exact float32.
inline void put_f32(std::vector<uint8_t>& bytes, size_t at, float value) {
    put_u32(bytes, at, std::bit_cast<uint32_t>(value));
}

// Record offsets of the body fields (the body starts behind the 4-byte length prefix).
namespace field {
// These offsets count from the start of the record, not of the body, and must follow the order in
// which BlockBody::serialize writes its fields. The predictor parameter, for example, sits behind
// 4 + 1 + 1 + 2 = 8 body bytes, so its offset is 4 + 8 = 12.
inline constexpr size_t body_size = 0;
inline constexpr size_t sample_count = 4;
inline constexpr size_t predictor_mode = 8;
inline constexpr size_t quantization_mode = 9;
inline constexpr size_t block_flags = 10;
inline constexpr size_t predictor_parameter = 12;
inline constexpr size_t model_scale = 16;
inline constexpr size_t model_shape = 20;
inline constexpr size_t level_count = 24;
inline constexpr size_t block_extension = 26;
inline constexpr size_t payload_size = 28;
// First byte behind the 28 fixed body bytes: 4 + 28 = 32. The levels take 4 bytes each and the
// payload follows them, so with 16 levels the payload starts at 32 + 64 = 96 within the record.
inline constexpr size_t codebook = 32;
}  // namespace field

// Recomputes the CRC32-C of the record at `record_offset` after its body was edited in place.
inline void reseal_record(std::vector<uint8_t>& stream, uint64_t record_offset) {
    // The length is read back from the stream, so an edited length prefix changes both the bytes
    // that are summed and the place where the checksum is written.
    const uint32_t body_size = load_u32(&stream.at(record_offset));
    // The checksum covers the body alone. The length prefix and the padding lie outside it, so an
    // edit to either needs no new checksum.
    const uint32_t crc = crc32c(stream.data() + record_offset + 4, body_size);
    put_u32(stream, record_offset + 4 + body_size, crc);
}

// Recomputes the CRC32-C of an index footer that runs from `footer_offset` to the end of the stream.
inline void reseal_footer(std::vector<uint8_t>& stream, uint64_t footer_offset) {
    // The checksum is the last four bytes of the stream and covers everything from the entry count
    // up to itself. Call this after the other footer edits, and only while the footer still runs
    // to the end of the stream.
    const uint64_t crc_offset = stream.size() - 4;
    put_u32(stream, crc_offset, crc32c(stream.data() + footer_offset, crc_offset - footer_offset));
}

// ---------------------------------------------------------------------------------------------------------------
// Block bodies

struct BlockBody {
    // The fields are serialized as they stand, with no range check, so a body can describe a block
    // that a reader must refuse.
    uint32_t sample_count = 0;
    uint8_t predictor_mode = 0;
    uint8_t quantization_mode = 0;
    uint16_t block_flags = 0;
    float predictor_parameter = 0.0f;
    // In a codebook block these are the scale and shape that readers test as GED parameters, and
    // the defaults pass. An error-bounded block carries its quantization step, delta, in
    // model_scale instead.
    float model_scale = 0.5f;
    float model_shape = 2.0f;
    // Setting this does not change the levels that are written. A body with three levels and a
    // declared count of 4 makes a reader run past the end of the body.
    std::optional<uint16_t> level_count;  // the number of levels unless set
    uint16_t block_extension = 0;
    std::optional<uint32_t> payload_size;  // the payload length unless set
    std::vector<float> levels;
    std::vector<uint8_t> payload;

    // The write order is the wire layout. The fixed part is 4 + 1 + 1 + 2 + 4 + 4 + 4 + 2 + 2 + 4
    // = 28 bytes, then come the levels and the payload. Any change here must be matched in the
    // offsets of namespace field.
    std::vector<uint8_t> serialize() const {
        std::vector<uint8_t> body;
        append_u32(body, sample_count);
        append_u8(body, predictor_mode);
        append_u8(body, quantization_mode);
        append_u16(body, block_flags);
        append_f32(body, predictor_parameter);
        append_f32(body, model_scale);
        append_f32(body, model_shape);
        append_u16(body, level_count.value_or(static_cast<uint16_t>(levels.size())));
        append_u16(body, block_extension);
        // The length is taken when the body is serialized, so a payload that was extended or
        // replaced after the block was made still gets a matching length unless payload_size
        // overrides it.
        append_u32(body, payload_size.value_or(static_cast<uint32_t>(payload.size())));
        for (const float level : levels) {
            append_f32(body, level);
        }
        body.insert(body.end(), payload.begin(), payload.end());
        return body;
    }
};

// A rANS payload of exactly these symbols, with weights taken from their histogram.
inline std::vector<uint8_t> rans_payload(const std::vector<uint8_t>& symbols) {
    // One weight per possible byte value, so any symbol can index the table. An empty symbol list
    // leaves every weight at zero and is still encoded; the tokens_empty row depends on that.
    std::vector<float> weights(256, 0.0f);
    for (const uint8_t symbol : symbols) {
        weights[symbol] += 1.0f;
    }
    const InterleavedRansEncoder encoder(weights);
    return encoder.encode(symbols.data(), symbols.size());
}

// Seven bits per byte, lowest group first, with the top bit set on every byte but the last. 2048
// gives 80 10 and 2047 gives FF 0F. A uint32_t needs at most five bytes, and zero still writes one
// byte.
inline void append_leb128(std::vector<uint8_t>& out, uint32_t value) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits, so the higher bits of the value are dropped here and
        // come out in later rounds after the shift.
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// The writer's token rule: one zero-run token per maximal run of zero quanta, one token per non-zero quantum.
inline std::vector<uint8_t> error_tokens(const std::vector<int32_t>& quanta) {
    // The quanta 0, 0, 0, 5, -1 become 00 03 01 0A 01 01: tag 0 with run length 3, then tag 1 with
    // zigzag 10, then tag 1 with zigzag 1.
    std::vector<uint8_t> tokens;
    size_t i = 0;
    while (i < quanta.size()) {
        if (quanta[i] != 0) {
            // Widened to 64 bits because -2 * q does not fit 32 bits for the smallest int32_t: it
            // is 4294967296, and subtracting 1 gives 4294967295, the largest uint32_t.
            const int64_t q = quanta[i];
            // Non-negative values map to even numbers and negative ones to odd numbers: 5 gives
            // 10, -1 gives 1. Zero never gets here, so a zigzag value of 0 is never written.
            const uint32_t zigzag = q >= 0 ? static_cast<uint32_t>(2 * q) : static_cast<uint32_t>(-2 * q - 1);
            tokens.push_back(1);
            append_leb128(tokens, zigzag);
            ++i;
            continue;
        }
        // j stops at the first non-zero quantum or at the end. The element at i is zero, so the
        // run length j - i is at least 1 and the outer loop always advances.
        size_t j = i;
        while (j < quanta.size() && quanta[j] == 0) {
            ++j;
        }
        tokens.push_back(0);
        append_leb128(tokens, static_cast<uint32_t>(j - i));
        i = j;
    }
    return tokens;
}

// A body together with the samples a correct decoder rebuilds from it (empty when the block is not decodable).
struct Block {
    // The two members are filled separately, so a caller that changes the body afterwards must
    // also keep the samples in step if a reader is expected to accept the block.
    BlockBody body;
    std::vector<float> samples;
};

// Reference reconstruction, one sample at a time through the shared prediction rule.
inline std::vector<float> reference_codebook_samples(PredictorMode mode, float parameter,
                                                     const std::vector<float>& levels,
                                                     const std::vector<uint8_t>& symbols) {
    // Both history values start at zero, and the sample index is passed on so that the prediction
    // rule can tell the first samples from the later ones.
    std::vector<float> samples;
    float previous = 0.0f;
    float before_previous = 0.0f;
    for (size_t i = 0; i < symbols.size(); ++i) {
        // A symbol without a level makes the whole block undecodable, so the samples gathered so
        // far are dropped. StreamBuilder::samples recognises such a block by the length mismatch.
        if (symbols[i] >= levels.size()) {
            return {};
        }
        const float prediction = predict_sample(mode, parameter, i, previous, before_previous);
        // The sum is taken in float32. Expected samples are compared bit for bit, so a wider type
        // or another order of operations could change the last bit. An overflow is not caught
        // here: the infinity stays in the list.
        const float sample = prediction + levels[symbols[i]];
        samples.push_back(sample);
        // The older value must be saved before previous is overwritten, or both history values
        // would hold the new sample.
        before_previous = previous;
        previous = sample;
    }
    return samples;
}

inline std::vector<float> reference_error_bounded_samples(PredictorMode mode, float parameter, float delta,
                                                          const std::vector<int32_t>& quanta) {
    std::vector<float> samples;
    float previous = 0.0f;
    float before_previous = 0.0f;
    for (size_t i = 0; i < quanta.size(); ++i) {
        const float prediction = predict_sample(mode, parameter, i, previous, before_previous);
        // Product and sum are formed in double and rounded to float32 once, at the end. Doing
        // either step in float32 would add a rounding and could change the last bit of the
        // expected sample, which then feeds the next prediction.
        const double product = static_cast<double>(quanta[i]) * static_cast<double>(delta);
        const double sum = product + static_cast<double>(prediction);
        const float sample = static_cast<float>(sum);
        samples.push_back(sample);
        before_previous = previous;
        previous = sample;
    }
    return samples;
}

// Builds a codebook block whose sample count, payload and expected samples all come from the same
// symbol list. A symbol with no level is still encoded, but the expected samples are then empty.
inline Block codebook_block(PredictorMode mode, float parameter, std::vector<float> levels,
                            const std::vector<uint8_t>& symbols) {
    Block block;
    block.body.sample_count = static_cast<uint32_t>(symbols.size());
    block.body.predictor_mode = static_cast<uint8_t>(mode);
    block.body.quantization_mode = static_cast<uint8_t>(QuantizationMode::Codebook);
    block.body.predictor_parameter = parameter;
    block.body.payload = rans_payload(symbols);
    // Has to run before the levels are moved into the body on the next line, since it still reads
    // them.
    block.samples = reference_codebook_samples(mode, parameter, levels, symbols);
    block.body.levels = std::move(levels);
    return block;
}

// An error-bounded block carrying `tokens` as they stand (they need not be well formed).
inline Block error_bounded_block_from_tokens(PredictorMode mode, float parameter, float delta, uint32_t sample_count,
                                             const std::vector<uint8_t>& tokens) {
    // The expected samples stay empty because the tokens may be malformed. A caller whose tokens
    // do decode has to fill them in, as the tokens_split_zero_run row does.
    Block block;
    block.body.sample_count = sample_count;
    block.body.predictor_mode = static_cast<uint8_t>(mode);
    block.body.quantization_mode = static_cast<uint8_t>(QuantizationMode::ErrorBounded);
    block.body.predictor_parameter = parameter;
    block.body.model_scale = delta;
    block.body.model_shape = 2.0f;
    // The tokens themselves are the rANS symbols, so the symbol count of the payload is the number
    // of token bytes and not the number of samples.
    block.body.payload = rans_payload(tokens);
    return block;
}

// Runs the quanta through the writer's token rule and takes both the sample count and the expected
// samples from that same list, so body and expectation agree.
inline Block error_bounded_block(PredictorMode mode, float parameter, float delta, const std::vector<int32_t>& quanta) {
    Block block = error_bounded_block_from_tokens(mode, parameter, delta, static_cast<uint32_t>(quanta.size()),
                                                  error_tokens(quanta));
    block.samples = reference_error_bounded_samples(mode, parameter, delta, quanta);
    return block;
}

// body_size, body, CRC32-C, zero padding to a multiple of 64.
inline std::vector<uint8_t> frame_record(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> record;
    // The full record size is the 4-byte prefix, the body and the 4-byte checksum, rounded up to
    // 64. A 40-byte body needs 48 bytes and so fills one 64-byte record.
    record.reserve(record_size_for_body(body.size()));
    append_u32(record, static_cast<uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    append_u32(record, crc32c(body.data(), body.size()));
    // The padding is zero because readers reject any other value in it. It is added after the
    // checksum and is not covered by it.
    record.resize(record_size_for_body(body.size()), 0);
    return record;
}

inline std::vector<uint8_t> stream_header(uint16_t version, uint64_t sample_count, uint32_t block_count,
                                          uint32_t flags) {
    // Fixed offsets that the catalogue patches directly: magic at 0, version at 4, extension at 6,
    // sample count at 8, block count at 16 and flags at 20.
    std::vector<uint8_t> header;
    append_u32(header, kStreamMagic);
    append_u16(header, version);
    append_u16(header, 0);
    append_u64(header, sample_count);
    append_u32(header, block_count);
    append_u32(header, flags);
    // Bytes 24 to 63 are reserved and zero; readers refuse a header in which one of them is set.
    header.resize(64, 0);
    return header;
}

// ---------------------------------------------------------------------------------------------------------------
// Streams

class StreamBuilder {
public:
    // These three settings are read only when flags() or build() runs, so they may be changed
    // before or after blocks are added. Nothing checks that error_bounded agrees with the
    // quantization mode of the blocks.
    uint16_t version = 6;
    bool error_bounded = false;
    bool indexed = false;

    // Returns the builder, so calls can be chained. The order of the calls is the order of the
    // records in the stream.
    StreamBuilder& add(const Block& block) { return add_body(block.body, block.samples); }

    // The header's sample count is the sum of the bodies' sample_count fields.
    StreamBuilder& add_body(const BlockBody& body, const std::vector<float>& samples = {}) {
        // The body is framed and checksummed at once, so later changes to the caller's body have
        // no effect. The three vectors grow together and must keep one entry per block, since they
        // are read by the same index.
        records_.push_back(frame_record(body.serialize()));
        // This is the declared count, even when it differs from the number of samples or symbols.
        // The header and the index entries are built from it, so they repeat whatever the body
        // claims.
        record_samples_.push_back(body.sample_count);
        block_samples_.push_back(samples);
        return *this;
    }

    uint32_t flags() const { return (error_bounded ? kFlagErrorBounded : 0u) | (indexed ? kFlagIndexed : 0u); }

    // Summed in 64 bits, so large declared counts do not wrap.
    uint64_t sample_count() const {
        uint64_t total = 0;
        for (const uint32_t count : record_samples_) {
            total += count;
        }
        return total;
    }

    size_t block_count() const { return records_.size(); }

    // Adds up the record sizes in front of the block, starting behind the header. It accepts
    // block_count() as well, which gives the end of the last record; a larger index would read
    // past the vector.
    uint64_t record_offset(size_t block) const {
        uint64_t offset = kStreamHeaderSize;
        for (size_t k = 0; k < block; ++k) {
            offset += records_[k].size();
        }
        return offset;
    }

    // The end of the last record is where build() places the index. Without an index it is simply
    // the length of the stream.
    uint64_t footer_offset() const { return record_offset(records_.size()); }

    const std::vector<float>& block_samples(size_t block) const { return block_samples_.at(block); }

    // Every block's expected samples in order; empty if any block is not decodable.
    std::vector<float> samples() const {
        std::vector<float> all;
        for (size_t k = 0; k < block_samples_.size(); ++k) {
            // A block whose expected samples do not match its declared count was marked
            // undecodable, for instance with an empty list. One such block empties the whole
            // result, so no partial expectation is ever returned.
            if (block_samples_[k].size() != record_samples_[k]) {
                return {};
            }
            all.insert(all.end(), block_samples_[k].begin(), block_samples_[k].end());
        }
        return all;
    }

    // Assembles the stream anew on each call and leaves the builder as it was, so a caller can
    // edit the returned bytes and still ask the builder for the original offsets.
    std::vector<uint8_t> build() const {
        std::vector<uint8_t> stream =
            stream_header(version, sample_count(), static_cast<uint32_t>(records_.size()), flags());
        for (const std::vector<uint8_t>& record : records_) {
            stream.insert(stream.end(), record.begin(), record.end());
        }
        if (indexed) {
            // The records are padded to 64 bytes, so the footer starts on such a boundary. It is
            // not padded itself: it takes 8 + 16 * blocks + 4 bytes, which is 44 for two blocks
            // and 12 for an empty stream.
            const uint64_t footer = stream.size();
            append_u32(stream, static_cast<uint32_t>(records_.size()));
            append_u32(stream, kIndexMagic);
            uint64_t offset = kStreamHeaderSize;
            uint64_t first_sample = 0;
            for (size_t k = 0; k < records_.size(); ++k) {
                // One entry is 16 bytes: record offset in 8, first sample in 4, sample count in 4.
                // The second entry therefore starts 8 + 16 = 24 bytes into the footer, a sum that
                // the footer rows of the catalogue repeat.
                append_u64(stream, offset);
                // The wire field has 32 bits, so a running total beyond that range would be cut to
                // its low half.
                append_u32(stream, static_cast<uint32_t>(first_sample));
                append_u32(stream, record_samples_[k]);
                offset += records_[k].size();
                first_sample += record_samples_[k];
            }
            // The checksum covers the entry count, the magic and the entries, but not the records.
            // It is computed before the append, so it does not include itself.
            append_u32(stream, crc32c(stream.data() + footer, stream.size() - footer));
        }
        return stream;
    }

private:
    // Finished records including checksum and padding. Their sizes alone determine the record
    // offsets, the footer position and the offsets in the index.
    std::vector<std::vector<uint8_t>> records_;
    std::vector<uint32_t> record_samples_;
    std::vector<std::vector<float>> block_samples_;
};

// ---------------------------------------------------------------------------------------------------------------
// Synthetic block contents (deterministic: raw std::mt19937 output only, no library distributions)

// Symbols of about 4 bits of entropy over 16 codes: a geometric magnitude class and two uniform low bits.
inline std::vector<uint8_t> synthetic_symbols(std::mt19937& random, size_t count, uint32_t level_count) {
    std::vector<uint8_t> symbols(count);
    for (uint8_t& symbol : symbols) {
        const uint32_t word = static_cast<uint32_t>(random());
        // Counts the one bits from bit 2 upwards, so each further step is half as likely. If the
        // low five bits of the word are 01101, the two low bits give 1, the rest (011) gives
        // magnitude 2, and the code is 2 * 4 + 1 = 9.
        const uint32_t magnitude = static_cast<uint32_t>(std::countr_one(word >> 2));
        const uint32_t code = (magnitude << 2) | (word & 3u);
        // Folds rare large codes back into the codebook, so each symbol has a level. level_count
        // must not be zero. With 4 levels only the two uniform low bits survive, because the
        // magnitude part is a multiple of 4.
        symbol = static_cast<uint8_t>(code % level_count);
    }
    return symbols;
}

// Symmetric levels around zero, level 0 being the dead zone.
inline std::vector<float> synthetic_levels(uint32_t level_count, float step) {
    std::vector<float> levels(level_count);
    for (uint32_t k = 0; k < level_count; ++k) {
        // With a step of 0.25 the levels run 0, -0.25, 0.25, -0.5, 0.5 and so on. An even count
        // leaves the last negative level without a positive partner: 16 levels end at 1.75 and
        // -2.0.
        const float magnitude = static_cast<float>((k + 1) / 2) * step;
        levels[k] = (k % 2 == 1) ? -magnitude : magnitude;
    }
    return levels;
}

// Mostly small quanta with zero runs, as a smooth signal under a moderate bound gives.
inline std::vector<int32_t> synthetic_quanta(std::mt19937& random, size_t count) {
    std::vector<int32_t> quanta;
    quanta.reserve(count);
    while (quanta.size() < count) {
        const uint32_t word = static_cast<uint32_t>(random());
        // One word in four starts a zero run of 1 to 12 quanta. Two runs may follow each other;
        // error_tokens then joins them into a single token.
        if ((word & 3u) == 0) {
            const size_t run = 1 + (word >> 2) % 12;
            // The second condition cuts the last run short, so the result holds exactly count
            // quanta.
            for (size_t k = 0; k < run && quanta.size() < count; ++k) {
                quanta.push_back(0);
            }
        } else {
            // Bits 0 and 1 chose the branch and bit 2 gives the sign, so the magnitude counts one
            // bits from bit 3 up. It is at least 1, which keeps zeros out of this branch.
            const int32_t magnitude = 1 + std::countr_one(word >> 3);
            quanta.push_back((word & 4u) != 0 ? -magnitude : magnitude);
        }
    }
    return quanta;
}

// The predictor parameter a synthetic block of each mode carries.
inline float synthetic_parameter(PredictorMode mode) {
    // Only the Harmonic mode gets a non-zero parameter here, and 0.95 lies inside the range that
    // readers accept for it.
    return mode == PredictorMode::Harmonic ? 0.95f : 0.0f;
}

// The same arguments always give the same stream, because one generator seeded here feeds the
// blocks in order. A sample count of zero adds no block and leaves only the header and, if asked
// for, an empty index.
inline StreamBuilder synthetic_codebook_stream(uint64_t sample_count, PredictorMode mode, bool indexed, uint32_t seed) {
    std::mt19937 random(seed);
    StreamBuilder builder;
    builder.indexed = indexed;
    const std::vector<float> levels = synthetic_levels(16, 0.01f);
    for (uint64_t first = 0; first < sample_count; first += kSamplesPerBlock) {
        // Each block is full except possibly the last, as readers demand. With 2048 samples per
        // block, 5000 samples split into 2048, 2048 and 904.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kSamplesPerBlock, sample_count - first));
        builder.add(codebook_block(mode, synthetic_parameter(mode), levels, synthetic_symbols(random, count, 16)));
    }
    return builder;
}

inline StreamBuilder synthetic_error_bounded_stream(uint64_t sample_count, PredictorMode mode, bool indexed,
                                                    uint32_t seed) {
    std::mt19937 random(seed);
    StreamBuilder builder;
    builder.indexed = indexed;
    // Must agree with the blocks added below: a reader rejects a block whose quantization mode
    // disagrees with the stream flags.
    builder.error_bounded = true;
    for (uint64_t first = 0; first < sample_count; first += kSamplesPerBlock) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kSamplesPerBlock, sample_count - first));
        builder.add(error_bounded_block(mode, synthetic_parameter(mode), 0.02f, synthetic_quanta(random, count)));
    }
    return builder;
}

// ---------------------------------------------------------------------------------------------------------------
// What a reader did with a stream

enum class OutcomeKind {
    // Success and WrongSamples both mean that the reader returned without throwing. The other
    // kinds each stand for an exception.
    Success,
    WrongSamples,
    CorruptedStream,
    UnsupportedWireFormat,
    DeprecatedWireFormat,
    OtherStreamError,
    InvalidArgument,
    OutOfRange,
    OtherException,
};

struct Outcome {
    // A default outcome equals success(). The message is filled from the exception's what() and
    // stays empty when nothing was thrown.
    OutcomeKind kind = OutcomeKind::Success;
    std::string message;

    // Compares kind and message, so an expected outcome in the catalogue pins the exact error
    // text. Rewording a reader's message means changing the rows that quote it.
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline const char* outcome_kind_name(OutcomeKind kind) {
    // There is no default label, which lets a compiler warn when a new kind has no name here. The
    // return behind the switch serves values outside the enumeration.
    switch (kind) {
        case OutcomeKind::Success: return "success";
        case OutcomeKind::WrongSamples: return "wrong samples";
        case OutcomeKind::CorruptedStream: return "CorruptedStreamException";
        case OutcomeKind::UnsupportedWireFormat: return "UnsupportedWireFormatException";
        case OutcomeKind::DeprecatedWireFormat: return "DeprecatedWireFormatException";
        case OutcomeKind::OtherStreamError: return "other StreamError";
        case OutcomeKind::InvalidArgument: return "std::invalid_argument";
        case OutcomeKind::OutOfRange: return "std::out_of_range";
        case OutcomeKind::OtherException: return "other exception";
    }
    return "?";
}

// Prints the kind and, if there is one, the quoted message, so that a failed comparison can show
// both sides in readable form.
inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    out << outcome_kind_name(outcome.kind);
    if (!outcome.message.empty()) {
        out << " \"" << outcome.message << "\"";
    }
    return out;
}

inline Outcome success() {
    return {OutcomeKind::Success, ""};
}
inline Outcome corrupted(std::string message) {
    return {OutcomeKind::CorruptedStream, std::move(message)};
}
inline Outcome unsupported_version() {
    return {OutcomeKind::UnsupportedWireFormat, "unsupported OrvaneStream wire format version"};
}
inline Outcome deprecated_index() {
    return {OutcomeKind::DeprecatedWireFormat, "Wire format v5 indexed footers are deprecated. Re-encode using v6."};
}
inline Outcome invalid_argument(std::string message) {
    return {OutcomeKind::InvalidArgument, std::move(message)};
}
inline Outcome out_of_range(std::string message) {
    return {OutcomeKind::OutOfRange, std::move(message)};
}

// Runs one reader call; `call` returns whether the decoded samples are the expected ones. The exception's exact
// dynamic class decides the kind, so a base class never passes for a derived one.
template <typename Call>
Outcome observe(Call&& call) {
    // An exception that does not derive from std::exception is not caught and leaves this
    // function.
    try {
        return call() ? success() : Outcome{OutcomeKind::WrongSamples, ""};
    } catch (const std::exception& error) {
        // typeid on a reference to a polymorphic class yields the class of the thrown object, not
        // std::exception.
        const std::type_info& type = typeid(error);
        OutcomeKind kind = OutcomeKind::OtherException;
        if (type == typeid(CorruptedStreamException)) {
            kind = OutcomeKind::CorruptedStream;
        } else if (type == typeid(UnsupportedWireFormatException)) {
            kind = OutcomeKind::UnsupportedWireFormat;
        } else if (type == typeid(DeprecatedWireFormatException)) {
            kind = OutcomeKind::DeprecatedWireFormat;
        } else if (dynamic_cast<const StreamError*>(&error) != nullptr) {
            // Comes after the exact checks on purpose. It accepts StreamError and everything
            // derived from it, so placed earlier it would also swallow the stream exceptions named
            // above.
            kind = OutcomeKind::OtherStreamError;
        } else if (type == typeid(std::invalid_argument)) {
            kind = OutcomeKind::InvalidArgument;
        } else if (type == typeid(std::out_of_range)) {
            kind = OutcomeKind::OutOfRange;
        }
        return {kind, error.what()};
    }
}

// Bitwise equality, so that a reader that differs in the last bit (or in the sign of a zero) is caught.
inline bool same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
    // Has to come first, since the loop below indexes both vectors up to the length of the first.
    if (actual.size() != expected.size()) {
        return false;
    }
    for (size_t i = 0; i < actual.size(); ++i) {
        // Comparing the bits makes two NaNs with the same payload equal and keeps 0.0 and -0.0
        // apart; comparing the floats would do the opposite in both cases.
        if (std::bit_cast<uint32_t>(actual[i]) != std::bit_cast<uint32_t>(expected[i])) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The catalogue of damaged streams

struct DamagedStream {
    std::vector<uint8_t> bytes;
    // Kept apart from the header inside the bytes. When a row patches only the header count, the
    // whole-stream reader still gets the original length and can notice the mismatch.
    uint64_t sample_count = 0;       // the output length the whole-stream reader is given
    std::vector<float> samples;      // what every reader that succeeds must return
    // Stored separately because the block decoder may succeed on record 0 while a later part of
    // the stream makes the other readers fail.
    std::vector<float> first_block;  // what the block decoder must return for the record at offset 64
};

// One row: a stream and, per reader, the outcome it must report (no value: the row does not concern that reader).
//   block:       decode_block_record on the record at offset 64, given every byte behind it and 2048 outputs
//   whole:       OrvaneCodec::decompress with the undamaged sample count
//   view:        IndexedStreamView construction, then one slice of all its samples
//   incremental: StreamDecoder::feed of all bytes at once, then flush
struct DamageCase {
    std::string name;
    // A factory and not a finished stream, so that each call returns a fresh copy and an assembled
    // stream exists only while a test uses it.
    std::function<DamagedStream()> make;
    // A missing value means that the reader is not to be run on this row, which differs from an
    // expected success.
    std::optional<Outcome> block;
    std::optional<Outcome> whole;
    std::optional<Outcome> view;
    std::optional<Outcome> incremental;
};

// Prints only the name, which identifies the row.
inline std::ostream& operator<<(std::ostream& out, const DamageCase& damage) {
    return out << damage.name;
}

namespace catalogue {

// Block 0: 2048 samples, Harmonic; block 1: 5 samples, Linear. Record 0 ends in padding.
inline StreamBuilder codebook_base(bool indexed) {
    // The fixed seed makes each call return identical blocks, so byte offsets in the edits below
    // hit the same contents every time. Changing seed, levels or parameter changes the payload
    // size and with it the padding that some rows edit.
    std::mt19937 random(7);
    StreamBuilder builder;
    builder.indexed = indexed;
    builder.add(codebook_block(PredictorMode::Harmonic, 0.5f, synthetic_levels(16, 0.25f),
                               synthetic_symbols(random, 2048, 16)));
    // The short second block brings the stream to 2053 samples in two blocks. Its symbols 1, 3, 0,
    // 2, 1 pick the levels 1.0, 2.5, 0.0, -1.0, 1.0.
    builder.add(codebook_block(PredictorMode::Linear, 0.0f, {0.0f, 1.0f, -1.0f, 2.5f}, {1, 3, 0, 2, 1}));
    return builder;
}

// Block 0: 2048 samples, Linear; block 1: the quanta 0, 0, 0, 5, -1 with the Previous predictor.
inline StreamBuilder error_bounded_base(bool indexed) {
    std::mt19937 random(11);
    StreamBuilder builder;
    builder.indexed = indexed;
    builder.error_bounded = true;
    builder.add(error_bounded_block(PredictorMode::Linear, 0.0f, 0.02f, synthetic_quanta(random, 2048)));
    // Yields one zero-run token and two quantum tokens, so the short last block covers both token
    // kinds and both signs.
    builder.add(error_bounded_block(PredictorMode::Previous, 0.0f, 0.5f, {0, 0, 0, 5, -1}));
    return builder;
}

// Takes bytes and expectations from the same builder. If any block is undecodable the overall
// samples are empty, which does no harm in rows where the readers of the whole stream are expected
// to fail.
inline DamagedStream finish(const StreamBuilder& builder) {
    DamagedStream stream;
    stream.bytes = builder.build();
    stream.sample_count = builder.sample_count();
    stream.samples = builder.samples();
    // Guards block_samples(0), which would throw for a stream without blocks.
    if (builder.block_count() > 0) {
        stream.first_block = builder.block_samples(0);
    }
    return stream;
}

// A valid base stream with `edit` applied to its bytes; the expected results stay those of the base.
inline std::function<DamagedStream()> edited(std::function<StreamBuilder()> base,
                                             std::function<void(std::vector<uint8_t>&, const StreamBuilder&)> edit) {
    return [base = std::move(base), edit = std::move(edit)] {
        const StreamBuilder builder = base();
        // The expectations are taken before the edit runs. The edit also receives the builder,
        // whose offsets still describe the unedited stream, so it can find a record or the footer
        // even after it has resized the bytes.
        DamagedStream stream = finish(builder);
        edit(stream.bytes, builder);
        return stream;
    };
}

inline std::function<StreamBuilder()> codebook(bool indexed) {
    return [indexed] { return codebook_base(indexed); };
}

inline std::function<StreamBuilder()> error_bounded(bool indexed) {
    return [indexed] { return error_bounded_base(indexed); };
}

// Edits one body field of record 0 and recomputes its CRC, so that the field's own check is reached.
template <typename Value>
std::function<void(std::vector<uint8_t>&, const StreamBuilder&)> first_body_field(size_t offset, Value value) {
    // The type of the value decides how many bytes are written, so callers spell it out, as in
    // uint16_t{3}. A plain int does not compile, because it matches none of the four accepted
    // types.
    return [offset, value](std::vector<uint8_t>& bytes, const StreamBuilder&) {
        const size_t at = kStreamHeaderSize + offset;
        if constexpr (std::is_same_v<Value, uint8_t>) {
            bytes.at(at) = value;
        } else if constexpr (std::is_same_v<Value, uint16_t>) {
            put_u16(bytes, at, value);
        } else if constexpr (std::is_same_v<Value, uint32_t>) {
            put_u32(bytes, at, value);
        } else {
            static_assert(std::is_same_v<Value, float>);
            put_f32(bytes, at, value);
        }
        // Without the new checksum every such row would end in a CRC mismatch and never reach the
        // check it is meant for.
        reseal_record(bytes, kStreamHeaderSize);
    };
}

// A stream built from scratch: block 0 is `first`, block 1 the 5-sample block of the matching base.
inline std::function<DamagedStream()> with_first_block(std::function<Block()> first, bool error_bounded_stream,
                                                       bool indexed = true) {
    // The second block keeps record 0 from being the last one, so it must be a full 2048-sample
    // block for the stream readers to accept it.
    return [first = std::move(first), error_bounded_stream, indexed] {
        StreamBuilder builder;
        builder.indexed = indexed;
        builder.error_bounded = error_bounded_stream;
        builder.add(first());
        if (error_bounded_stream) {
            builder.add(error_bounded_block(PredictorMode::Previous, 0.0f, 0.5f, {0, 0, 0, 5, -1}));
        } else {
            builder.add(codebook_block(PredictorMode::Linear, 0.0f, {0.0f, 1.0f, -1.0f, 2.5f}, {1, 3, 0, 2, 1}));
        }
        return finish(builder);
    };
}

inline std::vector<uint8_t> symbols_2048(uint32_t level_count) {
    // Uses the same seed as codebook_base, so with 16 levels these are exactly the symbols of its
    // block 0. A row can then change one property and keep the rest of the data.
    std::mt19937 random(7);
    return synthetic_symbols(random, 2048, level_count);
}

// Block 0 of the error-bounded base with its token string replaced.
inline std::function<DamagedStream()> with_tokens(std::vector<uint8_t> tokens) {
    // The block always declares 2048 samples and carries no expected samples, so this helper suits
    // only tokens that a reader must reject.
    return with_first_block(
        [tokens] { return error_bounded_block_from_tokens(PredictorMode::Linear, 0.0f, 0.02f, 2048, tokens); }, true);
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    // Takes int literals to spare the callers a cast for each byte; values above 255 would lose
    // their upper bits.
    std::vector<uint8_t> out;
    for (const int value : values) {
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

inline DamagedStream empty_stream(uint32_t flags) {
    // With no blocks the stream is the 64-byte header, plus a 12-byte footer when the index flag
    // is set. Only the error-bounded and index flags are taken over; other bits in the argument
    // are ignored.
    StreamBuilder builder;
    builder.error_bounded = (flags & kFlagErrorBounded) != 0;
    builder.indexed = (flags & kFlagIndexed) != 0;
    return finish(builder);
}

}  // namespace catalogue

// Each row expects the first failing check of each reader, so the table also fixes the order of
// the checks. The offsets in the edits follow the builder above: header fields below 64, record 0
// from 64, the footer at footer_offset(). Except for resized streams, an edit normally leaves all
// other checks satisfied, so that exactly one cause decides the outcome.
inline std::vector<DamageCase> damaged_stream_cases() {
    using namespace catalogue;
    const std::optional<Outcome> none;
    const Outcome no_index = corrupted("stream does not contain a block index");
    const Outcome truncated_incremental = corrupted("truncated incremental stream");
    // The two bit patterns are neighbouring float32 values just below 1: the largest parameter
    // that readers accept and the next one above it.
    const float above_harmonic_limit = std::bit_cast<float>(uint32_t{0x3F7FBE89});
    const float harmonic_limit = std::bit_cast<float>(uint32_t{0x3F7FBE88});

    std::vector<DamageCase> cases;
    auto add = [&cases](std::string name, std::function<DamagedStream()> make, std::optional<Outcome> block,
                        std::optional<Outcome> whole, std::optional<Outcome> view, std::optional<Outcome> incremental) {
        cases.push_back(DamageCase{std::move(name), std::move(make), std::move(block), std::move(whole),
                                   std::move(view), std::move(incremental)});
    };
    // Damage of record 0 that every reader meets in the block decoder, with the same message.
    auto add_record = [&add](std::string name, std::function<DamagedStream()> make, const Outcome& outcome) {
        add(std::move(name), std::move(make), outcome, outcome, outcome, outcome);
    };
    auto no_edit = [](std::vector<uint8_t>&, const StreamBuilder&) {};

    // --- valid streams
    add("valid_codebook", edited(codebook(false), no_edit), success(), success(), no_index, success());
    add("valid_codebook_indexed", edited(codebook(true), no_edit), success(), success(), success(), success());
    add("valid_error_bounded", edited(error_bounded(false), no_edit), success(), success(), no_index, success());
    add("valid_error_bounded_indexed", edited(error_bounded(true), no_edit), success(), success(), success(),
        success());
    // Version 5 remains readable as long as the index flag is clear; the same version with an
    // index is refused further down.
    add("version_5_without_index", edited(codebook(false), [](auto& b, auto&) { put_u16(b, 4, 5); }), success(),
        success(), no_index, success());
    // The view reports the length and not the missing index, which shows that its size check comes
    // first. The 64-byte header alone is too short, whereas the 76 bytes of an empty indexed
    // stream pass.
    add(
        "empty_stream", [] { return empty_stream(0); }, none, success(), corrupted("indexed stream is too short"),
        success());
    add(
        "empty_error_bounded_stream", [] { return empty_stream(1); }, none, success(),
        corrupted("indexed stream is too short"), success());
    add(
        "empty_indexed_stream", [] { return empty_stream(2); }, none, success(), success(), success());
    add(
        "empty_indexed_error_bounded_stream", [] { return empty_stream(3); }, none, success(), success(), success());

    // --- stream header
    add("bad_magic", edited(codebook(true), [](auto& b, auto&) { b[0] ^= 1; }), none,
        corrupted("invalid OrvaneStream magic"), corrupted("invalid OrvaneStream magic"),
        corrupted("invalid OrvaneStream magic"));
    add("header_extension", edited(codebook(true), [](auto& b, auto&) { put_u16(b, 6, 1); }), none,
        corrupted("unsupported stream header extension"), corrupted("unsupported stream header extension"),
        corrupted("unsupported stream header extension"));
    add("version_7_with_reserved_byte",
        edited(codebook(true),
               [](auto& b, auto&) {
                   // Two faults at once: the version must be judged before the reserved bytes,
                   // because another version may give those bytes a meaning.
                   put_u16(b, 4, 7);
                   b[40] = 1;
               }),
        none, unsupported_version(), unsupported_version(), unsupported_version());
    add("version_4", edited(codebook(false), [](auto& b, auto&) { put_u16(b, 4, 4); }), none, unsupported_version(),
        unsupported_version(), unsupported_version());
    add("version_5_indexed", edited(codebook(true), [](auto& b, auto&) { put_u16(b, 4, 5); }), none, deprecated_index(),
        deprecated_index(), deprecated_index());
    add("version_5_flags_6_reserved_byte",
        edited(codebook(true),
               [](auto& b, auto&) {
                   // Version 5 with the index flag, an unknown flag bit and a reserved byte set.
                   // Readers must report the deprecated index before they look at the other two.
                   put_u16(b, 4, 5);
                   put_u32(b, 20, 6);
                   b[63] = 1;
               }),
        none, deprecated_index(), deprecated_index(), deprecated_index());
    add("reserved_byte", edited(codebook(true), [](auto& b, auto&) { b[40] = 1; }), none,
        corrupted("non-zero stream-header padding"), corrupted("non-zero stream-header padding"),
        corrupted("non-zero stream-header padding"));
    // The value 6 is the index flag 2 plus the unknown bit 4, so the view still sees an index and
    // gets as far as the flag check.
    add("flags_bit_2", edited(codebook(true), [](auto& b, auto&) { put_u32(b, 20, 6); }), none,
        corrupted("unsupported global stream flags"), corrupted("unsupported global stream flags"),
        corrupted("unsupported incremental stream flags"));
    // The value 4 also clears the index flag. The view asks for the index before it checks for
    // unknown flags, hence its different outcome.
    add("flags_4_without_index", edited(codebook(false), [](auto& b, auto&) { put_u32(b, 20, 4); }), none,
        corrupted("unsupported global stream flags"), no_index, corrupted("unsupported incremental stream flags"));
    // The header now says 2052 while the caller still passes 2053, so the whole-stream reader
    // fails on the length. The other two have no such argument and notice it only at the 5-sample
    // last block or its index entry.
    add("header_sample_count_one_less", edited(codebook(true), [](auto& b, auto&) { put_u64(b, 8, 2052); }), none,
        corrupted("output length does not match stream"), corrupted("invalid block index entry"),
        corrupted("invalid block sample count"));
    // 2053 samples at 2048 per block need two blocks, so a count of three contradicts the sample
    // count.
    add("header_block_count_three", edited(codebook(true), [](auto& b, auto&) { put_u32(b, 16, 3); }), none,
        corrupted("inconsistent block count"), corrupted("inconsistent indexed block count"),
        corrupted("inconsistent incremental frame block count"));
    add("header_sample_count_2_pow_32",
        edited(codebook(true),
               [](auto& b, auto&) {
                   // The block count is raised along with the sample count, 2^32 / 2048 = 2^21, so
                   // that the consistency check passes and the limit on the sample count is
                   // reached.
                   put_u64(b, 8, uint64_t{1} << 32);
                   put_u32(b, 16, uint32_t{1} << 21);
               }),
        none, corrupted("output length does not match stream"), corrupted("indexed sample count is unsupported"),
        corrupted("incremental frame sample limit exceeded"));
    add("header_sample_count_above_frame_limit",
        edited(codebook(true),
               [](auto& b, auto&) {
                   // 2^26 + 1 samples fill 2^15 blocks and one more, so both fields agree and only
                   // the size is at fault. The view has no objection to this count and fails on
                   // the footer length instead.
                   put_u64(b, 8, (uint64_t{1} << 26) + 1);
                   put_u32(b, 16, (uint32_t{1} << 15) + 1);
               }),
        none, corrupted("output length does not match stream"), corrupted("invalid block index footer length"),
        corrupted("incremental frame sample limit exceeded"));
    add("stream_of_3_bytes", edited(codebook(true), [](auto& b, auto&) { b.resize(3); }), none,
        corrupted("OrvaneStream buffer overrun"), corrupted("indexed stream is too short"), truncated_incremental);
    add("stream_of_7_bytes", edited(codebook(true), [](auto& b, auto&) { b.resize(7); }), none,
        corrupted("OrvaneStream buffer overrun"), corrupted("indexed stream is too short"), truncated_incremental);
    // The whole-stream reader needs only the first bytes to refuse the magic. The incremental
    // reader waits for more input, so the flush reports a truncated stream.
    add("eight_zero_bytes", edited(codebook(true), [](auto& b, auto&) { b.assign(8, 0); }), none,
        corrupted("invalid OrvaneStream magic"), corrupted("indexed stream is too short"), truncated_incremental);
    add("header_of_63_bytes", edited(codebook(true), [](auto& b, auto&) { b.resize(63); }), none,
        corrupted("OrvaneStream buffer overrun"), corrupted("indexed stream is too short"), truncated_incremental);

    // --- framing of record 0
    add_record("body_size_27", edited(codebook(true), [](auto& b, auto&) { put_u32(b, 64, 27); }),
               corrupted("invalid block body size"));
    // 16777217 is 2^24 + 1, one more than the largest accepted body size.
    add_record("body_size_above_limit", edited(codebook(true), [](auto& b, auto&) { put_u32(b, 64, 16777217); }),
               corrupted("invalid block body size"));
    // 2^24 itself is accepted as a size, so the readers go on and find too few bytes. The
    // incremental reader cannot know that no more will come and reports the shortage only at the
    // flush.
    add("body_size_at_limit_past_end", edited(codebook(true), [](auto& b, auto&) { put_u32(b, 64, 16777216); }),
        corrupted("truncated block record"), corrupted("truncated block record"), corrupted("truncated block record"),
        truncated_incremental);
    add_record("padding_byte_before_crc_mismatch",
               edited(codebook(true),
                      [](auto& b, const StreamBuilder& s) {
                          // Sets the last padding byte of record 0 and also changes a level
                          // without renewing the checksum. The expected message shows that the
                          // padding is checked before the checksum.
                          b[s.record_offset(1) - 1] = 1;
                          b[64 + field::codebook] ^= 0x40;
                      }),
               corrupted("non-zero block padding"));
    // The 16 levels take 64 bytes, so offset 100 behind the start of the codebook falls into the
    // rANS payload.
    add_record("body_bit_flip", edited(codebook(true), [](auto& b, auto&) { b[64 + field::codebook + 100] ^= 4; }),
               corrupted("block CRC32-C mismatch"));
    // Skips the 4-byte prefix and the body, whose length is read from the record, to reach the
    // first checksum byte.
    add_record("crc_bit_flip", edited(codebook(true), [](auto& b, auto&) { b[64 + 4 + load_u32(&b[64])] ^= 0x80; }),
               corrupted("block CRC32-C mismatch"));

    // --- fixed body fields of record 0
    add_record("block_flags", edited(codebook(true), first_body_field(field::block_flags, uint16_t{0x100})),
               corrupted("unsupported block flags"));
    add_record("predictor_mode_3", edited(codebook(true), first_body_field(field::predictor_mode, uint8_t{3})),
               corrupted("invalid predictor mode"));
    add_record("quantization_mode_2", edited(codebook(true), first_body_field(field::quantization_mode, uint8_t{2})),
               corrupted("invalid quantization mode"));
    add_record("block_sample_count_0", edited(codebook(true), first_body_field(field::sample_count, uint32_t{0})),
               corrupted("invalid block sample count"));
    add_record("block_sample_count_2049", edited(codebook(true), first_body_field(field::sample_count, uint32_t{2049})),
               corrupted("invalid block sample count"));
    add(
        "first_block_of_2047_samples",
        [] {
            // The counts 2047 + 6 give the usual 2053 samples in two blocks, so the header is
            // consistent. A block of 2047 is fine by itself, but only the last block of a stream
            // may be short, so the readers of the stream refuse it.
            std::mt19937 random(3);
            StreamBuilder builder;
            builder.indexed = true;
            builder.add(codebook_block(PredictorMode::Previous, 0.0f, synthetic_levels(8, 1.0f),
                                       synthetic_symbols(random, 2047, 8)));
            builder.add(codebook_block(PredictorMode::Previous, 0.0f, synthetic_levels(8, 1.0f),
                                       synthetic_symbols(random, 6, 8)));
            return finish(builder);
        },
        success(), corrupted("invalid block sample count"), corrupted("invalid block index entry"),
        corrupted("invalid block sample count"));
    add(
        "last_block_declares_6_of_5_samples",
        [] {
            std::mt19937 random(7);
            StreamBuilder builder;
            builder.add(codebook_block(PredictorMode::Harmonic, 0.5f, synthetic_levels(16, 0.25f),
                                       synthetic_symbols(random, 2048, 16)));
            builder.add(codebook_block(PredictorMode::Linear, 0.0f, {0.0f, 1.0f, -1.0f, 2.5f}, {1, 3, 0, 2, 1, 1}));
            DamagedStream stream = finish(builder);
            // The builder summed 2048 + 6 = 2054. Header and caller length are both set back to
            // 2053, so they agree with each other and only the last block contradicts them.
            stream.sample_count = 2053;
            put_u64(stream.bytes, 8, stream.sample_count);
            return stream;
        },
        success(), corrupted("invalid block sample count"), none, corrupted("invalid block sample count"));
    add_record("block_extension", edited(codebook(true), first_body_field(field::block_extension, uint16_t{1})),
               corrupted("unsupported block extension"));
    add_record("harmonic_parameter_above_limit",
               edited(codebook(true), first_body_field(field::predictor_parameter, above_harmonic_limit)),
               corrupted("invalid harmonic predictor parameter"));
    // The limit applies to the magnitude, so the same step beyond it is refused on the negative
    // side too.
    add_record("harmonic_parameter_negative_above_limit",
               edited(codebook(true), first_body_field(field::predictor_parameter, -above_harmonic_limit)),
               corrupted("invalid harmonic predictor parameter"));
    add_record("harmonic_parameter_at_limit",
               with_first_block(
                   [harmonic_limit] {
                       return codebook_block(PredictorMode::Harmonic, harmonic_limit, synthetic_levels(16, 0.25f),
                                             symbols_2048(16));
                   },
                   false),
               success());
    add_record("previous_parameter_nan",
               with_first_block(
                   [] {
                       // The message names the harmonic predictor, yet a NaN parameter is refused
                       // in the other modes as well.
                       return codebook_block(PredictorMode::Previous, std::numeric_limits<float>::quiet_NaN(),
                                             synthetic_levels(16, 0.25f), symbols_2048(16));
                   },
                   false),
               corrupted("invalid harmonic predictor parameter"));
    // In Linear mode a finite parameter far outside the harmonic range is accepted, and the limit
    // of the Harmonic mode does not apply.
    add_record("linear_parameter_large",
               with_first_block(
                   [] {
                       return codebook_block(PredictorMode::Linear, 1.0e30f, synthetic_levels(16, 0.25f),
                                             symbols_2048(16));
                   },
                   false),
               success());
    add_record("model_scale_infinite",
               edited(codebook(true), first_body_field(field::model_scale, std::numeric_limits<float>::infinity())),
               corrupted("non-finite block model parameter"));
    add_record(
        "model_shape_nan",
        edited(error_bounded(true), first_body_field(field::model_shape, std::numeric_limits<float>::quiet_NaN())),
        corrupted("non-finite block model parameter"));

    // --- codebook blocks
    add_record("ged_scale_negative", edited(codebook(true), first_body_field(field::model_scale, -0.5f)),
               corrupted("invalid GED parameters"));
    // nextafter gives the float32 directly below the bound, the closest value that must be
    // refused. The bound 0.2 itself is accepted in a later row.
    add_record("ged_shape_below_0_2",
               edited(codebook(true), first_body_field(field::model_shape, std::nextafter(0.2f, 0.0f))),
               corrupted("invalid GED parameters"));
    add_record("ged_shape_above_5",
               edited(codebook(true), first_body_field(field::model_shape, std::nextafter(5.0f, 6.0f))),
               corrupted("invalid GED parameters"));
    add_record("ged_bounds_and_zero_scale",
               with_first_block(
                   [] {
                       Block block =
                           codebook_block(PredictorMode::Harmonic, 0.5f, synthetic_levels(16, 0.25f), symbols_2048(16));
                       // Negative zero counts as zero and not as a negative scale, so it passes
                       // together with the lowest accepted shape.
                       block.body.model_scale = -0.0f;
                       block.body.model_shape = 0.2f;
                       return block;
                   },
                   false),
               success());
    // The expected samples remain those of the base stream, because the shape is model data and
    // does not enter the reconstruction.
    add_record("ged_shape_5", edited(codebook(true), first_body_field(field::model_shape, 5.0f)), success());
    // Together with the rows for 257 and 256 and the 4-level blocks, this fixes the accepted
    // codebook size at 4 to 256.
    add_record("level_count_3", edited(codebook(true), first_body_field(field::level_count, uint16_t{3})),
               corrupted("invalid quantizer codebook size"));
    add_record("level_count_257", edited(codebook(true), first_body_field(field::level_count, uint16_t{257})),
               corrupted("invalid quantizer codebook size"));
    add_record("level_count_256",
               with_first_block(
                   [] {
                       std::mt19937 random(5);
                       std::vector<uint8_t> symbols(2048);
                       for (uint8_t& symbol : symbols) {
                           // Takes the low byte of each random word, so symbols from the whole
                           // range of 0 to 255 occur.
                           symbol = static_cast<uint8_t>(random());
                       }
                       return codebook_block(PredictorMode::Previous, 0.0f, synthetic_levels(256, 0.001f), symbols);
                   },
                   false),
               success());
    add_record("levels_past_body_end",
               with_first_block(
                   [] {
                       Block block;
                       block.body.sample_count = 2048;
                       // Three levels are written but four are declared, and there is no payload.
                       // The body ends after 28 + 12 = 40 bytes, so reading the fourth level runs
                       // past its end.
                       block.body.levels = {1.0f, 2.0f, 3.0f};
                       block.body.level_count = 4;
                       return block;
                   },
                   false),
               corrupted("OrvaneStream block buffer overrun"));
    add_record("level_nan",
               with_first_block(
                   [] {
                       std::vector<float> levels = synthetic_levels(16, 0.25f);
                       levels[9] = std::numeric_limits<float>::quiet_NaN();
                       return codebook_block(PredictorMode::Harmonic, 0.5f, levels, symbols_2048(16));
                   },
                   false),
               corrupted("non-finite codebook level"));
    add_record("payload_size_one_less",
               edited(codebook(true),
                      [](auto& b, auto&) {
                          // The payload must fill the rest of the body exactly, so a length that
                          // is one too small is refused although all the bytes are present.
                          put_u32(b, 64 + field::payload_size, load_u32(&b[64 + field::payload_size]) - 1);
                          reseal_record(b, 64);
                      }),
               corrupted("invalid compressed payload length"));
    add_record("rans_bad_magic",
               edited(codebook(true),
                      [](auto& b, auto&) {
                          // The payload starts behind the 16 levels of 4 bytes each, so this
                          // changes its first byte.
                          b[64 + field::codebook + 4 * 16] ^= 1;
                          reseal_record(b, 64);
                      }),
               corrupted("invalid rANS payload: bad rANS magic"));
    add_record("rans_symbol_count_2047",
               with_first_block(
                   [] {
                       Block block =
                           codebook_block(PredictorMode::Harmonic, 0.5f, synthetic_levels(16, 0.25f), symbols_2048(16));
                       std::vector<uint8_t> shorter = symbols_2048(16);
                       // The payload is a valid rANS stream of 2047 symbols while the block still
                       // declares 2048, so only the comparison of the two counts can fail.
                       shorter.pop_back();
                       block.body.payload = rans_payload(shorter);
                       return block;
                   },
                   false),
               corrupted("invalid rANS payload: rANS symbol count mismatch"));
    add_record("symbol_equal_to_level_count",
               with_first_block(
                   [] {
                       std::vector<uint8_t> symbols = symbols_2048(4);
                       // Valid symbols for 4 levels are 0 to 3, so 4 is the smallest invalid one.
                       // It stands in the middle of the block, behind 1500 good symbols.
                       symbols[1500] = 4;
                       return codebook_block(PredictorMode::Previous, 0.0f, synthetic_levels(4, 1.0f), symbols);
                   },
                   false),
               corrupted("symbol exceeds codebook"));
    add_record("codebook_reconstruction_overflow",
               with_first_block(
                   [] {
                       // Symbol 0 adds 3.0e38 at every step. The first sample is still finite, but
                       // the next one would be 6.0e38, above the float32 maximum of about 3.4e38.
                       return codebook_block(PredictorMode::Previous, 0.0f, {3.0e38f, 0.0f, 1.0f, 2.0f},
                                             std::vector<uint8_t>(2048, 0));
                   },
                   false),
               corrupted("non-finite reconstruction"));

    // --- failures in neighbouring blocks: the block-by-block order decides which one is reported
    auto overflowing_block = [] {
        return codebook_block(PredictorMode::Previous, 0.0f, {3.0e38f, 0.0f, 1.0f, 2.0f},
                              std::vector<uint8_t>(2048, 0));
    };
    auto valid_block = [] {
        return codebook_block(PredictorMode::Harmonic, 0.5f, synthetic_levels(16, 0.25f), symbols_2048(16));
    };
    auto blocks_with_damaged_last = [](std::vector<Block> blocks) {
        return [blocks = std::move(blocks)] {
            StreamBuilder builder;
            builder.indexed = true;
            for (const Block& block : blocks) {
                builder.add(block);
            }
            DamagedStream stream = finish(builder);
            // Changes a byte of the last record without renewing its checksum. Checking all
            // checksums before decoding would report this fault first; the rows below expect the
            // earlier block's failure.
            stream.bytes[builder.record_offset(blocks.size() - 1) + field::codebook + 8] ^= 0x20;
            return stream;
        };
    };
    const Outcome non_finite = corrupted("non-finite reconstruction");
    add("overflow_in_block_0_before_damaged_block_1", blocks_with_damaged_last({overflowing_block(), valid_block()}),
        non_finite, non_finite, non_finite, non_finite);
    // The block decoder sees only record 0, which is valid here, so it succeeds while the other
    // readers stop at block 1.
    add("overflow_in_block_1_before_damaged_block_2",
        blocks_with_damaged_last({valid_block(), overflowing_block(), valid_block()}), success(), non_finite,
        non_finite, non_finite);
    add("symbol_outside_codebook_in_block_0_before_damaged_block_1",
        blocks_with_damaged_last({[] {
                                      std::vector<uint8_t> symbols = symbols_2048(4);
                                      // The bad symbol is the very last of the block, so the block
                                      // has to be checked to its end before the next record is
                                      // looked at.
                                      symbols[2047] = 9;
                                      return codebook_block(PredictorMode::Linear, 0.0f, synthetic_levels(4, 1.0f),
                                                            symbols);
                                  }(),
                                  valid_block()}),
        corrupted("symbol exceeds codebook"), corrupted("symbol exceeds codebook"),
        corrupted("symbol exceeds codebook"), corrupted("symbol exceeds codebook"));

    // --- error-bounded blocks
    add_record("error_level_count_1", edited(error_bounded(true), first_body_field(field::level_count, uint16_t{1})),
               corrupted("error mode cannot contain a codebook"));
    add_record("error_payload_size_one_more",
               edited(error_bounded(true),
                      [](auto& b, auto&) {
                          put_u32(b, 64 + field::payload_size, load_u32(&b[64 + field::payload_size]) + 1);
                          reseal_record(b, 64);
                      }),
               corrupted("invalid compressed payload length"));
    add_record("error_delta_zero", edited(error_bounded(true), first_body_field(field::model_scale, 0.0f)),
               corrupted("invalid error-bounded delta"));
    add_record("error_delta_negative", edited(error_bounded(true), first_body_field(field::model_scale, -0.02f)),
               corrupted("invalid error-bounded delta"));
    add_record("error_rans_trailing_byte",
               with_first_block(
                   [] {
                       std::mt19937 random(11);
                       Block block =
                           error_bounded_block(PredictorMode::Linear, 0.0f, 0.02f, synthetic_quanta(random, 2048));
                       // The length field is derived when the body is serialized, so it counts the
                       // extra byte. The block framing is therefore consistent, and the rANS
                       // decoder has to notice the leftover.
                       block.body.payload.push_back(0);
                       return block;
                   },
                   true),
               corrupted("invalid error rANS payload: trailing rANS data"));
    // 7 * 2048 + 3 = 14339 token bytes are more than readers allow for 2048 samples, so the symbol
    // count is refused before the tokens are interpreted.
    add_record("error_tokens_over_limit", with_tokens(std::vector<uint8_t>(7 * 2048 + 3, 0)),
               corrupted("invalid error rANS payload: unreasonable rANS symbol count"));
    // One quantum and then a run of 2048 (80 10) make 2049 quanta, one more than the block holds.
    add_record("tokens_zero_run_past_end", with_tokens(bytes({0x01, 0x02, 0x00, 0x80, 0x10})),
               corrupted("invalid zero-run length"));
    add_record("tokens_one_byte_zero_run_past_end", with_tokens([] {
                   std::vector<uint8_t> tokens;
                   for (int run = 0; run < 15; ++run) {
                       tokens.insert(tokens.end(), {0x00, 0x7F, 0x01, 0x03});
                   }
                   tokens.insert(tokens.end(), {0x00, 0x7F, 0x00, 0x02});  // 15 × 128 + 127 + 2 = 2049 quanta
                   return tokens;
               }()),
               corrupted("invalid zero-run length"));
    // The second token alone gives the full 2048 quanta, so the total is right and only the empty
    // run in front of it is wrong.
    add_record("tokens_zero_run_of_0", with_tokens(bytes({0x00, 0x00, 0x00, 0x80, 0x10})),
               corrupted("invalid zero-run length"));
    // Zigzag 0 followed by a run of 2047 (FF 0F) again adds up to 2048, which leaves the zero
    // value under tag 1 as the only fault.
    add_record("tokens_zero_quantum", with_tokens(bytes({0x01, 0x00, 0x00, 0xFF, 0x0F})),
               corrupted("zero encoded as non-zero quantum"));
    add_record("tokens_tag_2", with_tokens(bytes({0x02, 0x01, 0x00, 0xFF, 0x0F})),
               corrupted("invalid error token tag"));
    // After a run of 2047 comes an unknown tag whose varint has no final byte. The expected
    // message shows that the varint is read before the tag is judged.
    add_record("tokens_tag_2_before_truncated_varint", with_tokens(bytes({0x00, 0xFF, 0x0F, 0x02, 0x80})),
               corrupted("truncated error token varint"));
    // The fifth byte supplies bits 28 and up, so at most 0F fits into 32 bits. The value 10 would
    // set bit 32.
    add_record("tokens_fifth_varint_byte_0x10", with_tokens(bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10})),
               corrupted("error token varint overflow"));
    // The run already supplies all 2048 quanta, so the single byte behind it is left over.
    add_record("tokens_left_over", with_tokens(bytes({0x00, 0x80, 0x10, 0x00})),
               corrupted("inconsistent error token stream"));
    add_record("tokens_too_few_quanta", with_tokens(bytes({0x00, 0x05})), corrupted("inconsistent error token stream"));
    add_record("tokens_empty", with_tokens({}), corrupted("inconsistent error token stream"));
    add_record("tokens_split_zero_run",
               with_first_block(
                   [] {
                       Block block =
                           error_bounded_block_from_tokens(PredictorMode::Linear, 0.0f, 0.02f, 2048,
                                                           bytes({0x00, 0x80, 0x08, 0x00, 0x7F, 0x00, 0x81, 0x07}));
                       // Filled in by hand, because a block made from raw tokens carries no
                       // expected samples.
                       block.samples.assign(2048, 0.0f);
                       return block;
                   },
                   true),
               success());
    add_record("tokens_five_byte_varint",
               with_first_block(
                   [] {
                       std::vector<int32_t> quanta(2048, 0);
                       // The two extreme values have the zigzag codes 4294967295 and 4294967294,
                       // and both need all five varint bytes.
                       quanta[0] = std::numeric_limits<int32_t>::min();
                       quanta[2047] = std::numeric_limits<int32_t>::max();
                       return error_bounded_block(PredictorMode::Previous, 0.0f, 1.0f, quanta);
                   },
                   true),
               success());
    add_record("error_reconstruction_overflow",
               with_first_block(
                   [] {
                       std::vector<int32_t> quanta(2048, 0);
                       // The product 2 * 3.0e38 = 6.0e38 fits a double, so the overflow appears
                       // only when the sum is narrowed to float32, at sample 7.
                       quanta[7] = 2;
                       return error_bounded_block(PredictorMode::Previous, 0.0f, 3.0e38f, quanta);
                   },
                   true),
               corrupted("non-finite reconstruction"));

    // --- blocks against the stream header
    const Outcome mode_disagrees = corrupted("quantization mode disagrees with stream flags");
    // The value 3 keeps the index flag and adds the error-bounded one. The block decoder does not
    // see the stream flags and therefore succeeds.
    add("codebook_blocks_in_error_bounded_stream", edited(codebook(true), [](auto& b, auto&) { put_u32(b, 20, 3); }),
        success(), mode_disagrees, mode_disagrees, mode_disagrees);
    add("error_bounded_blocks_in_codebook_stream",
        edited(error_bounded(true), [](auto& b, auto&) { put_u32(b, 20, 2); }), success(), mode_disagrees,
        mode_disagrees, mode_disagrees);

    // --- record walk and stream end
    add("cut_after_first_record",
        edited(codebook(false), [](auto& b, const StreamBuilder& s) { b.resize(s.record_offset(1)); }), success(),
        corrupted("OrvaneStream block buffer overrun"), none, truncated_incremental);
    add("cut_3_bytes_into_second_record",
        edited(codebook(false), [](auto& b, const StreamBuilder& s) { b.resize(s.record_offset(1) + 3); }), success(),
        corrupted("OrvaneStream block buffer overrun"), none, truncated_incremental);
    // With four bytes the length prefix can be read, so the message changes from an overrun to a
    // truncated record. The row above, with three bytes, stays on the other side of that boundary.
    add("cut_4_bytes_into_second_record",
        edited(codebook(false), [](auto& b, const StreamBuilder& s) { b.resize(s.record_offset(1) + 4); }), success(),
        corrupted("truncated block record"), none, truncated_incremental);
    // Padding belongs to the record even at the end of the stream, so a missing padding byte
    // counts as truncation.
    add("last_padding_byte_removed", edited(codebook(false), [](auto& b, auto&) { b.pop_back(); }), success(),
        corrupted("truncated block record"), none, truncated_incremental);
    add("byte_appended", edited(codebook(false), [](auto& b, auto&) { b.push_back(0); }), success(),
        corrupted("inconsistent stream framing"), none, truncated_incremental);
    add(
        "two_streams_back_to_back",
        [] {
            DamagedStream first = finish(codebook_base(false));
            const DamagedStream second = finish(error_bounded_base(false));
            // The caller's sample count remains that of the first stream. The whole-stream reader
            // refuses the extra bytes, while the incremental one treats them as a second frame and
            // returns the samples of both.
            first.bytes.insert(first.bytes.end(), second.bytes.begin(), second.bytes.end());
            first.samples.insert(first.samples.end(), second.samples.begin(), second.samples.end());
            return first;
        },
        success(), corrupted("inconsistent stream framing"), none, success());

    // --- index footer
    add("indexed_byte_appended", edited(codebook(true), [](auto& b, auto&) { b.push_back(0); }), success(),
        corrupted("invalid block index footer length"), corrupted("block index CRC32-C mismatch"),
        truncated_incremental);
    add("indexed_last_byte_removed", edited(codebook(true), [](auto& b, auto&) { b.pop_back(); }), success(),
        corrupted("OrvaneStream buffer overrun"), corrupted("block index CRC32-C mismatch"), truncated_incremental);
    add("footer_cut_to_2_bytes",
        edited(codebook(true), [](auto& b, const StreamBuilder& s) { b.resize(s.footer_offset() + 2); }), success(),
        corrupted("OrvaneStream buffer overrun"), corrupted("block index CRC32-C mismatch"), truncated_incremental);
    // The last byte belongs to the stored checksum, so the index contents themselves are intact
    // here.
    add("footer_crc_bit_flip", edited(codebook(true), [](auto& b, auto&) { b.back() ^= 1; }), success(),
        corrupted("block index CRC32-C mismatch"), corrupted("block index CRC32-C mismatch"),
        corrupted("invalid incremental index footer"));
    add("footer_entry_count_3",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   put_u32(b, s.footer_offset(), 3);
                   // The footer is sealed again so that the checksum passes and the entry count
                   // itself is judged.
                   reseal_footer(b, s.footer_offset());
               }),
        success(), corrupted("invalid block index header"), corrupted("invalid block index header"),
        corrupted("invalid incremental stream index"));
    add("footer_magic",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   b[s.footer_offset() + 4] ^= 1;
                   reseal_footer(b, s.footer_offset());
               }),
        success(), corrupted("invalid block index header"), corrupted("invalid block index header"),
        corrupted("invalid incremental stream index"));
    const Outcome entry_disagrees = corrupted("block index entry disagrees with stream");
    add("footer_second_offset_plus_64",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // Footer offset + 8 skips the count and the magic, and + 16 skips the first
                   // entry. The new offset is still aligned and in range, so the view notices the
                   // mismatch only when it compares the entry with the record.
                   put_u64(b, s.footer_offset() + 8 + 16, s.record_offset(1) + 64);
                   reseal_footer(b, s.footer_offset());
               }),
        success(), entry_disagrees, corrupted("indexed block metadata mismatch"), entry_disagrees);
    add("footer_first_offset_128",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // 128 is a multiple of 64 and could be a record start, but the first record has
                   // to begin at 64, directly behind the header.
                   put_u64(b, s.footer_offset() + 8, 128);
                   reseal_footer(b, s.footer_offset());
               }),
        success(), entry_disagrees, corrupted("inconsistent block index coverage"), entry_disagrees);
    add("footer_first_offset_96",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // 96 is not a multiple of 64, so the view refuses the entry itself and never
                   // gets to the coverage check.
                   put_u64(b, s.footer_offset() + 8, 96);
                   reseal_footer(b, s.footer_offset());
               }),
        success(), entry_disagrees, corrupted("invalid block index entry"), entry_disagrees);
    add("footer_second_offset_at_footer",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // The footer offset is aligned but no longer lies among the records, so no
                   // block can start there.
                   put_u64(b, s.footer_offset() + 8 + 16, s.footer_offset());
                   reseal_footer(b, s.footer_offset());
               }),
        success(), entry_disagrees, corrupted("invalid block index entry"), entry_disagrees);
    add("footer_offsets_not_increasing",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // Gives the second entry the offset of the first; offsets must rise from entry
                   // to entry.
                   put_u64(b, s.footer_offset() + 8 + 16, 64);
                   reseal_footer(b, s.footer_offset());
               }),
        success(), entry_disagrees, corrupted("invalid block index entry"), entry_disagrees);
    add("footer_second_first_sample",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // The first-sample field lies 8 bytes into the entry. Block 1 starts at sample
                   // 2048, so 2047 would overlap block 0 by one sample.
                   put_u32(b, s.footer_offset() + 8 + 16 + 8, 2047);
                   reseal_footer(b, s.footer_offset());
               }),
        success(), entry_disagrees, corrupted("invalid block index entry"), entry_disagrees);
    add("footer_second_sample_count",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // The sample count lies 12 bytes into the entry. The last block holds 5
                   // samples, so 4 would leave the total at 2052.
                   put_u32(b, s.footer_offset() + 8 + 16 + 12, 4);
                   reseal_footer(b, s.footer_offset());
               }),
        success(), entry_disagrees, corrupted("invalid block index entry"), entry_disagrees);
    add("bytes_inserted_before_footer",
        edited(codebook(true),
               [](auto& b, const StreamBuilder& s) {
                   // Sixty-four zero bytes keep the footer aligned and intact. Readers that walk
                   // the records find zeros where the footer should start, while the view finds
                   // the footer from the end and fails later, on the block metadata.
                   b.insert(b.begin() + static_cast<std::ptrdiff_t>(s.footer_offset()), 64, 0);
               }),
        success(), corrupted("invalid block index header"), corrupted("indexed block metadata mismatch"),
        corrupted("invalid incremental stream index"));

    return cases;
}

}  // namespace orvane::test
