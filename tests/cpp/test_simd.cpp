// Tests of the vector kernels against the scalar ones, and of the backend choice.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"
#include "common/crc32c.hpp"
#include "dispatch/dispatch.hpp"
#include "model/simd.hpp"

namespace orvane::simd {
namespace {

// Sets or clears ORVANE_SIMD for one scope and restores the previous value.
class ScopedSimdVariable {
public:
    // The old value is copied into a string before the environment changes, because setenv and
    // unsetenv may invalidate the pointer that getenv returned. A null value removes the variable,
    // while an empty string leaves it set but empty; the tests below treat these as two cases.
    explicit ScopedSimdVariable(const char* value) {
        const char* old = std::getenv("ORVANE_SIMD");
        if (old != nullptr) {
            saved_ = std::string(old);
        }
        if (value == nullptr) {
            unsetenv("ORVANE_SIMD");
        } else {
            setenv("ORVANE_SIMD", value, 1);
        }
    }
    // Scopes nest and unwind in reverse order, so an inner scope puts back what the outer one had
    // set.
    ~ScopedSimdVariable() {
        if (saved_) {
            setenv("ORVANE_SIMD", saved_->c_str(), 1);
        } else {
            unsetenv("ORVANE_SIMD");
        }
    }
    // A copy would restore the variable a second time, perhaps after other code had set it again.
    ScopedSimdVariable(const ScopedSimdVariable&) = delete;
    ScopedSimdVariable& operator=(const ScopedSimdVariable&) = delete;

private:
    // No value means the variable was not set at all. A variable that was set to the empty string
    // is saved as an empty string and restored as such.
    std::optional<std::string> saved_;
};

// What the processor supports, whatever ORVANE_SIMD says.
Backend processor_backend() {
    // The destructor runs after the return expression is evaluated, so detect_backend still sees
    // the variable unset.
    ScopedSimdVariable cleared(nullptr);
    return detect_backend();
}

bool processor_has_avx2_kernel() {
    // detect_backend names a single backend. A processor reported as avx512 must therefore count
    // here too, or the AVX2 kernel would be skipped on it.
    const Backend backend = processor_backend();
    return backend == Backend::avx2 || backend == Backend::avx512;
}

bool processor_has_avx512_kernel() {
    return processor_backend() == Backend::avx512;
}

// ---------------------------------------------------------------- names and selection

TEST(SimdBackendName, NamesEveryBackend) {
    EXPECT_STREQ(backend_name(Backend::scalar), "scalar");
    EXPECT_STREQ(backend_name(Backend::neon), "neon");
    EXPECT_STREQ(backend_name(Backend::avx2), "avx2");
    EXPECT_STREQ(backend_name(Backend::avx512), "avx512");
    // The numeric values are pinned along with the names, so reordering the enumerators fails here
    // even if the strings still match.
    EXPECT_EQ(static_cast<int>(Backend::scalar), 0);
    EXPECT_EQ(static_cast<int>(Backend::neon), 1);
    EXPECT_EQ(static_cast<int>(Backend::avx2), 2);
    EXPECT_EQ(static_cast<int>(Backend::avx512), 3);
}

// A null value stands for an unset variable. The name becomes the test's suffix, so it has to be
// unique and made of letters, digits and underscores.
struct VariableCase {
    const char* name;
    const char* value;
    bool forces_scalar;
};

class SimdVariable : public testing::TestWithParam<VariableCase> {};

TEST_P(SimdVariable, OnlyTheExactWordScalarForcesTheScalarBackend) {
    const VariableCase& c = GetParam();
    // This reads the backend with the variable cleared, so the expectation holds even if the test
    // run was started with ORVANE_SIMD set. Where the processor's own backend is scalar, every
    // case expects scalar and the values can't be told apart.
    const Backend processor = processor_backend();
    ScopedSimdVariable variable(c.value);
    const Backend expected = c.forces_scalar ? Backend::scalar : processor;
    EXPECT_EQ(detect_backend(), expected) << backend_name(detect_backend());
}

// Other capitals, a trailing blank, an empty value and the name of another backend must all leave
// the choice to the processor. On an avx512 processor the value "avx2" therefore still expects
// avx512.
INSTANTIATE_TEST_SUITE_P(Values, SimdVariable,
                         testing::Values(VariableCase{"scalar", "scalar", true}, VariableCase{"avx2", "avx2", false},
                                         VariableCase{"capital_scalar", "Scalar", false},
                                         VariableCase{"scalar_blank", "scalar ", false},
                                         VariableCase{"upper_scalar", "SCALAR", false},
                                         VariableCase{"empty", "", false}, VariableCase{"unset", nullptr, false}),
                         [](const testing::TestParamInfo<VariableCase>& info) { return std::string(info.param.name); });

// The flags of the first "flags" line of /proc/cpuinfo; empty when there is none.
std::set<std::string> cpuinfo_flags() {
    std::set<std::string> flags;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so a line
        // that merely contains the word is passed over.
        if (line.rfind("flags", 0) == 0) {
            // The text after the colon is split at white space: "flags : fma avx2" gives fma and
            // avx2. Without a colon, npos + 1 wraps to 0 and the whole line is read.
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string word;
            while (words >> word) {
                flags.insert(word);
            }
            break;
        }
    }
    return flags;
}

// The kernel exports the same feature flags that CPUID and XCR0 give us; flags
// whose register state the OS does not save are cleared there as well.
TEST(SimdDetection, AgreesWithTheKernelFeatureFlags) {
    // ORVANE_X86 is used both in #if and as an ordinary expression, so it needs a value in each
    // build, not just a definition on x86.
    if (!ORVANE_X86) {
        // No x86 kernels are built here (and an emulator may show the host's flags).
        EXPECT_EQ(processor_backend(), Backend::scalar);
        return;
    }
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) {
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    }
    Backend expected = Backend::scalar;
    // The widest backend is tried first. A processor with avx2, fma and avx512f but no avx512dq
    // fails this test and falls through to avx2.
    if (flags.count("fma") && flags.count("avx512f") && flags.count("avx512dq")) {
        expected = Backend::avx512;
    } else if (flags.count("avx2") && flags.count("fma")) {
        expected = Backend::avx2;
    }
    EXPECT_EQ(processor_backend(), expected) << backend_name(processor_backend());
}

