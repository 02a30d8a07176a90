import struct

import numpy as np
import pytest

import orvane
from stream_patches import put, flip

TRUNCATED = "truncated incremental stream"


def _frames(streams):
    """(frame bytes, its samples) for frames of every shape a decoder meets."""
    shapes = [
        (2048, {}),
        (1, {}),
        (0, {}),
        (3000, {"indexed": True}),
        (500, {"error_bounded": True}),
        (0, {"indexed": True}),
        (2100, {"version": 5}),
    ]
    frames = []
    for seed, (count, options) in enumerate(shapes):
        samples = streams.friendly_samples(count, seed=seed)
        frames.append((streams.build_stream(samples, **options), samples))
    return frames


@pytest.fixture(scope="module")
def incremental(streams):
    frames = _frames(streams)
    data = b"".join(frame for frame, _ in frames)
    samples = np.concatenate([s for _, s in frames])
    return data, samples, frames


def _feed_in_pieces(decoder, data, size):
    return [decoder.feed(data[i:i + size]) for i in range(0, len(data), size)]


def test_fresh_decoder():
    decoder = orvane.StreamDecoder()
    result = decoder.feed(b"")
    assert result.dtype == np.float32 and result.shape == (0,)
    assert decoder.flush() is None


@pytest.mark.parametrize("piece", [1, 7, 63, 64, 65, 1000, 10**9],
                         ids=lambda size: "whole" if size == 10**9 else f"{size}-bytes")
def test_pieces_of_any_size_give_every_frame_in_order(incremental, piece):
    data, samples, _ = incremental
    decoder = orvane.StreamDecoder()

    results = _feed_in_pieces(decoder, data, piece)

    assert all(r.dtype == np.float32 and r.ndim == 1 for r in results)
    np.testing.assert_array_equal(np.concatenate(results), samples)
    assert decoder.flush() is None


def test_each_frame_arrives_with_its_last_byte(incremental):
    data, _, frames = incremental
    decoder = orvane.StreamDecoder()

    results = _feed_in_pieces(decoder, data, 1)

    ends = np.cumsum([len(frame) for frame, _ in frames]) - 1
    for end, (_, samples) in zip(ends, frames):
        np.testing.assert_array_equal(results[end], samples)
    others = set(range(len(data))) - set(ends.tolist())
    assert all(results[i].size == 0 for i in others)


def test_flush_with_half_a_frame_buffered(raises_exactly, plain_stream):
    stream, samples = plain_stream
    half = len(stream) // 2
    decoder = orvane.StreamDecoder()

    assert decoder.feed(stream[:half]).size == 0
    with raises_exactly(orvane.CorruptedStreamError, TRUNCATED):
        decoder.flush()
    np.testing.assert_array_equal(decoder.feed(stream[half:]), samples)
    assert decoder.flush() is None


def test_flush_with_all_but_the_last_byte(raises_exactly, plain_stream):
    stream, _ = plain_stream
    decoder = orvane.StreamDecoder()
    decoder.feed(stream[:-1])
    with raises_exactly(orvane.CorruptedStreamError, TRUNCATED):
        decoder.flush()


class _BytesSubclass(bytes):
    pass


def test_feed_accepts_a_bytes_subclass(plain_stream):
    stream, samples = plain_stream
    np.testing.assert_array_equal(orvane.StreamDecoder().feed(_BytesSubclass(stream)), samples)


@pytest.mark.parametrize("call", [
    pytest.param(lambda d, s: d.feed(bytearray(s)), id="bytearray"),
    pytest.param(lambda d, s: d.feed(memoryview(s)), id="memoryview"),
    pytest.param(lambda d, s: d.feed(np.frombuffer(s, dtype=np.uint8)), id="uint8-array"),
    pytest.param(lambda d, s: d.feed(data=s), id="by-keyword"),
    pytest.param(lambda d, s: d.feed(), id="no-argument"),
])
def test_feed_refuses(raises_exactly, plain_stream, call):
    decoder = orvane.StreamDecoder()
    with raises_exactly(TypeError):
        call(decoder, plain_stream[0])
    assert decoder.flush() is None  # nothing was buffered


