import numpy as np
import pytest

import orvane
from stream_patches import put, flip


ROUND_TRIPS = [
    pytest.param(0, {}, id="empty"),
    pytest.param(0, {"indexed": True}, id="empty-indexed"),
    pytest.param(0, {"error_bounded": True}, id="empty-error-bounded"),
    pytest.param(1, {}, id="one-sample"),
    pytest.param(2048, {}, id="one-full-block"),
    pytest.param(2049, {}, id="full-block-and-one"),
    pytest.param(5000, {"indexed": True}, id="three-blocks-indexed"),
    pytest.param(5000, {"error_bounded": True}, id="error-bounded"),
    pytest.param(5000, {"error_bounded": True, "indexed": True}, id="error-bounded-indexed"),
    pytest.param(2049, {"version": 5}, id="version-5-without-index"),
]


@pytest.mark.parametrize("count,options", ROUND_TRIPS)
def test_decompress_returns_every_sample(streams, count, options):
    samples = streams.friendly_samples(count, seed=count)
    stream = streams.build_stream(samples, **options)

    result = orvane.decompress(stream, count)

    assert result.dtype == np.float32
    assert result.shape == (count,)
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    np.testing.assert_array_equal(result, samples)


@pytest.mark.parametrize("count,options", ROUND_TRIPS)
def test_decompress_into_fills_the_destination(streams, count, options):
    samples = streams.friendly_samples(count, seed=count)
    stream = streams.build_stream(samples, **options)
    destination = np.full(count, np.nan, dtype=np.float32)

    assert orvane._decompress_into(stream, count, destination) is None
    np.testing.assert_array_equal(destination, samples)


def test_decompress_into_four_byte_integers_receives_bit_patterns(plain_stream):
    stream, samples = plain_stream
    destination = np.zeros(len(samples), dtype=np.int32)

    orvane._decompress_into(stream, len(samples), destination)

    np.testing.assert_array_equal(destination, samples.view(np.int32))


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class _BytesSubclass(bytes):
    pass


ACCEPTED_ARGUMENTS = [
    pytest.param(lambda data, n: (_BytesSubclass(data), n), id="bytes-subclass"),
    pytest.param(lambda data, n: (data, np.int64(n)), id="numpy-integer"),
    pytest.param(lambda data, n: (data, _Index(n)), id="object-with-index"),
    pytest.param(lambda data, n: (data, np.float32(n + 0.5)), id="numpy-float32-truncated"),
]


@pytest.mark.parametrize("arguments", ACCEPTED_ARGUMENTS)
def test_decompress_accepts_argument_kinds(plain_stream, arguments):
    stream, samples = plain_stream
    np.testing.assert_array_equal(orvane.decompress(*arguments(stream, len(samples))), samples)


REFUSED_ARGUMENTS = [
    pytest.param(lambda data, n: (bytearray(data), n), id="bytearray"),
    pytest.param(lambda data, n: (memoryview(data), n), id="memoryview"),
    pytest.param(lambda data, n: (np.frombuffer(data, dtype=np.uint8), n), id="uint8-array"),
    pytest.param(lambda data, n: (data, -1), id="negative-length"),
    pytest.param(lambda data, n: (data, float(n)), id="float-length"),
    pytest.param(lambda data, n: (data, 2**64), id="length-beyond-64-bits"),
    pytest.param(lambda data, n: (data, str(n)), id="string-length"),
]


@pytest.mark.parametrize("arguments", REFUSED_ARGUMENTS)
def test_decompress_refuses_argument_kinds(plain_stream, raises_exactly, arguments):
    stream, samples = plain_stream
    with raises_exactly(TypeError):
        orvane.decompress(*arguments(stream, len(samples)))


LENGTH = "output length does not match stream"
FRAMING = "inconsistent stream framing"

# (which fixture, how to damage it, length change, class, message)
CORRUPTIONS = [
    pytest.param("plain", lambda s: s, 1, "CorruptedStreamError", LENGTH, id="one-sample-too-many"),
    pytest.param("plain", lambda s: s, -1, "CorruptedStreamError", LENGTH, id="one-sample-too-few"),
    pytest.param("plain", lambda s: b"", 0, "CorruptedStreamError", "OrvaneStream buffer overrun",
                 id="no-bytes"),
    pytest.param("plain", lambda s: flip(s, 0), 0, "CorruptedStreamError", "invalid OrvaneStream magic",
                 id="bad-magic"),
    pytest.param("plain", lambda s: put(s, 4, "<H", 7), 0, "UnsupportedWireFormatError",
                 "unsupported OrvaneStream wire format version", id="version-7"),
    pytest.param("indexed", lambda s: put(s, 4, "<H", 5), 0, "DeprecatedWireFormatError",
                 "Wire format v5 indexed footers are deprecated. Re-encode using v6.", id="version-5-indexed"),
    pytest.param("plain", lambda s: s + b"\x00", 0, "CorruptedStreamError", FRAMING, id="trailing-byte"),
    pytest.param("plain", lambda s: s[:-1], 0, "CorruptedStreamError", "truncated block record",
                 id="last-byte-missing"),
    pytest.param("plain", lambda s: flip(s, 64 + 40), 0, "CorruptedStreamError", "block CRC32-C mismatch",
                 id="damaged-block-body"),
    pytest.param("plain", lambda s: put(s, 20, "<I", 1), 0, "CorruptedStreamError",
                 "quantization mode disagrees with stream flags", id="error-bounded-flag-on-codebook"),
]


