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


def long_stream(repeats: int, index: bool = False) -> tuple[bytes, np.ndarray]:
    """A long error-bounded stream, built by joining copies of a short one, and its samples."""
    short = orvane.compress(walk(512 * BLOCK), absolute_error=1e-3)
    decoded = orvane.decompress(short, 512 * BLOCK)
    return orvane.join_streams([short] * repeats, index=index), np.tile(decoded, repeats)


def compress():
    samples = walk(32_000_000)
    return lambda: orvane.compress(samples), None


def decompress():
    stream, samples = long_stream(64)
    return lambda: orvane.decompress(stream, len(samples)), None


def decompress_slice():
    stream, samples = long_stream(64, index=True)
    return lambda: orvane.decompress_slice(stream, 1, len(samples) - 1), None


def decode():
    stream, _ = long_stream(64)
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
    stream, expected = long_stream(64)
    frames = orvane.split_stream(stream, 1)
    decoder = orvane.StreamDecoder()

    def carry_on():
        decoded = decoder.feed(b"")
        decoder.flush()
        return np.array_equal(decoded, expected)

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
