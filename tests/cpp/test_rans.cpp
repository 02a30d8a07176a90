// Tests of the rANS coder: round trips, payload checks and the vector decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "entropy/rans.hpp"
#include "entropy/rans_kernels.hpp"
#include "orvane/errors.hpp"

namespace orvane {
namespace {

// ---------------------------------------------------------------------------
// Helpers

// Writes payload fields by hand, so tests state the wire layout independently
// of the encoder and can forge any field.
struct PayloadBuilder {
    // Fields are appended in call order with no padding, so the size of bytes is also the offset
    // of the next field. The setters return the builder itself, which lets a whole payload be
    // written as one chain in wire order.
    std::vector<uint8_t> bytes;

    PayloadBuilder& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // Multi-byte fields are little-endian because each width writes its low half first:
    // u16(0x1234) appends 0x34, then 0x12. The wider setters build on this one, so a change here
    // alters each 32- and 64-bit field too.
    PayloadBuilder& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    PayloadBuilder& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    PayloadBuilder& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    PayloadBuilder& magic() { return u8('O').u8('S').u8('R').u8('1'); }
    PayloadBuilder& entry(uint8_t symbol, uint16_t frequency) { return u8(symbol).u16(frequency); }
    // A lane record takes 8 bytes: the state with which decoding of that lane begins, then the
    // number of 16-bit words the lane owns. The words themselves come after all sixteen records.
    PayloadBuilder& lane(uint32_t state, uint32_t words) { return u32(state).u32(words); }
    // State 65536 with no words describes a lane that codes nothing: 65536 is where the encoder
    // starts a lane and where the decoder must end it. A payload needs sixteen records in total,
    // so callers pass 16 less the records they write themselves.
    PayloadBuilder& idle_lanes(int count) {
        for (int k = 0; k < count; ++k) lane(65536, 0);
        return *this;
    }
};

// Header of a payload with the table {(0, 2048), (1, 2048)}.
PayloadBuilder two_symbol_header(uint64_t count) {
    PayloadBuilder b;
    // The header takes 4 + 8 + 2 + 2 * 3 = 20 bytes, so the lane records of such a payload start
    // at offset 20.
    b.magic().u64(count).u16(2).entry(0, 2048).entry(1, 2048);
    return b;
}

// The result has 256 entries whatever the input, with index equal to symbol. An empty input gives
// all zeros, which the encoder turns into the uniform table of frequency 16 per symbol. Float
// counts are exact up to 2^24, far above the sizes used in these tests.
std::vector<float> histogram(const std::vector<uint8_t>& symbols) {
    std::vector<float> counts(256, 0.0f);
    for (uint8_t s : symbols) counts[s] += 1.0f;
    return counts;
}

uint64_t stored_count(const std::vector<uint8_t>& payload) {
    uint64_t n = 0;
    // The count is little-endian at offsets 4 to 11, just after the magic, so the loop goes from
    // the high byte down. There is no length check: the payload must hold at least 12 bytes.
    for (int byte = 7; byte >= 0; --byte) n = (n << 8) | payload[4 + byte];
    return n;
}

// Runs `call` and checks that it throws exactly `type` (not a subclass) with
// `message`.
void expect_exact_throw(const std::function<void()>& call, const std::type_info& type, const std::string& message) {
    try {
        call();
        // ADD_FAILURE records the failure without throwing, so reaching this line does not end up
        // in the handler below.
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::exception& error) {
        // Applied to a reference to a polymorphic class, typeid gives the dynamic type. A derived
        // exception would be caught by this handler but still fail the comparison. Exceptions
        // outside std::exception are not caught here and reach the test framework.
        EXPECT_EQ(std::string(typeid(error).name()), std::string(type.name()));
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// An expected count of 0 means that the caller does not know the count: the stored one is then
// accepted up to maximum. A nonzero value must equal the stored count.
std::vector<uint8_t> decode(const std::vector<uint8_t>& payload, size_t expected, size_t maximum) {
    return InterleavedRansDecoder::decode(payload.data(), payload.size(), expected, maximum);
}

// ---------------------------------------------------------------------------
// Frequency normalisation

struct NormalizeCase {
    // The name becomes the suffix of the generated test's name, so it must be unique within the
    // suite and made of letters and digits.
    std::string name;
    std::vector<float> weights;
    std::vector<std::pair<int, int>> listed;  // (symbol, frequency)
    int others;                               // frequency of every unlisted symbol
};

class RansNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(RansNormalize, GivesTheExpectedTable) {
    const NormalizeCase& c = GetParam();
    const InterleavedRansEncoder encoder(c.weights);
    std::array<int, 256> expected;
    // The array starts with the value for unlisted symbols and the listed pairs overwrite it, so
    // all 256 symbols are checked, including those that must have frequency 0.
    expected.fill(c.others);
    for (auto [symbol, frequency] : c.listed) expected[symbol] = frequency;
    for (int s = 0; s < 256; ++s) EXPECT_EQ(encoder.frequencies[s], expected[s]) << "symbol " << s;
    EXPECT_EQ(encoder.cumulative[0], 0);
    // cumulative has 257 entries: symbol s owns the slots from cumulative[s] up to but excluding
    // cumulative[s + 1]. Frequencies {1024, 2048, 1024} give 0, 1024, 3072, 4096, and the last
    // value then repeats to index 256.
    for (int s = 0; s < 256; ++s) EXPECT_EQ(encoder.cumulative[s + 1], encoder.cumulative[s] + encoder.frequencies[s]);
    EXPECT_EQ(encoder.cumulative[256], 4096);
}

std::vector<float> long_weights() {
    std::vector<float> w(300, 1000.0f);
    // Indices 256 to 299 keep the weight 1000. If they entered the total, symbol 7 would have a
    // share of 2 / 44002, less than one slot, instead of the whole table.
    std::fill(w.begin(), w.begin() + 256, 0.0f);
    w[7] = 2.0f;
    return w;
}

// Each ordered comparison with NaN is false, so a test of the form "weight > 0" treats it like a
// weight of zero.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Shares are scaled to 4096 and rounded down, then missing units go to the largest fractions.
// {1000, 1} scales to about 4091.908 and 4.092; the floors sum to 4095, so the missing unit goes
// to symbol 0 and gives 4092 and 4. For {1, 1, 1} each share is 1365.33 and the tie goes to symbol
// 0. A tiny positive weight has floor 0 and is raised to 1, because a symbol of frequency 0 could
// not be coded.
INSTANTIATE_TEST_SUITE_P(
    Tables, RansNormalize,
    ::testing::Values(NormalizeCase{"OneTwoOne", {1, 2, 1}, {{0, 1024}, {1, 2048}, {2, 1024}}, 0},
                      NormalizeCase{"ThreeOne", {3, 1}, {{0, 3072}, {1, 1024}}, 0},
                      NormalizeCase{"ThousandOneGivesMissingUnitToLargerFraction", {1000, 1}, {{0, 4092}, {1, 4}}, 0},
                      NormalizeCase{"TinyWeightKeepsOne", {0.000001f, 1}, {{0, 1}, {1, 4095}}, 0},
                      NormalizeCase{"EqualFractionsFavourLowerSymbol", {1, 1, 1}, {{0, 1366}, {1, 1365}, {2, 1365}}, 0},
                      NormalizeCase{"OneOne", {1, 1}, {{0, 2048}, {1, 2048}}, 0},
                      // Fractions 0.33333333333333326, 0.3333333333333335 and
                      // 0.3333333333334849 agree to 40 bits; the largest takes the unit.
                      NormalizeCase{"NearlyEqualFractionsRankedExactly", {4, 7, 12277}, {{0, 1}, {1, 2}, {2, 4093}}, 0},
                      NormalizeCase{"ZeroFive", {0, 5}, {{1, 4096}}, 0},
                      NormalizeCase{"NegativeAndNaNCountAsZero", {-3, kNaN, 2, 2}, {{2, 2048}, {3, 2048}}, 0},
                      NormalizeCase{"EmptyIsUniform", {}, {}, 16}, NormalizeCase{"AllZeroIsUniform", {0, 0, 0}, {}, 16},
                      NormalizeCase{"AllNegativeIsUniform", {-1, -2}, {}, 16},
                      NormalizeCase{"AllNaNIsUniform", {kNaN, kNaN}, {}, 16},
                      NormalizeCase{"WeightsBeyond255Ignored", long_weights(), {{7, 4096}}, 0},
                      // 255 symbols of weight 1 against one of 1e6: each small one is raised
                      // to 1, and the excess units come back from the large one.
                      NormalizeCase{"RaisedMinimumsTakenFromLargest",
                                    [] {
                                        // The large weight scales to about 4094.96, floor 4094.
                                        // With 255 minimums of 1 the sum is 4349, which is 253
                                        // above 4096, and 4094 - 253 leaves the expected 3841.
                                        std::vector<float> w(256, 1.0f);
                                        w[200] = 1e6f;
                                        return w;
                                    }(),
                                    {{200, 3841}},
                                    1}),
    [](const auto& info) { return info.param.name; });

TEST(RansNormalizeProperties, RandomWeightsGiveValidTables) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> magnitude(-8.0f, 8.0f);
    // Sizes up to 300 cover both vectors shorter than the alphabet, whose absent symbols count as
    // zero, and longer ones, whose tail is ignored.
    std::uniform_int_distribution<int> size(1, 300);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<float> weights(size(rng));
        // About a third of the weights are zero and the rest spread over 2^-24 to 2^24, so many
        // positive weights fall far below one slot and have to be raised to 1.
        for (float& w : weights) w = (rng() % 3 == 0) ? 0.0f : std::exp2(magnitude(rng) * 3.0f);
        const InterleavedRansEncoder encoder(weights);
        int sum = 0;
        for (size_t s = 0; s < 256; ++s) {
            sum += encoder.frequencies[s];
            // The size test comes first because weights may have fewer than 256 entries. The
            // minimum of 1 can be met for each positive weight at once, since at most 256 symbols
            // compete for 4096 units.
            if (s < weights.size() && weights[s] > 0.0f) {
                EXPECT_GE(encoder.frequencies[s], 1) << "trial " << trial;
            }
        }
        EXPECT_EQ(sum, 4096) << "trial " << trial;
    }
}

// The normalisation rules written out plainly: a full ranking of all 256
// (fraction, symbol) pairs, one missing unit per rank, and one excess unit at
// a time from the largest frequency.
std::array<int, 256> reference_frequencies(const std::vector<float>& weights) {
    std::array<double, 256> w{};
    if (weights.empty()) w.fill(1.0);
    for (size_t s = 0; s < std::min<size_t>(weights.size(), 256); ++s) {
        // The comparison drops negative weights and NaN, which keep the zero from initialisation.
        // Infinity is clamped to the largest float; 256 such values still sum to a finite double,
        // whereas an infinite total would turn the shares into NaN.
        if (weights[s] > 0.0f) w[s] = std::min<double>(weights[s], std::numeric_limits<float>::max());
    }
    double total = 0.0;
    for (double value : w) total += value;
    // With no positive weight there is nothing to divide by, so all 256 symbols get weight 1 and a
    // total of 256, which gives each a frequency of 16.
    if (total <= 0.0) {
        w.fill(1.0);
        total = 256.0;
    }
    std::array<int, 256> frequency{};
    std::vector<std::pair<double, int>> ranked;
    int sum = 0;
    for (int s = 0; s < 256; ++s) {
        // The multiplication by 4096 and the subtraction of the whole part are exact in double, so
        // the ranked fraction carries no rounding beyond that of the sum and the division. That
        // matters where fractions differ only in their last bits.
        const double share = w[s] / total;
        const double scaled = share * 4096.0;
        const double whole = std::floor(scaled);
        // The minimum of 1 applies to positive weights only. Raising can push the sum above 4096,
        // which the last loop corrects.
        frequency[s] = w[s] > 0.0 ? std::max(1, static_cast<int>(whole)) : 0;
        // Symbols of weight zero are ranked as well, with fraction 0, which puts them behind each
        // positive fraction. As each fraction is below 1, the missing units are fewer than the
        // positive fractions and so do not reach them.
        ranked.emplace_back(scaled - whole, s);
        sum += frequency[s];
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // sum stays as it was and j counts the units handed out. For {1, 1, 1} the floors sum to 4095,
    // so the loop runs once and raises the top-ranked symbol 0. At most one of this loop and the
    // next does any work, since one needs a sum below 4096 and the other a sum above it.
    for (int j = 0; sum + j < 4096; ++j) ++frequency[ranked[j % 256].second];
    for (; sum > 4096; --sum) {
        int largest = -1;
        for (int s = 0; s < 256; ++s) {
            // Requiring more than 1 keeps a raised symbol from falling back to 0. The strict
            // comparison picks the lowest symbol among equal frequencies. A candidate exists on
            // each pass, since 256 frequencies of at most 1 could not exceed 4096.
            if (frequency[s] > 1 && (largest < 0 || frequency[s] > frequency[largest])) largest = s;
        }
        --frequency[largest];
    }
    return frequency;
}

struct WeightFamily {
    std::string name;
    // The generator is passed by reference, so its state moves on between draws and the trials of
    // one family get different weights.
    std::function<std::vector<float>(std::mt19937&)> draw;
};

// GoogleTest finds this function by argument-dependent lookup when it prints the parameter, so it
// has to stay in the namespace of WeightFamily. Without it the report would show the raw bytes of
// the object.
void PrintTo(const WeightFamily& family, std::ostream* out) {
    *out << family.name;
}

class RansNormalizeRanking : public ::testing::TestWithParam<WeightFamily> {};

TEST_P(RansNormalizeRanking, MatchesThePlainRules) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 400; ++trial) {
        const std::vector<float> weights = GetParam().draw(rng);
        // The encoder and the plain reference get the same vector and must agree on each symbol,
        // not just on the sum. Any change to the encoder's tie-breaking or to its order of taking
        // back units therefore shows up here.
        const InterleavedRansEncoder encoder(weights);
        const std::array<int, 256> expected = reference_frequencies(weights);
        for (int s = 0; s < 256; ++s) {
            ASSERT_EQ(encoder.frequencies[s], expected[s]) << "trial " << trial << ", symbol " << s;
        }
    }
}

// Small integer counts give many equal fractions (ties broken by symbol),
// sparse alphabets many zero fractions, tiny weights raised minimums.
INSTANTIATE_TEST_SUITE_P(Families, RansNormalizeRanking,
                         ::testing::Values(WeightFamily{"SmallCounts",
                                                        [](std::mt19937& rng) {
                                                            std::vector<float> w(256);
                                                            for (float& v : w) v = static_cast<float>(rng() % 4);
                                                            return w;
                                                        }},
                                           WeightFamily{"TokenLikeCounts",
                                                        [](std::mt19937& rng) {
                                                            std::vector<float> w(256);
                                                            for (float& v : w) v = static_cast<float>(rng() % 40);
                                                            w[0] = static_cast<float>(rng() % 3000);
                                                            w[1] = static_cast<float>(rng() % 3000);
                                                            return w;
                                                        }},
                                           WeightFamily{"SparseAlphabet",
                                                        [](std::mt19937& rng) {
                                                            // The vector may be longer than 256, so an active
                                                            // weight can land beyond the alphabet and be
                                                            // ignored. If all of them do, the table is the
                                                            // uniform one.
                                                            std::vector<float> w(1 + rng() % 300, 0.0f);
                                                            // This is an upper bound on the active symbols,
                                                            // since the picks below may hit the same index twice
                                                            // and overwrite it.
                                                            const int active = 1 + static_cast<int>(rng() % 12);
                                                            for (int a = 0; a < active; ++a)
                                                                w[rng() % w.size()] =
                                                                    static_cast<float>(1 + rng() % 50);
                                                            return w;
                                                        }},
                                           WeightFamily{"TinyAndHugeWeights",
                                                        [](std::mt19937& rng) {
                                                            // Weights span up to 80 binary orders of magnitude,
                                                            // so a few large ones take nearly all slots while
                                                            // most others are raised to 1 and then paid for by
                                                            // the largest.
                                                            std::uniform_real_distribution<float> exponent(-40.0f,
                                                                                                           40.0f);
                                                            std::vector<float> w(256);
                                                            for (float& v : w)
                                                                v = rng() % 4 == 0 ? 0.0f : std::exp2(exponent(rng));
                                                            return w;
                                                        }},
                                           WeightFamily{"InfiniteNegativeAndNaN",
                                                        [](std::mt19937& rng) {
                                                            std::vector<float> w(256);
                                                            for (float& v : w) {
                                                                // Two of the five outcomes fall to the default
                                                                // branch, so about 40 percent of the weights are
                                                                // ordinary counts. Once one infinity is drawn,
                                                                // clamped to the largest float, those counts have
                                                                // shares near zero and live on the minimum of 1.
                                                                switch (rng() % 5) {
                                                                    case 0:
                                                                        v = std::numeric_limits<float>::infinity();
                                                                        break;
                                                                    case 1: v = -1.0f; break;
                                                                    case 2: v = kNaN; break;
                                                                    default: v = static_cast<float>(rng() % 100);
                                                                }
                                                            }
                                                            return w;
                                                        }}),
                         [](const auto& info) { return info.param.name; });

TEST(RansNormalizeProperties, NormalizeReplacesThePreviousTable) {
    InterleavedRansEncoder encoder({1, 1});
    // Symbols 0 and 1 held 2048 each before the call. The new weights split 4096 into 3072 and
    // 1024 for symbols 2 and 3, so a value left over from the old table would show in
    // frequencies[0] and in the running sums.
    encoder.normalize({0, 0, 3, 1});
    EXPECT_EQ(encoder.frequencies[0], 0);
    EXPECT_EQ(encoder.frequencies[2], 3072);
    EXPECT_EQ(encoder.cumulative[3], 3072);
}

// ---------------------------------------------------------------------------
// Payload layout

TEST(RansPayload, TwoSymbolsByteExact) {
    const InterleavedRansEncoder encoder({1, 1});
    const std::vector<uint8_t> symbols{0, 1};
    PayloadBuilder expected = two_symbol_header(2);
    // Coding maps a state x to (x / f) * 4096 + x % f + cumulative. From 65536 with f = 2048 this
    // is 32 * 4096 = 131072 for symbol 0, and 2048 more, 133120, for symbol 1, whose range starts
    // at 2048. Each symbol has its own lane and neither needs to emit a word.
    expected.lane(131072, 0).lane(133120, 0).idle_lanes(14);
    ASSERT_EQ(expected.bytes.size(), 148u);
    EXPECT_EQ(encoder.encode(symbols.data(), symbols.size()), expected.bytes);
    EXPECT_EQ(decode(expected.bytes, 2, 2), symbols);
}

TEST(RansPayload, EmptyInputHasIdleLanes) {
    const InterleavedRansEncoder encoder({1, 2, 1});
    PayloadBuilder expected;
    expected.magic().u64(0).u16(3).entry(0, 1024).entry(1, 2048).entry(2, 1024).idle_lanes(16);
    const std::vector<uint8_t> payload = encoder.encode(nullptr, 0);
    EXPECT_EQ(payload, expected.bytes);
    // The fixed part is 14 bytes of magic, count and table size plus 16 lane records of 8 bytes,
    // 142 in all; the three table entries add 3 bytes each.
    EXPECT_EQ(payload.size(), 142u + 3 * 3);
    EXPECT_TRUE(decode(payload, 0, 0).empty());
}

TEST(RansPayload, CertainSymbolEmitsNothing) {
    const InterleavedRansEncoder encoder({0, 5});
    // With frequency 4096 and cumulative 0 a coding step returns the state unchanged: 65536 / 4096
    // * 4096 + 0. The lanes therefore end where they began, at any length, and only the count
    // field differs between these payloads. The lengths lie on both sides of one full round of 16
    // lanes.
    for (size_t n : {1, 2, 16, 17, 1000, 70000}) {
        const std::vector<uint8_t> symbols(n, 1);
        const std::vector<uint8_t> payload = encoder.encode(symbols.data(), n);
        PayloadBuilder expected;
        expected.magic().u64(n).u16(1).entry(1, 4096).idle_lanes(16);
        ASSERT_EQ(payload, expected.bytes) << "n " << n;
        EXPECT_EQ(payload.size(), 145u);
        EXPECT_EQ(decode(payload, n, n), symbols);
    }
}

TEST(RansPayload, SymbolIGoesToLaneIMod16) {
    // With frequencies 2048/2048 a lane starting at 65536 that codes symbol 0
    // ends at 131072; coding 1 then 0 (i = 16, then i = 0) ends at 266240.
    const InterleavedRansEncoder encoder({1, 1});
    std::vector<uint8_t> symbols(17, 0);
    symbols[16] = 1;
    PayloadBuilder expected = two_symbol_header(17);
    // This value also fixes the coding order. Symbols are coded from the last to the first so that
    // decoding yields them forwards: 65536 goes to 133120 for the 1, then 65 * 4096 = 266240 for
    // the 0. Coding forwards would end at 64 * 4096 + 2048 = 264192.
    expected.lane(266240, 0);
    for (int k = 1; k < 16; ++k) expected.lane(131072, 0);
    EXPECT_EQ(encoder.encode(symbols.data(), symbols.size()), expected.bytes);
}

TEST(RansPayload, RenormalisationEmitsTheLowWord) {
    // Symbol 0 has frequency 1: from 65536 a lane moves to 65536 * 4096 =
    // 2^28; the next 0 finds the state above its bound 2^20, so the lane emits
    // the low word (0) and continues from 2^12 to 2^24. Symbols 0 and 16 both
    // land in lane 0; the other lanes code one 1 each.
    InterleavedRansEncoder encoder({1, 1});
    // The table is written straight into the encoder's public fields, bypassing normalize. The
    // frequencies must still sum to 4096, and cumulative has to be rebuilt from them, because
    // coding a symbol uses both.
    encoder.frequencies.fill(0);
    encoder.frequencies[0] = 1;
    encoder.frequencies[1] = 4095;
    for (int s = 0; s < 256; ++s) encoder.cumulative[s + 1] = encoder.cumulative[s] + encoder.frequencies[s];
    std::vector<uint8_t> symbols(17, 1);
    symbols[0] = 0;
    symbols[16] = 0;
    PayloadBuilder expected;
    expected.magic().u64(17).u16(2).entry(0, 1).entry(1, 4095).lane(1u << 24, 1);
    // 65536 = 16 * 4095 + 16, so a 1 (cumulative 1) moves a lane to
    // 16 * 4096 + 16 + 1.
    for (int k = 1; k < 16; ++k) expected.lane(65553, 0);
    // Words follow the sixteen lane records, and lane 0 is the only lane here that declares one.
    expected.u16(0);
    const std::vector<uint8_t> payload = encoder.encode(symbols.data(), symbols.size());
    EXPECT_EQ(payload, expected.bytes);
    // Decoding reverses the steps: 2^24 falls in slot 0, gives symbol 0 and leaves 2^12. That is
    // below 65536, so the lane shifts in the word 0 and gets 2^28, from which symbol 16 is decoded
    // and the state returns to 65536.
    EXPECT_EQ(decode(payload, 17, 17), symbols);
}

// ---------------------------------------------------------------------------
// Round trips

enum class Source { Uniform, Geometric, Constant, TwoValues, Sparse };

// A given source, length and seed yield the same data within one build. The standard leaves the
// algorithm of std::geometric_distribution open, so the values may differ between standard
// libraries; the tests compare these payloads with one another or with the symbols, not with fixed
// bytes.
std::vector<uint8_t> make_symbols(Source source, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::geometric_distribution<int> geometric(0.3);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        switch (source) {
            case Source::Uniform: out[i] = static_cast<uint8_t>(rng()); break;
            case Source::Geometric: out[i] = static_cast<uint8_t>(std::min(geometric(rng), 255)); break;
            case Source::Constant: out[i] = 200; break;
            case Source::TwoValues: out[i] = (rng() % 50 == 0) ? 3 : 250; break;
            // The values are 0, 17, 34 and 51, and about once in a thousand 255 is added. The cast
            // wraps, so that lowers the value by one, as in 17 + 255 = 272 becoming 16, or turns 0
            // into 255.
            case Source::Sparse: out[i] = static_cast<uint8_t>(17 * (rng() % 4) + (rng() % 1000 == 0 ? 255 : 0)); break;
        }
    }
    return out;
}

