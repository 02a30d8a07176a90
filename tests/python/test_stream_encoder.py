"""orvane.StreamEncoder, and the round trip through orvane.StreamDecoder with their failure states."""

import struct

import numpy as np
import pytest

import orvane
from lock_probe import loop_progresses_during

BOUND = 0.01
NON_FINITE = "input contains a non-finite value"
TRUNCATED = "truncated incremental stream"


def _signal(count: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(count)
    return (2 * np.sin(t / 25.0) + 0.2 * rng.standard_normal(count)).astype(np.float32)


def _frames(data: bytes) -> list[bytes]:
    """Cuts a concatenation of single-block, unindexed frames at the lengths their headers give."""
    frames = []
    at = 0
    while at < len(data):
        sample_count, block_count, flags = struct.unpack_from("<QII", data, at + 8)
        assert block_count == 1 and flags & 2 == 0
        body_size = struct.unpack_from("<I", data, at + 64)[0]
        length = 64 + ((body_size + 71) & ~63)
        frames.append(data[at:at + length])
        at += length
    assert at == len(data)
    return frames


def _sample_count(frame: bytes) -> int:
    return struct.unpack_from("<Q", frame, 8)[0]


def _rate_mode_available() -> bool:
    try:
        orvane.compress(_signal(4096))
    except orvane.StreamError as error:
        return error.args != ("rate-targeted coding is not available yet",)
    return True


# --------------------------------------------------------------------------
# Construction and arguments


@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param((), {"target_rate": 9.0}, "target rate must be finite and in [2, 8]", id="rate"),
    pytest.param((4.0, -1.0), {}, "absolute error bound must be finite and non-negative",
                 id="second-positional-is-the-bound"),
    pytest.param((4.0, 0.0, -1.0), {}, "deadzone factor must be finite and non-negative",
                 id="third-positional-is-the-deadzone"),
    pytest.param((), {"deadzone": float("nan"), "absolute_error": -1.0},
                 "deadzone factor must be finite and non-negative", id="deadzone-checked-before-bound"),
])
def test_bad_settings_fail_at_construction(raises_exactly, args, kwargs, message):
    with raises_exactly(ValueError, message):
        orvane.StreamEncoder(*args, **kwargs)


def test_settings_reach_every_frame():
    samples = _signal(2048)
    encoder = orvane.StreamEncoder(4.0, BOUND)
    assert encoder.feed(samples) == orvane.compress(samples, absolute_error=BOUND)


def test_feed_takes_one_dimensional_chunks_by_position_only(raises_exactly):
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    with raises_exactly(ValueError, "chunk must be a one-dimensional array"):
        encoder.feed(np.zeros((2, 3), dtype=np.float32))
    with pytest.raises(TypeError):
        encoder.feed(chunk=_signal(10))
    with pytest.raises(TypeError):
        encoder.feed()
    # Any array-like is cast to float32 first.
    assert encoder.feed(_signal(2048).astype(np.float64).tolist()) == orvane.compress(
        _signal(2048), absolute_error=BOUND)


def test_nothing_pending_gives_empty_bytes():
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    assert encoder.flush() == b""
    assert encoder.feed(np.array([], dtype=np.float32)) == b""
    assert type(encoder.feed(np.array([], dtype=np.float32))) is bytes
    assert encoder.flush() == b""


# --------------------------------------------------------------------------
# Frames


def test_frames_of_a_block_each_and_the_remainder_on_flush():
    samples = _signal(5000)
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    fed = encoder.feed(samples)
    assert [_sample_count(f) for f in _frames(fed)] == [2048, 2048]
    flushed = encoder.flush()
    assert [_sample_count(f) for f in _frames(flushed)] == [904]
    assert encoder.flush() == b""
    for frame, start in zip(_frames(fed + flushed), (0, 2048, 4096)):
        chunk = samples[start:start + 2048]
        assert frame == orvane.compress(chunk, absolute_error=BOUND)
        decoded = orvane.decompress(frame, len(chunk))
        assert np.all(np.abs(decoded - chunk) <= BOUND + np.maximum(np.abs(chunk), 1) * np.float32(2 ** -21))


def test_one_more_sample_completes_a_block():
    samples = _signal(2048)
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    assert encoder.feed(samples[:2047]) == b""
    assert _sample_count(encoder.feed(samples[2047:])) == 2048
    assert encoder.flush() == b""


def test_encoder_starts_a_new_frame_after_flush():
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    first, second = _signal(10, seed=1), _signal(20, seed=2)
    encoder.feed(first)
    assert encoder.flush() == orvane.compress(first, absolute_error=BOUND)
    encoder.feed(second)
    assert encoder.flush() == orvane.compress(second, absolute_error=BOUND)


