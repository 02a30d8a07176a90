"""orvane.compress: argument handling, failures, error-bounded round trips and threads."""

import struct
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import orvane
from lock_probe import loop_progresses_during

NON_FINITE = "input contains a non-finite value"
EMPTY_RATE = "an empty stream cannot satisfy a zero-byte rate budget"
ONE_DIMENSIONAL = "samples must be a one-dimensional array"


def _signal(count: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(count)
    return (3 * np.sin(t / 40.0) + 0.1 * rng.standard_normal(count)).astype(np.float32)


def _allowance(samples: np.ndarray, bound: float) -> np.ndarray:
    """The bound plus the single-precision slack, formed in float32 as the coder forms it."""
    magnitude = np.maximum(np.abs(samples), np.float32(1.0))
    return np.float32(bound) + magnitude * np.float32(2.0 ** -21)


def _assert_within_bound(samples: np.ndarray, decoded: np.ndarray, bound: float) -> None:
    error = np.abs(samples - decoded)
    assert error.dtype == np.float32
    worst = int(np.argmax(error - _allowance(samples, bound)))
    assert np.all(error <= _allowance(samples, bound)), (
        f"sample {worst}: {samples[worst]} decoded as {decoded[worst]}")


# --------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("convert", [
    pytest.param(lambda x: x.tolist(), id="list"),
    pytest.param(lambda x: x.astype(np.float64), id="float64"),
    pytest.param(lambda x: np.repeat(x, 2)[::2], id="strided-view"),
    pytest.param(lambda x: tuple(x.tolist()), id="tuple"),
])
def test_other_array_likes_are_cast_to_float32_first(convert):
    samples = _signal(3000)
    expected = orvane.compress(samples, absolute_error=0.01)
    assert orvane.compress(convert(samples), absolute_error=0.01) == expected


@pytest.mark.parametrize("samples", [
    pytest.param(np.zeros((2, 3), dtype=np.float32), id="two-dimensional"),
    pytest.param(np.array(1.0, dtype=np.float32), id="zero-dimensional"),
    pytest.param(np.zeros((0, 4), dtype=np.float32), id="empty-two-dimensional"),
])
def test_samples_must_be_one_dimensional(raises_exactly, samples):
    with raises_exactly(ValueError, ONE_DIMENSIONAL):
        orvane.compress(samples, absolute_error=0.5)


@pytest.mark.parametrize("kwargs", [
    pytest.param({"target_rate": "4"}, id="string-rate"),
    pytest.param({"absolute_error": None}, id="none-bound"),
    pytest.param({"enable_index": [1]}, id="list-flag"),
    pytest.param({"adaptive_tail": "yes"}, id="string-flag"),
    pytest.param({"samples_": 1}, id="unknown-keyword"),
])
def test_refused_arguments_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        orvane.compress(_signal(10), **kwargs)


def test_positional_order_is_rate_bound_deadzone_index_tail():
    samples = _signal(100)
    stream = orvane.compress(samples, 4.0, 0.25, 0.3, True, True)
    assert stream == orvane.compress(samples, absolute_error=0.25, enable_index=True)
    flags = struct.unpack_from("<I", stream, 20)[0]
    assert flags == 3


def test_settings_accept_ints_and_numpy_scalars():
    samples = _signal(100)
    expected = orvane.compress(samples, absolute_error=0.5, enable_index=True)
    assert orvane.compress(samples, target_rate=4, absolute_error=np.float32(0.5),
                           enable_index=np.True_) == expected
    assert orvane.compress(samples, absolute_error=0.5, enable_index=1) == expected


def test_settings_are_rounded_to_single_precision():
    samples = _signal(2048)
    bound = 0.1
    stream = orvane.compress(samples, absolute_error=bound)
    model_scale = struct.unpack_from("<f", stream, 64 + 4 + 12)[0]
    assert np.float32(model_scale) == np.float32(bound) + np.float32(bound)
    assert orvane.compress(samples, absolute_error=float(np.float32(bound))) == stream


