"""Rate mode (the default of compress): the whole-stream byte bound over rates
2 to 8 on synthetic and real signals, the GED model stored in every block
(fitted to the open-loop residuals after each block's first sample),
the failures of streams too short for their framing, incremental frames, and
pinned stream digests for the scalar and the native SIMD backend.

Run as a script (``python test_rate_mode.py --digests``) it prints the digests
of the pinned cases as JSON; the scalar test runs it in a child process with
ORVANE_SIMD=scalar, because the backend is chosen once per process.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import orvane
from pinned_signals import noisy_walk, oscillation, steps_and_spikes

HEADER_BUDGET = "fixed stream header exceeds requested cumulative rate budget"
FRAMING_BUDGET = "fixed framing cannot satisfy requested rate for this block"

DATA_DIR = Path(__file__).resolve().parents[3] / "shared" / "data"
SAMPLES_PER_BLOCK = 2048


# --------------------------------------------------------------------------
# Signals. The pinned ones come from pinned_signals and are the same on
# every platform.
# --------------------------------------------------------------------------

SYNTHETIC = {
    "noisy_walk": noisy_walk,
    "oscillation": lambda count: oscillation(count, noise_amplitude=0.002),
    "steps_and_spikes": steps_and_spikes,
}

# (series, first sample) of the real slices.
REAL_SLICES = {"gas_sensor": 100000, "household_power": 300000, "ppg_wrist": 200000, "machine_temperature": 9000}


def _real_slice(name: str, count: int) -> np.ndarray | None:
    path = DATA_DIR / f"{name}.npy"
    if not path.exists():
        return None
    start = REAL_SLICES[name]
    return np.ascontiguousarray(np.load(path, mmap_mode="r")[start:start + count], dtype=np.float32)


def _signal(name: str, count: int) -> np.ndarray | None:
    if name in SYNTHETIC:
        return SYNTHETIC[name](count)
    return _real_slice(name, count)


# --------------------------------------------------------------------------
# Pinned digests
# --------------------------------------------------------------------------

# Every pinned signal is compressed with each of these settings and the
# streams are hashed together, one digest per signal.
PINNED_LENGTH = 2 * SAMPLES_PER_BLOCK + 1500
PINNED_SETTINGS = [
    {"target_rate": 4.0},
    {"target_rate": 2.5, "enable_index": True},
    {"target_rate": 3.0, "deadzone": 0.1},
    {"target_rate": 7.0, "adaptive_tail": False},
]
PINNED_SIGNALS = list(SYNTHETIC) + list(REAL_SLICES)

# The backends differ only in the moment sums of the GED fit stored in every
# record, which round differently per kernel and so move alpha and beta by an
# ulp or so; the coded samples are the same on every backend.
GOLDEN = {
    "scalar": {
        "noisy_walk": "bcc8a0b680450b2e4aafd3b51967e846e351bc0ec1dfdaa99dcc287b6e4b1bc5",
        "oscillation": "77e13962ff4fd2805f1710421684ac3c6cb0ebfcbc942ad1eae61af08d113a4b",
        "steps_and_spikes": "f29131e2c71e72bac5d6d4d8b35013021c7c70ea44da921a606084212f7d3bf3",
        "gas_sensor": "bd9806dc8f5af70a015fd110b0fbdcf4a8b378bb521eb0284c4ee6e254432a4e",
        "household_power": "d1a3afc7f0fbfd72c6460cc72e3a0391a439db809825fc81d4d2c71c28b8a86b",
        "ppg_wrist": "cce7d6e134a2c2b5aa5edfcd1409c24e63b4001284ccdb1286c0427ea569fc0f",
        "machine_temperature": "0990b8f51fcd6a0c00ce36631a9756ad773d59d603741447c2294e08c13ff95f",
    },
    "avx2": {
        "noisy_walk": "2feb6813d39fece23ebdb6ff9146bd2e1415a8ba73eaf27c80c012b0839ff3e1",
        "oscillation": "e7b6c52d2d525c6b53ed0c51a097b3c92ee58991f0a2c80b7385aa15795c2dc2",
        "steps_and_spikes": "209340c442ee949ba280ff7baae90ec1f5a60e61a7d8a25a7da1bcfbe5a98f4a",
        "gas_sensor": "db926b5f5a734435c3434a9120780af0d1c6cc37f85eb968d4f93308d9bb9251",
        "household_power": "7a76fce51d27ab2c49f546ed411273aedceb47c613b5bf5bd08048883b37ac97",
        "ppg_wrist": "2d714368096a5779d94c5d7f4948a6a57ec4d08212285f5de3f66cf360482078",
        "machine_temperature": "3457a301ee609bcbb36add2847fd3a294c2053988ef03751a9620d06d2353d96",
    },
    "avx512": {
        "noisy_walk": "bcc8a0b680450b2e4aafd3b51967e846e351bc0ec1dfdaa99dcc287b6e4b1bc5",
        "oscillation": "9ee2acc760a73f73767775dc1431808771e4277d675214f01a6cfd98cada574b",
        "steps_and_spikes": "bf0015b011de49e2a791dbe9472bd82fa914c67b56c0ea5dd45c12525dd7e5c0",
        "gas_sensor": "cd2b03d68a43269ead3f4b96b10e32bb277deb67ed608e70ed150e7155e7a8db",
        "household_power": "6a4f0de6060c1a287d77f4f32875f09ae2019f2227b97066dbf78a3283f2d949",
        "ppg_wrist": "aa278dde4dd98a3daef78ba21c492796188f55f8be2f00fb59f2feae224ec166",
        "machine_temperature": "1b71bcf6f3d2fa7216cc5822d4c0553c394e2c56e4674ed2421f6dfdedecffa6",
    },
}


def _digests() -> dict[str, str]:
    digests = {}
    for name in PINNED_SIGNALS:
        samples = _signal(name, PINNED_LENGTH)
        if samples is None:
            continue
        digest = hashlib.sha256()
        for settings in PINNED_SETTINGS:
            digest.update(orvane.compress(samples, **settings))
        digests[name] = digest.hexdigest()
    return digests


def _native_backend() -> str:
    if hasattr(orvane, "_simd_backend"):
        return orvane._simd_backend()
    # The selection rule without the operating system's register state check.
    flags: set[str] = set()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    if os.environ.get("ORVANE_SIMD") == "scalar":
        return "scalar"
    if {"avx512f", "avx512dq", "avx2", "fma"} <= flags:
        return "avx512"
    if {"avx2", "fma"} <= flags:
        return "avx2"
    return "scalar"


def _check_digests(digests: dict[str, str], backend: str) -> None:
    pinned = GOLDEN.get(backend)
    if not pinned:
        pytest.skip(f"no rate-mode digests pinned for the {backend} backend")
    assert digests, "no pinned signal available"
    for name, digest in digests.items():
        assert digest == pinned[name], f"{name} ({backend})"


def test_pinned_streams_native_backend():
    _check_digests(_digests(), _native_backend())


def test_pinned_streams_scalar_backend():
    env = dict(os.environ, ORVANE_SIMD="scalar")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, __file__, "--digests"], env=env, capture_output=True, text=True,
                            check=True, timeout=300)
    reported = json.loads(result.stdout)
    assert reported["backend"] == "scalar"
    _check_digests(reported["digests"], "scalar")


# --------------------------------------------------------------------------
# The bound and the stored model over rates and signals
# --------------------------------------------------------------------------

def _stream_budget(sample_count: int, rate: float) -> int:
    # The extended-precision product is exact here (under 2^64 significant bits).
    return int(Fraction(sample_count) * Fraction(float(np.float32(rate))) / 8)


def _records(stream: bytes) -> list[dict]:
    """The fields of every block record that the rate coder decides."""
    block_count = struct.unpack_from("<I", stream, 16)[0]
    records = []
    at = 64
    for _ in range(block_count):
        body_size, count, mode, quantization, _flags, parameter, scale, shape, levels, _ext, payload = \
            struct.unpack_from("<IIBBHfffHHI", stream, at)
        records.append({"count": count, "mode": mode, "quantization": quantization, "parameter": parameter,
                        "scale": np.float32(scale), "shape": np.float32(shape), "levels": levels,
                        "payload": payload, "body_size": body_size})
        at += (body_size + 71) & ~63
    return records


def _open_loop_residuals(samples: np.ndarray, mode: int, parameter: float) -> np.ndarray:
    """Predictions from the raw samples, each operation rounded to float32 as the codec forms it."""
    samples = samples.astype(np.float32)
    predictions = np.zeros(len(samples), dtype=np.float32)
    if len(samples) > 1:
        predictions[1] = samples[0]
    previous, before_previous = samples[1:-1], samples[:-2]
    if mode == 1:
        twice = np.float32(parameter) + np.float32(parameter)
        predictions[2:] = (twice * previous).astype(np.float32) - before_previous
    elif mode == 2:
        predictions[2:] = (previous + previous) - before_previous
    else:
        predictions[2:] = previous
    return (samples - predictions).astype(np.float32)


def _invariant_signals() -> list[tuple[str, np.ndarray]]:
    rng = np.random.default_rng(17)
    length = 2 * SAMPLES_PER_BLOCK + 1500
    signals = [
        ("gaussian", rng.standard_normal(length).astype(np.float32)),
        ("heavy_tailed", rng.standard_t(1.5, length).astype(np.float32)),
        ("random_walk", np.cumsum(rng.standard_normal(length)).astype(np.float32)),
        ("ramp", (np.arange(length) * 0.5 + rng.standard_normal(length) * 0.01).astype(np.float32)),
        ("zeros", np.zeros(length, dtype=np.float32)),
        ("large_scale", (1e9 + 1e6 * rng.standard_normal(length)).astype(np.float32)),
    ]
    signals += [(name, SYNTHETIC[name](length)) for name in SYNTHETIC]
    for name in REAL_SLICES:
        samples = _real_slice(name, length)
        if samples is not None:
            signals.append((name, samples))
    return signals


INVARIANT_RATES = [2.0, 2.5, 3.0, 3.75, 4.0, 5.0, 6.0, 8.0]


@pytest.mark.parametrize("rate", INVARIANT_RATES, ids=[f"rate-{r}" for r in INVARIANT_RATES])
def test_streams_keep_the_rate_and_the_open_loop_model(rate):
    for name, samples in _invariant_signals():
        for enable_index in (False, True):
            stream = orvane.compress(samples, target_rate=rate, enable_index=enable_index)
            assert len(stream) <= _stream_budget(len(samples), rate), name
            decoded = orvane.decompress(stream, len(samples))
            assert np.all(np.isfinite(decoded)), name
            if enable_index:
                continue
            for b, record in enumerate(_records(stream)):
                assert record["quantization"] == 0
                block = samples[b * SAMPLES_PER_BLOCK:b * SAMPLES_PER_BLOCK + record["count"]]
                # The first sample has a level of its own; the model describes the rest.
                residuals = _open_loop_residuals(block, record["mode"], record["parameter"])[1:]
                alpha, beta = orvane.estimate_ged(residuals) if len(residuals) else (0.0, 2.0)
                assert (record["scale"], record["shape"]) == (np.float32(alpha), np.float32(beta)), (name, b)


def test_long_real_series_keep_the_rate(real_signal):
    # Long stretches at one rate each; the per-rate test above covers slices.
    for name, rate in (("machine_temperature", 3.0), ("ppg_wrist", 2.0), ("household_power", 8.0)):
        samples = real_signal(name, 200_000)
        stream = orvane.compress(samples, target_rate=rate)
        assert len(stream) <= _stream_budget(len(samples), rate), name


def test_more_rate_buys_less_error(real_signal):
    samples = real_signal("gas_sensor", 8 * SAMPLES_PER_BLOCK)
    errors = []
    for rate in (2.0, 4.0):
        decoded = orvane.decompress(orvane.compress(samples, target_rate=rate), len(samples))
        errors.append(float(np.sum((samples.astype(np.float64) - decoded) ** 2)))
    assert errors[1] < errors[0]


def test_all_zero_signal_decodes_to_exact_zeros():
    samples = np.zeros(3000, dtype=np.float32)
    decoded = orvane.decompress(orvane.compress(samples), len(samples))
    assert decoded.tobytes() == samples.tobytes()
    for record in _records(orvane.compress(samples)):
        assert (record["scale"], record["shape"]) == (0.0, 2.0)


# --------------------------------------------------------------------------
# Streams too short for their framing
# --------------------------------------------------------------------------

BUDGET_FAILURES = [
    pytest.param(100, {"target_rate": 2.0}, HEADER_BUDGET, id="100-samples-rate-2"),
    pytest.param(100, {"target_rate": 2.0, "enable_index": True}, HEADER_BUDGET, id="100-samples-rate-2-indexed"),
    pytest.param(255, {"target_rate": 2.0}, HEADER_BUDGET, id="255-samples-rate-2"),
    pytest.param(100, {"target_rate": 8.0}, FRAMING_BUDGET, id="100-samples-rate-8"),
    pytest.param(100, {"target_rate": 8.0, "adaptive_tail": False}, FRAMING_BUDGET, id="100-samples-rate-8-no-tail"),
]


@pytest.mark.parametrize("count, settings, message", BUDGET_FAILURES)
def test_short_streams_fail_with_rate_budget_error(count, settings, message, raises_exactly):
    samples = noisy_walk(count)
    with raises_exactly(orvane.RateBudgetError, message):
        orvane.compress(samples, **settings)


def test_short_last_frame_of_stream_encoder_fails_and_keeps_its_samples(raises_exactly):
    samples = noisy_walk(SAMPLES_PER_BLOCK)
    encoder = orvane.StreamEncoder(target_rate=2.0)
    assert encoder.feed(samples[:200]) == b""
    with raises_exactly(orvane.RateBudgetError, HEADER_BUDGET):
        encoder.flush()
    with raises_exactly(orvane.RateBudgetError, HEADER_BUDGET):
        encoder.flush()
    frame = encoder.feed(samples[200:])
    assert frame == orvane.compress(samples, target_rate=2.0)
    assert encoder.flush() == b""


@pytest.mark.parametrize("rate", [2.0, 3.0, 8.0], ids=["rate-2", "rate-3", "rate-8"])
def test_stream_encoder_frames_keep_their_own_budget(rate):
    samples = steps_and_spikes(3 * SAMPLES_PER_BLOCK + 1400)
    encoder = orvane.StreamEncoder(target_rate=rate)
    parts = [encoder.feed(samples[at:at + 700]) for at in range(0, len(samples), 700)]
    parts.append(encoder.flush())
    frames = b"".join(parts)
    at = 0
    first = 0
    while at < len(frames):
        count = struct.unpack_from("<Q", frames, at + 8)[0]
        body_size = struct.unpack_from("<I", frames, at + 64)[0]
        size = 64 + ((body_size + 71) & ~63)
        assert size <= _stream_budget(count, rate)
        assert frames[at:at + size] == orvane.compress(samples[first:first + count], target_rate=rate)
        at += size
        first += count
    assert first == len(samples)


if __name__ == "__main__" and sys.argv[1:] == ["--digests"]:
    print(json.dumps({"backend": _native_backend(), "digests": _digests()}))