struct RoundTripCase {
    std::string name;
    Source source;
};

class RansRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RansRoundTrip, DecodesToTheSameSymbolsAtManyLengths) {
    // Most lengths sit just below, at or just above a multiple of 16, so the last round of lanes
    // is empty, partial or full. Length 0 gives an all-zero histogram and so a payload with all
    // 256 table entries, the longest table there is.
    const std::vector<size_t> lengths{0, 1, 2, 15, 16, 17, 31, 32, 33, 255, 1000, 2048, 4097, 65537};
    for (size_t n : lengths) {
        const std::vector<uint8_t> symbols = make_symbols(GetParam().source, n, static_cast<uint32_t>(n));
        const InterleavedRansEncoder encoder(histogram(symbols));
        const std::vector<uint8_t> payload = encoder.encode(symbols.data(), n);
        ASSERT_LE(payload.size(), rans_payload_bound(n));
        ASSERT_EQ(decode(payload, n, n), symbols) << "n " << n;
        // The unknown count 0 must give the same symbols, with the maximum a little above the real
        // count.
        ASSERT_EQ(decode(payload, 0, n + 5), symbols) << "n " << n;

        // encode_block fills exactly the returned prefix of a bound-sized buffer.
        std::vector<uint8_t> buffer(rans_payload_bound(n) + 8, 0xA5);
        const size_t written = encoder.encode_block(symbols.data(), n, buffer.data());
        ASSERT_EQ(written, payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
        // The buffer is 8 bytes longer than the bound, so the fill pattern reveals writes past the
        // returned size, even when a payload comes close to the bound.
        for (size_t j = written; j < buffer.size(); ++j) ASSERT_EQ(buffer[j], 0xA5) << "n " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, RansRoundTrip,
                         ::testing::Values(RoundTripCase{"Uniform", Source::Uniform},
                                           RoundTripCase{"Geometric", Source::Geometric},
                                           RoundTripCase{"Constant", Source::Constant},
                                           RoundTripCase{"TwoValues", Source::TwoValues},
                                           RoundTripCase{"Sparse", Source::Sparse}),
                         [](const auto& info) { return info.param.name; });

TEST(RansRoundTripTables, RandomTablesAndMismatchedData) {
    // Tables with extreme frequencies (1 and 4095 among them) drive every lane
    // close to its renormalisation bound; the data need not follow the table.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<float> weights(256, 0.0f);
        // Repeated picks below overwrite one another, so this is the largest possible number of
        // active symbols. With a single one its frequency is 4096.
        const int active = 1 + static_cast<int>(rng() % 256);
        for (int j = 0; j < active; ++j) weights[rng() % 256] = std::exp2(static_cast<float>(rng() % 24));
        const InterleavedRansEncoder encoder(weights);
        // The list cannot be empty, since the frequencies sum to 4096, so the modulo below is well
        // defined. A symbol of frequency 0 must be left out, because encoding one throws.
        std::vector<uint8_t> codable;
        for (int s = 0; s < 256; ++s)
            if (encoder.frequencies[s] != 0) codable.push_back(static_cast<uint8_t>(s));
        const size_t n = rng() % 3000;
        std::vector<uint8_t> symbols(n);
        // Symbols are drawn evenly from the codable ones whatever their frequency. A symbol of
        // frequency 1 costs about 12 bits, more than its 8 bits of input, so such data can grow
        // under coding and puts the payload bound to the test.
        for (uint8_t& s : symbols) s = codable[rng() % codable.size()];
        const std::vector<uint8_t> payload = encoder.encode(symbols.data(), n);
        ASSERT_LE(payload.size(), rans_payload_bound(n));
        ASSERT_EQ(decode(payload, n, n), symbols) << "trial " << trial;
    }
}

TEST(RansRoundTripTables, EncodingIsDeterministic) {
    const std::vector<uint8_t> symbols = make_symbols(Source::Geometric, 5000, 3);
    // Two separately built encoders are compared, so the table construction has to be
    // deterministic as well as the coding.
    const InterleavedRansEncoder first(histogram(symbols));
    const InterleavedRansEncoder second(histogram(symbols));
    EXPECT_EQ(first.encode(symbols.data(), symbols.size()), second.encode(symbols.data(), symbols.size()));
}

// ---------------------------------------------------------------------------
// Encoder failures

struct EncoderFailureCase {
    std::string name;
    std::function<void(const InterleavedRansEncoder&)> call;
    // std::type_info cannot be copied, so the case keeps a pointer; the object it points to lives
    // for the whole program.
    const std::type_info* type;
    std::string message;
};

class RansEncoderFailure : public ::testing::TestWithParam<EncoderFailureCase> {};

TEST_P(RansEncoderFailure, ThrowsExactly) {
    // In this table only symbol 1 is codable, with frequency 4096. The cases that pass ones
    // therefore fail for their intended reason and not because of a zero frequency.
    const InterleavedRansEncoder encoder({0, 5});
    expect_exact_throw([&] { GetParam().call(encoder); }, *GetParam().type, GetParam().message);
}

const uint8_t kOnes[4] = {1, 1, 1, 1};
uint8_t g_out[1024];
// A length for which no buffer exists. It is passed along with the 4-byte kOnes, so the size check
// has to throw before any symbol is read beyond the array.
constexpr size_t kTooMany = 0x7FFFFFFFFFFFFE00ull;

// Cases that break two rules at once fix the order of the checks. encode_block tests the output
// pointer, then the input pointer, then the size, while encode tests the size before the input
// pointer. Reordering the checks changes which exception a caller sees.
INSTANTIATE_TEST_SUITE_P(
    Checks, RansEncoderFailure,
    ::testing::Values(EncoderFailureCase{"BlockNullOutput", [](auto& e) { e.encode_block(kOnes, 4, nullptr); },
                                         &typeid(std::invalid_argument), "null rANS output buffer"},
                      EncoderFailureCase{"BlockNullOutputBeforeNullInput",
                                         [](auto& e) { e.encode_block(nullptr, 4, nullptr); },
                                         &typeid(std::invalid_argument), "null rANS output buffer"},
                      EncoderFailureCase{"BlockNullInput", [](auto& e) { e.encode_block(nullptr, 1, g_out); },
                                         &typeid(std::invalid_argument), "null rANS symbol input"},
                      EncoderFailureCase{"BlockNullInputBeforeSize",
                                         [](auto& e) { e.encode_block(nullptr, kTooMany, g_out); },
                                         &typeid(std::invalid_argument), "null rANS symbol input"},
                      EncoderFailureCase{"BlockTooLarge", [](auto& e) { e.encode_block(kOnes, kTooMany, g_out); },
                                         &typeid(std::length_error), "rANS input is too large"},
                      EncoderFailureCase{"EncodeNullInput", [](auto& e) { e.encode(nullptr, 1); },
                                         &typeid(std::invalid_argument), "null rANS symbol input"},
                      EncoderFailureCase{"EncodeSizeBeforeNullInput", [](auto& e) { e.encode(nullptr, kTooMany); },
                                         &typeid(std::length_error), "rANS input is too large"},
                      EncoderFailureCase{"EncodeZeroFrequency",
                                         [](auto& e) {
                                             const uint8_t symbols[3] = {1, 0, 1};
                                             e.encode(symbols, 3);
                                         },
                                         &typeid(StreamError), "symbol has zero frequency"}),
    [](const auto& info) { return info.param.name; });

TEST(RansEncoderFailureEffects, ZeroFrequencyLeavesOutputUntouched) {
    const InterleavedRansEncoder encoder({0, 5});
    std::vector<uint8_t> symbols(100, 1);
    // The bad symbol sits among 99 codable ones. For the buffer to stay untouched, encode_block
    // has to find it before storing its first byte.
    symbols[3] = 0;
    std::vector<uint8_t> buffer(rans_payload_bound(symbols.size()), 0x5C);
    EXPECT_THROW(encoder.encode_block(symbols.data(), symbols.size(), buffer.data()), StreamError);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x5C);
}