@pytest.mark.parametrize("which,damage,length_change,class_name,message", CORRUPTIONS)
def test_malformed_stream_raises_codec_error(plain_stream, indexed_stream, raises_exactly,
                                             which, damage, length_change, class_name, message):
    stream, samples = plain_stream if which == "plain" else indexed_stream
    data = damage(stream)
    length = 0 if not data else len(samples) + length_change
    exception_class = getattr(orvane, class_name)

    with raises_exactly(exception_class, message):
        orvane.decompress(data, length)
    with raises_exactly(exception_class, message):
        orvane._decompress_into(data, length, np.empty(length, dtype=np.float32))


def test_codec_error_is_a_stream_error_and_not_a_value_error(plain_stream):
    stream, samples = plain_stream
    with pytest.raises(orvane.StreamError) as info:
        orvane.decompress(stream, len(samples) + 1)
    assert isinstance(info.value, RuntimeError)
    assert not isinstance(info.value, ValueError)


@pytest.mark.parametrize("length", [pytest.param(2**62, id="byte-size-overflows"),
                                    pytest.param(2**63, id="beyond-signed-size")])
def test_result_is_allocated_before_the_stream_is_examined(raises_exactly, length):
    # The bytes are no stream at all; NumPy's refusal comes first.
    with raises_exactly(ValueError):
        orvane.decompress(b"not a stream", length)


@pytest.mark.parametrize("make_data", [
    pytest.param(lambda s: np.frombuffer(s, dtype=np.uint8), id="uint8-array"),
    pytest.param(lambda s: np.frombuffer(s, dtype=np.int8), id="int8-array"),
    pytest.param(bytearray, id="bytearray"),
    pytest.param(memoryview, id="memoryview"),
])
def test_decompress_into_accepts_any_contiguous_byte_buffer(plain_stream, make_data):
    stream, samples = plain_stream
    destination = np.empty(len(samples), dtype=np.float32)
    orvane._decompress_into(make_data(stream), len(samples), destination)
    np.testing.assert_array_equal(destination, samples)


BAD_DESTINATIONS = [
    pytest.param(lambda n: np.empty(n, dtype=np.float64), id="float64"),
    pytest.param(lambda n: np.empty(n + 1, dtype=np.float32), id="one-longer"),
    pytest.param(lambda n: np.empty(n - 1, dtype=np.float32), id="one-shorter"),
    pytest.param(lambda n: np.empty(2 * n, dtype=np.float32)[::2], id="strided"),
    pytest.param(lambda n: np.empty((n, 1), dtype=np.float32), id="two-dimensional"),
    pytest.param(lambda n: np.empty(4 * n, dtype=np.uint8), id="byte-items"),
    pytest.param(lambda n: np.empty((), dtype=np.float32), id="zero-dimensional"),
]


@pytest.mark.parametrize("make_destination", BAD_DESTINATIONS)
def test_decompress_into_rejects_destination(plain_stream, raises_exactly, make_destination):
    stream, samples = plain_stream
    with raises_exactly(ValueError, "destination must be a contiguous float32 buffer"):
        orvane._decompress_into(stream, len(samples), make_destination(len(samples)))


BAD_DATA = [
    pytest.param(lambda s: np.frombuffer(s, dtype=np.float32), id="float32-array"),
    pytest.param(lambda s: np.frombuffer(s, dtype=np.uint8)[::2], id="strided-bytes"),
    pytest.param(lambda s: np.frombuffer(s, dtype=np.uint8).reshape(1, -1), id="two-dimensional"),
]


@pytest.mark.parametrize("make_data", BAD_DATA)
def test_decompress_into_rejects_data(plain_stream, raises_exactly, make_data):
    stream, samples = plain_stream
    destination = np.empty(len(samples), dtype=np.float32)
    with raises_exactly(ValueError, "compressed data must be a contiguous byte buffer"):
        orvane._decompress_into(make_data(stream), len(samples), destination)


def test_decompress_into_checks_data_before_destination(plain_stream, raises_exactly):
    stream, samples = plain_stream
    with raises_exactly(ValueError, "compressed data must be a contiguous byte buffer"):
        orvane._decompress_into(np.frombuffer(stream, dtype=np.float32), len(samples),
                                np.empty(1, dtype=np.float64))


@pytest.mark.parametrize("data_is_valid", [pytest.param(True, id="valid-data"),
                                           pytest.param(False, id="invalid-data")])
def test_decompress_into_read_only_destination_fails_in_the_exporter(plain_stream, raises_exactly,
                                                                     data_is_valid):
    # Both views are requested before either is checked, so the exporter's
    # refusal wins even over badly shaped data.
    stream, samples = plain_stream
    data = stream if data_is_valid else np.frombuffer(stream, dtype=np.float32)
    with raises_exactly(BufferError):
        orvane._decompress_into(data, len(samples), bytes(4 * len(samples)))


def test_decompress_into_refuses_negative_length(plain_stream, raises_exactly):
    stream, samples = plain_stream
    with raises_exactly(TypeError):
        orvane._decompress_into(stream, -1, np.empty(len(samples), dtype=np.float32))
