"""Decoding a compressed file of either format a chunk at a time."""

import numpy as np

import orvane
from orvane.cli.stream_file import dense_counts
from orvane.cli.v6_layout import decoded_chunks, read_header

# Blocks of 2048 samples decoded at a time: about 1M samples.
_BLOCKS_PER_CHUNK = 512
# Bytes of a dense stream fed to its decoder at a time.
_DENSE_FEED = 1 << 20


def sample_count(kind, data):
    """The sample count the stream declares (its header for v6, its footer for dense)."""
    if kind == "v6":
        orvane.stream_info(data)
        return read_header(data)[1]
    return dense_counts(data)[0]


def decoded(kind, data):
    """Yields the decoded samples of the stream `data` as float32 arrays, in order."""
    if kind == "v6":
        yield from decoded_chunks(data, _BLOCKS_PER_CHUNK)
        return
    decoder = orvane.dense.DenseDecoder()
    for start in range(0, len(data), _DENSE_FEED):
        samples = decoder.feed(bytes(data[start:start + _DENSE_FEED]))
        if len(samples):
            yield np.asarray(samples, dtype=np.float32)
    decoder.finish()
