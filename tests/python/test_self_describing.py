"""stream_info, decode, join_streams and split_stream from Python."""

import numpy as np
import pytest

import orvane

BYTES_LIKE = [
    pytest.param(bytes, id="bytes"),
    pytest.param(bytearray, id="bytearray"),
    pytest.param(memoryview, id="memoryview"),
    pytest.param(lambda s: np.frombuffer(s, dtype=np.uint8), id="uint8-array"),
]


@pytest.fixture(scope="module")
def signal():
    return np.cumsum(np.random.default_rng(3).standard_normal(5000)).astype(np.float32)


@pytest.mark.parametrize("wrap", BYTES_LIKE)
def test_stream_info_reads_any_contiguous_buffer(signal, wrap):
    stream = orvane.compress(signal, absolute_error=0.01, enable_index=True)
    info = orvane.stream_info(wrap(stream + b"next frame"))
    assert (info.version, info.mode, info.sample_count, info.block_count, info.indexed, info.byte_length) == (
        6, "error_bounded", 5000, 3, True, len(stream))
    assert repr(info) == (f"StreamInfo(version=6, mode='error_bounded', sample_count=5000, block_count=3, "
                          f"indexed=True, byte_length={len(stream)})")


@pytest.mark.parametrize("wrap", BYTES_LIKE)
def test_decode_needs_no_length(signal, wrap):
    stream = orvane.compress(signal)
    np.testing.assert_array_equal(orvane.decode(wrap(stream)), orvane.decompress(stream, len(signal)))


def test_decode_into_out_writes_in_place_and_returns_it(signal):
    stream = orvane.compress(signal)
    out = np.empty((50, 100), dtype=np.float32)
    assert orvane.decode(stream, out=out) is out
    np.testing.assert_array_equal(out.ravel(), orvane.decompress(stream, len(signal)))


@pytest.mark.parametrize("out,message", [
    pytest.param(np.empty(5000, np.float64), "out must be a C-contiguous float32 buffer", id="float64"),
    pytest.param(np.empty(4999, np.float32), "out length does not match stream", id="short"),
])
def test_decode_refuses_a_wrong_destination(signal, raises_exactly, out, message):
    with raises_exactly(ValueError, message):
        orvane.decode(orvane.compress(signal), out=out)


@pytest.mark.parametrize("data,error", [
    pytest.param(np.zeros(200, np.uint8)[::2], ValueError, id="strided"),  # NumPy refuses the export
    pytest.param(orvane.compress(np.zeros(1000, np.float32))[:63], orvane.CorruptedStreamError, id="short"),
])
def test_decode_refuses_non_contiguous_or_short_data(data, error):
    with pytest.raises(error):
        orvane.decode(data)


def test_decode_out_must_be_writable(signal):
    with pytest.raises(BufferError):
        orvane.decode(orvane.compress(signal), out=bytes(4 * len(signal)))


def test_header_errors_match_decompress(signal, raises_exactly):
    damaged = bytearray(orvane.compress(signal))
    damaged[4] = 7
    for call in (orvane.stream_info, orvane.decode):
        with raises_exactly(orvane.UnsupportedWireFormatError, "unsupported OrvaneStream wire format version"):
            call(damaged)


@pytest.mark.parametrize("absolute_error", [0.0, 0.05], ids=["rate", "error-bounded"])
@pytest.mark.parametrize("index", [False, True], ids=["plain", "indexed"])
def test_encoder_frames_join_into_one_sliceable_stream(signal, absolute_error, index):
    encoder = orvane.StreamEncoder(target_rate=4.0, absolute_error=absolute_error)
    frames = b"".join(encoder.feed(signal[i:i + 700]) for i in range(0, len(signal), 700)) + encoder.flush()
    expected = orvane.StreamDecoder().feed(frames)
    joined = orvane.join_streams(frames, index=index)
    info = orvane.stream_info(joined)
    assert (info.sample_count, info.block_count, info.indexed, info.byte_length) == (5000, 3, index, len(joined))
    np.testing.assert_array_equal(orvane.decode(joined), expected)
    if index:
        np.testing.assert_array_equal(orvane.IndexedStreamView(joined).decompress_slice(2040, 100),
                                      expected[2040:2140])


def test_join_takes_a_sequence_of_streams_and_split_inverts_it(signal):
    stream = orvane.compress(signal, enable_index=True)
    frames = orvane.split_stream(stream, blocks_per_frame=1)
    np.testing.assert_array_equal(orvane.StreamDecoder().feed(frames), orvane.decode(stream))
    pieces = []
    while frames:
        length = orvane.stream_info(frames).byte_length
        pieces.append(frames[:length])
        frames = frames[length:]
    assert len(pieces) == 3
    assert orvane.join_streams([bytearray(p) for p in pieces], index=True) == stream


@pytest.mark.parametrize("frames,message", [
    pytest.param(lambda s: s(1000) + s(2048), "only the last joined block may hold fewer than 2048 samples",
                 id="short-block-first"),
    pytest.param(lambda s: s(2048) + orvane.compress(np.zeros(10, np.float32), absolute_error=0.1),
                 "frames differ in quantization mode", id="mixed-modes"),
])
def test_join_refuses_frames_that_cannot_form_one_stream(raises_exactly, frames, message):
    def rate_stream(count):
        return orvane.compress(np.linspace(0, 1, count, dtype=np.float32), target_rate=8.0)
    with raises_exactly(ValueError, message):
        orvane.join_streams(frames(rate_stream))


def test_join_checks_every_record(signal, raises_exactly):
    damaged = bytearray(orvane.compress(signal))
    damaged[64 + 40] ^= 1
    with raises_exactly(orvane.CorruptedStreamError, "block CRC32-C mismatch"):
        orvane.join_streams(damaged)


def test_split_refuses_zero_blocks_per_frame(signal, raises_exactly):
    with raises_exactly(ValueError, "blocks per frame must be positive"):
        orvane.split_stream(orvane.compress(signal), blocks_per_frame=0)
