"""A long library call for test_interruption to stop with SIGINT, in a child process.

Run as `python interrupt_probe.py SCENARIO THREADS`. The probe prepares its
data, prints "ready" and starts the call. When a KeyboardInterrupt ends the
call, the probe goes on as a program would after catching it (for the
streaming classes: it carries on feeding) and prints one JSON line: whether
the call was interrupted, when the exception arrived (time.monotonic, which
the parent's clock shares), and whether carrying on gave what an
uninterrupted run gives.
"""

import json
import sys
import time

import numpy as np

import orvane

BLOCK = 2048


def walk(count: int) -> np.ndarray:
    steps = np.random.default_rng(5).standard_normal(count, dtype=np.float32)
    return np.cumsum(steps, dtype=np.float32)


SHORT = 512 * BLOCK
REPEATS = 64


def long_stream(index: bool = False) -> bytes:
    """A long error-bounded stream of REPEATS copies of a short one, joined."""
    return orvane.join_streams([short_stream()] * REPEATS, index=index)


def short_stream() -> bytes:
    return orvane.compress(walk(SHORT), absolute_error=1e-3)


def compress():
    samples = walk(32_000_000)
    return lambda: orvane.compress(samples), None


def decompress():
    stream = long_stream()
    return lambda: orvane.decompress(stream, REPEATS * SHORT), None


def decompress_slice():
    stream = long_stream(index=True)
    return lambda: orvane.decompress_slice(stream, 1, REPEATS * SHORT - 1), None


def decode():
    stream = long_stream()
    return lambda: orvane.decode(stream), None


def dense_compress():
    samples = walk(8_000_000)
    return lambda: orvane.dense.compress(samples, 1e-3), None


def stream_encoder():
    """An interrupted feed leaves the encoder as before it: the same feed again continues the stream."""
    samples = walk(12_000_000)
    head, tail = samples[:1000], samples[1000:]
    reference = orvane.StreamEncoder()
    expected = reference.feed(samples) + reference.flush()
    encoder = orvane.StreamEncoder()
    emitted = encoder.feed(head)

    def carry_on():
        return emitted + encoder.feed(tail) + encoder.flush() == expected

    return lambda: encoder.feed(tail), carry_on


def stream_decoder():
    """An interrupted feed keeps its bytes, as a failed one does: the next feed returns their samples."""
    frames = orvane.split_stream(long_stream(), 1)
    decoder = orvane.StreamDecoder()

    def carry_on():
        decoded = decoder.feed(b"")
        decoder.flush()
        expected = orvane.decompress(short_stream(), SHORT)
        return np.array_equal(decoded.reshape(REPEATS, SHORT), np.broadcast_to(expected, (REPEATS, SHORT)))

    return lambda: decoder.feed(frames), carry_on


SCENARIOS = {f.__name__: f for f in (compress, decompress, decompress_slice, decode, dense_compress, stream_encoder,
                                          stream_decoder)}


def main(scenario: str, threads: int) -> None:
    orvane.set_num_threads(threads)
    call, carry_on = SCENARIOS[scenario]()
    print("ready", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        outcome = {"interrupted": True, "caught": time.monotonic()}
        if carry_on is not None:
            outcome["carried_on"] = carry_on()
    else:
        outcome = {"interrupted": False}
    print(json.dumps(outcome), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
