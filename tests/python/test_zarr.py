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
    # Format 3 chunks are OrvaneStreams (the codec's default there, for partial reads); format 2 chunks come
    # from the numcodecs codec, which writes the dense format by default.
    stored_count = orvane.stream_info(stored).sample_count if zarr_format == 3 else orvane.dense.sample_count(stored)
    assert stored_count == 20_000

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


class CountingStore(LocalStore):
    """A LocalStore that counts the chunk bytes it hands out."""

    chunk_bytes_read = 0

    async def get(self, key, prototype, byte_range=None):
        buffer = await super().get(key, prototype, byte_range)
        if buffer is not None and key.startswith("c/"):
            type(self).chunk_bytes_read += len(buffer)
        return buffer


def test_a_region_of_a_large_chunk_reads_only_the_blocks_it_touches(tmp_path, series):
    samples = np.tile(series, 17)[:1_000_000]
    array = zarr.create_array(LocalStore(tmp_path / "big.zarr"), shape=samples.shape, chunks=(1_000_000,),
                              dtype="float32", serializer=OrvaneCodec(absolute_error=ERROR), compressors=None)
    array[:] = samples
    stream = (tmp_path / "big.zarr" / "c" / "0").read_bytes()
    view = orvane.IndexedStreamView(stream)

    CountingStore.chunk_bytes_read = 0
    reopened = zarr.open_array(CountingStore(tmp_path / "big.zarr", read_only=True))
    region = reopened[500_000:500_010]

    np.testing.assert_array_equal(region, view.decompress_slice(500_000, 10))
    index = orvane.BlockIndex(stream[:64], stream[-(16 * view.block_count + 12):], len(stream))
    first, last = index.record_range(500_000, 10)
    footer = 16 * view.block_count + 12
    # Block 244 alone: the header, the footer and one record, out of 489 records.
    assert (first, last) == index.record_range(244 * 2048, 2048)
    assert CountingStore.chunk_bytes_read == 64 + footer + (last - first)
    assert last - first < len(stream) / 400
    assert within_bound(reopened[499_000:503_000:7], samples[499_000:503_000:7])


def test_block_index_decodes_a_range_from_fetched_pieces(series, raises_exactly):
    stream = orvane.compress(series, absolute_error=ERROR, enable_index=True)
    footer_size = orvane.BlockIndex.footer_size(stream[:64], len(stream))
    index = orvane.BlockIndex(memoryview(stream)[:64], stream[-footer_size:], len(stream))
    assert (index.sample_count, index.block_count) == (60_000, 30)
    first, last = index.record_range(4000, 200)
    np.testing.assert_array_equal(index.decompress_slice(stream[first:last], first, 4000, 200),
                                  orvane.decompress_slice(stream, 4000, 200))
    with raises_exactly(ValueError, "records do not cover the slice"):
        index.decompress_slice(stream[first:last - 1], first, 4000, 200)
    with raises_exactly(orvane.CorruptedStreamError, "stream does not contain a block index"):
        orvane.BlockIndex.footer_size(orvane.compress(series)[:64], len(stream))
