// Every reader against randomly damaged valid streams: each call must either succeed with the right number of
// samples or raise an exception of the error hierarchy (or the standard argument errors for bad slice arguments),
// and never crash. Seeds are fixed, so a failure reproduces; run under the sanitizers to catch silent overruns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "format/block_decoder.hpp"
#include "orvane/codec.hpp"
#include "orvane/errors.hpp"
#include "orvane/indexed_stream_view.hpp"
#include "orvane/stream_decoder.hpp"
#include "stream_builder.hpp"

namespace orvane::test {
namespace {

// Kinds by which a reader may reject the bytes themselves. OutOfRange and InvalidArgument are left
// out, so a reader that answers a damaged stream with an argument error fails the checks.
bool is_stream_failure(const Outcome& outcome) {
    return outcome.kind == OutcomeKind::CorruptedStream || outcome.kind == OutcomeKind::UnsupportedWireFormat ||
           outcome.kind == OutcomeKind::DeprecatedWireFormat;
}

::testing::AssertionResult success_or_stream_failure(const char* reader, const Outcome& outcome) {
    if (outcome.kind == OutcomeKind::Success || is_stream_failure(outcome)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << reader << ": " << outcome;
}

// The whole-stream reader is given the header's sample count when it is modest, else the undamaged one.
uint64_t whole_output_length(const std::vector<uint8_t>& bytes, uint64_t undamaged) {
    // The count occupies bytes 8 to 15, so a shorter stream has none to load.
    if (bytes.size() < 16) {
        return undamaged;
    }
    const uint64_t declared = load_u64(bytes.data() + 8);
    // The cap is 131072 floats, or 512 KiB. Without it, a damaged count such as one with bit 40
    // set would make the test itself allocate terabytes before any reader ran.
    return declared <= (uint64_t{1} << 17) ? declared : undamaged;
}

// Runs every reader over `bytes`; `random` picks slice ranges and chunk sizes.
void check_every_reader(const std::vector<uint8_t>& bytes, uint64_t undamaged_samples, std::mt19937& random) {
    // The first record starts right after the 64-byte header. With exactly 64 bytes the decoder
    // gets a size of zero, which it must also reject cleanly.
    if (bytes.size() >= 64) {
        std::vector<float> out(2048);
        internal::BlockDecodeResult result{};
        const Outcome block = observe([&] {
            result = internal::decode_block_record(bytes.data() + 64, bytes.size() - 64, out, 0.0f, 0.0f);
            // On success the reported sizes must be usable too: a record size beyond the remaining
            // bytes, or not a multiple of 64, would send a caller that steps from record to record
            // to a wrong place.
            return result.sample_count >= 1 && result.sample_count <= 2048 && result.record_size % 64 == 0 &&
                   result.record_size <= bytes.size() - 64 && result.quantization_mode <= 1;
        });
        // Stricter than success_or_stream_failure: this call starts past the header, so the two
        // wire format errors are not accepted from it.
        EXPECT_TRUE(block.kind == OutcomeKind::Success || block.kind == OutcomeKind::CorruptedStream)
            << "block decoder: " << block;
    }

    std::vector<float> whole(whole_output_length(bytes, undamaged_samples));
    const Outcome whole_outcome = observe([&] {
        OrvaneCodec().decompress(bytes, whole);
        return true;
    });
    EXPECT_TRUE(success_or_stream_failure("whole stream", whole_outcome));
    // A successful whole decode becomes the reference for the full slice and for the incremental
    // decoder below.
    const bool whole_decoded = whole_outcome.kind == OutcomeKind::Success;

    // If the constructor throws, the optional stays empty and all slice checks are skipped.
    std::optional<IndexedStreamView> view;
    const Outcome construction = observe([&] {
        view.emplace(bytes);
        return true;
    });
    EXPECT_TRUE(success_or_stream_failure("view construction", construction));
    if (view) {
        const uint64_t n = view->sample_count();
        std::vector<float> all(n);
        const Outcome full = observe([&] {
            view->decompress_slice(0, n, all);
            return true;
        });
        EXPECT_TRUE(success_or_stream_failure("full slice", full));
        // The sizes can differ because `whole` may have been sized from the undamaged count, so
        // the samples are compared only when both cover the same length.
        if (full.kind == OutcomeKind::Success && whole_decoded && whole.size() == n) {
            EXPECT_TRUE(same_bits(all, whole)) << "slice and whole decode disagree";
        }
        for (int k = 0; k < 3 && n > 0; ++k) {
            const uint64_t start = random() % n;
            // The count runs from 0 to n - start, so a slice may be empty or may end exactly at
            // the last sample. With n = 100 and start = 90 it is 0 to 10.
            const uint64_t count = random() % (n - start + 1);
            std::vector<float> part(count);
            const Outcome slice = observe([&] {
                view->decompress_slice(start, count, part);
                return true;
            });
            EXPECT_TRUE(success_or_stream_failure("slice", slice));
            // A slice is allowed to succeed although the full slice failed; there is then nothing
            // to compare it with.
            if (slice.kind == OutcomeKind::Success && full.kind == OutcomeKind::Success) {
                EXPECT_TRUE(
                    same_bits(part, std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                                       all.begin() + static_cast<std::ptrdiff_t>(start + count))));
            }
        }
        // Sample n is one past the last. The answer must be the argument error even when the
        // stream is damaged, and this also holds for n = 0.
        std::vector<float> one(1);
        EXPECT_EQ(observe([&] {
                      view->decompress_slice(n, 1, one);
                      return true;
                  }).kind,
                  OutcomeKind::OutOfRange);
        // Here the one-float buffer does not match the count of zero. The empty slices drawn in
        // the loop above come with an empty buffer and must not raise this error.
        EXPECT_EQ(observe([&] {
                      view->decompress_slice(0, 0, one);
                      return true;
                  }).kind,
                  OutcomeKind::InvalidArgument);
    }

    StreamDecoder decoder;
    std::vector<float> incremental;
    const Outcome incremental_outcome = observe([&] {
        size_t position = 0;
        while (position < bytes.size()) {
            // The chunk is between 1 and the remaining bytes, so the loop always advances and
            // never reads past the end. An empty stream skips feeding and goes straight to
            // flush().
            const size_t chunk = 1 + random() % (bytes.size() - position);
            const std::vector<float> samples = decoder.feed(std::span(bytes).subspan(position, chunk));
            incremental.insert(incremental.end(), samples.begin(), samples.end());
            position += chunk;
        }
        // The flush is part of the observed call, so an error it raises about an unfinished tail
        // counts as the outcome of the incremental reader.
        decoder.flush();
        return true;
    });
    EXPECT_TRUE(success_or_stream_failure("incremental", incremental_outcome));
    // The check goes one way: whatever the whole-stream reader accepts must decode incrementally
    // to the same bits. Samples returned before an incremental failure are otherwise ignored.
    if (whole_decoded) {
        EXPECT_EQ(incremental_outcome, success()) << "a valid stream is a valid incremental stream";
        EXPECT_TRUE(same_bits(incremental, whole)) << "incremental and whole decode disagree";
    }
}

// --- the streams that get damaged

struct FuzzBase {
    // Becomes part of a GoogleTest parameter name, so it must be unique and hold only letters,
    // digits and underscores.
    std::string name;
    // The builder is kept rather than its bytes because the damage functions need its record and
    // footer offsets.
    StreamBuilder builder;
};

// Called again by each test and by the name generator, so the fixed seed is what makes every call
// return identical streams. Positions in the list matter: they feed the test seeds, and
// ReaderTruncation picks entries 1 and 3. All blocks share one engine, so changing the draws of
// one block alters the blocks after it.
std::vector<FuzzBase> fuzz_bases() {
    std::mt19937 random(99);
    std::vector<FuzzBase> bases;
    {
        StreamBuilder builder;
        builder.indexed = true;
        builder.add(codebook_block(PredictorMode::Harmonic, 0.8f, synthetic_levels(12, 0.1f),
                                   synthetic_symbols(random, 2048, 12)));
        builder.add(
            codebook_block(PredictorMode::Linear, 0.0f, synthetic_levels(5, 0.3f), synthetic_symbols(random, 2048, 5)));
        // The last block is short, 300 symbols after two blocks of 2048, so the stream does not
        // end on a full block.
        builder.add(codebook_block(PredictorMode::Previous, 0.0f, synthetic_levels(200, 0.01f),
                                   synthetic_symbols(random, 300, 200)));
        bases.push_back({"codebook_indexed", builder});
    }
    {
        // One block and no footer. The small size matters to ReaderTruncation, which runs every
        // reader on each prefix.
        StreamBuilder builder;
        builder.add(
            codebook_block(PredictorMode::Previous, 0.0f, synthetic_levels(4, 1.0f), synthetic_symbols(random, 60, 4)));
        bases.push_back({"small_codebook", builder});
    }
    {
        StreamBuilder builder;
        builder.indexed = true;
        builder.error_bounded = true;
        builder.add(error_bounded_block(PredictorMode::Harmonic, -0.6f, 0.004f, synthetic_quanta(random, 2048)));
        builder.add(error_bounded_block(PredictorMode::Linear, 0.0f, 0.5f, synthetic_quanta(random, 77)));
        bases.push_back({"error_bounded_indexed", builder});
    }
    {
        // The small counterpart with a footer, so that truncation also cuts through the index.
        StreamBuilder builder;
        builder.indexed = true;
        builder.error_bounded = true;
        builder.add(error_bounded_block(PredictorMode::Previous, 0.0f, 0.1f, synthetic_quanta(random, 40)));
        bases.push_back({"small_error_bounded_indexed", builder});
    }
    return bases;
}

// --- damage

struct Region {
    // Ranges are half open and must not be empty, since bit_flip_per_region takes a remainder by
    // their length.
    uint64_t begin;
    uint64_t end;
};

// Header, each record's length prefix, body, CRC and padding, the footer.
std::vector<Region> regions_of(const StreamBuilder& builder, const std::vector<uint8_t>& bytes) {
    std::vector<Region> regions{{0, 64}};
    for (size_t k = 0; k < builder.block_count(); ++k) {
        const uint64_t record = builder.record_offset(k);
        // The length prefix is read from `bytes`, so this must run before any damage. For a record
        // at 64 with a body of 100 bytes, the prefix is 64 to 68, the body 68 to 168, the CRC 168
        // to 172, and padding fills up to the next record at 192.
        const uint64_t body_end = record + 4 + load_u32(&bytes[record]);
        regions.push_back({record, record + 4});
        regions.push_back({record + 4, body_end});
        regions.push_back({body_end, body_end + 4});
        // A CRC that ends right at the next record leaves no padding, and an empty region must not
        // be added. For the last block, record_offset(k + 1) has to give the end of that block's
        // record.
        if (body_end + 4 < builder.record_offset(k + 1)) {
            regions.push_back({body_end + 4, builder.record_offset(k + 1)});
        }
    }
    if (builder.indexed) {
        regions.push_back({builder.footer_offset(), bytes.size()});
    }
    return regions;
}

uint64_t random_field_value(std::mt19937& random, unsigned width_bytes) {
    const uint64_t wide = (uint64_t{random()} << 32) | random();
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. A width of
    // 2 gives 0xFFFF.
    const uint64_t mask = width_bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width_bytes)) - 1;
    // Uniform values are nearly always large, so the cases favour the edges: zero, one, the
    // maximum and small numbers. Case 4 shifts by 0 to 31 bits for a 4-byte field, which spreads
    // the results over all magnitudes.
    switch (random() % 6) {
        case 0: return 0;
        case 1: return 1;
        case 2: return mask;
        case 3: return wide & 0xFF;
        case 4: return (wide & mask) >> (random() % (8 * width_bytes));
        default: return wide & mask;
    }
}