@pytest.mark.parametrize("seed", range(5))
def test_random_pieces_give_the_bytes_of_one_feed_and_decode_back(seed):
    rng = np.random.default_rng(seed)
    samples = _signal(int(rng.integers(3 * 2048, 6 * 2048)), seed=seed)

    whole = orvane.StreamEncoder(absolute_error=BOUND)
    reference = whole.feed(samples) + whole.flush()

    pieces = orvane.StreamEncoder(absolute_error=BOUND)
    out = []
    at = 0
    while at < len(samples):
        size = int(rng.integers(0, 5000)) if rng.random() < 0.2 else int(rng.integers(0, 300))
        out.append(pieces.feed(samples[at:at + size]))
        at += size
    out.append(pieces.flush())
    data = b"".join(out)
    assert data == reference

    decoder = orvane.StreamDecoder()
    decoded = []
    at = 0
    while at < len(data):
        size = int(rng.integers(1, 800))
        decoded.append(decoder.feed(data[at:at + size]))
        at += size
    assert decoder.flush() is None
    decoded = np.concatenate(decoded)
    expected = np.concatenate([orvane.decompress(f, _sample_count(f)) for f in _frames(data)])
    np.testing.assert_array_equal(decoded, expected)
    assert decoded.shape == samples.shape


# --------------------------------------------------------------------------
# Failure states


def test_a_block_with_a_nan_stays_pending_and_fails_every_later_call(raises_exactly):
    samples = _signal(6000)
    samples[3000] = np.nan
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    # The first block would succeed; its frame is lost with the failed call.
    with raises_exactly(ValueError, NON_FINITE):
        encoder.feed(samples)
    assert encoder.feed(np.array([], dtype=np.float32)) == b""
    for _ in range(2):
        with raises_exactly(ValueError, NON_FINITE):
            encoder.feed(_signal(3))
        with raises_exactly(ValueError, NON_FINITE):
            encoder.flush()


def test_only_the_call_that_completes_the_bad_block_fails(raises_exactly):
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    assert encoder.feed(_signal(100)) == b""
    assert encoder.feed(np.array([np.inf], dtype=np.float32)) == b""
    with raises_exactly(ValueError, NON_FINITE):
        encoder.feed(_signal(1947))


def test_an_overflow_keeps_the_remainder_pending(raises_exactly):
    encoder = orvane.StreamEncoder(absolute_error=1e-30)
    assert encoder.feed(np.ones(10, dtype=np.float32)) == b""
    for _ in range(2):
        with raises_exactly(OverflowError, "error-bounded residual quantum overflow"):
            encoder.flush()


def test_short_rate_frame_fails_and_keeps_its_samples(raises_exactly):
    if not _rate_mode_available():
        pytest.skip("rate-targeted coding is not built yet")
    samples = _signal(2048)
    encoder = orvane.StreamEncoder(target_rate=2.0)
    assert encoder.feed(samples[:200]) == b""
    with raises_exactly(orvane.RateBudgetError, "fixed stream header exceeds requested cumulative rate budget"):
        encoder.flush()
    assert encoder.feed(samples[200:]) == orvane.compress(samples, target_rate=2.0)


def test_decoder_keeps_failing_on_a_damaged_frame(raises_exactly):
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    good = encoder.feed(_signal(2048, seed=1))
    damaged = bytearray(encoder.feed(_signal(2048, seed=2)))
    damaged[64 + 4 + 40] ^= 0x01  # a payload byte: the block's CRC no longer matches
    decoder = orvane.StreamDecoder()
    with raises_exactly(orvane.CorruptedStreamError, "block CRC32-C mismatch"):
        decoder.feed(good + bytes(damaged))
    # Everything stays buffered, the good frame is decoded again, and the bad
    # one fails again.
    with raises_exactly(orvane.CorruptedStreamError, "block CRC32-C mismatch"):
        decoder.feed(b"")
    with raises_exactly(orvane.CorruptedStreamError, TRUNCATED):
        decoder.flush()


def test_decoder_flush_reports_a_frame_cut_short(raises_exactly):
    encoder = orvane.StreamEncoder(absolute_error=BOUND)
    samples = _signal(3000)
    data = encoder.feed(samples) + encoder.flush()
    decoder = orvane.StreamDecoder()
    first = decoder.feed(data[:-1])
    assert first.shape == (2048,)
    with raises_exactly(orvane.CorruptedStreamError, TRUNCATED):
        decoder.flush()
    rest = decoder.feed(data[-1:])
    assert rest.shape == (952,)
    assert decoder.flush() is None


# --------------------------------------------------------------------------
# Lock release


def test_interpreter_thread_progresses_during_a_long_feed():
    samples = _signal(2_000_000, seed=3)
    assert loop_progresses_during(lambda: orvane.StreamEncoder(absolute_error=1e-4).feed(samples), attempts=10)


def test_interpreter_thread_progresses_during_a_flush():
    samples = _signal(2047, seed=4)

    def pending_encoder():
        encoder = orvane.StreamEncoder(absolute_error=1e-6)
        encoder.feed(samples)
        return encoder

    assert loop_progresses_during(lambda encoder: encoder.flush(), attempts=500, setup=pending_encoder)
