import os
import subprocess
import sys

import numpy as np
import pytest

import orvane

UNAVAILABLE = "requested SIMD backend is unavailable"


def impulses(count, *positions):
    samples = np.zeros(count, dtype=np.float32)
    samples[list(positions)] = 1.0
    return samples


def polynomial_backend_names():
    names = ["scalar", "native"]
    if orvane._simd_backend() in ("avx2", "avx512"):
        names.append("avx2")
    if orvane._simd_backend() == "avx512":
        names.append("avx512")
    return names


def normal_samples(count, seed=0, scale=1.0):
    return (np.random.default_rng(seed).normal(size=count) * scale).astype(np.float32)


# ----------------------------------------------------------------- estimate_ged

def test_estimate_ged_returns_scale_and_shape_as_floats():
    alpha, beta = orvane.estimate_ged(np.array([1, -1, 1, -1], dtype=np.float32))
    # sqrt(Gamma(0.2) / Gamma(0.6)) in single precision.
    assert (alpha, beta) == (1.7557830810546875, 5.0)


def test_estimate_ged_single_outlier_takes_the_smallest_shape():
    residuals = np.zeros(100, dtype=np.float32)
    residuals[-1] = 100.0
    alpha, beta = orvane.estimate_ged(residuals)
    assert beta == float(np.float32(0.2))
    # Matched with the float shape 0.2f widened: sqrt(exp(lgamma(1/b) - lgamma(3/b)) * 99).
    assert np.float32(alpha).view(np.uint32) == 0x392D1BD8
    assert alpha == pytest.approx(0.00016508938, rel=1e-7)


def test_estimate_ged_casts_any_numeric_array_like():
    assert orvane.estimate_ged([1, -1, 1, -1]) == orvane.estimate_ged(np.array([1.0, -1.0, 1.0, -1.0]))


@pytest.mark.parametrize(
    "residuals,error,message",
    [
        (np.array([], dtype=np.float32), ValueError, "GED estimation requires residuals"),
        (np.array([1.0, np.nan], dtype=np.float32), ValueError, "non-finite residual"),
        (np.array([np.inf, 1.0], dtype=np.float32), ValueError, "non-finite residual"),
        (np.zeros((2, 2), dtype=np.float32), ValueError, "residuals must be a one-dimensional array"),
        (np.float32(1.0), ValueError, "residuals must be a one-dimensional array"),
        (np.array([1e30, -1e30], dtype=np.float32), orvane.StreamError, "GED parameter estimation overflow"),
    ],
    ids=["empty", "nan", "infinity", "two-dimensional", "scalar", "overflow"],
)
def test_estimate_ged_failures(residuals, error, message):
    with pytest.raises(error) as info:
        orvane.estimate_ged(residuals)
    assert type(info.value) is error
    assert str(info.value) == message


# ----------------------------------------------------- _analyze_impulsive_blocks

ANALYSIS_CASES = [
    # name, samples, blocks, triggered indices, minimum_beta, maximum_peak_sigma, tolerance
    ("empty", np.array([], dtype=np.float32), 0, [], 5.0, 0.0, 0),
    ("zeros", np.zeros(4096, dtype=np.float32), 2, [], 2.0, 0.0, 0),
    # Residuals 1 and -1, shape 0.2, model standard deviation about 1/32.
    ("impulse", impulses(2048, 1000), 1, [0], 0.20000000298023224, 31.999998, 1e-6),
    # 2048 + 952 samples: the impulse's block has standard deviation sqrt(2/952).
    ("short-last-block", impulses(3000, 2048 + 500), 2, [1], 0.20000000298023224, 476 ** 0.5, 1e-4),
    ("noise", normal_samples(5000, seed=4, scale=2.0), 3, [], None, None, None),
]


@pytest.mark.parametrize("name,samples,blocks,indices,minimum_beta,peak_sigma,tolerance",
                         ANALYSIS_CASES, ids=[case[0] for case in ANALYSIS_CASES])
def test_analyze_impulsive_blocks(name, samples, blocks, indices, minimum_beta, peak_sigma, tolerance):
    result = orvane._analyze_impulsive_blocks(samples)
    assert type(result) is dict
    assert list(result) == ["blocks", "triggered_blocks", "triggered_block_indices", "minimum_beta",
                            "maximum_peak_sigma"]
    assert result["blocks"] == blocks
    assert result["triggered_blocks"] == len(indices)
    assert result["triggered_block_indices"] == indices
    assert type(result["minimum_beta"]) is float and type(result["maximum_peak_sigma"]) is float
    if minimum_beta is None:
        assert 0.8 < result["minimum_beta"] <= 5.0
        assert 0.0 < result["maximum_peak_sigma"] < 8.0
        return
    assert result["minimum_beta"] == minimum_beta
    assert result["maximum_peak_sigma"] == pytest.approx(peak_sigma, abs=tolerance)


