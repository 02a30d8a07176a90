"""Shared fixtures for the module tests.

The decoding tests build their streams here, in plain Python, so that they do
not depend on the encoder: a stream header, framed block records with their
CRC32-C and zero padding, the optional block index footer, and a small rANS
payload writer. The block writers are lossless for "friendly" samples (small
integers or multiples of a power-of-two quantum), so every test knows exactly
which samples a decoder must return.
"""

from __future__ import annotations

import contextlib
import struct
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

SAMPLES_PER_BLOCK = 2048
STREAM_MAGIC = 0x4F52564E
INDEX_MAGIC = 0x4F494458
RANS_MAGIC = b"OSR1"
RANS_LANES = 16
RANS_SCALE = 4096
RANS_LOWER_BOUND = 1 << 16

PREVIOUS = 0
HARMONIC = 1
LINEAR = 2

CODEBOOK = 0
ERROR_BOUNDED = 1

FLAG_ERROR_BOUNDED = 1
FLAG_INDEX = 2


def _make_crc32c_table() -> list[int]:
    table = []
    for byte in range(256):
        value = byte
        for _ in range(8):
            value = (value >> 1) ^ 0x82F63B78 if value & 1 else value >> 1
        table.append(value)
    return table


_CRC32C_TABLE = _make_crc32c_table()


def crc32c(data: bytes) -> int:
    value = 0xFFFFFFFF
    table = _CRC32C_TABLE
    for byte in data:
        value = table[(value ^ byte) & 0xFF] ^ (value >> 8)
    return value ^ 0xFFFFFFFF