// Writes little-endian, so 0x0102 with width 2 becomes 02 01. Bytes that would fall past the end
// of the stream are dropped.
void write_field(std::vector<uint8_t>& bytes, uint64_t at, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width && at + i < bytes.size(); ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

using Damage = std::function<void(std::vector<uint8_t>&, const StreamBuilder&, std::mt19937&)>;

// `apply` gets a fresh copy of the valid stream and may edit it in place or replace it altogether.
// The builder it receives still describes the undamaged layout.
struct DamageKind {
    std::string name;
    Damage apply;
};

// The position of a kind is part of the test seed, so inserting one in the middle changes the
// random sequence of those after it.
std::vector<DamageKind> damage_kinds() {
    std::vector<DamageKind> kinds;
    kinds.push_back({"bit_flips_anywhere", [](auto& bytes, auto&, auto& random) {
                         // Two flips can hit the same bit and cancel out. The stream is then valid
                         // again, and the readers must agree on it.
                         const int flips = 1 + static_cast<int>(random() % 3);
                         for (int i = 0; i < flips; ++i) {
                             bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                         }
                     }});
    kinds.push_back({"bit_flip_per_region", [](auto& bytes, const StreamBuilder& builder, auto& random) {
                         const std::vector<Region> regions = regions_of(builder, bytes);
                         // Picking the region first gives a 4-byte prefix or CRC the same chance
                         // as a body of many hundred bytes, which flips spread evenly over the
                         // stream would seldom miss.
                         const Region region = regions[random() % regions.size()];
                         bytes[region.begin + random() % (region.end - region.begin)] ^=
                             static_cast<uint8_t>(1u << (random() % 8));
                     }});
    // Body damage behind a recomputed CRC reaches the payload decoders and the token parser.
    kinds.push_back({"resealed_body_bytes", [](auto& bytes, const StreamBuilder& builder, auto& random) {
                         const size_t record = random() % builder.block_count();
                         const uint64_t offset = builder.record_offset(record);
                         const uint32_t body_size = load_u32(&bytes[offset]);
                         const int changes = 1 + static_cast<int>(random() % 4);
                         for (int i = 0; i < changes; ++i) {
                             // The position stays inside the body, beyond the length prefix, so
                             // the CRC keeps its place for the reseal that follows the last
                             // change.
                             const uint64_t at = offset + 4 + random() % body_size;
                             bytes[at] = (random() % 2 == 0) ? static_cast<uint8_t>(random())
                                                             : static_cast<uint8_t>(bytes[at] ^ (1u << (random() % 8)));
                         }
                         reseal_record(bytes, offset);
                     }});
    kinds.push_back({"random_field_values", [](auto& bytes, const StreamBuilder& builder, auto& random) {
                         struct Field {
                             uint64_t at;
                             unsigned width;
                             int reseal;  // 0 none, 1 record, 2 footer
                             // Start of the record to reseal; read only when `reseal` is 1.
                             uint64_t record;
                         };
                         // Header fields as offset and width, plus one random byte from 24 to 63.
                         // The 8-byte field at 8 is the sample count that whole_output_length
                         // reads.
                         std::vector<Field> fields{{4, 2, 0, 0},  {6, 2, 0, 0},  {8, 8, 0, 0},
                                                   {16, 4, 0, 0}, {20, 4, 0, 0}, {24 + random() % 40, 1, 0, 0}};
                         for (size_t k = 0; k < builder.block_count(); ++k) {
                             const uint64_t r = builder.record_offset(k);
                             // The two arrays are paired by index and must stay the same length.
                             // Each offset is the previous one plus its width, so together they
                             // cover the first 32 bytes of the record without a gap.
                             const unsigned widths[] = {4, 4, 1, 1, 2, 4, 4, 4, 2, 2, 4};
                             const uint64_t offsets[] = {0, 4, 8, 9, 10, 12, 16, 20, 24, 26, 28};
                             for (size_t f = 0; f < std::size(offsets); ++f) {
                                 // The length prefix is never resealed: its new value would move
                                 // the place where the CRC is expected, possibly far beyond the
                                 // buffer.
                                 fields.push_back({r + offsets[f], widths[f], f == 0 ? 0 : 1, r});
                             }
                         }
                         if (builder.indexed) {
                             const uint64_t footer = builder.footer_offset();
                             fields.push_back({footer, 4, 2, 0});
                             fields.push_back({footer + 4, 4, 2, 0});
                             // Index entries are 16 bytes each, after 8 leading bytes. For block 1
                             // the fields lie at 24, 32 and 36 from the start of the footer.
                             for (size_t k = 0; k < builder.block_count(); ++k) {
                                 fields.push_back({footer + 8 + 16 * k, 8, 2, 0});
                                 fields.push_back({footer + 16 + 16 * k, 4, 2, 0});
                                 fields.push_back({footer + 20 + 16 * k, 4, 2, 0});
                             }
                         }
                         const Field field = fields[random() % fields.size()];
                         write_field(bytes, field.at, field.width, random_field_value(random, field.width));
                         // Three in four changes are resealed, so that the checks behind the
                         // checksum see the new value; the rest leave a stale checksum.
                         const bool reseal = random() % 4 != 0;
                         if (reseal && field.reseal == 1) {
                             reseal_record(bytes, field.record);
                         } else if (reseal && field.reseal == 2) {
                             reseal_footer(bytes, builder.footer_offset());
                         }
                     }});
    kinds.push_back({"truncation_and_appended_bytes", [](auto& bytes, auto&, auto& random) {
                         if (random() % 2 == 0) {
                             // The new length is below the old one, so at least one byte is lost,
                             // and the stream can become empty.
                             bytes.resize(random() % bytes.size());
                         } else {
                             const size_t extra = 1 + random() % 80;
                             for (size_t i = 0; i < extra; ++i) {
                                 bytes.push_back(random() % 3 == 0 ? 0 : static_cast<uint8_t>(random()));
                             }
                         }
                     }});
    // Well-framed streams whose error token strings are damaged before entropy coding reach the token parser.
    kinds.push_back({"damaged_error_tokens", [](auto& bytes, const StreamBuilder& base, auto& random) {
                         const size_t count = 1 + random() % 2048;
                         std::vector<uint8_t> tokens = error_tokens(synthetic_quanta(random, count));
                         const int edits = 1 + static_cast<int>(random() % 3);
                         // Erasing or cutting can leave no tokens, and the remainder by the size
                         // below would then divide by zero.
                         for (int i = 0; i < edits && !tokens.empty(); ++i) {
                             const size_t at = random() % tokens.size();
                             switch (random() % 5) {
                                 case 0: tokens[at] = static_cast<uint8_t>(random()); break;
                                 case 1: tokens[at] |= 0x80; break;
                                 case 2:
                                     tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                                                   static_cast<uint8_t>(random() % 3));
                                     break;
                                 case 3: tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at)); break;
                                 default: tokens.resize(at); break;
                             }
                         }
                         // Float ends near 3.4e38, so with the large step a multiple of 40 already
                         // overflows, while 0.01 stays harmless.
                         const float delta = random() % 8 == 0 ? 1.0e37f : 0.01f;
                         const auto mode = static_cast<PredictorMode>(random() % 3);
                         StreamBuilder builder;
                         builder.indexed = base.indexed;
                         builder.error_bounded = true;
                         // `count` is still the number of samples the tokens stood for before the
                         // edits, so the block may declare more or fewer than its tokens now
                         // yield.
                         builder.add(
                             error_bounded_block_from_tokens(mode, 0.5f, delta, static_cast<uint32_t>(count), tokens));
                         bytes = builder.build();
                     }});
    // Codebook blocks with symbols past the codebook and levels that overflow the rebuild.
    kinds.push_back({"hostile_codebook_blocks", [](auto& bytes, const StreamBuilder& base, auto& random) {
                         const uint32_t level_count = 4 + random() % 13;
                         std::vector<float> levels = synthetic_levels(level_count, 0.5f);
                         if (random() % 3 == 0) {
                             // The value is finite by itself, but adding two of the same sign
                             // exceeds the float range.
                             levels[random() % level_count] = (random() % 2 == 0 ? 3.0e38f : -3.0e38f);
                         }
                         const size_t count = 1 + random() % 2048;
                         std::vector<uint8_t> symbols = synthetic_symbols(random, count, level_count);
                         if (random() % 2 == 0) {
                             // Valid symbols end at level_count - 1. With 16 levels this writes 16
                             // to 19, just past the codebook.
                             symbols[random() % count] = static_cast<uint8_t>(level_count + random() % 4);
                         }
                         const auto mode = static_cast<PredictorMode>(random() % 3);
                         StreamBuilder builder;
                         builder.indexed = base.indexed;
                         builder.add(
                             codebook_block(mode, mode == PredictorMode::Harmonic ? 0.999f : 0.0f, levels, symbols));
                         bytes = builder.build();
                     }});
    kinds.push_back({"two_frames_second_damaged", [](auto& bytes, auto&, auto& random) {
                         // The copy is taken first, so the leading frame stays intact and only the
                         // appended one carries the flipped bit.
                         std::vector<uint8_t> second = bytes;
                         second[random() % second.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                         bytes.insert(bytes.end(), second.begin(), second.end());
                     }});
    return kinds;
}