def test_result_is_bytes_and_the_input_is_untouched():
    samples = _signal(5000)
    before = samples.copy()
    stream = orvane.compress(samples, absolute_error=0.01)
    assert type(stream) is bytes
    np.testing.assert_array_equal(samples, before)


# --------------------------------------------------------------------------
# Empty input


def test_empty_input_in_rate_mode_has_no_budget(raises_exactly):
    with raises_exactly(orvane.RateBudgetError, EMPTY_RATE):
        orvane.compress(np.array([], dtype=np.float32))


@pytest.mark.parametrize("enable_index, length, flags", [(False, 64, 1), (True, 76, 3)],
                         ids=["plain", "indexed"])
def test_empty_input_in_error_bounded_mode(enable_index, length, flags):
    stream = orvane.compress(np.array([], dtype=np.float32), absolute_error=0.1, enable_index=enable_index)
    assert len(stream) == length
    assert struct.unpack_from("<IHHQII", stream) == (0x4F52564E, 6, 0, 0, 0, flags)
    assert orvane.decompress(stream, 0).shape == (0,)


# --------------------------------------------------------------------------
# Failures


def _with(value, position, count=5000):
    samples = _signal(count)
    samples[position] = value
    return samples


def _ramp_to_float_max():
    return (np.arange(64) * np.float32(5e36)).astype(np.float32)


FAILURES = [
    pytest.param(_signal(10), {"target_rate": 1.0}, ValueError, "target rate must be finite and in [2, 8]",
                 id="rate-below-range"),
    pytest.param(_signal(10), {"deadzone": -0.5}, ValueError, "deadzone factor must be finite and non-negative",
                 id="negative-deadzone"),
    pytest.param(_signal(10), {"absolute_error": float("inf")}, ValueError,
                 "absolute error bound must be finite and non-negative", id="infinite-bound"),
    pytest.param(_signal(10), {"target_rate": 9.0, "absolute_error": -1.0}, ValueError,
                 "target rate must be finite and in [2, 8]", id="first-setting-check-wins"),
    pytest.param(_with(np.nan, 0), {"absolute_error": 0.1}, ValueError, NON_FINITE, id="nan-first"),
    pytest.param(_with(np.inf, 4999), {"absolute_error": 0.1, "enable_index": True}, ValueError, NON_FINITE,
                 id="infinity-last"),
    pytest.param(_with(-np.inf, 2), {}, ValueError, NON_FINITE, id="infinity-in-rate-mode"),
    pytest.param(_signal(10), {"absolute_error": 2e38}, ValueError,
                 "absolute error bound is too large or too small", id="step-overflows"),
    pytest.param(np.ones(3, dtype=np.float32), {"absolute_error": 1e-30}, OverflowError,
                 "error-bounded residual quantum overflow", id="tiny-bound"),
    pytest.param(np.array([3.4e38], dtype=np.float32), {"absolute_error": 1e38}, OverflowError,
                 "requested error bound is not representable for input scale", id="bound-not-representable"),
    pytest.param(_ramp_to_float_max(), {"absolute_error": 1e35}, OverflowError, "predictor overflow",
                 id="prediction-overflows"),
]


@pytest.mark.parametrize("samples, kwargs, exception, message", FAILURES)
def test_failures(raises_exactly, samples, kwargs, exception, message):
    with raises_exactly(exception, message):
        orvane.compress(samples, **kwargs)


def test_codec_failures_are_not_stream_errors():
    with pytest.raises(ValueError) as info:
        orvane.compress(_with(np.nan, 1), absolute_error=0.1)
    assert not isinstance(info.value, orvane.StreamError)


# --------------------------------------------------------------------------
# Round trips