// The pointer to member lets one test body read a different bool for each case. The flag text is
// both the word looked up in /proc/cpuinfo and the test's suffix.
struct FeatureCase {
    const char* flag;
    bool CpuFeatures::*field;
};

class CapabilityRecord : public testing::TestWithParam<FeatureCase> {};

TEST_P(CapabilityRecord, AgreesWithTheKernelFeatureFlag) {
    const FeatureCase& c = GetParam();
    const CpuFeatures features = detect_cpu_features();
    if (!ORVANE_X86) {
        EXPECT_FALSE(features.*c.field);
        return;
    }
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) {
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    }
    // A set holds a word at most once, so count is 0 or 1 and the comparison turns it into a bool.
    EXPECT_EQ(features.*c.field, flags.count(c.flag) == 1);
    // The accessor must agree with a fresh detection, since the dispatch test below relies on it.
    EXPECT_EQ(cpu_features().*c.field, features.*c.field);
}

INSTANTIATE_TEST_SUITE_P(Flags, CapabilityRecord,
                         testing::Values(FeatureCase{"sse4_2", &CpuFeatures::sse42},
                                         FeatureCase{"avx2", &CpuFeatures::avx2}, FeatureCase{"fma", &CpuFeatures::fma},
                                         FeatureCase{"avx512f", &CpuFeatures::avx512f},
                                         FeatureCase{"avx512dq", &CpuFeatures::avx512dq}),
                         [](const testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.flag); });

TEST(SimdDispatch, RegistryAnswersFollowTheActiveBackend) {
    const Backend active = dispatch::active_backend();
    EXPECT_EQ(dispatch::active_backend(), active);
    EXPECT_EQ(dispatch::avx2_kernels(), active == Backend::avx2 || active == Backend::avx512);
    // CRC32-C follows the processor's sse42 flag and not the active backend, so forcing the scalar
    // backend leaves the hardware checksum in use.
    EXPECT_EQ(crc32c_uses_hardware(), cpu_features().sse42);
    if (!ORVANE_X86) {
        EXPECT_EQ(active, Backend::scalar);
    }
}

TEST(SimdDispatch, CachedChoiceMatchesTheRuleAtFirstUse) {
    // Nothing in this process changes ORVANE_SIMD outside ScopedSimdVariable, so
    // the cached choice is the rule evaluated with the current environment.
    std::vector<float> values(1003);
    std::mt19937 generator(21);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (float& v : values) {
        v = value(generator);
    }
    float s1 = 0.0f, s2 = 0.0f;
    // 1003 values are 125 vectors of 8 plus 3, or 62 vectors of 16 plus 11, so either vector
    // kernel also runs its tail.
    accumulate_moments(values.data(), values.size(), s1, s2);
    float e1 = 0.0f, e2 = 0.0f;
    // The vector kernels are named only under ORVANE_X86. Any backend without a case of its own,
    // neon included, is compared with the scalar loop.
    switch (detect_backend()) {
#if ORVANE_X86
        case Backend::avx512: accumulate_moments_avx512(values.data(), values.size(), e1, e2); break;
        case Backend::avx2: accumulate_moments_avx2(values.data(), values.size(), e1, e2); break;
#endif
        default: accumulate_moments_scalar(values.data(), values.size(), e1, e2); break;
    }
    // Comparing bits demands the exact result: it tells +0 from -0, and would accept a NaN only
    // with the same payload.
    EXPECT_EQ(std::bit_cast<uint32_t>(s1), std::bit_cast<uint32_t>(e1));
    EXPECT_EQ(std::bit_cast<uint32_t>(s2), std::bit_cast<uint32_t>(e2));
}

