"""Pickling: streaming classes mid-stream, the indexed view by its bytes."""

import pickle

import numpy as np
import pytest

import orvane


@pytest.fixture(scope="module")
def signal():
    return np.cumsum(np.random.default_rng(9).standard_normal(7000)).astype(np.float32)


@pytest.mark.parametrize("settings", [{"target_rate": 5.0, "deadzone": 0.4}, {"absolute_error": 0.01}],
                         ids=["rate", "error-bounded"])
def test_encoder_continues_after_unpickling(signal, settings):
    original = orvane.StreamEncoder(**settings)
    head = original.feed(signal[:3000])
    copy = pickle.loads(pickle.dumps(original))
    assert type(copy) is orvane.StreamEncoder
    tail = signal[3000:]
    assert copy.feed(tail) + copy.flush() == original.feed(tail) + original.flush()
    assert len(head) > 0


def test_decoder_continues_after_unpickling(signal):
    stream = orvane.compress(signal)
    original = orvane.StreamDecoder()
    assert original.feed(stream[:1234]).size == 0
    copy = pickle.loads(pickle.dumps(original, protocol=pickle.HIGHEST_PROTOCOL))
    np.testing.assert_array_equal(copy.feed(stream[1234:]), orvane.decompress(stream, signal.size))
    assert copy.flush() is None


def test_decoder_holding_back_samples_continues_after_unpickling(signal):
    # Frames of 2048 samples: a limit of 100 leaves most of the first frame held back.
    encoder = orvane.StreamEncoder(absolute_error=0.01)
    frames = encoder.feed(signal) + encoder.flush()
    original = orvane.StreamDecoder()
    first = original.feed(frames, max_samples=100)
    copy = pickle.loads(pickle.dumps(original))
    rest = [copy.feed(b"", max_samples=1000) for _ in range(signal.size // 1000 + 1)]
    expected = orvane.StreamDecoder().feed(frames)
    np.testing.assert_array_equal(np.concatenate([first, *rest]), expected)
    assert copy.flush() is None


def test_indexed_view_pickles_by_its_bytes(signal):
    stream = orvane.compress(signal, enable_index=True)
    copy = pickle.loads(pickle.dumps(orvane.IndexedStreamView(stream)))
    assert (copy.sample_count, copy.block_count) == (7000, 4)
    np.testing.assert_array_equal(copy.decompress_slice(2000, 100), orvane.decompress_slice(stream, 2000, 100))


@pytest.mark.parametrize("restore,message", [
    pytest.param(orvane._pickling.restore_stream_encoder, "invalid stream encoder state", id="encoder"),
    pytest.param(orvane._pickling.restore_stream_decoder, "invalid stream decoder state", id="decoder"),
])
def test_damaged_states_are_refused(raises_exactly, restore, message):
    with raises_exactly(ValueError, message):
        restore(b"not a state")
