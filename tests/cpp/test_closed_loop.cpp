// The FMA closed-loop kernel against the plain loop: same records bit for bit
// (residuals, rebuilt samples, codes, code counts, the non-finite mark) and the
// same exception at the same point, for every predictor, quantizer shape and
// overflow setting. The shapes cover every path of the kernel: chunks of
// guessed steps checked eight at a time (up to sixteen thresholds in order),
// steps checking their own guess (thresholds out of order), and no guess at all
// (more than sixteen thresholds); the signals reach guesses that fail, non-finite
// residuals and rebuilt samples, and blocks shorter than a chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"
#include "model/closed_loop.hpp"
#include "model/eclm_quantizer.hpp"

namespace orvane {
namespace {

// The kernel comparisons exist where the FMA kernel is built (x86).
#if ORVANE_X86
bool fma_available() {
    const CpuFeatures& features = cpu_features();
    return features.avx2 && features.fma;
}

struct QuantizerCase {
    const char* name;
    size_t levels;
    float alpha;
    float beta;
    float peak;              // 0: ordinary design
    bool unordered = false;  // two interior thresholds swapped after the design
};

struct SignalCase {
    const char* name;
    PredictorMode mode;
    float parameter;
    std::function<std::vector<float>()> make;
};

std::vector<float> random_walk() {
    std::mt19937 generator(11);
    std::normal_distribution<float> step(0.0f, 1.0f);
    std::vector<float> samples(2048);
    float value = 0.0f;
    for (float& sample : samples) {
        value += step(generator);
        sample = value;
    }
    return samples;
}

std::vector<float> oscillation_with_spikes() {
    std::vector<float> samples(2048);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 3.0f * std::sin(0.07f * static_cast<float>(i)) + (i % 97 == 0 ? 40.0f : 0.0f);
    }
    return samples;
}

// Climbs in steps of the codebook to just below the float maximum, where a
// step overshoots it; the thresholds stay finite and in order.
std::vector<float> near_float_maximum() {
    return std::vector<float>(64, 3.4e38f);
}

std::vector<float> short_block() {
    return {0.5f, -1.0f, 2.0f};
}
#endif

// With a codebook of the same scale, rebuilding these leaves the float range.
std::vector<float> alternating_extremes() {
    std::vector<float> samples(64);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = i % 2 == 0 ? -1.0e38f : 1.0e38f;
    }
    return samples;
}

#if ORVANE_X86
struct Outcome {
    std::string error;
    std::unique_ptr<ClosedLoopRecord> record = std::make_unique<ClosedLoopRecord>();
    std::unique_ptr<ClosedLoopRecord> second = std::make_unique<ClosedLoopRecord>();
};

std::string describe(const std::exception& e) {
    if (dynamic_cast<const std::overflow_error*>(&e)) return std::string("overflow_error: ") + e.what();
    if (dynamic_cast<const std::invalid_argument*>(&e)) return std::string("invalid_argument: ") + e.what();
    if (dynamic_cast<const std::out_of_range*>(&e)) return std::string("out_of_range: ") + e.what();
    return std::string("other: ") + e.what();
}

template <class Run>
Outcome capture(Run&& run) {
    Outcome outcome;
    try {
        run(*outcome.record, *outcome.second);
    } catch (const std::exception& e) {
        outcome.error = describe(e);
    }
    return outcome;
}

void expect_same_record(const ClosedLoopRecord& a, const ClosedLoopRecord& b, size_t count) {
    EXPECT_EQ(std::memcmp(a.residuals.data(), b.residuals.data(), count * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.reconstruction.data(), b.reconstruction.data(), count * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.codes.data(), b.codes.data(), count), 0);
    EXPECT_EQ(a.occurrences, b.occurrences);
    EXPECT_EQ(a.non_finite, b.non_finite);
}

