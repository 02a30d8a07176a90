"""Writes the seed corpora of the fuzz targets to fuzz/corpus/<target>/.

Streams come from the encoder (the installed orvane module) and from the test
suite's stream writer, so the seeds cover both kinds of block, the three
predictors, indexed and plain streams and wire format version 5. The bytes
that a target reads as parameters are appended where its input reader takes
them (from the end). The output is the same on every run.

    python3 scripts/make_fuzz_seeds.py
"""

import shutil
import struct
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import orvane  # noqa: E402
from conftest import build_stream, friendly_samples, rans_payload  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"
HEADER_SIZE = 64


def signal(count, seed):
    steps = np.random.default_rng(seed).normal(size=count)
    return (np.cumsum(steps) + 5.0 * np.sin(np.arange(count) / 40.0)).astype(np.float32)


def streams():
    """(name, whole stream) pairs, each a few KB at most."""
    two_blocks = signal(4096, 1)
    yield "rate", orvane.compress(two_blocks)
    yield "rate_indexed", orvane.compress(two_blocks, enable_index=True)
    yield "bounded", orvane.compress(two_blocks, absolute_error=0.05)
    yield "bounded_indexed", orvane.compress(signal(300, 2), absolute_error=0.5, enable_index=True)
    yield "written_codebook", build_stream(friendly_samples(700, seed=3))
    yield "written_bounded", build_stream(friendly_samples(500, seed=4), error_bounded=True, indexed=True)
    yield "written_version5", build_stream(friendly_samples(100, seed=5), version=5)
    yield "empty", build_stream(friendly_samples(0))


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def slice_parameters(count, start):
    # Read from the end: start (eight bytes, even = inside the stream), then count (three bytes).
    return count.to_bytes(3, "big") + (start << 1).to_bytes(8, "big")


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    encoder = orvane.StreamEncoder(absolute_error=0.01)
    frames = encoder.feed(signal(2500, 6)) + encoder.flush()
    write("fuzz_stream_decoder", "frames", bytes([8]) + bytes(range(8)) + frames)
    for name, stream in streams():
        write("fuzz_decompress", name, stream)
        write("fuzz_indexed_view", name, stream + slice_parameters(1000, 1000))
        write("fuzz_stream_decoder", name, bytes([4]) + bytes([9, 200, 3, 77]) + stream)
        if len(stream) > HEADER_SIZE:
            # The first record, with one trailing byte that asks for zero history.
            write("fuzz_block_decoder", name, stream[HEADER_SIZE:] + b"\x01")
    for name, symbols in [("single", b"\x07" * 40), ("two", bytes([1, 2] * 300)),
                          ("spread", bytes(range(256)) * 4), ("skewed", bytes([0] * 900 + [5] * 30 + [200]))]:
        payload = rans_payload(symbols)
        # Maximum count, then the expected count (zero: any count) behind a false flag.
        write("fuzz_rans", name, payload + struct.pack(">I", len(symbols)) + b"\x00\x01")
    rng = np.random.default_rng(7)
    for size in (64, 600, 4000):
        write("fuzz_round_trip", f"random_{size}", rng.integers(0, 256, size, dtype=np.uint8).tobytes())
    write("fuzz_round_trip", "walk", (np.arange(3000) % 7 - 3).astype(np.int8).tobytes() + b"\x01\x00" * 8)
    for name, stream in dense_streams():
        write("fuzz_dense_readers", name, stream)
    for size in (64, 3000):
        write("fuzz_dense_round_trip", f"random_{size}", rng.integers(0, 256, size, dtype=np.uint8).tobytes())


def dense_streams():
    """(name, dense stream) pairs: several segment sizes, a grid signal, an empty stream."""
    x = signal(3000, 8)
    yield "bound", orvane.dense.compress(x, 0.05, segment_size=1024)
    yield "fine", orvane.dense.compress(x[:700], 1e-4, segment_size=256)
    yield "grid", orvane.dense.compress((np.round(x * 4) / 4).astype(np.float32), 0.01, segment_size=512)
    yield "empty", orvane.dense.compress(np.zeros(0, dtype=np.float32), 0.1)


if __name__ == "__main__":
    main()
