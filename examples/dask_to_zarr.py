"""Compress a memory-mapped series into a Zarr array with Dask workers.

Reads a one-dimensional float32 .npy file through a memory map, cuts it into
chunks with dask.array, and writes every chunk as an Orvane stream (error
bounded) into a Zarr (format 3) array on disk, on a LocalCluster of worker
processes. It does this once per worker count, reports the throughput of
each, then reopens the array and checks the error bound on every sample.

    python examples/dask_to_zarr.py [series.npy] [--workers 1 2] [--absolute-error 0.01]

Without a file it writes a synthetic series of 8 million samples to a
temporary directory first.
"""

from __future__ import annotations

import argparse
import shutil
import tempfile
import time
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import zarr
from distributed import Client, LocalCluster
from zarr.storage import LocalStore

from orvane.zarr_codec import OrvaneCodec

CHUNK_SAMPLES = 1 << 20


def synthetic_series(path: Path, samples: int = 8 << 20) -> Path:
    rng = np.random.default_rng(1)
    series = np.cumsum(rng.standard_normal(samples), dtype=np.float64).astype(np.float32)
    np.save(path, series)
    return path


def read_chunk(source: str, begin: int, end: int) -> np.ndarray:
    """One chunk of the memory-mapped file, read by the worker that compresses it."""
    return np.array(np.load(source, mmap_mode="r")[begin:end])


def memory_mapped_series(source: Path, chunk_samples: int) -> da.Array:
    """The file as a dask array whose tasks open the memory map themselves: only the path travels to workers."""
    length = np.load(source, mmap_mode="r").shape[0]
    chunks = [da.from_delayed(dask.delayed(read_chunk)(str(source), begin, min(begin + chunk_samples, length)),
                              shape=(min(begin + chunk_samples, length) - begin,), dtype=np.float32)
              for begin in range(0, length, chunk_samples)]
    return da.concatenate(chunks)


def compress_to_zarr(source: Path, target: Path, workers: int, absolute_error: float,
                     chunk_samples: int = CHUNK_SAMPLES) -> float:
    """Writes source into a new Zarr array at target on `workers` processes; returns the seconds taken."""
    samples = np.load(source, mmap_mode="r")
    array = zarr.create_array(LocalStore(target), shape=samples.shape, chunks=(chunk_samples,),
                              dtype="float32", serializer=OrvaneCodec(absolute_error=absolute_error),
                              compressors=None, overwrite=True)
    series = memory_mapped_series(source, chunk_samples)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        start = time.perf_counter()
        da.store(series, array, lock=False)
        return time.perf_counter() - start


def largest_excess(source: Path, target: Path, absolute_error: float) -> float:
    """The largest amount by which a decoded sample misses the bound (at most 0 when the bound holds).

    The bound is e plus the single-precision allowance max(|x|, 1) x 2^-21.
    """
    samples = np.load(source, mmap_mode="r")
    stored = zarr.open_array(LocalStore(target), mode="r")
    excess = -np.inf
    for begin in range(0, samples.shape[0], CHUNK_SAMPLES):
        x = np.asarray(samples[begin:begin + CHUNK_SAMPLES], dtype=np.float64)
        y = np.asarray(stored[begin:begin + CHUNK_SAMPLES], dtype=np.float64)
        allowance = np.maximum(np.abs(x), 1.0) * 2.0**-21
        excess = max(excess, float(np.max(np.abs(y - x) - absolute_error - allowance)))
    return excess


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", nargs="?", type=Path)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--absolute-error", type=float, default=0.01)
    arguments = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="orvane-dask-"))
    try:
        source = arguments.source or synthetic_series(scratch / "series.npy")
        megabytes = np.load(source, mmap_mode="r").nbytes / 1e6
        for workers in arguments.workers:
            target = scratch / f"series-{workers}.zarr"
            seconds = compress_to_zarr(source, target, workers, arguments.absolute_error)
            stored = sum(f.stat().st_size for f in target.rglob("*") if f.is_file())
            print(f"{workers} worker(s): {megabytes / seconds:8.1f} MB/s  ({seconds:.2f} s, "
                  f"ratio {megabytes * 1e6 / stored:.2f})")
            excess = largest_excess(source, target, arguments.absolute_error)
            print(f"  bound {'holds' if excess <= 0 else 'VIOLATED'} on every sample")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