// ---------------------------------------------------------------- kernels

using Kernel = void (*)(const float*, size_t, float&, float&);

struct KernelInfo {
    const char* name;
    Kernel kernel;
    size_t lanes;  // 0: the scalar loop
    // This is called from SetUp and not while the tests are registered, so an unsupported kernel
    // appears as skipped and its instructions are never executed.
    bool (*available)();
};

// Gives the scalar row a check of the same signature, as that loop needs no processor feature.
bool always() {
    return true;
}

const KernelInfo kKernels[] = {
    {"scalar", accumulate_moments_scalar, 0, always},
#if ORVANE_X86
    {"avx2", accumulate_moments_avx2, 8, processor_has_avx2_kernel},
    {"avx512", accumulate_moments_avx512, 16, processor_has_avx512_kernel},
#endif
};

// Plain-C++ model of a kernel's arithmetic: float lanes with fused squares,
// reduced in double in lane order, then the tail in double.
void emulate(const float* values, size_t count, size_t lanes, float& abs_sum, float& square_sum) {
    double s1 = 0.0;
    double s2 = 0.0;
    size_t start = 0;
    // With lanes equal to 0 this block is skipped and start stays 0, so the tail loop handles the
    // whole input; that is the model of the scalar kernel.
    if (lanes != 0) {
        std::vector<float> abs_lanes(lanes, 0.0f);
        std::vector<float> square_lanes(lanes, 0.0f);
        // Integer division rounds down to whole vectors: 17 values with 8 lanes give 16, which
        // leaves one value for the tail.
        const size_t vector_count = count / lanes * lanes;
        for (size_t i = 0; i < vector_count; ++i) {
            const float v = values[i];
            abs_lanes[i % lanes] = abs_lanes[i % lanes] + std::fabs(v);
            // fmaf rounds once. A separate multiplication and addition would round twice and could
            // differ from a fused instruction in the last bit.
            square_lanes[i % lanes] = std::fmaf(v, v, square_lanes[i % lanes]);
        }
        // Double additions round too, so the lanes have to be added in the order the kernel uses.
        for (size_t lane = 0; lane < lanes; ++lane) {
            s1 += static_cast<double>(abs_lanes[lane]);
            s2 += static_cast<double>(square_lanes[lane]);
        }
        start = vector_count;
    }
    for (size_t i = start; i < count; ++i) {
        const double v = values[i];
        s1 += std::fabs(v);
        // The product of two 24-bit significands fits in the 53 bits of a double, so it is exact.
        // The result is the same whether or not the compiler fuses it with the addition.
        const double square = v * v;
        s2 += square;
    }
    abs_sum = static_cast<float>(s1);
    square_sum = static_cast<float>(s2);
}

class MomentKernel : public testing::TestWithParam<KernelInfo> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!GetParam().available()) {
            GTEST_SKIP() << GetParam().name << " kernel not supported by this processor";
        }
    }
};

TEST_P(MomentKernel, CountZeroGivesZeroSums) {
    // Starting from -1 exposes a kernel that returns early without writing its outputs. Zero bits
    // also rule out a negative zero, and the null pointer shows that no value may be read when
    // count is 0.
    float s1 = -1.0f, s2 = -1.0f;
    GetParam().kernel(nullptr, 0, s1, s2);
    EXPECT_EQ(std::bit_cast<uint32_t>(s1), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(s2), 0u);
}