TEST(RansEncoderFailureEffects, NullInputWithNoSymbolsIsAccepted) {
    const InterleavedRansEncoder encoder({0, 5});
    // Using the bound as an array size requires rans_payload_bound to be usable in a constant
    // expression. The size returned below is 14 + 3 + 128 = 145 bytes, for one table entry and no
    // words.
    uint8_t buffer[rans_payload_bound(0)];
    EXPECT_EQ(encoder.encode_block(nullptr, 0, buffer), 145u);
}

// ---------------------------------------------------------------------------
// Decoder failures

struct DecoderFailureCase {
    std::string name;
    std::vector<uint8_t> payload;
    size_t expected;
    size_t maximum;
    std::string message;
};

class RansDecoderFailure : public ::testing::TestWithParam<DecoderFailureCase> {};

TEST_P(RansDecoderFailure, ThrowsCorruptedStream) {
    const DecoderFailureCase& c = GetParam();
    // An exactly sized heap copy, so a sanitizer build flags any overread; an
    // empty payload still comes with a valid pointer.
    const std::vector<uint8_t> exact(c.payload.begin(), c.payload.end());
    const uint8_t none = 0;
    const uint8_t* data = exact.empty() ? &none : exact.data();
    expect_exact_throw([&] { InterleavedRansDecoder::decode(data, exact.size(), c.expected, c.maximum); },
                       typeid(CorruptedStreamException), c.message);
}