@pytest.mark.parametrize(
    "samples,message",
    [
        (np.concatenate([impulses(2048, 5), [np.nan]]).astype(np.float32), "non-finite residual"),
        (np.array([1.0, np.inf, 2.0], dtype=np.float32), "non-finite residual"),
        (np.zeros((3, 2048), dtype=np.float32), "samples must be a one-dimensional array"),
    ],
    ids=["nan-in-last-block", "infinity", "two-dimensional"],
)
def test_analyze_impulsive_blocks_failures(samples, message):
    with pytest.raises(ValueError) as info:
        orvane._analyze_impulsive_blocks(samples)
    assert type(info.value) is ValueError
    assert str(info.value) == message


# ------------------------------------------------------------ _QuantizerBenchmark

@pytest.fixture(scope="module")
def designed():
    return orvane._QuantizerBenchmark(3.0, 1.0, 2.0, 0.0)


def test_benchmark_takes_keywords_in_order():
    quantizer = orvane._QuantizerBenchmark(rate=3.0, alpha=1.0, beta=2.0, peak=0.0)
    codes = quantizer.quantize(normal_samples(4000, seed=1, scale=3.0), "exact")
    # Rate 3 gives 8 levels: codes 0 ... 7, all reached by wide noise.
    assert sorted(set(codes.tolist())) == list(range(8))


@pytest.mark.parametrize(
    "arguments,message",
    [
        ((9.0, 1.0, 2.0, 0.0), "target rate must be finite and in [0, 8]"),
        ((-0.5, 1.0, 2.0, 0.0), "target rate must be finite and in [0, 8]"),
        ((float("inf"), 1.0, 2.0, 0.0), "target rate must be finite"),
        ((float("nan"), 1.0, 2.0, 0.0), "target rate must be finite"),
        ((3.0, 1.0, 0.1, 0.0), "invalid GED quantizer parameters"),
        ((3.0, -1.0, 2.0, 0.0), "invalid GED quantizer parameters"),
        ((3.0, 1.0, 2.0, float("inf")), "invalid GED quantizer parameters"),
    ],
    ids=["rate-9", "rate-negative", "rate-infinite", "rate-nan", "beta-0.1", "alpha-negative",
         "peak-infinite"],
)
def test_benchmark_constructor_failures(arguments, message):
    with pytest.raises(ValueError) as info:
        orvane._QuantizerBenchmark(*arguments)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_benchmark_constructor_refuses_non_numbers():
    with pytest.raises(TypeError):
        orvane._QuantizerBenchmark("3", 1.0, 2.0, 0.0)


def test_every_available_backend_name_gives_the_exact_codes(designed):
    samples = normal_samples(10007, seed=2, scale=1.5)
    exact = designed.quantize(samples, "exact")
    assert exact.dtype == np.uint8 and exact.shape == samples.shape
    for name in polynomial_backend_names():
        np.testing.assert_array_equal(designed.quantize(samples, name), exact, err_msg=name)


@pytest.mark.parametrize("name", ["neon", "AVX2", "Scalar", "exact ", "", "sse"])
def test_unknown_or_foreign_backend_is_unavailable(designed, name):
    with pytest.raises(ValueError) as info:
        designed.quantize(np.zeros(4, dtype=np.float32), name)
    assert str(info.value) == UNAVAILABLE


def test_avx512_name_follows_the_processor(designed):
    samples = np.zeros(4, dtype=np.float32)
    if orvane._simd_backend() == "avx512":
        assert designed.quantize(samples, "avx512").tolist() == [0, 0, 0, 0]
    else:
        with pytest.raises(ValueError, match=UNAVAILABLE):
            designed.quantize(samples, "avx512")


