"""`orvane decompress`: either stream format (told by its magic) to a .npy
file, or raw little-endian float32 for any other name, a chunk at a time."""

import numpy as np

from orvane.cli.atomic_output import atomic_output
from orvane.cli.errors import DamagedStream
from orvane.cli.progress import progress
from orvane.cli.stream_file import open_stream
from orvane.cli.stream_reading import decoded, sample_count


def run(args):
    kind, data = open_stream(args.input)
    count = sample_count(kind, data)
    bar = progress(count, "decompress")
    with atomic_output(args.output) as temporary:
        out = _open_output(temporary, args.output, count)
        written = 0
        for samples in decoded(kind, data):
            if written + len(samples) > count:
                raise DamagedStream("stream holds more samples than it declares")
            out[written:written + len(samples)] = samples
            written += len(samples)
            bar.update(len(samples))
        if written != count:
            raise DamagedStream("stream holds %d samples, it declares %d" % (written, count))
        if count:
            out.flush()
        del out
    bar.close()
    print("%s: %d samples (%s stream)" % (args.output, count, kind))
    return 0


def _open_output(temporary, name, count):
    if name.lower().endswith(".npy"):
        return np.lib.format.open_memmap(temporary, mode="w+", dtype="<f4", shape=(count,))
    if count == 0:
        return np.empty(0, dtype="<f4")
    return np.memmap(temporary, dtype="<f4", mode="w+", shape=(count,))