std::vector<uint8_t> valid_payload() {
    // These 300 symbols give a table of several entries and lanes that own words. The cases rely
    // on both: cutting the last byte, for instance, has to hit a word and not a lane record.
    const std::vector<uint8_t> symbols = make_symbols(Source::Geometric, 300, 11);
    return InterleavedRansEncoder(histogram(symbols)).encode(symbols.data(), symbols.size());
}
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}
std::vector<uint8_t> with_byte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}
std::vector<uint8_t> idle_two_symbol(uint64_t count) {
    // With count 0 this payload is valid. With count 1, lane 0 decodes symbol 0 from slot 0 and
    // falls to 2048 * 16 = 32768, below 65536, and has no word to refill from.
    return two_symbol_header(count).idle_lanes(16).bytes;
}

std::vector<DecoderFailureCase> decoder_failure_cases() {
    const std::vector<uint8_t> valid = valid_payload();
    // A payload's fields fix its exact length, so even a single zero byte after the last word must
    // be refused.
    std::vector<uint8_t> appended = valid;
    appended.push_back(0);
    const size_t records = 14 + 3 * 2;  // lane records of a two-symbol table
    // The cases pin down which check wins when several would fail: magic, count against expected,
    // count against maximum, table size, entries one by one, their sum, lane records, word
    // lengths, and only then decoding. In the wrapping case 65535 + 4097 = 69632, which is 4096
    // modulo 65536, so the sum must be kept in more than 16 bits. In the last underflow case the
    // state stays 0 even after its one word, and a second is missing.
    return {
        {"Empty", {}, 0, 10, "truncated rANS stream"},
        {"ShortMagic", {'O', 'S', 'R'}, 0, 10, "truncated rANS stream"},
        {"BadMagic", with_byte(valid, 3, '2'), 300, 300, "bad rANS magic"},
        {"BadMagicBeforeLength", {'X', 'S', 'R', '1'}, 0, 10, "bad rANS magic"},
        {"ShortCount", cut(valid, 11), 300, 300, "truncated rANS stream"},
        {"CountMismatch", valid, 299, 1000, "rANS symbol count mismatch"},
        {"CountMismatchWinsOverMaximum", valid, 301, 10, "rANS symbol count mismatch"},
        {"CountAboveMaximum", valid, 0, 299, "unreasonable rANS symbol count"},
        {"ExpectedCountAboveMaximum", valid, 300, 299, "unreasonable rANS symbol count"},
        {"CountBeforeShortActive", cut(valid, 13), 0, 10, "unreasonable rANS symbol count"},
        {"ShortActive", cut(valid, 13), 300, 300, "truncated rANS stream"},
        {"NoActiveSymbols", PayloadBuilder().magic().u64(0).u16(0).idle_lanes(16).bytes, 0, 0,
         "invalid rANS active-symbol count"},
        {"TooManyActiveSymbols", PayloadBuilder().magic().u64(0).u16(257).bytes, 0, 0,
         "invalid rANS active-symbol count"},
        {"ShortTableEntry", cut(idle_two_symbol(0), 14 + 3 + 2), 0, 0, "truncated rANS stream"},
        {"ZeroFrequency", PayloadBuilder().magic().u64(0).u16(2).entry(0, 0).entry(1, 4096).idle_lanes(16).bytes, 0, 0,
         "invalid or duplicate rANS frequency entry"},
        {"DuplicateSymbol", PayloadBuilder().magic().u64(0).u16(2).entry(9, 2048).entry(9, 2048).idle_lanes(16).bytes,
         0, 0, "invalid or duplicate rANS frequency entry"},
        {"DuplicateBeforeShortTable", PayloadBuilder().magic().u64(0).u16(3).entry(9, 1).entry(9, 1).bytes, 0, 0,
         "invalid or duplicate rANS frequency entry"},
        {"SumBelowScale", PayloadBuilder().magic().u64(0).u16(2).entry(0, 2048).entry(1, 2047).idle_lanes(16).bytes, 0,
         0, "invalid rANS frequency table"},
        {"SumWrapsSixteenBits",
         PayloadBuilder().magic().u64(0).u16(2).entry(0, 65535).entry(1, 4097).idle_lanes(16).bytes, 0, 0,
         "invalid rANS frequency table"},
        {"SumCheckedBeforeLaneRecords", PayloadBuilder().magic().u64(0).u16(1).entry(0, 4095).bytes, 0, 0,
         "invalid rANS frequency table"},
        {"ShortLaneRecords", cut(idle_two_symbol(0), records + 8 * 15 + 7), 0, 0, "truncated rANS stream"},
        {"MissingLaneRecords", cut(idle_two_symbol(0), records), 0, 0, "truncated rANS stream"},
        {"LastByteCut", cut(valid, valid.size() - 1), 300, 300, "truncated rANS words"},
        {"WordCountBeyondData", two_symbol_header(0).lane(65536, 0xFFFFFFFFu).idle_lanes(15).bytes, 0, 0,
         "truncated rANS words"},
        {"TrailingByte", appended, 300, 300, "trailing rANS data"},
        {"UnderflowWithoutWords", two_symbol_header(1).idle_lanes(16).bytes, 1, 1, "rANS underflow"},
        {"UnderflowAfterLastWord", two_symbol_header(1).lane(0, 1).idle_lanes(15).u16(0).bytes, 1, 1, "rANS underflow"},
        // No case for "rANS state overflow": once the table sums to 4096 no
        // frequency exceeds 4096, and a decoded state stays below 2^32.
        {"FinalStateNotLowerBound", two_symbol_header(0).lane(65536, 0).lane(65537, 0).idle_lanes(14).bytes, 0, 0,
         "inconsistent final rANS state"},
        {"UnreadWords", two_symbol_header(0).lane(65536, 1).idle_lanes(15).u16(7).bytes, 0, 0,
         "inconsistent final rANS state"},
        // 131072 would decode symbol 0 and end at 65536; one more ends at 65537.
        {"WrongDecodedState", two_symbol_header(1).lane(131073, 0).idle_lanes(15).bytes, 1, 1,
         "inconsistent final rANS state"},
    };
}

