"""`orvane explore`: a small rate-distortion table over both formats and both
modes, on the first samples of a signal, to help choose a setting."""

import math

import numpy as np

import orvane
from orvane.cli.distortion import Distortion
from orvane.cli.signal_input import read_signal

RATES = (2, 3, 4, 6, 8)
RELATIVE_BOUNDS = (1e-2, 1e-3, 1e-4)
DEFAULT_LIMIT = 1 << 20


def run(args):
    if args.plot:
        from orvane.cli import plots

        plots.pyplot()  # fail before the work when matplotlib is missing
    samples = np.ascontiguousarray(read_signal(args.input, args.raw, args.column)[:args.limit], dtype=np.float32)
    finite = samples[np.isfinite(samples)]
    span = float(finite.max() - finite.min()) if len(finite) else 0.0
    rows = [_measure(samples, *setting) for setting in _settings(span)]
    print("%d samples of %s, range %.6g" % (len(samples), args.input, span))
    print("format  mode    setting                       bits/sample  ratio    max error    snr dB")
    for row in rows:
        print(_row_text(row))
    if args.plot:
        from orvane.cli import plots

        plots.save(plots.explore_figure(rows, "rate-distortion: %s" % args.input), args.plot)
        print("plot: %s" % args.plot)
    return 0


def _settings(span):
    for rate in RATES:
        yield "v6", "rate", "rate %g" % rate, lambda x, r=rate: orvane.compress(x, target_rate=r), orvane.decode
        yield ("dense", "rate", "rate %g" % rate, lambda x, r=rate: orvane.dense.compress_to_rate(x, r),
               orvane.dense.decompress)
    for relative in RELATIVE_BOUNDS:
        bound = relative * span
        if bound <= 0 or not math.isfinite(bound):
            continue
        label = "error %.3g (%g x range)" % (bound, relative)
        yield "v6", "error", label, lambda x, b=bound: orvane.compress(x, absolute_error=b), orvane.decode
        yield "dense", "error", label, lambda x, b=bound: orvane.dense.compress(x, b), orvane.dense.decompress


def _measure(samples, kind, mode, label, encode, decode):
    row = {"format": kind, "mode": mode, "setting": label, "bits": None}
    try:
        stream = encode(samples)
    except (orvane.StreamError, ValueError) as error:
        row["failure"] = str(error)
        return row
    distortion = Distortion()
    distortion.add(samples, decode(stream))
    count = max(len(samples), 1)
    row.update(bits=8.0 * len(stream) / count, ratio=4.0 * len(samples) / len(stream),
               max_error=distortion.max_error, snr=distortion.snr_db)
    return row


def _row_text(row):
    head = "%-7s %-7s %-29s" % (row["format"], row["mode"], row["setting"])
    if row["bits"] is None:
        return head + " n/a: " + row["failure"]
    return head + " %11.3f  %6.2f  %11.4g  %8.2f" % (row["bits"], row["ratio"], row["max_error"], row["snr"])
