import gc
import struct

import numpy as np
import pytest

import orvane
from stream_patches import put

OUT_OF_RANGE = "requested slice exceeds stream sample range"


def _module_slice(stream, start, count):
    return orvane.decompress_slice(stream, start, count)


def _view_slice(stream, start, count):
    return orvane.IndexedStreamView(stream).decompress_slice(start, count)


SLICERS = [pytest.param(_module_slice, id="module-function"), pytest.param(_view_slice, id="view-method")]


@pytest.mark.parametrize("count", [0, 1, 2047, 2048, 2049, 5000])
def test_view_reports_sample_and_block_counts(streams, count):
    view = orvane.IndexedStreamView(streams.build_stream(streams.friendly_samples(count), indexed=True))
    assert view.sample_count == count
    assert view.block_count == -(-count // 2048)


@pytest.mark.parametrize("options", [pytest.param({}, id="codebook"),
                                     pytest.param({"error_bounded": True}, id="error-bounded")])
@pytest.mark.parametrize("slicer", SLICERS)
def test_whole_range_equals_decompress(streams, slicer, options):
    samples = streams.friendly_samples(5000, seed=11)
    stream = streams.build_stream(samples, indexed=True, **options)
    whole = orvane.decompress(stream, len(samples))

    result = slicer(stream, 0, len(samples))

    assert result.dtype == np.float32 and result.shape == (len(samples),) and result.flags.c_contiguous
    np.testing.assert_array_equal(result, whole)


RANGES = [
    pytest.param(0, 10, id="head-of-first-block"),
    pytest.param(100, 1000, id="inside-one-block"),
    pytest.param(2040, 16, id="across-first-boundary"),
    pytest.param(1000, 3000, id="across-three-blocks"),
    pytest.param(4095, 2, id="across-second-boundary"),
    pytest.param(4999, 1, id="last-sample"),
    pytest.param(4096, 904, id="whole-partial-last-block"),
    pytest.param(5000, 0, id="empty-at-end"),
    pytest.param(0, 0, id="empty-at-start"),
]


@pytest.mark.parametrize("start,count", RANGES)
@pytest.mark.parametrize("slicer", SLICERS)
def test_slice_returns_the_requested_samples(indexed_stream, slicer, start, count):
    stream, samples = indexed_stream
    result = slicer(stream, start, count)
    assert result.shape == (count,)
    np.testing.assert_array_equal(result, samples[start:start + count])


BEYOND = [
    pytest.param(5001, 0, id="empty-past-end"),
    pytest.param(4999, 2, id="one-past-end"),
    pytest.param(0, 5001, id="longer-than-stream"),
    pytest.param(2**64 - 1, 1, id="huge-start"),
]


@pytest.mark.parametrize("start,count", BEYOND)
@pytest.mark.parametrize("slicer", SLICERS)
def test_range_beyond_stream_raises_index_error(indexed_stream, raises_exactly, slicer, start, count):
    stream, _ = indexed_stream
    with raises_exactly(IndexError, OUT_OF_RANGE):
        slicer(stream, start, count)


def test_empty_indexed_stream(streams, raises_exactly):
    stream = streams.build_stream(np.zeros(0, dtype=np.float32), indexed=True)
    view = orvane.IndexedStreamView(stream)
    assert (view.sample_count, view.block_count) == (0, 0)
    assert view.decompress_slice(0, 0).shape == (0,)
    with raises_exactly(IndexError, OUT_OF_RANGE):
        view.decompress_slice(1, 0)


def test_view_stays_usable_after_a_failed_slice(indexed_stream, raises_exactly):
    stream, samples = indexed_stream
    view = orvane.IndexedStreamView(stream)
    with raises_exactly(IndexError, OUT_OF_RANGE):
        view.decompress_slice(4999, 2)
    np.testing.assert_array_equal(view.decompress_slice(4990, 10), samples[4990:])


# (stream fixture, damage, class, message)
INVALID_STREAMS = [
    pytest.param("plain", lambda s: s, "CorruptedStreamError", "stream does not contain a block index",
                 id="no-index"),
    pytest.param("indexed", lambda s: put(s, 4, "<H", 5), "DeprecatedWireFormatError",
                 "Wire format v5 indexed footers are deprecated. Re-encode using v6.", id="version-5-indexed"),
    pytest.param("indexed", lambda s: put(s, 4, "<H", 7), "UnsupportedWireFormatError",
                 "unsupported OrvaneStream wire format version", id="version-7"),
    pytest.param("indexed", lambda s: s[:-1], "CorruptedStreamError", "block index CRC32-C mismatch",
                 id="footer-cut"),
    pytest.param("indexed", lambda s: s[:75], "CorruptedStreamError", "indexed stream is too short",
                 id="shorter-than-header-and-footer"),
]


@pytest.mark.parametrize("which,damage,class_name,message", INVALID_STREAMS)
def test_invalid_indexed_stream_raises(plain_stream, indexed_stream, raises_exactly,
                                       which, damage, class_name, message):
    stream, _ = plain_stream if which == "plain" else indexed_stream
    data = damage(stream)
    exception_class = getattr(orvane, class_name)
    with raises_exactly(exception_class, message):
        orvane.IndexedStreamView(data)
    with raises_exactly(exception_class, message):
        orvane.decompress_slice(data, 0, 0)


def test_damaged_block_outside_the_range_does_not_matter(indexed_stream, raises_exactly):
    stream, samples = indexed_stream
    first_record_size = (struct.unpack_from("<I", stream, 64)[0] + 71) & ~63
    second_record = 64 + first_record_size
    damaged = bytearray(stream)
    damaged[second_record + 40] ^= 0x01  # a body byte of block 1
    damaged = bytes(damaged)

    view = orvane.IndexedStreamView(damaged)
    np.testing.assert_array_equal(view.decompress_slice(0, 2048), samples[:2048])
    np.testing.assert_array_equal(view.decompress_slice(4096, 904), samples[4096:])
    with raises_exactly(orvane.CorruptedStreamError, "block CRC32-C mismatch"):
        view.decompress_slice(2047, 2)
    with raises_exactly(orvane.CorruptedStreamError, "block CRC32-C mismatch"):
        orvane.decompress(damaged, len(samples))


REFUSED = [
    pytest.param(lambda s: (bytearray(s), 0, 1), id="bytearray"),
    pytest.param(lambda s: (memoryview(s), 0, 1), id="memoryview"),
    pytest.param(lambda s: (s, 0, -1), id="negative-count"),
    pytest.param(lambda s: (s, -1, 1), id="negative-start"),
    pytest.param(lambda s: (s, 0.0, 1), id="float-start"),
]


@pytest.mark.parametrize("arguments", REFUSED)
def test_module_function_refuses_argument_kinds(indexed_stream, raises_exactly, arguments):
    stream, _ = indexed_stream
    with raises_exactly(TypeError):
        orvane.decompress_slice(*arguments(stream))


@pytest.mark.parametrize("data", [pytest.param(bytearray, id="bytearray"),
                                  pytest.param(memoryview, id="memoryview"),
                                  pytest.param(lambda s: np.frombuffer(s, dtype=np.uint8), id="uint8-array")])
def test_view_accepts_only_bytes(indexed_stream, raises_exactly, data):
    stream, _ = indexed_stream
    with raises_exactly(TypeError):
        orvane.IndexedStreamView(data(stream))


def test_view_method_refuses_negative_count(indexed_stream, raises_exactly):
    stream, _ = indexed_stream
    with raises_exactly(TypeError):
        orvane.IndexedStreamView(stream).decompress_slice(0, -1)


@pytest.mark.parametrize("slicer", SLICERS)
def test_result_is_allocated_before_the_range_is_checked(indexed_stream, raises_exactly, slicer):
    # The range is far out of the stream, yet NumPy's refusal to allocate comes first.
    stream, _ = indexed_stream
    with raises_exactly(ValueError):
        slicer(stream, 0, 2**62)


def test_properties_are_read_only(indexed_stream):
    view = orvane.IndexedStreamView(indexed_stream[0])
    with pytest.raises(AttributeError):
        view.sample_count = 1
    with pytest.raises(AttributeError):
        view.block_count = 1


class _TrackedBytes(bytes):
    """A bytes object that reports when the interpreter frees it."""

    freed: list[bool]

    def __del__(self):
        self.freed.append(True)


def test_view_holds_its_bytes_for_its_lifetime(indexed_stream):
    stream, samples = indexed_stream
    freed: list[bool] = []
    data = _TrackedBytes(stream)
    data.freed = freed
    view = orvane.IndexedStreamView(data)
    del data
    gc.collect()

    assert freed == []
    np.testing.assert_array_equal(view.decompress_slice(2040, 16), samples[2040:2056])

    del view
    gc.collect()
    assert freed == [True]


def test_view_built_from_a_temporary_still_decodes(streams):
    samples = streams.friendly_samples(3000, seed=5)
    view = orvane.IndexedStreamView(streams.build_stream(samples, indexed=True))
    gc.collect()
    np.testing.assert_array_equal(view.decompress_slice(0, 3000), samples)


def test_failed_construction_drops_its_reference(plain_stream):
    freed: list[bool] = []
    data = _TrackedBytes(plain_stream[0])
    data.freed = freed
    with pytest.raises(orvane.CorruptedStreamError):
        orvane.IndexedStreamView(data)
    del data
    gc.collect()
    assert freed == [True]


@pytest.mark.parametrize("settings", [pytest.param({}, id="rate"),
                                      pytest.param({"absolute_error": 0.01}, id="error-bounded")])
@pytest.mark.parametrize("name,limit", [pytest.param("machine_temperature", None, id="machine-temperature"),
                                        pytest.param("ppg_wrist", 60_000, id="ppg-wrist")])
def test_slices_of_compressed_real_data_equal_decompress(real_signal, name, limit, settings):
    signal = real_signal(name, limit)
    stream = orvane.compress(signal, enable_index=True, **settings)
    whole = orvane.decompress(stream, len(signal))
    view = orvane.IndexedStreamView(stream)
    assert (view.sample_count, view.block_count) == (len(signal), -(-len(signal) // 2048))

    n = len(signal)
    for start, count in [(0, n), (0, 1), (2047, 2), (n // 3, n // 3), (n - 2049, 2049), (n, 0)]:
        expected = whole[start:start + count]
        np.testing.assert_array_equal(view.decompress_slice(start, count), expected)
        np.testing.assert_array_equal(orvane.decompress_slice(stream, start, count), expected)