INSTANTIATE_TEST_SUITE_P(Checks, RansDecoderFailure, ::testing::ValuesIn(decoder_failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RansDecoderRenormalisation, TakesAsManyWordsAsTheStateNeeds) {
    // Not what the encoder writes, but well-formed: lane 0 starts at 0, decodes
    // symbol 0 to state 0 and needs two words (1, then 0) to reach 65536.
    const std::vector<uint8_t> payload = two_symbol_header(1).lane(0, 2).idle_lanes(15).u16(1).u16(0).bytes;
    EXPECT_EQ(decode(payload, 1, 1), std::vector<uint8_t>{0});
}

TEST(RansDecoderNullInput, IsCorruptedStream) {
    // Null is reported ahead of any length problem: length 0 with a valid pointer counts as a
    // truncated stream, but here the message is the one for null input. The second length matches
    // a complete two-symbol payload.
    for (size_t length : {size_t{0}, size_t{148}}) {
        expect_exact_throw([&] { InterleavedRansDecoder::decode(nullptr, length, 0, 10); },
                           typeid(CorruptedStreamException), "null rANS input");
    }
}

// ---------------------------------------------------------------------------
// Damaged payloads: every outcome is either the stated number of symbols or a
// CorruptedStreamException, never another error, a crash or an overread.

TEST(RansDecoderFuzz, DamagedPayloadsDecodeOrThrowCorruptedStream) {
    std::mt19937 rng(2024);
    std::vector<std::vector<uint8_t>> originals;
    for (Source source : {Source::Uniform, Source::Geometric, Source::TwoValues, Source::Constant}) {
        // Length 0 adds payloads with the uniform 256-entry table and no words, while length 1
        // adds tables with a single entry.
        for (size_t n : {0, 1, 17, 300, 2048}) {
            const std::vector<uint8_t> symbols = make_symbols(source, n, static_cast<uint32_t>(n) + 5);
            originals.push_back(InterleavedRansEncoder(histogram(symbols)).encode(symbols.data(), n));
        }
    }
    size_t decoded = 0;
    size_t rejected = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        std::vector<uint8_t> damaged = originals[rng() % originals.size()];
        // The count is read before the damage, since a bit flip or a cut may hit the count field
        // itself.
        const uint64_t original_count = stored_count(damaged);
        switch (trial % 5) {
            case 0:  // bit flips anywhere
                // Two flips can hit the same bit and cancel out, so a few of these payloads remain
                // intact and must decode.
                for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips)
                    damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // truncation
                // The new size is at least one byte short and may be 0. Some stated field or word
                // is then missing, so each of these trials ends in a rejection.
                damaged.resize(rng() % damaged.size());
                break;
            case 2:  // appended bytes
                for (int extra = 1 + static_cast<int>(rng() % 8); extra > 0; --extra)
                    damaged.push_back(static_cast<uint8_t>(rng()));
                break;
            case 3: {  // a random table entry
                // The table size is a little-endian 16-bit field at offset 12, still undamaged at
                // this point and at least 1, so the modulo below is well defined.
                const size_t active = damaged[12] | (damaged[13] << 8);
                const size_t at = 14 + 3 * (rng() % active);
                damaged[at] = static_cast<uint8_t>(rng());
                // One of the two frequency bytes changes along with the symbol. The entry may then
                // be zero or a duplicate, or the sum may miss 4096; a new symbol with the old
                // frequency can still decode, to other symbols.
                damaged[at + 1 + rng() % 2] = static_cast<uint8_t>(rng());
                break;
            }
            case 4: {  // a random lane record byte
                const size_t active = damaged[12] | (damaged[13] << 8);
                // The 16 lane records take 128 bytes after the table, so the byte hit belongs to a
                // state or to a word count.
                damaged[14 + 3 * active + rng() % 128] = static_cast<uint8_t>(rng());
                break;
            }
        }
        // Half of the trials state the original count, so a damaged count field shows up as a
        // mismatch. The others pass 0 and leave the stored count limited by maximum alone.
        const size_t expected = (rng() % 2 == 0) ? static_cast<size_t>(original_count) : 0;
        const size_t maximum = 4096;
        try {
            const std::vector<uint8_t> symbols = decode(damaged, expected, maximum);
            // Reading the count is valid here even for cut payloads, since a decode that succeeded
            // has found the whole header.
            ASSERT_EQ(symbols.size(), stored_count(damaged)) << "trial " << trial;
            if (expected != 0) {
                ASSERT_EQ(symbols.size(), expected) << "trial " << trial;
            }
            ASSERT_LE(symbols.size(), maximum);
            ++decoded;
        } catch (const CorruptedStreamException&) {
            ++rejected;
        } catch (const std::exception& error) {
            FAIL() << "trial " << trial << ": " << typeid(error).name() << " " << error.what();
        }
    }
    // Both outcomes occur, so the damage is neither always fatal nor ignored.
    EXPECT_GT(decoded, 0u);
    // The truncated and the extended payloads alone make up 2400 of the 6000 trials, and each of
    // them must be rejected, so this limit leaves a wide margin.
    EXPECT_GT(rejected, 1000u);
}

