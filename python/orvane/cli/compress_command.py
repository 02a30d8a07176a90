"""`orvane compress`: a signal file to an OrvaneStream v6 or a dense stream,
a chunk at a time, so memory stays constant whatever the input size.

A v6 output is one stream: each chunk (a whole number of 2048-sample blocks;
the last one takes the remainder too) is compressed on its own and its block
records are appended, the header and the optional index written at the end.
Blocks are self-contained, so the result decodes like any stream; in rate mode
the rate is held per chunk."""

import struct

import numpy as np

import orvane
from orvane.cli.atomic_output import atomic_output
from orvane.cli.errors import BadInput
from orvane.cli.progress import progress
from orvane.cli.signal_input import read_signal
from orvane.cli.v6_layout import BLOCK_SIZE, StreamWriter

DEFAULT_CHUNK = 1 << 20
# A dense stream with no samples still needs a bound in its header.
_EMPTY_DENSE_BOUND = 1.0


def run(args):
    if args.chunk <= 0 or args.chunk % BLOCK_SIZE:
        raise BadInput("--chunk must be a positive multiple of %d" % BLOCK_SIZE)
    samples = read_signal(args.input, args.raw, args.column)
    bar = progress(len(samples), "compress")
    with atomic_output(args.output) as temporary, open(temporary, "wb") as handle:
        pieces = _chunks(samples, args.chunk, bar)
        if args.format == "v6":
            _write_v6(handle, pieces, args)
        else:
            _write_dense(handle, pieces, args)
        size = handle.seek(0, 2)
    bar.close()
    _report(args.output, len(samples), size)
    return 0


def _chunks(samples, chunk, bar):
    """Pieces of `chunk` samples; a shorter remainder joins the last full piece,
    so that no piece is too short for its own rate budget."""
    full = max(len(samples) // chunk, 1)
    for number in range(full):
        end = (number + 1) * chunk if number + 1 < full else len(samples)
        piece = np.ascontiguousarray(samples[number * chunk:end], dtype=np.float32)
        yield piece
        bar.update(len(piece))


def _write_v6(handle, pieces, args):
    writer = StreamWriter(handle, error_bounded=args.error is not None, indexed=args.index)
    for piece in pieces:
        if args.error is not None:
            writer.append(orvane.compress(piece, absolute_error=args.error))
        else:
            writer.append(orvane.compress(piece, target_rate=args.rate))
    writer.finish()


def _write_dense(handle, pieces, args):
    encoder = None
    for piece in pieces:
        if encoder is None:
            encoder = orvane.dense.DenseEncoder(_dense_bound(piece, args))
        handle.write(encoder.push(piece))
    if encoder is None:
        encoder = orvane.dense.DenseEncoder(args.error if args.error is not None else _EMPTY_DENSE_BOUND)
    handle.write(encoder.finish())


def _dense_bound(first_chunk, args):
    """The error bound: given, or the one that meets the rate on the first chunk."""
    if args.error is not None:
        return args.error
    probe = orvane.dense.compress_to_rate(first_chunk, args.rate)
    (bound,) = struct.unpack_from("<d", probe, 8)
    return bound


def _report(path, count, size):
    bits = 8.0 * size / count if count else 0.0
    ratio = 4.0 * count / size if size else 0.0
    print("%s: %d samples, %d bytes, ratio %.2f, %.3f bits/sample" % (path, count, size, ratio, bits))
