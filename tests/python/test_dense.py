"""orvane.dense: the dense stream format's entry points."""

import struct

import numpy as np
import pytest

import orvane
from lock_probe import loop_progresses_during

dense = orvane.dense

SEGMENT = 256


def wave(count, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(count)
    return (np.sin(t * 0.01) * 3 + rng.normal(0, 0.02, count)).astype(np.float32)


@pytest.fixture(scope="module")
def signal():
    return wave(5 * SEGMENT + 17)


@pytest.fixture(scope="module")
def stream(signal):
    return dense.compress(signal, 1e-3, segment_size=SEGMENT)


def within(x, y, bound):
    return np.all(np.abs(y.astype(np.float64) - x.astype(np.float64)) <= bound)


@pytest.mark.parametrize("name", ["gas_sensor", "household_power", "ppg_wrist", "machine_temperature"])
@pytest.mark.parametrize("relative", [1e-2, 1e-3, 1e-4])
def test_every_sample_of_a_real_series_is_within_the_bound(real_signal, name, relative):
    x = real_signal(name, 200_000)
    bound = relative * (float(x.max()) - float(x.min()))
    data = dense.compress(x, bound)
    y = dense.decompress(data)
    assert y.dtype == np.float32 and y.shape == x.shape
    assert within(x, y, bound)
    assert dense.sample_count(data) == len(x)


def test_non_finite_samples_come_back_bit_for_bit():
    x = wave(1000)
    x[[3, 500, 999]] = [np.nan, np.inf, -np.inf]
    y = dense.decompress(dense.compress(x, 0.01))
    assert np.array_equal(x.view(np.uint32)[[3, 500, 999]], y.view(np.uint32)[[3, 500, 999]])
    finite = np.isfinite(x)
    assert within(x[finite], y[finite], 0.01)


def test_bytes_are_deterministic(signal):
    assert dense.compress(signal, 1e-3) == dense.compress(signal.copy(), 1e-3)


def test_empty_series_round_trips():
    assert len(dense.decompress(dense.compress(np.zeros(0, np.float32), 1.0))) == 0


def test_view_slices_equal_the_whole_decode(signal, stream):
    whole = dense.decompress(stream)
    view = dense.DenseView(stream)
    assert len(view) == view.sample_count == len(signal)
    assert view.segment_count == 6 and view.segment_size == SEGMENT and view.error_bound == 1e-3
    for sl in [slice(None), slice(0, 1), slice(SEGMENT - 1, SEGMENT + 1), slice(1000, None), slice(-5, None),
               slice(7, 7)]:
        assert np.array_equal(view[sl], whole[sl])
    assert np.array_equal(view.read(300, 10), whole[300:310])


def test_view_keeps_its_bytes_alive(signal):
    view = dense.DenseView(dense.compress(signal, 1e-3))
    assert within(signal[:100], view[:100], 1e-3)


@pytest.mark.parametrize("call, error, message", [
    (lambda v: v.read(len(v), 1), IndexError, "slice is out of range"),
    (lambda v: v[::2], ValueError, "slice step must be 1"),
], ids=["read-past-the-end", "step"])
def test_view_refuses_bad_ranges(stream, raises_exactly, call, error, message):
    with raises_exactly(error, message):
        call(dense.DenseView(stream))


@pytest.mark.parametrize("piece", [1, 100, SEGMENT, 1000])
def test_incremental_encoder_writes_the_one_shot_bytes(signal, stream, piece):
    encoder = dense.DenseEncoder(1e-3, segment_size=SEGMENT)
    parts = [encoder.push(signal[at:at + piece]) for at in range(0, len(signal), piece)]
    assert b"".join(parts) + encoder.finish() == stream


@pytest.mark.parametrize("piece", [1, 37, 4096])
def test_incremental_decoder_returns_the_whole_decode(stream, piece):
    decoder = dense.DenseDecoder()
    parts = [decoder.feed(stream[at:at + piece]) for at in range(0, len(stream), piece)]
    decoder.finish()
    assert decoder.finished
    assert np.array_equal(np.concatenate(parts), dense.decompress(stream))


def test_rate_mode_fits_the_budget_and_gains_with_rate(signal):
    errors = []
    for rate in [2, 3, 4, 6, 8]:
        data = dense.compress_to_rate(signal, rate)
        assert len(data) <= len(signal) * rate // 8
        errors.append(float(np.sum((dense.decompress(data).astype(np.float64) - signal) ** 2)))
    assert errors == sorted(errors, reverse=True) and len(set(errors)) == len(errors)


def _resign_header(data: bytearray):
    from conftest import crc32c
    data[16:20] = struct.pack("<I", crc32c(bytes(data[:16])))


def _damaged(stream, how):
    data = bytearray(stream)
    if how == "magic":
        data[0] ^= 1
    elif how == "version":
        data[4] = 9
        _resign_header(data)
    elif how == "body":
        data[30] ^= 1
    elif how == "truncated":
        del data[-1]
    elif how == "short":
        del data[3:]
    return bytes(data)


@pytest.mark.parametrize("how, error, message", [
    ("magic", "CorruptedStreamError", "not a dense stream"),
    ("version", "UnsupportedWireFormatError", "unsupported dense stream version"),
    ("body", "CorruptedStreamError", "dense segment checksum mismatch"),
    ("truncated", "CorruptedStreamError", "dense stream footer is missing"),
    ("short", "CorruptedStreamError", "dense stream is truncated"),
])
def test_readers_refuse_damaged_streams(stream, raises_exactly, how, error, message):
    data = _damaged(stream, how)
    error_class = getattr(orvane, error)
    with raises_exactly(error_class, message):
        dense.decompress(data)
    with raises_exactly(error_class, message):
        dense.DenseView(data)[:]


def test_incremental_decoder_reports_a_missing_footer(stream, raises_exactly):
    decoder = dense.DenseDecoder()
    decoder.feed(stream[:-1])
    with raises_exactly(orvane.CorruptedStreamError, "dense stream is truncated"):
        decoder.finish()


def test_incremental_decoder_refuses_trailing_bytes(stream, raises_exactly):
    decoder = dense.DenseDecoder()
    with raises_exactly(orvane.CorruptedStreamError, "dense stream has bytes after its footer"):
        decoder.feed(stream + b"\0")


def test_the_two_formats_refuse_each_other(signal, stream, raises_exactly):
    with raises_exactly(orvane.CorruptedStreamError, "invalid OrvaneStream magic"):
        orvane.decompress(stream, len(signal))
    with raises_exactly(orvane.CorruptedStreamError, "not a dense stream"):
        dense.decompress(orvane.compress(signal, absolute_error=1e-3))


@pytest.mark.parametrize("call, message", [
    (lambda x: dense.compress(x, 0.0), "error bound must be finite and positive"),
    (lambda x: dense.compress(x, float("nan")), "error bound must be finite and positive"),
    (lambda x: dense.compress(x, 0.1, segment_size=1000), "segment size must be a power of two from 256 to 65536"),
    (lambda x: dense.DenseEncoder(-1.0), "error bound must be finite and positive"),
    (lambda x: dense.compress_to_rate(x, 0.0), "rate must be finite and positive"),
    (lambda x: dense.compress(x.reshape(2, -1), 0.1), "data must be a one-dimensional array"),
], ids=["zero-bound", "nan-bound", "segment-size", "encoder-bound", "rate", "two-dimensional"])
def test_writer_arguments(signal, raises_exactly, call, message):
    with raises_exactly(ValueError, message):
        call(signal[:100])


def test_rate_budget_that_no_bound_meets(raises_exactly):
    with raises_exactly(orvane.RateBudgetError, "no error bound fits the rate budget"):
        dense.compress_to_rate(wave(100), 0.01)


def test_finished_encoder_refuses_more(raises_exactly):
    encoder = dense.DenseEncoder(0.1)
    encoder.finish()
    with raises_exactly(RuntimeError, "dense stream is already finished"):
        encoder.push(wave(10))


def test_codec_work_releases_the_interpreter_lock():
    x = wave(2_000_000)
    data = dense.compress(x, 1e-3)
    assert loop_progresses_during(lambda: dense.compress(x, 1e-3), attempts=10)
    assert loop_progresses_during(lambda: dense.decompress(data), attempts=10)


def test_samples_on_a_resolution_grid_come_back_exactly():
    rng = np.random.default_rng(4)
    x = (np.cumsum(rng.integers(-3, 4, 20_000)) * 0.002).astype(np.float32)
    data = dense.compress(x, 1e-7)
    assert np.array_equal(dense.decompress(data), x)
    assert len(data) < len(x)