TEST_P(MomentKernel, SmallIntegersAreExact) {
    // Counts 0 to 17 cover empty input, partial vectors, exactly one vector of 8 or 16, and one
    // value beyond. The alternating signs show whether absolute values are taken.
    const float values[] = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -16, 17};
    const double expected_s1[] = {0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 66, 78, 91, 105, 120, 136, 153};
    for (size_t count = 0; count <= 17; ++count) {
        float s1 = 0.0f, s2 = 0.0f;
        GetParam().kernel(values, count, s1, s2);
        const double n = static_cast<double>(count);
        EXPECT_EQ(s1, expected_s1[count]) << count;
        // The closed form for a sum of squares: for 17 it is 17 * 18 * 35 / 6 = 1785. All sums are
        // small integers, so float holds them exactly.
        EXPECT_EQ(s2, n * (n + 1.0) * (2.0 * n + 1.0) / 6.0) << count;
    }
    float s1 = 0.0f, s2 = 0.0f;
    GetParam().kernel(values, 8, s1, s2);
    EXPECT_EQ(s1, 36.0f);
    EXPECT_EQ(s2, 204.0f);
}

TEST_P(MomentKernel, MatchesItsLaneModelBitForBit) {
    const KernelInfo& info = GetParam();
    std::mt19937 generator(1234);
    std::uniform_real_distribution<float> uniform(-1000.0f, 1000.0f);
    std::normal_distribution<float> normal(0.0f, 1e-3f);
    std::vector<float> values(100003);
    for (size_t i = 0; i < values.size(); ++i) {
        // Tiny and large magnitudes are mixed so that the lane sums really round, which makes a
        // different order or an unfused square visible.
        values[i] = (i % 3 == 0) ? normal(generator) : uniform(generator);
    }
    for (size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17}, size_t{31},
                         size_t{33}, size_t{2048}, size_t{4095}, size_t{4096}, size_t{4097}, values.size()}) {
        for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {  // unaligned starts
            // For the full length only offset 0 fits; the other offsets would read past the end.
            if (offset + count > values.size()) {
                continue;
            }
            float s1 = 0.0f, s2 = 0.0f;
            info.kernel(values.data() + offset, count, s1, s2);
            float e1 = 0.0f, e2 = 0.0f;
            emulate(values.data() + offset, count, info.lanes, e1, e2);
            ASSERT_EQ(std::bit_cast<uint32_t>(s1), std::bit_cast<uint32_t>(e1)) << count << "+" << offset;
            ASSERT_EQ(std::bit_cast<uint32_t>(s2), std::bit_cast<uint32_t>(e2)) << count << "+" << offset;
        }
    }
}

TEST_P(MomentKernel, InputShorterThanOneVectorIsTheScalarLoop) {
    const KernelInfo& info = GetParam();
    std::mt19937 generator(77);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(16);
    for (float& v : values) {
        v = uniform(generator);
    }
    // One value less than a vector, 7 or 15, never enters the vector loop, so the double tail does
    // all the work and must equal the scalar loop. The scalar row uses all 16 values and is
    // compared with itself.
    const size_t count = info.lanes == 0 ? values.size() : info.lanes - 1;
    float s1 = 0.0f, s2 = 0.0f;
    info.kernel(values.data(), count, s1, s2);
    float e1 = 0.0f, e2 = 0.0f;
    accumulate_moments_scalar(values.data(), count, e1, e2);
    EXPECT_EQ(std::bit_cast<uint32_t>(s1), std::bit_cast<uint32_t>(e1));
    EXPECT_EQ(std::bit_cast<uint32_t>(s2), std::bit_cast<uint32_t>(e2));
}

// Vector lane sums stay in float and drop increments below half an ulp; the
// scalar loop accumulates in double and keeps them.
TEST_P(MomentKernel, LaneSumsRoundInFloatAndTheScalarLoopInDouble) {
    const KernelInfo& info = GetParam();
    // With a stride equal to the lane count, each row's first value falls into lane 0. The length
    // is a multiple of the lanes, so no tail adds anything in double.
    const size_t stride = info.lanes == 0 ? 1 : info.lanes;
    const size_t rows = 64;
    // Lane 0 gets 1 followed by values too small to change a float 1.
    std::vector<float> values(rows * stride, 0.0f);
    values[0] = 1.0f;
    for (size_t row = 1; row < rows; ++row) {
        // Floats just above 1 are 2^-23 apart. 2^-25 is a quarter of that step, so adding it to a
        // float 1 rounds back to 1 each time.
        values[row * stride] = 0x1p-25f;
    }
    float s1 = 0.0f, s2 = 0.0f;
    info.kernel(values.data(), values.size(), s1, s2);
    if (info.lanes == 0) {
        // In double the 63 small values survive: together they are 15.75 float steps, which the
        // final narrowing rounds to 16, giving 1 + 2^-19.
        EXPECT_EQ(s1, static_cast<float>(1.0 + 63.0 * 0x1p-25));
        EXPECT_GT(s1, 1.0f);
    } else {
        EXPECT_EQ(s1, 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, MomentKernel, testing::ValuesIn(kKernels),
                         [](const testing::TestParamInfo<KernelInfo>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::simd
