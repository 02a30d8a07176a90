"""Orvane in Zarr: the format 3 array-to-bytes codec and, for format 2, the
numcodecs codec, each on a LocalStore on disk."""

import pickle

import numpy as np
import pytest
import zarr
from zarr.storage import LocalStore

import orvane
from orvane.numcodecs_codec import Orvane
from orvane.zarr_codec import OrvaneCodec

ERROR = 0.01


def within_bound(decoded, samples, absolute_error=ERROR):
    allowance = np.maximum(np.abs(samples.astype(np.float64)), 1.0) * 2.0**-21
    return np.all(np.abs(decoded.astype(np.float64) - samples) <= absolute_error + allowance)


@pytest.fixture(scope="module")
def series():
    return np.cumsum(np.random.default_rng(11).standard_normal(60_000)).astype(np.float32)


def create(path, zarr_format, shape, chunks):
    if zarr_format == 3:
        codecs = {"serializer": {"name": "orvane", "configuration": {"absolute_error": ERROR}},
                  "compressors": None}
    else:
        codecs = {"compressors": Orvane(absolute_error=ERROR), "filters": None}
    return zarr.create_array(LocalStore(path), shape=shape, chunks=chunks, dtype="float32",
                             zarr_format=zarr_format, fill_value=0.0, **codecs)


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_write_reopen_read_resize_and_read_a_region(tmp_path, series, zarr_format):
    array = create(tmp_path / "a.zarr", zarr_format, shape=(50_000,), chunks=(20_000,))
    array[:] = series[:50_000]

    reopened = zarr.open_array(LocalStore(tmp_path / "a.zarr"))
    assert within_bound(reopened[:], series[:50_000])
    chunk_key = "c/0" if zarr_format == 3 else "0"
    stored = (tmp_path / "a.zarr" / chunk_key).read_bytes()
    assert orvane.stream_info(stored).sample_count == 20_000

    reopened.resize((60_000,))
    reopened[50_000:] = series[50_000:]
    again = zarr.open_array(LocalStore(tmp_path / "a.zarr"))
    assert again.shape == (60_000,)
    assert within_bound(again[:], series)
    assert within_bound(again[39_990:40_017], series[39_990:40_017])


def test_format3_metadata_names_the_codec(tmp_path):
    array = create(tmp_path / "m.zarr", 3, shape=(4096,), chunks=(4096,))
    assert list(array.metadata.to_dict()["codecs"]) == [{"name": "orvane", "configuration": {
        "format": "v6", "target_rate": 4.0, "absolute_error": ERROR, "deadzone": 0.3, "index": True,
        "adaptive_tail": True}}]
    codec = array.metadata.codecs[0]
    assert type(codec) is OrvaneCodec
    assert pickle.loads(pickle.dumps(codec)) == codec


def test_format3_refuses_other_dtypes(tmp_path):
    with pytest.raises(ValueError, match="orvane encodes float32 arrays, not float64"):
        zarr.create_array(LocalStore(tmp_path / "d.zarr"), shape=(100,), chunks=(100,), dtype="float64",
                          serializer=OrvaneCodec(), compressors=None)


def test_two_dimensional_chunks_round_trip(tmp_path, series):
    samples = series[:40_000].reshape(200, 200)
    array = zarr.create_array(LocalStore(tmp_path / "2d.zarr"), shape=samples.shape, chunks=(100, 100),
                              dtype="float32", serializer=OrvaneCodec(absolute_error=ERROR), compressors=None)
    array[:] = samples
    reopened = zarr.open_array(LocalStore(tmp_path / "2d.zarr"))
    assert within_bound(reopened[:], samples)
    assert within_bound(reopened[37:151, 90:110], samples[37:151, 90:110])
