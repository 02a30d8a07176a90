"""Rate mode on the real telemetry series, beside a simple baseline in the same run.

For each series and target rate: bits per sample actually spent (framing
included), SNR in dB (signal variance over mean squared error), the largest
error as a fraction of the series' range, and compress / decompress MB/s of
float32 input beside a memcpy of the same series. The baseline quantizes to a
uniform step, takes first differences and compresses them with zstd; its step
is bisected until it spends the same bytes as Orvane's stream.

    python bench/rate_quality.py [--rates 2,3,4,6,8] [--series a,b] [--repeats 3] [--max-samples N]

Needs the installed orvane module, NumPy and zstandard (bench only).
"""

from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path

import numpy as np
import zstandard

import orvane

DATA_DIR = Path(__file__).resolve().parents[2] / "shared" / "data"
SERIES = ["gas_sensor", "household_power", "ppg_wrist", "machine_temperature"]
ZSTD_LEVEL = 19
# The step is bracketed with a fast zstd level, then refined at ZSTD_LEVEL.
FAST_LEVEL = 3
FAST_BISECTIONS = 30
REFINE_BISECTIONS = 10


def median_seconds(run, repeats: int) -> float:
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def snr_db(x: np.ndarray, y: np.ndarray) -> float:
    x64 = x.astype(np.float64)
    noise = float(np.sum((x64 - y.astype(np.float64)) ** 2))
    signal = float(np.sum((x64 - x64.mean()) ** 2))
    return float("inf") if noise == 0.0 else 10.0 * np.log10(signal / noise)


def baseline(x: np.ndarray, step: float, level: int = ZSTD_LEVEL) -> tuple[int, np.ndarray]:
    """Bytes and reconstruction of: round to a step, first difference, zstd."""
    q = np.round(x.astype(np.float64) / step).astype(np.int64)
    deltas = np.diff(q, prepend=0)
    width = np.int32 if np.abs(deltas).max(initial=0) < 2**31 else np.int64
    size = len(zstandard.ZstdCompressor(level=level).compress(deltas.astype(width).tobytes())) + 8
    return size, (q * step).astype(np.float32)


def bisect_step(x: np.ndarray, budget: int, fine: float, coarse: float, level: int, steps: int):
    """The finest log2 step in [fine, coarse] whose baseline stream fits `budget` bytes."""
    best = baseline(x, 2.0 ** coarse, level)
    for _ in range(steps):
        middle = 0.5 * (fine + coarse)
        size, y = baseline(x, 2.0 ** middle, level)
        if size <= budget:
            coarse, best = middle, (size, y)
        else:
            fine = middle
    return coarse, best


def baseline_at_bytes(x: np.ndarray, budget: int) -> tuple[int, np.ndarray]:
    spread = float(np.ptp(x)) or 1.0
    rough, _ = bisect_step(x, budget, np.log2(spread) - 40.0, np.log2(spread) + 2.0, FAST_LEVEL, FAST_BISECTIONS)
    # The stronger level fits a finer step than the fast one.
    _, best = bisect_step(x, budget, rough - 2.0, rough, ZSTD_LEVEL, REFINE_BISECTIONS)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rates", default="2,3,4,6,8")
    parser.add_argument("--series", default=",".join(SERIES))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--max-samples", type=int, default=0)
    args = parser.parse_args()
    rates = [float(r) for r in args.rates.split(",")]

    print(f"{'series':20} {'rate':>4} {'bits':>6} {'SNR dB':>7} {'maxerr/range':>12} {'comp MB/s':>9} "
          f"{'dec MB/s':>8} {'memcpy':>7} | {'base bits':>9} {'base SNR':>8} {'base maxerr/range':>17}")
    summary: dict[float, list[tuple[float, float, float]]] = {rate: [] for rate in rates}
    for name in args.series.split(","):
        x = np.ascontiguousarray(np.load(DATA_DIR / f"{name}.npy"), dtype=np.float32)
        if args.max_samples:
            x = x[:args.max_samples]
        megabytes = x.nbytes / 1e6
        spread = float(np.ptp(x)) or 1.0
        scratch = np.empty_like(x)
        memcpy = megabytes / median_seconds(lambda: np.copyto(scratch, x), args.repeats)
        for rate in rates:
            stream = orvane.compress(x, target_rate=rate)
            compress = megabytes / median_seconds(lambda: orvane.compress(x, target_rate=rate), args.repeats)
            y = orvane.decompress(stream, len(x))
            decompress = megabytes / median_seconds(lambda: orvane.decompress(stream, len(x)), args.repeats)
            snr = snr_db(x, y)
            worst = float(np.max(np.abs(x.astype(np.float64) - y))) / spread
            base_size, base_y = baseline_at_bytes(x, len(stream))
            base_snr = snr_db(x, base_y)
            base_worst = float(np.max(np.abs(x.astype(np.float64) - base_y))) / spread
            summary[rate].append((snr, worst, base_snr))
            print(f"{name:20} {rate:4g} {8 * len(stream) / len(x):6.3f} {snr:7.2f} {worst:12.4g} {compress:9.1f} "
                  f"{decompress:8.0f} {memcpy:7.0f} | {8 * base_size / len(x):9.3f} {base_snr:8.2f} "
                  f"{base_worst:17.4g}", flush=True)
    print()
    print(f"{'rate':>4} {'mean SNR dB':>11} {'worst maxerr/range':>18} {'baseline mean SNR dB':>20}")
    for rate, rows in summary.items():
        print(f"{rate:4g} {statistics.mean(r[0] for r in rows):11.2f} {max(r[1] for r in rows):18.4g} "
              f"{statistics.mean(r[2] for r in rows):20.2f}")


if __name__ == "__main__":
    main()