def _shapes(count):
    rng = np.random.default_rng(1)
    t = np.arange(count)
    return {
        "zeros": np.zeros(count),
        "sine": np.sin(2 * np.pi * t / 8),
        "noisy-sine": 20 * np.sin(t / 150) + rng.normal(0, 0.05, count),
        "random-walk": np.cumsum(rng.normal(0, 1, count)),
        "steps": np.where((t // 700) % 2 == 0, -4.0, 9.0),
        "impulses": np.where(rng.random(count) < 0.01, 500.0, 0.0),
        "huge": rng.normal(0, 1e25, count),
        "tiny": rng.normal(0, 1e-25, count),
    }


SHAPES = list(_shapes(1))


@pytest.mark.parametrize("relative", [1e-5, 1e-2, 0.5], ids=["1e-5", "1e-2", "0.5"])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("enable_index", [False, True], ids=["plain", "indexed"])
def test_round_trip_stays_within_the_bound(shape, relative, enable_index):
    samples = _shapes(5000)[shape].astype(np.float32)
    scale = float(np.max(np.abs(samples))) or 1.0
    bound = float(np.float32(relative * scale))
    stream = orvane.compress(samples, absolute_error=bound, enable_index=enable_index)
    decoded = orvane.decompress(stream, len(samples))
    _assert_within_bound(samples, decoded, bound)


@pytest.mark.parametrize("name", ["gas_sensor", "household_power", "ppg_wrist", "machine_temperature"])
@pytest.mark.parametrize("fraction", [1e-2, 1e-4], ids=["1e-2", "1e-4"])
def test_real_series_round_trip_within_the_bound(real_signal, name, fraction):
    samples = real_signal(name, 200_000)
    bound = float(np.float32(fraction * float(samples.max() - samples.min())))
    stream = orvane.compress(samples, absolute_error=bound, enable_index=True)
    assert len(stream) < samples.nbytes
    decoded = orvane.decompress(stream, len(samples))
    _assert_within_bound(samples, decoded, bound)
    view = orvane.IndexedStreamView(stream)
    np.testing.assert_array_equal(view.decompress_slice(3000, 7000), decoded[3000:10000])


@pytest.mark.parametrize("count", [1, 2048, 2049, 5000, 12345])
def test_indexed_slices_agree_with_the_whole_decode(count):
    samples = _signal(count, seed=count)
    stream = orvane.compress(samples, absolute_error=0.003, enable_index=True)
    whole = orvane.decompress(stream, count)
    view = orvane.IndexedStreamView(stream)
    assert view.sample_count == count
    rng = np.random.default_rng(count)
    ranges = [(0, count), (count - 1, 1), (0, 0)]
    for _ in range(20):
        start = int(rng.integers(0, count + 1))
        ranges.append((start, int(rng.integers(0, count - start + 1))))
    for start, length in ranges:
        np.testing.assert_array_equal(view.decompress_slice(start, length), whole[start:start + length])
        np.testing.assert_array_equal(orvane.decompress_slice(stream, start, length), whole[start:start + length])


def test_plain_stream_is_refused_by_the_indexed_view():
    stream = orvane.compress(_signal(3000), absolute_error=0.01)
    with pytest.raises(orvane.CorruptedStreamError):
        orvane.IndexedStreamView(stream)


# --------------------------------------------------------------------------
# Threads


def test_threads_compressing_at_once_get_what_one_thread_gets():
    inputs = [(_signal(40_000 + 977 * i, seed=i), {"absolute_error": 0.001 * (i + 1), "enable_index": i % 2 == 0})
              for i in range(8)]
    alone = [orvane.compress(samples, **kwargs) for samples, kwargs in inputs]
    barrier = threading.Barrier(4)

    def worker(offset):
        barrier.wait()
        return [orvane.compress(samples, **kwargs) for samples, kwargs in inputs[offset:] + inputs[:offset]]

    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(worker, range(4)))
    for offset, results in enumerate(together):
        assert results == alone[offset:] + alone[:offset]


@pytest.fixture(scope="module")
def long_signal():
    return _signal(4_000_000, seed=9)


def test_interpreter_thread_progresses_during_long_compression(long_signal):
    assert loop_progresses_during(lambda: orvane.compress(long_signal, absolute_error=1e-4), attempts=10)


def test_loop_thread_is_stopped_by_a_call_that_holds_the_lock():
    assert not loop_progresses_during(lambda: sum(range(3_000_000)), attempts=3)