// Holds positions in fuzz_bases() and damage_kinds() instead of the objects; the test builds both
// lists again and looks them up.
struct FuzzCase {
    size_t base;
    size_t damage;
    std::string name;
};

std::vector<FuzzCase> fuzz_cases() {
    std::vector<FuzzCase> cases;
    const std::vector<FuzzBase> bases = fuzz_bases();
    const std::vector<DamageKind> kinds = damage_kinds();
    // Pairs each base with each damage: 4 bases and 8 kinds give 32 cases, named like
    // small_codebook_bit_flips_anywhere.
    for (size_t b = 0; b < bases.size(); ++b) {
        for (size_t d = 0; d < kinds.size(); ++d) {
            cases.push_back({b, d, bases[b].name + "_" + kinds[d].name});
        }
    }
    return cases;
}

class ReaderFuzz : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(ReaderFuzz, EveryReaderSucceedsOrRaisesAStreamError) {
    // Base and damage are copied out, since the lists they come from are temporaries that end with
    // the statement.
    const FuzzBase base = fuzz_bases()[GetParam().base];
    const DamageKind damage = damage_kinds()[GetParam().damage];
    const std::vector<uint8_t> valid = base.builder.build();
    const uint64_t samples = base.builder.sample_count();
    // Each case has its own seed: base 2 with damage 3 gives 2003. Seeds stay distinct as long as
    // there are fewer than 1000 damage kinds.
    std::mt19937 random(static_cast<uint32_t>(1000 * GetParam().base + GetParam().damage));
    constexpr int kIterations = 1000;
    // The engine runs on from one iteration to the next, and the readers' checks draw from it too.
    // A failing iteration is therefore reproduced by running the case from the start, not by
    // itself.
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        std::vector<uint8_t> bytes = valid;
        damage.apply(bytes, base.builder, random);
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        check_every_reader(bytes, samples, random);
        // Stops at the first bad iteration, so that one defect does not fill the log with up to
        // 1000 reports.
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, ReaderFuzz, ::testing::ValuesIn(fuzz_cases()),
                         [](const auto& info) { return info.param.name; });

