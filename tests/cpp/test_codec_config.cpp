// Tests of OrvaneCodec's configuration checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvane/codec.hpp"

namespace orvane {
namespace {

// Checks which settings the OrvaneCodec constructor accepts and which message it throws for the
// rest. A case holds three settings and either nullptr, meaning accepted, or the expected text;
// the parameterized test constructs a codec from them and compares the outcome. Cases with several
// bad settings pin the order of the checks: rate, then deadzone, then error bound. A separate test
// pins the values of a default-constructed codec.
struct ConfigCase {
    const char* name;
    float target_rate;
    float deadzone;
    float absolute_error;
    const char* message;  // nullptr: accepted
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr const char* kRate = "target rate must be finite and in [2, 8]";
constexpr const char* kDeadzone = "deadzone factor must be finite and non-negative";
constexpr const char* kError = "absolute error bound must be finite and non-negative";

class CodecConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(CodecConfig, ValidatesInOrder) {
    const ConfigCase& c = GetParam();
    if (c.message == nullptr) {
        OrvaneCodec codec(c.target_rate, c.deadzone, c.absolute_error);
        // Exact float equality is meant: an accepted rate has to come back unrounded and
        // unclamped.
        EXPECT_EQ(codec.target_rate(), c.target_rate);
        return;
    }
    try {
        OrvaneCodec codec(c.target_rate, c.deadzone, c.absolute_error);
        // FAIL records the failure and returns from the test, so the handler below sees only what
        // the constructor throws.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Both ends of the rate range are accepted. Negative zero passes as a deadzone because it compares
// equal to zero, while -1e-30f is truly below zero and is refused.
INSTANTIATE_TEST_SUITE_P(Cases, CodecConfig,
                         testing::Values(ConfigCase{"rate_2", 2.0f, 0.3f, 0.0f, nullptr},
                                         ConfigCase{"rate_8", 8.0f, 0.3f, 0.0f, nullptr},
                                         ConfigCase{"rate_1_99", 1.99f, 0.3f, 0.0f, kRate},
                                         ConfigCase{"rate_8_01", 8.01f, 0.3f, 0.0f, kRate},
                                         ConfigCase{"rate_nan", kNaN, 0.3f, 0.0f, kRate},
                                         ConfigCase{"rate_inf", kInf, 0.3f, 0.0f, kRate},
                                         ConfigCase{"deadzone_minus_zero", 4.0f, -0.0f, 0.0f, nullptr},
                                         ConfigCase{"deadzone_negative", 4.0f, -1e-30f, 0.0f, kDeadzone},
                                         ConfigCase{"deadzone_nan", 4.0f, kNaN, 0.0f, kDeadzone},
                                         ConfigCase{"error_inf", 4.0f, 0.3f, kInf, kError},
                                         ConfigCase{"error_negative", 4.0f, 0.3f, -1.0f, kError},
                                         ConfigCase{"error_positive", 4.0f, 0.3f, 0.5f, nullptr},
                                         ConfigCase{"first_failure_wins", kNaN, kNaN, kNaN, kRate},
                                         ConfigCase{"deadzone_before_error", 4.0f, -1.0f, -1.0f, kDeadzone}),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(CodecConfigDefaults, MatchTheDocumentedDefaults) {
    OrvaneCodec codec;
    EXPECT_EQ(codec.target_rate(), 4.0f);
    EXPECT_EQ(codec.deadzone(), 0.3f);
    // The float nearest to 0.3 widens exactly to this double, so the line pins the
    // single-precision value.
    EXPECT_EQ(static_cast<double>(codec.deadzone()), 0.30000001192092896);
    EXPECT_EQ(codec.absolute_error(), 0.0f);
    EXPECT_FALSE(codec.enable_index());
    EXPECT_TRUE(codec.adaptive_tail());
    EXPECT_FALSE(codec.error_bounded());
    // A bound of zero, the default, leaves the codec out of error-bounded mode; a positive one
    // such as 0.25 switches it on.
    EXPECT_TRUE(OrvaneCodec(4.0f, 0.3f, 0.25f).error_bounded());
}

}  // namespace
}  // namespace orvane