class ClosedLoopKernel : public testing::TestWithParam<std::tuple<QuantizerCase, SignalCase>> {
protected:
    void SetUp() override {
        if (!fma_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
        const auto& [quantizer_case, signal_case] = GetParam();
        samples_ = signal_case.make();
        input_ = ClosedLoopInput{samples_.data(), samples_.size(), signal_case.mode, signal_case.parameter};
        const float rate = std::log2(static_cast<float>(quantizer_case.levels));
        quantizer_ = std::make_unique<ECLMQuantizer>(quantizer_case.levels, rate, 0.3f);
        quantizer_->design(GedParameters{0.0f, quantizer_case.alpha, quantizer_case.beta}, 40, 0.0f,
                           quantizer_case.peak);
        if (quantizer_case.unordered) {
            std::swap(quantizer_->thresholds[1], quantizer_->thresholds[quantizer_case.levels - 2]);
            quantizer_->rebuild_codebook();
        }
        plain_ = std::make_unique<ECLMQuantizer>(quantizer_case.levels, rate, 0.3f);
        plain_->design(GedParameters{0.0f, quantizer_case.alpha, quantizer_case.beta}, 40, 0.0f, 0.0f);
    }

    std::vector<float> samples_;
    ClosedLoopInput input_;
    std::unique_ptr<ECLMQuantizer> quantizer_;
    std::unique_ptr<ECLMQuantizer> plain_;
};

TEST_P(ClosedLoopKernel, SinglePassMatchesThePlainLoop) {
    for (const OverflowStop stop : {OverflowStop::None, OverflowStop::Stop}) {
        const Outcome plain = capture([&](ClosedLoopRecord& record, ClosedLoopRecord&) {
            simd::run_closed_loop_scalar(input_, *quantizer_, record, stop);
        });
        const Outcome kernel = capture([&](ClosedLoopRecord& record, ClosedLoopRecord&) {
            simd::run_closed_loop_fma(input_, *quantizer_, record, stop);
        });
        EXPECT_EQ(kernel.error, plain.error);
        if (plain.error.empty()) expect_same_record(*kernel.record, *plain.record, input_.count);
    }
}

// Bins of a pass that found them on the way: exactly the sums (in sample order)
// and counts by which fit_reconstruction_samples bins the residuals, so the
// refit from them equals the refit from the residuals.
TEST_P(ClosedLoopKernel, BinsOnTheWayEqualTheRefitsOwn) {
    const Outcome binned = capture([&](ClosedLoopRecord& record, ClosedLoopRecord&) {
        simd::run_closed_loop_fma(input_, *quantizer_, record, OverflowStop::None, ResidualBins::Fill);
    });
    const Outcome plain = capture([&](ClosedLoopRecord& record, ClosedLoopRecord&) {
        simd::run_closed_loop_scalar(input_, *quantizer_, record, OverflowStop::None);
    });
    ASSERT_EQ(binned.error, plain.error);
    if (!plain.error.empty()) return;
    expect_same_record(*binned.record, *plain.record, input_.count);
    // Bins come on the way from up to sixteen interior thresholds in order
    // (the huge scale's overflowing design has NaN among them).
    bool ordered = true;
    for (size_t k = 1; k + 1 < quantizer_->levels; ++k) {
        ordered = ordered && quantizer_->thresholds[k] <= quantizer_->thresholds[k + 1];
    }
    const bool guessable = quantizer_->levels <= 17 && ordered;
    EXPECT_EQ(binned.record->binned, guessable);
    if (!binned.record->binned) return;

    std::vector<double> sums(256, 0.0);
    std::vector<uint64_t> counts(256, 0);
    const auto begin = quantizer_->thresholds.begin() + 1;
    const auto end = quantizer_->thresholds.begin() + static_cast<long>(quantizer_->levels);
    for (size_t i = 0; i < input_.count; ++i) {
        const float residual = plain.record->residuals[i];
        const size_t cell = static_cast<size_t>(std::upper_bound(begin, end, residual) - begin);
        sums[cell] += residual;
        ++counts[cell];
    }
    EXPECT_EQ(std::memcmp(sums.data(), binned.record->cell_sums.data(), sums.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(counts.data(), binned.record->cell_counts.data(), counts.size() * sizeof(uint64_t)), 0);

    ECLMQuantizer from_bins = *quantizer_;
    ECLMQuantizer from_samples = *quantizer_;
    from_bins.fit_reconstruction_binned_keeping_estimator(binned.record->cell_sums.data(),
                                                          binned.record->cell_counts.data(), input_.count);
    from_samples.fit_reconstruction_samples(plain.record->residuals.data(), input_.count);
    EXPECT_EQ(std::memcmp(from_bins.reconstruction.data(), from_samples.reconstruction.data(),
                          from_bins.levels * sizeof(float)),
              0);
    EXPECT_EQ(std::memcmp(from_bins.codebook.data(), from_samples.codebook.data(), from_bins.levels * sizeof(float)),
              0);
    EXPECT_EQ(std::memcmp(&from_bins.polynomial, &from_samples.polynomial, sizeof(from_bins.polynomial)), 0);
}

TEST_P(ClosedLoopKernel, PassesSideBySideMatchThePlainLoops) {
    const Outcome plain = capture([&](ClosedLoopRecord& first, ClosedLoopRecord& second) {
        simd::run_closed_loops_together_scalar(input_, *quantizer_, first, *plain_, second);
    });
    const Outcome kernel = capture([&](ClosedLoopRecord& first, ClosedLoopRecord& second) {
        simd::run_closed_loops_together_fma(input_, *quantizer_, first, *plain_, second);
    });
    EXPECT_EQ(kernel.error, plain.error);
    if (plain.error.empty()) {
        expect_same_record(*kernel.record, *plain.record, input_.count);
        expect_same_record(*kernel.second, *plain.second, input_.count);
        // Side by side is the same as one after the other.
        ClosedLoopRecord alone;
        simd::run_closed_loop_scalar(input_, *plain_, alone, OverflowStop::None);
        expect_same_record(*kernel.second, alone, input_.count);
    }
}

const QuantizerCase kQuantizers[] = {
    {"four_levels", 4, 1.0f, 2.0f, 0.0f},         {"twelve_laplace", 12, 0.8f, 1.0f, 0.0f},
    {"twelve_heavy_tail", 12, 0.3f, 0.5f, 40.0f}, {"many_levels", 256, 2.0f, 1.5f, 0.0f},
    {"degenerate", 12, 0.0f, 2.0f, 0.0f},         {"huge_scale", 12, 5.0e37f, 1.0f, 0.0f},
    {"large_scale", 12, 3.0e36f, 1.0f, 0.0f},     {"sixteen_unordered", 16, 0.3f, 0.5f, 40.0f, true},
    {"seventeen_levels", 17, 1.0f, 1.0f, 0.0f},
};

const SignalCase kSignals[] = {
    {"previous_walk", PredictorMode::Previous, 0.0f, random_walk},
    {"linear_walk", PredictorMode::Linear, 0.0f, random_walk},
    {"harmonic_oscillation", PredictorMode::Harmonic, 0.99f, oscillation_with_spikes},
    {"previous_oscillation", PredictorMode::Previous, 0.0f, oscillation_with_spikes},
    {"unknown_mode_as_previous", static_cast<PredictorMode>(7), 0.5f, random_walk},
    {"short", PredictorMode::Linear, 0.0f, short_block},
    {"alternating_extremes", PredictorMode::Previous, 0.0f, alternating_extremes},
    {"near_float_maximum", PredictorMode::Previous, 0.0f, near_float_maximum},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClosedLoopKernel,
                         testing::Combine(testing::ValuesIn(kQuantizers), testing::ValuesIn(kSignals)),
                         [](const testing::TestParamInfo<ClosedLoopKernel::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });
#endif

TEST(ClosedLoop, OverflowOutcomesDependOnTheStop) {
    const std::vector<float> samples = alternating_extremes();
    const ClosedLoopInput input{samples.data(), samples.size(), PredictorMode::Previous, 0.0f};
    ECLMQuantizer quantizer(12, 3.5f, 0.3f);
    quantizer.design(GedParameters{0.0f, 5.0e37f, 1.0f}, 40, 0.0f, 0.0f);
    ClosedLoopRecord record;
    EXPECT_THROW(run_closed_loop(input, quantizer, record, OverflowStop::Stop), std::overflow_error);
    // Without the stop the pass goes on and the quantizer refuses the next residual.
    EXPECT_THROW(run_closed_loop(input, quantizer, record, OverflowStop::None), std::invalid_argument);
}

}  // namespace
}  // namespace orvane