// What a decode gives: the symbols, or the exception's class and message.
std::string decode_outcome(const std::vector<uint8_t>& payload, size_t expected, size_t maximum, bool vector_kernel) {
    // Success and failure are folded into one string, so a single comparison covers the symbols as
    // well as the class and message of an exception. A failure is recognised later by its
    // "exception" prefix.
    try {
        const std::vector<uint8_t> symbols =
            internal::decode_rans(payload.data(), payload.size(), expected, maximum, vector_kernel);
        return std::string(symbols.begin(), symbols.end());
    } catch (const std::exception& error) {
        return std::string("exception ") + typeid(error).name() + ": " + error.what();
    }
}

// The vector kernel must decode exactly what the scalar steps decode, and
// damaged payloads must fail with the same message, whichever lane and
// whichever check meets the damage first.
TEST(RansDecoderKernels, VectorKernelAgreesWithTheScalarSteps) {
    if (!internal::rans_vector_kernel_available()) GTEST_SKIP() << "no vector kernel on this processor";
    std::mt19937 rng(31);
    std::vector<std::vector<uint8_t>> originals;
    for (Source source : {Source::Uniform, Source::Geometric, Source::TwoValues, Source::Constant}) {
        // Modulo 16 these lengths leave 15, 0, 15, 0, 1, 8 and 2 symbols, so the part after the
        // last full group of 16 is exercised both empty and with several sizes.
        for (size_t n : {511, 512, 527, 2048, 2049, 5000, 14338}) {
            const std::vector<uint8_t> symbols = make_symbols(source, n, static_cast<uint32_t>(n) + 11);
            const std::vector<uint8_t> payload = InterleavedRansEncoder(histogram(symbols)).encode(symbols.data(), n);
            ASSERT_EQ(decode_outcome(payload, n, n, true), std::string(symbols.begin(), symbols.end()));
            originals.push_back(payload);
        }
    }
    size_t rejected = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::vector<uint8_t> damaged = originals[rng() % originals.size()];
        const size_t active = damaged[12] | (damaged[13] << 8);
        // Words start after the 14 header bytes, 3 bytes per table entry and 128 bytes of lane
        // records. All damage in this test stays behind the header, so count and table size remain
        // valid.
        const size_t words_at = 14 + 3 * active + 128;
        switch (trial % 5) {
            case 4: {  // a lane state so small that one word cannot restore it
                const size_t at = 14 + 3 * active + 8 * (rng() % 16);
                // A state below 4096 is itself the slot, and the step leaves only its distance
                // from the start of the symbol's range. At distance 0 the lane is still below
                // 65536 after one word and needs a second, which the vector kernel leaves to the
                // scalar steps.
                const uint32_t state = static_cast<uint32_t>(rng() % 4096);
                for (int byte = 0; byte < 4; ++byte) damaged[at + byte] = static_cast<uint8_t>(state >> (8 * byte));
                break;
            }
            case 0:  // bit flips among the words
                // The size test in the loop condition also protects the modulo below: payloads of
                // the constant source have no words, and the loop then does nothing.
                for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0 && damaged.size() > words_at; --flips)
                    damaged[words_at + rng() % (damaged.size() - words_at)] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1: {  // one word fewer in one lane, one more in the next
                // Lanes 0 to 14 only, so that a next lane exists.
                const size_t lane = rng() % 15;
                // Byte 4 of a record is the low byte of the word count. As long as neither byte
                // wraps, the total stays the same and the length checks pass, so the shifted words
                // are noticed only while decoding. A count byte of 0 wraps to 255 and claims more
                // words instead.
                --damaged[14 + 3 * active + 8 * lane + 4];
                ++damaged[14 + 3 * active + 8 * (lane + 1) + 4];
                break;
            }
            case 2:  // a damaged lane state
                damaged[14 + 3 * active + 8 * (rng() % 16) + rng() % 4] = static_cast<uint8_t>(rng());
                break;
            case 3:  // a damaged table entry, the sum kept
                if (active >= 2) {
                    const size_t first = rng() % active;
                    // The neighbouring entry, with the last wrapping round to the first. It
                    // differs from the first because there are at least two entries.
                    const size_t second = (first + 1) % active;
                    const uint16_t a =
                        static_cast<uint16_t>(damaged[14 + 3 * first + 1] | damaged[14 + 3 * first + 2] << 8);
                    // Moving one unit needs a frequency of at least 2, as an entry of 0 would be
                    // refused while the table is read. With the sum still 4096 the table passes
                    // its checks, and the damage takes effect in the decoding steps.
                    if (a > 1) {
                        const uint16_t b =
                            static_cast<uint16_t>(damaged[14 + 3 * second + 1] | damaged[14 + 3 * second + 2] << 8);
                        damaged[14 + 3 * first + 1] = static_cast<uint8_t>(a - 1);
                        damaged[14 + 3 * first + 2] = static_cast<uint8_t>((a - 1) >> 8);
                        damaged[14 + 3 * second + 1] = static_cast<uint8_t>(b + 1);
                        damaged[14 + 3 * second + 2] = static_cast<uint8_t>((b + 1) >> 8);
                    }
                }
                break;
        }
        // The scalar outcome is the reference. The expected count is 0, so the stored count is
        // used, and the maximum of 2^20 lies well above the largest length here.
        const std::string scalar = decode_outcome(damaged, 0, 1 << 20, false);
        ASSERT_EQ(decode_outcome(damaged, 0, 1 << 20, true), scalar) << "trial " << trial;
        rejected += scalar.rfind("exception", 0) == 0 ? 1 : 0;
    }
    // Agreement on intact payloads alone would prove little, so a minimum number of failing trials
    // is required.
    EXPECT_GT(rejected, 500u);
}

