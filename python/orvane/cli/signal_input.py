"""Reading a signal: a .npy file (memory-mapped), raw little-endian float32,
or one column of a CSV file. The result is an array-like of samples that the
commands slice in chunks, so a memory-mapped file is never read whole."""

import csv
import os

import numpy as np

from orvane.cli.errors import BadInput, MissingFile

RAW_SUFFIXES = (".f32", ".bin")


def require_file(path):
    if not os.path.isfile(path):
        raise MissingFile("no such file: %s" % path)


def read_signal(path, raw=False, column=None):
    """The samples of `path` as a one-dimensional array-like (memory-mapped when possible)."""
    require_file(path)
    if column is not None or path.lower().endswith(".csv"):
        return _csv_column(path, "0" if column is None else column)
    if raw or path.lower().endswith(RAW_SUFFIXES):
        return _raw_float32(path)
    if path.lower().endswith(".npy"):
        return _npy(path)
    raise BadInput("%s: unknown input kind (use .npy, .f32/.bin or --raw, .csv or --column)" % path)


def _npy(path):
    try:
        samples = np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError) as error:
        raise BadInput("%s: not a readable .npy file (%s)" % (path, error)) from None
    if samples.ndim != 1:
        raise BadInput("%s: expected a one-dimensional array, got shape %s" % (path, samples.shape))
    if samples.dtype.kind not in "fiu":
        raise BadInput("%s: expected numbers, got dtype %s" % (path, samples.dtype))
    return samples


def _raw_float32(path):
    size = os.path.getsize(path)
    if size % 4:
        raise BadInput("%s: raw float32 input has %d bytes, not a multiple of 4" % (path, size))
    if size == 0:
        return np.empty(0, dtype=np.float32)
    return np.memmap(path, dtype="<f4", mode="r")


def _csv_column(path, column):
    with open(path, newline="") as handle:
        rows = csv.reader(handle)
        header = next(rows, None)
        if header is None:
            raise BadInput("%s: empty CSV file" % path)
        index, values = _column_index(path, header, column), []
        if index is None:
            index, rows = int(column), _prepend(header, rows)
        for line, row in enumerate(rows, start=2):
            if not row:
                continue
            try:
                values.append(float(row[index]))
            except (ValueError, IndexError):
                raise BadInput("%s: line %d: no number in column %s" % (path, line, column)) from None
    return np.asarray(values, dtype=np.float32)


def _column_index(path, header, column):
    """The index of a named column; None when `column` is a number and the first row holds data."""
    if column in header:
        return header.index(column)
    if not column.isdigit():
        raise BadInput("%s: no column named %r (columns: %s)" % (path, column, ", ".join(header)))
    if int(column) >= len(header):
        raise BadInput("%s: column %s out of range (%d columns)" % (path, column, len(header)))
    if _is_number(header[int(column)]):
        return None
    return int(column)


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def _prepend(first, rows):
    yield first
    yield from rows