# (stream fixture, damage, class, message)
MALFORMED = [
    pytest.param("plain", lambda s: flip(s, 0), "CorruptedStreamError", "invalid OrvaneStream magic",
                 id="bad-magic"),
    pytest.param("plain", lambda s: put(s, 4, "<H", 7), "UnsupportedWireFormatError",
                 "unsupported OrvaneStream wire format version", id="version-7"),
    pytest.param("indexed", lambda s: put(s, 4, "<H", 5), "DeprecatedWireFormatError",
                 "Wire format v5 indexed footers are deprecated. Re-encode using v6.", id="version-5-indexed"),
    pytest.param("plain", lambda s: flip(s, 64 + 40), "CorruptedStreamError", "block CRC32-C mismatch",
                 id="damaged-block-body"),
    pytest.param("indexed", lambda s: flip(s, len(s) - 1), "CorruptedStreamError",
                 "invalid incremental index footer", id="index-footer-crc"),
]


@pytest.mark.parametrize("which,damage,class_name,message", MALFORMED)
def test_malformed_frame_fails_now_and_again(raises_exactly, plain_stream, indexed_stream,
                                             which, damage, class_name, message):
    stream, samples = plain_stream if which == "plain" else indexed_stream
    good = plain_stream[0]
    exception_class = getattr(orvane, class_name)
    decoder = orvane.StreamDecoder()

    # The good frame before the bad one is lost with the failed call ...
    with raises_exactly(exception_class, message):
        decoder.feed(good + damage(stream))
    # ... and every byte stays buffered, so the next call meets the same failure.
    with raises_exactly(exception_class, message):
        decoder.feed(b"")
    with raises_exactly(orvane.CorruptedStreamError, TRUNCATED):
        decoder.flush()


def test_bad_index_footer_is_reported_when_its_last_byte_arrives(raises_exactly, indexed_stream):
    stream, _ = indexed_stream
    damaged = flip(stream, len(stream) - 1)
    decoder = orvane.StreamDecoder()
    assert decoder.feed(damaged[:-1]).size == 0
    with raises_exactly(orvane.CorruptedStreamError, "invalid incremental index footer"):
        decoder.feed(damaged[-1:])


def test_decoders_are_independent(plain_stream):
    stream, samples = plain_stream
    first, second = orvane.StreamDecoder(), orvane.StreamDecoder()
    first.feed(stream[:100])
    np.testing.assert_array_equal(second.feed(stream), samples)
    np.testing.assert_array_equal(first.feed(stream[100:]), samples)


def test_each_feed_returns_a_new_array(plain_stream):
    stream, samples = plain_stream
    decoder = orvane.StreamDecoder()
    first = decoder.feed(stream)
    second = decoder.feed(stream)
    first[:] = 0
    np.testing.assert_array_equal(second, samples)
    assert first.flags.owndata and first.flags.writeable


@pytest.mark.parametrize("settings", [pytest.param({"target_rate": 4.0}, id="rate"),
                                      pytest.param({"absolute_error": 0.05}, id="error-bounded")])
@pytest.mark.parametrize("piece", [1, 333, 4096], ids=lambda size: f"{size}-bytes")
def test_encoder_output_decodes_frame_by_frame(piece, settings):
    rng = np.random.default_rng(3)
    signal = np.cumsum(rng.normal(size=5000)).astype(np.float32)
    encoder = orvane.StreamEncoder(**settings)
    encoded = b"".join([encoder.feed(signal[:3000]), encoder.feed(signal[3000:]), encoder.flush()])

    decoder = orvane.StreamDecoder()
    decoded = np.concatenate(_feed_in_pieces(decoder, encoded, piece))

    # Each frame decodes on its own to what decompress gives for it.
    expected = []
    offset = 0
    while offset < len(encoded):
        sample_count, = struct.unpack_from("<Q", encoded, offset + 8)
        body_size, = struct.unpack_from("<I", encoded, offset + 64)
        frame_length = 64 + ((body_size + 71) & ~63)
        expected.append(orvane.decompress(encoded[offset:offset + frame_length], sample_count))
        offset += frame_length
    assert len(expected) == 3
    np.testing.assert_array_equal(decoded, np.concatenate(expected))
    assert decoder.flush() is None