def block_count_for(sample_count: int) -> int:
    return -(-sample_count // SAMPLES_PER_BLOCK)


def record_size_for_body(body_size: int) -> int:
    return (body_size + 71) & ~63


# --------------------------------------------------------------------------
# rANS payload writer
# --------------------------------------------------------------------------

def _frequency_table(symbols: bytes) -> list[int]:
    """A valid 4096-unit table in which every symbol that occurs gets a share.

    Any table that sums to 4096 decodes; proportional shares merely keep the
    payload small.
    """
    counts = [0] * 256
    for symbol in symbols:
        counts[symbol] += 1
    if not symbols:
        counts[0] = 1
    total = sum(counts)
    frequencies = [max(1, count * RANS_SCALE // total) if count else 0 for count in counts]
    while sum(frequencies) > RANS_SCALE:
        # Rare symbols raised to one unit: take the excess from the largest share.
        frequencies[max(range(256), key=lambda s: frequencies[s])] -= 1
    frequencies[max(range(256), key=lambda s: frequencies[s])] += RANS_SCALE - sum(frequencies)
    return frequencies


def rans_payload(symbols: bytes) -> bytes:
    """Interleaved rANS payload of byte symbols (sixteen lanes, 12-bit table)."""
    symbols = bytes(symbols)
    frequencies = _frequency_table(symbols)
    cumulative = [0] * 257
    for s in range(256):
        cumulative[s + 1] = cumulative[s] + frequencies[s]
    states = [RANS_LOWER_BOUND] * RANS_LANES
    words: list[list[int]] = [[] for _ in range(RANS_LANES)]
    for i in range(len(symbols) - 1, -1, -1):
        symbol = symbols[i]
        frequency = frequencies[symbol]
        lane = i % RANS_LANES
        state = states[lane]
        if state >= frequency << 20:
            words[lane].append(state & 0xFFFF)
            state >>= 16
        states[lane] = (state // frequency) * RANS_SCALE + state % frequency + cumulative[symbol]
    active = [s for s in range(256) if frequencies[s]]
    out = bytearray(RANS_MAGIC)
    out += struct.pack("<QH", len(symbols), len(active))
    for s in active:
        out += struct.pack("<BH", s, frequencies[s])
    for lane in range(RANS_LANES):
        out += struct.pack("<II", states[lane], len(words[lane]))
    for lane in range(RANS_LANES):
        lane_words = words[lane][::-1]
        out += struct.pack(f"<{len(lane_words)}H", *lane_words)
    return bytes(out)


# --------------------------------------------------------------------------
# Predictions, exactly as the decoder forms them (single precision)
# --------------------------------------------------------------------------

def predict_sample(mode: int, parameter: float, index: int,
                   previous: np.float32, before_previous: np.float32) -> np.float32:
    if index == 0:
        return np.float32(0.0)
    if index == 1:
        return np.float32(previous)
    if mode == HARMONIC:
        twice = np.float32(parameter) + np.float32(parameter)
        scaled = np.float32(twice * np.float32(previous))
        return np.float32(scaled - np.float32(before_previous))
    if mode == LINEAR:
        twice = np.float32(previous) + np.float32(previous)
        return np.float32(twice - np.float32(before_previous))
    return np.float32(previous)


def _predictions(samples: np.ndarray, mode: int, parameter: float) -> list[np.float32]:
    predictions = []
    previous = before_previous = np.float32(0.0)
    for i, sample in enumerate(samples):
        predictions.append(predict_sample(mode, parameter, i, previous, before_previous))
        before_previous, previous = previous, np.float32(sample)
    return predictions


# --------------------------------------------------------------------------
# Block records
# --------------------------------------------------------------------------

def record_from_body(body: bytes, *, crc: int | None = None, padding: bytes | None = None) -> bytes:
    size = len(body)
    if padding is None:
        padding = bytes(record_size_for_body(size) - size - 8)
    stored_crc = crc32c(body) if crc is None else crc
    return struct.pack("<I", size) + body + struct.pack("<I", stored_crc) + padding


def block_body(*, sample_count: int, predictor_mode: int, quantization_mode: int,
               predictor_parameter: float, model_scale: float, model_shape: float,
               levels: list[float], payload: bytes, block_flags: int = 0,
               block_extension: int = 0) -> bytes:
    fixed = struct.pack("<IBBHfffHHI", sample_count, predictor_mode, quantization_mode, block_flags,
                        predictor_parameter, model_scale, model_shape, len(levels),
                        block_extension, len(payload))
    return fixed + struct.pack(f"<{len(levels)}f", *levels) + payload


def codebook_record(samples, predictor_mode: int = PREVIOUS, parameter: float = 0.0) -> bytes:
    """A codebook block that rebuilds `samples` exactly.

    The codebook holds the distinct residuals; it is only lossless when every
    prediction plus its residual is exact in single precision, which the
    writer checks.
    """
    samples = np.asarray(samples, dtype=np.float32)
    predictions = _predictions(samples, predictor_mode, parameter)
    residuals = [np.float32(x - p) for x, p in zip(samples, predictions)]
    levels = sorted({float(r) for r in residuals})
    filler = 1.0e6
    while len(levels) < 4:
        filler += 1.0
        levels.append(filler)
    if len(levels) > 256:
        raise ValueError("too many distinct residuals for one codebook")
    position = {level: k for k, level in enumerate(levels)}
    symbols = bytes(position[float(r)] for r in residuals)
    for x, p, r in zip(samples, predictions, residuals):
        if np.float32(p + r) != x:
            raise ValueError("samples are not rebuilt exactly by a codebook block")
    body = block_body(sample_count=len(samples), predictor_mode=predictor_mode,
                      quantization_mode=CODEBOOK, predictor_parameter=parameter,
                      model_scale=1.0, model_shape=2.0, levels=levels,
                      payload=rans_payload(symbols))
    return record_from_body(body)


def _varint(value: int) -> bytes:
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if value:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def error_tokens(quanta: list[int]) -> bytes:
    tokens = bytearray()
    run = 0
    for quantum in quanta:
        if quantum == 0:
            run += 1
            continue
        if run:
            tokens += b"\x00" + _varint(run)
            run = 0
        code = 2 * quantum if quantum >= 0 else -2 * quantum - 1
        tokens += b"\x01" + _varint(code)
    if run:
        tokens += b"\x00" + _varint(run)
    return bytes(tokens)


def error_bounded_record(samples, delta: float = 0.5, predictor_mode: int = PREVIOUS,
                         parameter: float = 0.0) -> bytes:
    """An error-bounded block whose quanta rebuild `samples` exactly."""
    samples = np.asarray(samples, dtype=np.float32)
    predictions = _predictions(samples, predictor_mode, parameter)
    quanta = []
    for x, p in zip(samples, predictions):
        quantum = (float(x) - float(p)) / float(np.float32(delta))
        if quantum != int(quantum):
            raise ValueError("sample is not a whole number of quanta from its prediction")
        quantum = int(quantum)
        rebuilt = np.float32(float(quantum) * float(np.float32(delta)) + float(p))
        if rebuilt != x:
            raise ValueError("samples are not rebuilt exactly by an error-bounded block")
        quanta.append(quantum)
    body = block_body(sample_count=len(samples), predictor_mode=predictor_mode,
                      quantization_mode=ERROR_BOUNDED, predictor_parameter=parameter,
                      model_scale=delta, model_shape=2.0, levels=[],
                      payload=rans_payload(error_tokens(quanta)))
    return record_from_body(body)


# --------------------------------------------------------------------------
# Streams
# --------------------------------------------------------------------------

def stream_header(sample_count: int, *, block_count: int | None = None, flags: int = 0,
                  version: int = 6, header_extension: int = 0, magic: int = STREAM_MAGIC,
                  reserved: bytes = bytes(40)) -> bytes:
    if block_count is None:
        block_count = block_count_for(sample_count)
    return struct.pack("<IHHQII", magic, version, header_extension, sample_count,
                       block_count, flags) + reserved


def index_footer(entries: list[tuple[int, int, int]]) -> bytes:
    table = struct.pack("<II", len(entries), INDEX_MAGIC)
    for offset, first_sample, sample_count in entries:
        table += struct.pack("<QII", offset, first_sample, sample_count)
    return table + struct.pack("<I", crc32c(table))


def stream_from_records(records: list[bytes], block_sizes: list[int], *,
                        error_bounded: bool = False, indexed: bool = False,
                        version: int = 6) -> bytes:
    """Frame already built records (block i holding block_sizes[i] samples)."""
    sample_count = sum(block_sizes)
    flags = (FLAG_ERROR_BOUNDED if error_bounded else 0) | (FLAG_INDEX if indexed else 0)
    parts = [stream_header(sample_count, block_count=len(records), flags=flags, version=version)]
    entries = []
    offset = 64
    first_sample = 0
    for record, size in zip(records, block_sizes):
        parts.append(record)
        entries.append((offset, first_sample, size))
        offset += len(record)
        first_sample += size
    if indexed:
        parts.append(index_footer(entries))
    return b"".join(parts)


PREDICTOR_CHOICES = ((PREVIOUS, 0.0), (LINEAR, 0.0), (HARMONIC, 0.5))


def build_stream(samples, *, error_bounded: bool = False, indexed: bool = False,
                 version: int = 6, delta: float = 0.5, predictors=PREDICTOR_CHOICES) -> bytes:
    """A whole stream that decodes to exactly `samples`.

    Block i uses predictors[i % len(predictors)], so multi-block streams
    exercise every predictor mode.
    """
    samples = np.asarray(samples, dtype=np.float32)
    records = []
    sizes = []
    for block, begin in enumerate(range(0, len(samples), SAMPLES_PER_BLOCK)):
        chunk = samples[begin:begin + SAMPLES_PER_BLOCK]
        mode, parameter = predictors[block % len(predictors)]
        if error_bounded:
            records.append(error_bounded_record(chunk, delta, mode, parameter))
        else:
            records.append(codebook_record(chunk, mode, parameter))
        sizes.append(len(chunk))
    return stream_from_records(records, sizes, error_bounded=error_bounded, indexed=indexed,
                               version=version)


def friendly_samples(count: int, seed: int = 0, scale: float = 1.0) -> np.ndarray:
    """A small-integer random walk (times a power of two) that every writer here rebuilds exactly.

    Residuals stay small integers under all three predictors (harmonic with
    coefficient 0.5 predicts previous minus before-previous), so one codebook
    holds them and every sum is exact.
    """
    rng = np.random.default_rng(seed)
    steps = rng.integers(-3, 4, size=count)
    walk = np.clip(np.cumsum(steps), -60, 60)
    return (walk.astype(np.float32) * np.float32(scale)).astype(np.float32)


@dataclass(frozen=True)
class LargeStream:
    """A long stream made of a few distinct blocks repeated many times."""

    data: bytes
    samples: np.ndarray


def repeated_block_stream(block_count: int, *, indexed: bool, distinct_blocks: int = 4) -> LargeStream:
    block_samples = [friendly_samples(SAMPLES_PER_BLOCK, seed=100 + i) for i in range(distinct_blocks)]
    block_records = [codebook_record(samples, *PREDICTOR_CHOICES[i % len(PREDICTOR_CHOICES)])
                     for i, samples in enumerate(block_samples)]
    records = [block_records[i % distinct_blocks] for i in range(block_count)]
    sizes = [SAMPLES_PER_BLOCK] * block_count
    data = stream_from_records(records, sizes, indexed=indexed)
    samples = np.concatenate([block_samples[i % distinct_blocks] for i in range(block_count)])
    return LargeStream(data=data, samples=samples)


class StreamBuilder:
    """Namespace handed to the tests by the `streams` fixture."""

    crc32c = staticmethod(crc32c)
    rans_payload = staticmethod(rans_payload)
    block_body = staticmethod(block_body)
    record_from_body = staticmethod(record_from_body)
    codebook_record = staticmethod(codebook_record)
    error_bounded_record = staticmethod(error_bounded_record)
    stream_header = staticmethod(stream_header)
    index_footer = staticmethod(index_footer)
    stream_from_records = staticmethod(stream_from_records)
    build_stream = staticmethod(build_stream)
    friendly_samples = staticmethod(friendly_samples)
    repeated_block_stream = staticmethod(repeated_block_stream)
    block_count_for = staticmethod(block_count_for)


@pytest.fixture(scope="session")
def streams() -> type[StreamBuilder]:
    return StreamBuilder


@pytest.fixture(scope="session")
def indexed_stream() -> tuple[bytes, np.ndarray]:
    """Three blocks (the last partial) with a block index footer."""
    samples = friendly_samples(5000, seed=7)
    return build_stream(samples, indexed=True), samples


@pytest.fixture(scope="session")
def plain_stream() -> tuple[bytes, np.ndarray]:
    """The same samples without a block index."""
    samples = friendly_samples(5000, seed=7)
    return build_stream(samples), samples


@pytest.fixture(scope="session")
def large_indexed_stream() -> LargeStream:
    """About eight million samples: a decode long enough to outlast the wake-up of another thread."""
    return repeated_block_stream(4096, indexed=True)


DATA_DIR = Path(__file__).resolve().parents[3] / "shared" / "data"


@pytest.fixture(scope="session")
def real_signal():
    """Loads one of the shared telemetry series (first `limit` samples)."""
    def load(name: str, limit: int | None = None) -> np.ndarray:
        path = DATA_DIR / f"{name}.npy"
        if not path.exists():
            pytest.skip(f"shared data {path} not present")
        return np.ascontiguousarray(np.load(path)[:limit], dtype=np.float32)
    return load


@contextlib.contextmanager
def _raises_exactly(exception_class: type[BaseException], message: str | None = None):
    """Like pytest.raises, but the class must match exactly and the message in full."""
    with pytest.raises(exception_class) as info:
        yield info
    assert type(info.value) is exception_class, f"raised {type(info.value).__name__}: {info.value}"
    if message is not None:
        assert info.value.args == (message,)


@pytest.fixture(scope="session")
def raises_exactly():
    return _raises_exactly
