"""Compress a realistic telemetry signal in both modes and report the result."""

import time
from typing import Any

import numpy as np
import numpy.typing as npt

import orvane


def telemetry_signal(n: int = 500_000, seed: int = 7) -> npt.NDArray[np.float32]:
    """An accelerometer-like vibration channel: two machine harmonics whose
    amplitude follows the load, a slow drift and sensor noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=np.float64)
    load = 1.0 + 0.3 * np.sin(2 * np.pi * t / 90_000.0)
    harmonics = 2.0 * np.sin(2 * np.pi * t / 37.3) + 0.3 * np.sin(2 * np.pi * t / 11.1)
    drift = 0.2 * np.sin(2 * np.pi * t / 250_000.0)
    noise = 0.05 * rng.standard_normal(n)
    return (load * harmonics + drift + noise).astype(np.float32)


def report(label: str, samples: npt.NDArray[np.float32], **settings: Any) -> None:
    start = time.perf_counter()
    stream = orvane.compress(samples, **settings)
    encode_seconds = time.perf_counter() - start
    start = time.perf_counter()
    decoded = orvane.decompress(stream, len(samples))
    decode_seconds = time.perf_counter() - start

    error = decoded.astype(np.float64) - samples.astype(np.float64)
    signal_power = np.mean((samples - samples.mean()).astype(np.float64) ** 2)
    snr_db = 10 * np.log10(signal_power / max(np.mean(error**2), 1e-300))
    megabytes = samples.nbytes / 1e6
    print(f"{label}")
    print(f"  size        {len(stream):>10,d} bytes ({8 * len(stream) / len(samples):.3f} bits/sample)")
    print(f"  ratio       {samples.nbytes / len(stream):>10.2f} x")
    print(f"  SNR         {snr_db:>10.2f} dB")
    print(f"  max error   {np.max(np.abs(error)):>10.6f}")
    print(f"  compress    {megabytes / encode_seconds:>10.1f} MB/s")
    print(f"  decompress  {megabytes / decode_seconds:>10.1f} MB/s")


def main() -> None:
    samples = telemetry_signal()
    print(f"{len(samples):,d} float32 samples ({samples.nbytes:,d} bytes), range "
          f"{samples.min():.2f} .. {samples.max():.2f}\n")
    report("rate mode, 4 bits per sample", samples, target_rate=4.0)
    report("error-bounded mode, |error| <= 0.01", samples, absolute_error=0.01)


if __name__ == "__main__":
    main()