// What the stepwise decoding gives for two payloads decoded side by side: each payload's symbols, or its exception,
// kept apart as a reader keeps them.
std::pair<std::string, std::string> pair_outcomes(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                                                  bool vector_kernel) {
    const auto described = [](const std::exception& error) {
        return std::string("exception ") + typeid(error).name() + ": " + error.what();
    };
    auto decodings = std::make_unique<std::array<internal::RansDecoding, 2>>();
    const std::array<const std::vector<uint8_t>*, 2> payloads{&first, &second};
    std::array<std::string, 2> outcomes;
    std::array<bool, 2> started{};
    // Each payload is started under its own handler, so a bad header in the first does not keep
    // the second from being decoded.
    for (size_t p = 0; p < 2; ++p) {
        try {
            internal::start_rans_decoding(payloads[p]->data(), payloads[p]->size(), 0, 1 << 20, vector_kernel,
                                          (*decodings)[p]);
            started[p] = true;
        } catch (const std::exception& error) {
            outcomes[p] = described(error);
        }
    }
    std::array<std::vector<uint8_t>, 2> symbols;
    // count is read only from a decoding that started; a failed one gets an empty output.
    for (size_t p = 0; p < 2; ++p) symbols[p].resize(started[p] ? (*decodings)[p].count : 0);
    // The joint step needs two started decodings. If just one has started it is skipped, and
    // finish_rans_decoding does all the work for that payload, so finishing must work from
    // whatever point was reached.
    if (started[0] && started[1]) {
        internal::advance_rans_decodings((*decodings)[0], symbols[0].data(), (*decodings)[1], symbols[1].data());
    }
    for (size_t p = 0; p < 2; ++p) {
        // The outcome already holds the exception from the start and must not be overwritten.
        if (!started[p]) continue;
        try {
            // Finishing decodes what the joint step left over and makes the final checks, so
            // errors in the words surface here, separately for each payload.
            internal::finish_rans_decoding((*decodings)[p], symbols[p].data());
            outcomes[p] = std::string(symbols[p].begin(), symbols[p].end());
        } catch (const std::exception& error) {
            outcomes[p] = described(error);
        }
    }
    return {outcomes[0], outcomes[1]};
}

// Two payloads decoded side by side, either or both damaged: each must decode, or fail, exactly as it does alone,
// whichever of the two the vector kernel stops for first.
TEST(RansDecoderKernels, PayloadsDecodedSideBySideDecodeAsAlone) {
    std::mt19937 rng(53);
    std::vector<std::vector<uint8_t>> originals;
    for (Source source : {Source::Uniform, Source::Geometric, Source::Sparse}) {
        for (size_t n : {100, 512, 2048, 4000, 14338}) {
            const std::vector<uint8_t> symbols = make_symbols(source, n, static_cast<uint32_t>(n) + 5);
            originals.push_back(InterleavedRansEncoder(histogram(symbols)).encode(symbols.data(), n));
        }
    }
    // The payload is taken by value, so the originals stay intact for later trials.
    const auto damage = [&](std::vector<uint8_t> payload) {
        const size_t active = payload[12] | (payload[13] << 8);
        const size_t words_at = 14 + 3 * active + 128;
        // Two thirds of the calls flip one bit in the words, if there are any. Of the rest, half
        // overwrite a byte of a lane state and half return the payload unchanged, about one in six
        // overall, so pairs with one damaged and one intact payload occur as well.
        if (rng() % 3 != 0 && payload.size() > words_at) {
            payload[words_at + rng() % (payload.size() - words_at)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        } else if (rng() % 2 == 0) {
            payload[14 + 3 * active + 8 * (rng() % 16) + rng() % 4] = static_cast<uint8_t>(rng());
        }
        return payload;
    };
    size_t failed = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const std::vector<uint8_t> first = damage(originals[rng() % originals.size()]);
        const std::vector<uint8_t> second = damage(originals[rng() % originals.size()]);
        for (const bool vector_kernel : {false, true}) {
            const auto [first_outcome, second_outcome] = pair_outcomes(first, second, vector_kernel);
            // The reference is the scalar decode of each payload alone, for both settings of the
            // kernel, so neither the partner nor the kernel may influence a result.
            ASSERT_EQ(first_outcome, decode_outcome(first, 0, 1 << 20, false)) << "trial " << trial;
            ASSERT_EQ(second_outcome, decode_outcome(second, 0, 1 << 20, false)) << "trial " << trial;
            // Only the first payload of each pair is counted, once per kernel setting, so a
            // failing one adds 2 per trial.
            failed += first_outcome.rfind("exception", 0) == 0 ? 1 : 0;
        }
    }
    EXPECT_GT(failed, 200u);
}

