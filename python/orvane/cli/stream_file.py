"""Opening a compressed file: memory-mapped, with its format told by its magic."""

import os
import struct

import numpy as np

from orvane.cli.errors import DamagedStream
from orvane.cli.signal_input import require_file
from orvane.cli.v6_layout import MAGIC as V6_MAGIC

DENSE_MAGIC = b"ODSF"
DENSE_HEADER_SIZE = 20
DENSE_FOOTER_SIZE = 20
DENSE_END_MAGIC = b"ODSX"
DENSE_MAX_SAMPLES = 1 << 40


def open_stream(path):
    """(format name, read-only bytes of the file) where the format is "v6" or "dense"."""
    require_file(path)
    if os.path.getsize(path) == 0:
        raise DamagedStream("%s: empty file, not a compressed stream" % path)
    data = np.memmap(path, dtype=np.uint8, mode="r")
    magic = bytes(data[:4])
    if magic == V6_MAGIC:
        return "v6", data
    if magic == DENSE_MAGIC:
        return "dense", data
    raise DamagedStream("%s: not an orvane stream (unknown magic %s)" % (path, magic.hex(" ")))


def dense_header(data):
    """(version, segment_size, error_bound) from a dense stream's header."""
    if len(data) < DENSE_HEADER_SIZE + DENSE_FOOTER_SIZE:
        raise DamagedStream("truncated dense stream")
    version, segment_log2 = data[4], data[5]
    (error_bound,) = struct.unpack_from("<d", data, 8)
    return int(version), 1 << int(segment_log2), error_bound


def dense_counts(data):
    """(sample_count, segment_count) from a dense stream's footer."""
    if len(data) < DENSE_HEADER_SIZE + DENSE_FOOTER_SIZE:
        raise DamagedStream("truncated dense stream")
    if bytes(data[-4:]) != DENSE_END_MAGIC:
        raise DamagedStream("dense stream footer missing (truncated file?)")
    sample_count, segment_count = struct.unpack_from("<QI", data, len(data) - DENSE_FOOTER_SIZE)
    if sample_count > DENSE_MAX_SAMPLES:
        raise DamagedStream("dense stream footer declares %d samples, more than the format allows" % sample_count)
    return sample_count, segment_count