class ReaderTruncation : public ::testing::TestWithParam<size_t> {};

TEST_P(ReaderTruncation, EveryPrefixFailsCleanly) {
    const FuzzBase base = fuzz_bases()[GetParam()];
    const std::vector<uint8_t> valid = base.builder.build();
    std::mt19937 random(5);
    // Starts with the empty stream and stops one byte short of the full one, which would decode.
    for (size_t length = 0; length < valid.size(); ++length) {
        const std::vector<uint8_t> prefix(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
        SCOPED_TRACE("length " + std::to_string(length));
        check_every_reader(prefix, base.builder.sample_count(), random);
        // The buffer has the correct size for the full stream, so a failure cannot be put down to
        // a wrong output length. Unlike check_every_reader, this accepts no success: even a cut in
        // the trailing padding or footer must be noticed.
        std::vector<float> out(base.builder.sample_count());
        ASSERT_NE(observe([&] {
                      OrvaneCodec().decompress(prefix, out);
                      return true;
                  }),
                  success());
    }
}

// Entries 1 and 3 are the small streams, one without and one with a footer. The work grows with
// the square of the stream size, so larger bases would be slow here.
INSTANTIATE_TEST_SUITE_P(Streams, ReaderTruncation, ::testing::Values(size_t{1}, size_t{3}),
                         [](const auto& info) { return fuzz_bases()[info.param].name; });

}  // namespace
}  // namespace orvane::test