@pytest.mark.parametrize("name", ["exact", "scalar", "native"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_sample_fails_for_every_kernel(designed, name, bad):
    with pytest.raises(ValueError) as info:
        designed.quantize(np.array([0.5, bad], dtype=np.float32), name)
    assert str(info.value) == "quantizer input must be finite"


def test_backend_name_accepts_bytes(designed):
    samples = normal_samples(64, seed=3)
    np.testing.assert_array_equal(designed.quantize(samples, b"scalar"), designed.quantize(samples, "exact"))


def test_reconstruct_returns_the_codebook_value_of_each_code(designed):
    samples = normal_samples(3000, seed=6)
    codes = designed.quantize(samples, "exact")
    codebook = designed.reconstruct(np.arange(8, dtype=np.uint8))
    values = designed.reconstruct(codes)
    assert values.dtype == np.float32 and values.shape == samples.shape
    np.testing.assert_array_equal(values, codebook[codes])
    assert codebook[0] == 0.0
    # Negative codes 1 ... 4 rise towards the dead zone, positive codes 5 ... 7 away from it.
    assert np.all(np.diff(codebook[1:5]) > 0) and np.all(codebook[1:5] < 0)
    assert np.all(np.diff(codebook[5:]) > 0) and np.all(codebook[5:] > 0)


def test_reconstruct_rejects_a_code_beyond_the_codebook(designed):
    with pytest.raises(IndexError):
        designed.reconstruct(np.array([0, 8], dtype=np.uint8))


def test_fit_moves_reconstruction_values_to_sample_means():
    quantizer = orvane._QuantizerBenchmark(3.0, 1.0, 2.0, 0.0)
    samples = normal_samples(20000, seed=8, scale=0.5)
    codes = quantizer.quantize(samples, "exact")
    assert quantizer.fit(samples) is None
    codebook = quantizer.reconstruct(np.arange(8, dtype=np.uint8))
    for code in range(1, 8):
        members = samples[codes == code]
        if members.size:
            assert codebook[code] == np.float32(members.astype(np.float64).mean()), code
    # Thresholds are unchanged, so the codes are too.
    np.testing.assert_array_equal(quantizer.quantize(samples, "exact"), codes)


def test_fit_with_a_non_finite_sample_changes_nothing():
    quantizer = orvane._QuantizerBenchmark(3.0, 1.0, 2.0, 0.0)
    before = quantizer.reconstruct(np.arange(8, dtype=np.uint8))
    with pytest.raises(ValueError) as info:
        quantizer.fit(np.array([2.0, -2.0, np.nan], dtype=np.float32))
    assert str(info.value) == "quantizer training input must be finite"
    np.testing.assert_array_equal(quantizer.reconstruct(np.arange(8, dtype=np.uint8)), before)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda q: q.fit(np.zeros((2, 2), dtype=np.float32)), "samples must be a one-dimensional array"),
        (lambda q: q.quantize(np.zeros((2, 2), dtype=np.float32), "exact"),
         "samples must be a one-dimensional array"),
        (lambda q: q.reconstruct(np.zeros((2, 2), dtype=np.uint8)), "symbols must be a one-dimensional array"),
    ],
    ids=["fit", "quantize", "reconstruct"],
)
def test_methods_require_one_dimensional_arrays(designed, call, message):
    with pytest.raises(ValueError) as info:
        call(designed)
    assert str(info.value) == message


# ------------------------------------------------------------------ _simd_backend

def test_simd_backend_names_a_backend():
    assert orvane._simd_backend() in ("scalar", "avx2", "avx512")


FORCED_SCALAR = """
import numpy as np, orvane
print(orvane._simd_backend())
q = orvane._QuantizerBenchmark(3.0, 1.0, 2.0, 0.0)
x = (np.random.default_rng(0).normal(size=1000) * 2).astype(np.float32)
print((q.quantize(x, "native") == q.quantize(x, "exact")).all())
for name in ("avx2", "avx512"):
    try:
        q.quantize(x, name)
        print("available")
    except ValueError as error:
        print(error)
"""


@pytest.mark.parametrize(
    "value,forced",
    [("scalar", True), ("Scalar", False), ("scalar ", False), ("avx2", False)],
    ids=["scalar", "capital", "trailing-blank", "avx2"],
)
def test_orvane_simd_environment(value, forced):
    environment = dict(os.environ, ORVANE_SIMD=value)
    lines = subprocess.run([sys.executable, "-c", FORCED_SCALAR], env=environment, check=True,
                           capture_output=True, text=True).stdout.split("\n")
    unforced = subprocess.run([sys.executable, "-c", "import orvane; print(orvane._simd_backend())"],
                              env={k: v for k, v in os.environ.items() if k != "ORVANE_SIMD"}, check=True,
                              capture_output=True, text=True).stdout.strip()
    assert lines[1] == "True"
    if forced:
        assert lines[0] == "scalar"
        assert lines[2:4] == [UNAVAILABLE, UNAVAILABLE]
    else:
        assert lines[0] == unforced