#if ORVANE_X86
// The kernel's own contract: it stops before a group in which a lane lacks
// the word it needs, or would need a second one, and leaves that group
// (lanes and output) to the scalar steps.
struct KernelStopCase {
    std::string name;
    uint32_t state_of_lane_5;
    uint32_t words_of_lane_5;
    // Out of the three groups of 16 symbols that the test asks for.
    size_t groups_decoded;
};

class RansDecoderKernelStops : public ::testing::TestWithParam<KernelStopCase> {};

TEST_P(RansDecoderKernelStops, StopBeforeTheGroupThatNeedsACheck) {
    if (!internal::rans_vector_kernel_available()) GTEST_SKIP() << "no vector kernel on this processor";
    const KernelStopCase& c = GetParam();
    // One symbol of frequency 4096: a state x goes to x itself, so 65536
    // stays put and a state below 2^16 takes a word at every step.
    std::array<uint16_t, 256> frequency{};
    std::array<uint16_t, 256> cumulative{};
    // Symbol 7 owns all 4096 slots: cumulative is 0 up to index 7 and 4096 from index 8 on. A step
    // then gives 4096 * (x / 4096) + x % 4096, which is x again.
    frequency[7] = 4096;
    for (size_t s = 8; s < 256; ++s) cumulative[s] = 4096;
    std::vector<uint32_t> slot_table(internal::kRansSlotTableSize);
    internal::fill_rans_slot_table_avx2(frequency.data(), cumulative.data(), 256, slot_table.data());

    // The 16 filler bytes make the word offsets start above 0, so a kernel that ignored next and
    // read from the start of the data would pick up 0xAAAA.
    std::vector<uint8_t> data(16, 0xAA);  // stands in for the fixed part
    internal::RansLaneSet lanes{};
    for (uint32_t k = 0; k < 16; ++k) {
        lanes.state[k] = 65536;
        // next and end are byte offsets into data, and equal values mean that the lane has no
        // words. Lane 5 alone is given other values below.
        lanes.next[k] = static_cast<uint32_t>(data.size());
        lanes.end[k] = static_cast<uint32_t>(data.size());
    }
    lanes.state[5] = c.state_of_lane_5;
    // A word takes two bytes, so two words put the end at 16 + 4 = 20. The bytes appended next
    // match this range.
    lanes.end[5] = lanes.next[5] + 2 * c.words_of_lane_5;
    for (uint32_t w = 0; w < c.words_of_lane_5; ++w) data.insert(data.end(), {0x34, 0x12});  // word 0x1234
    const internal::RansLaneSet before = lanes;
    std::vector<uint8_t> out(48, 0xEE);
    EXPECT_EQ(internal::decode_rans_groups_avx2(slot_table.data(), data.data(), lanes, out.data(), 3),
              c.groups_decoded);
    // Decoded groups hold symbol 7 throughout, and the rest keeps the fill value. A kernel that
    // stored a group before noticing the problem in it would fail here.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 16 * c.groups_decoded ? 7 : 0xEE) << i;
    // After a stop at the first group the lanes must be just as they were, so that the scalar
    // steps can redo the group from the start. In the case with two words even the first one,
    // which was there to take, must not be consumed.
    if (c.groups_decoded == 0) {
        for (size_t k = 0; k < 16; ++k) {
            EXPECT_EQ(lanes.state[k], before.state[k]) << k;
            EXPECT_EQ(lanes.next[k], before.next[k]) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RansDecoderKernelStops,
                         ::testing::Values(KernelStopCase{"SteadyLanesDecodeEveryGroup", 65536, 0, 3},
                                           // 0x1234 << 16 | 0x1234 is above 2^16: one word suffices.
                                           KernelStopCase{"OneWordRestoresTheState", 0x1234, 1, 3},
                                           KernelStopCase{"MissingWordStops", 0x1234, 0, 0},
                                           // 0 takes word 0x1234 and is still below 2^16.
                                           KernelStopCase{"SecondWordNeededStops", 0, 2, 0}),
                         [](const auto& info) { return info.param.name; });

// Every slot's entry, whatever frequencies surround its symbol: symbols of frequency 0 before and between the others
// (their unconditional stores must all be overwritten), the fill stopping after the largest symbol, and frequencies
// on either side of the eight- and sixteen-entry stores.
TEST(RansDecoderKernels, SlotTableHoldsEachSlotsSymbolDistanceAndFrequency) {
    if (!internal::rans_vector_kernel_available()) GTEST_SKIP() << "no vector kernel on this processor";
    // Each table sums to 4096, so the checks below cover each of the 4096 slots. In the third
    // table the small frequencies sum to 97 and symbol 200 takes the remaining 3999.
    const std::vector<std::vector<std::pair<uint8_t, uint16_t>>> tables = {
        {{0, 4096}},
        {{255, 4096}},
        {{3, 1}, {4, 7}, {5, 8}, {6, 9}, {7, 15}, {8, 16}, {9, 17}, {10, 24}, {200, 3999}},
        {{0, 1}, {1, 1}, {2, 4093}, {255, 1}},
        {{17, 2048}, {18, 1}, {250, 2047}},
    };
    for (size_t t = 0; t < tables.size(); ++t) {
        std::array<uint16_t, 256> frequency{};
        std::array<uint16_t, 256> cumulative{};
        uint32_t symbol_end = 0;
        for (const auto& [symbol, count] : tables[t]) {
            frequency[symbol] = count;
            // One past the largest symbol used, which tells the fill where to stop; for symbol 255
            // it is 256.
            symbol_end = std::max<uint32_t>(symbol_end, symbol + 1u);
        }
        for (size_t s = 1; s < 256; ++s) cumulative[s] = static_cast<uint16_t>(cumulative[s - 1] + frequency[s - 1]);
        // The fill value is none of the expected entries, so a slot that was left unwritten shows
        // up.
        std::vector<uint32_t> slot_table(internal::kRansSlotTableSize, 0xDEADBEEF);
        internal::fill_rans_slot_table_avx2(frequency.data(), cumulative.data(), symbol_end, slot_table.data());
        for (const auto& [symbol, count] : tables[t]) {
            for (uint32_t d = 0; d < count; ++d) {
                // An entry packs the symbol in bits 0 to 7, the distance d within its range in
                // bits 8 to 19 and the frequency less one in bits 20 to 31. Storing one less lets
                // 4096 fit into 12 bits. In the third table symbol 5 has frequency 8 and starts at
                // slot 8, so slot 11 has d = 3 and holds 0x00700305.
                const uint32_t expected = symbol | (d << 8) | ((count - 1u) << 20);
                ASSERT_EQ(slot_table[cumulative[symbol] + d], expected) << "table " << t << " symbol " << +symbol;
            }
        }
    }
}
#endif

}  // namespace
}  // namespace orvane
