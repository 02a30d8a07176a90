"""The numcodecs codec "orvane": registry, configuration, encode and decode."""

import pickle

import numcodecs
import numpy as np
import pytest

import orvane
from orvane.numcodecs_codec import Orvane


def within_bound(decoded, samples, absolute_error):
    """The error-bounded promise: e plus the single-precision allowance."""
    allowance = np.maximum(np.abs(samples.astype(np.float64)), 1.0) * 2.0**-21
    return np.all(np.abs(decoded.astype(np.float64) - samples) <= absolute_error + allowance)


@pytest.fixture(scope="module")
def chunk():
    return np.cumsum(np.random.default_rng(5).standard_normal(6000)).astype(np.float32)


def test_registered_by_entry_point():
    codec = numcodecs.get_codec({"id": "orvane", "absolute_error": 0.5})
    assert type(codec) is Orvane
    assert codec.absolute_error == 0.5


@pytest.mark.parametrize("config", [
    pytest.param({}, id="defaults"),
    pytest.param({"format": "v6", "target_rate": 6.0, "deadzone": 0.5, "adaptive_tail": False, "index": True},
                 id="v6-rate"),
    pytest.param({"absolute_error": 0.01, "cast_float64": True}, id="error-bounded"),
])
def test_config_round_trip_and_pickle(config):
    codec = Orvane(**config)
    config_out = codec.get_config()
    assert config_out["id"] == "orvane" and config_out["format"] == config.get("format", "dense")
    assert numcodecs.get_codec(config_out) == codec
    assert Orvane.from_config({k: v for k, v in config_out.items() if k != "id"}) == codec
    assert pickle.loads(pickle.dumps(codec)) == codec


@pytest.mark.parametrize("config", [{"target_rate": 4.0}, {"absolute_error": 0.02}], ids=["rate", "error-bounded"])
def test_encode_writes_the_library_stream(chunk, config):
    codec = Orvane(format="v6", **config)
    stream = codec.encode(chunk.reshape(60, 100))
    expected = orvane.compress(chunk, target_rate=codec.target_rate, absolute_error=codec.absolute_error)
    assert stream == expected
    info = orvane.stream_info(stream)
    assert (info.version, info.sample_count) == (6, chunk.size)
    np.testing.assert_array_equal(codec.decode(stream), orvane.decompress(stream, chunk.size))


@pytest.mark.parametrize("config", [{"target_rate": 3.0}, {"absolute_error": 0.02}], ids=["rate", "error-bounded"])
def test_dense_by_default(chunk, config):
    codec = Orvane(**config)
    stream = codec.encode(chunk.reshape(60, 100))
    assert stream[:4] == b"ODSF"
    decoded = codec.decode(stream)
    np.testing.assert_array_equal(decoded, orvane.dense.decompress(stream))
    if "absolute_error" in config:
        # The dense format's bound is strict: no single-precision allowance.
        assert np.all(np.abs(decoded.astype(np.float64) - chunk) <= config["absolute_error"])
    else:
        assert len(stream) <= chunk.size * 3 // 8
    out = np.empty((60, 100), dtype=np.float32)
    assert codec.decode(stream, out=out) is out
    np.testing.assert_array_equal(out.ravel(), decoded)


def test_decode_into_out_is_zero_copy(chunk):
    codec = Orvane(format="v6", absolute_error=0.01)
    stream = codec.encode(chunk)
    out = np.empty((60, 100), dtype=np.float32)
    assert codec.decode(memoryview(stream), out=out) is out
    assert within_bound(out.ravel(), chunk, 0.01)


def test_float64_is_refused_unless_cast_is_asked(chunk, raises_exactly):
    with raises_exactly(TypeError, "orvane encodes float32 samples, not float64 "
                                   "(cast_float64=True rounds float64 to float32)"):
        Orvane().encode(chunk.astype(np.float64))
    with raises_exactly(TypeError, "orvane encodes float32 samples, not int32"):
        Orvane(cast_float64=True).encode(np.arange(10, dtype=np.int32))


def test_float64_cast_adds_at_most_half_a_float32_unit(chunk):
    samples = chunk.astype(np.float64) + 1e-5 * np.sin(np.arange(chunk.size))
    codec = Orvane(absolute_error=0.01, cast_float64=True)
    decoded = codec.decode(codec.encode(samples)).astype(np.float64)
    rounding = np.abs(samples) * 2.0**-24
    allowance = np.maximum(np.abs(samples), 1.0) * 2.0**-21
    assert np.all(np.abs(decoded - samples) <= 0.01 + allowance + rounding)


@pytest.mark.parametrize("config,error,message", [
    pytest.param({"format": "v7"}, ValueError, "unsupported orvane format 'v7'; this version writes 'dense' or 'v6'",
                 id="format"),
    pytest.param({"target_rate": 9.0}, ValueError, "target rate must be finite and in [2, 8]", id="rate"),
    pytest.param({"absolute_error": -1.0}, ValueError, "absolute error bound must be finite and non-negative",
                 id="bound"),
])
def test_settings_are_checked_at_construction(raises_exactly, config, error, message):
    with raises_exactly(error, message):
        Orvane(**config)
