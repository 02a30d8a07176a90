"""Scale-out: a series larger than one chunk compressed to Zarr by dask.array
on a LocalCluster of two worker processes, then reopened and checked."""

import importlib.util
from pathlib import Path

import numpy as np

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "dask_to_zarr.py"


def load_example():
    loader_spec = importlib.util.spec_from_file_location("dask_to_zarr", EXAMPLE)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def test_two_worker_processes_write_a_bounded_zarr_array(tmp_path):
    example = load_example()
    series = np.cumsum(np.random.default_rng(4).standard_normal(300_000)).astype(np.float32)
    source = tmp_path / "series.npy"
    np.save(source, series)
    target = tmp_path / "series.zarr"

    example.compress_to_zarr(source, target, workers=2, absolute_error=0.05, chunk_samples=65_536)

    chunk_files = sorted(path.name for path in (target / "c").iterdir())
    assert chunk_files == ["0", "1", "2", "3", "4"]
    assert example.largest_excess(source, target, 0.05) <= 0
