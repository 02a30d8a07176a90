"""`orvane verify`: how close a stream's decoded samples are to the original
(ratio, maximum error, SNR, the error bound's check), a chunk at a time."""

import os

import numpy as np

from orvane.cli.distortion import Distortion
from orvane.cli.errors import BadInput
from orvane.cli.progress import progress
from orvane.cli.signal_input import read_signal
from orvane.cli.stream_file import dense_header, open_stream
from orvane.cli.stream_reading import decoded, sample_count
from orvane.cli.v6_layout import read_header, records

# Points drawn per curve; longer series are plotted every k-th sample.
_PLOT_POINTS = 100_000
V6_ALLOWANCE = 2.0 ** -21
BOUND_EXCEEDED = 1


def run(args):
    if args.plot:
        from orvane.cli import plots

        plots.pyplot()  # fail before the work when matplotlib is missing
    original = read_signal(args.original, args.raw, args.column)
    kind, data = open_stream(args.stream)
    count = sample_count(kind, data)
    if count != len(original):
        raise BadInput("%s has %d samples, %s holds %d" % (args.original, len(original), args.stream, count))
    stride = max(1, -(-count // _PLOT_POINTS))
    bound, allowance = _error_bound(kind, data)
    distortion, picked, position = Distortion(bound, allowance), [], 0
    bar = progress(count, "verify")
    for samples in decoded(kind, data):
        reference = np.asarray(original[position:position + len(samples)], dtype=np.float32)
        distortion.add(reference, samples)
        if args.plot:
            first = (-position) % stride
            picked.append((np.arange(position + first, position + len(samples), stride),
                           reference[first::stride], samples[first::stride]))
        position += len(samples)
        bar.update(len(samples))
    bar.close()
    print("\n".join(_lines(kind, data, count, distortion, bound)))
    if args.plot:
        _plot(args, picked, kind, stride)
    return BOUND_EXCEEDED if bound is not None and not _within(distortion) else 0


def _error_bound(kind, data):
    """(bound, rounding allowance relative to max(|x|, 1)), or (None, 0) in rate mode.

    A dense stream keeps its bound exactly. A v6 stream rebuilds each sample in
    double and rounds it once to float, so its bound holds up to 2^-21 of the
    sample's magnitude."""
    if kind == "dense":
        return dense_header(data)[2], 0.0
    _, _, block_count, flags = read_header(data)
    if not flags & 1 or block_count == 0:
        return None, 0.0
    return next(records(data, block_count))[4] / 2, V6_ALLOWANCE


def _within(distortion):
    return distortion.violations == 0 and distortion.mismatched_non_finite == 0


def _lines(kind, data, count, distortion, bound):
    ratio = 4.0 * count / len(data) if len(data) else 0.0
    lines = [
        "stream:      %s, %d samples, %d bytes" % (kind, count, len(data)),
        "ratio:       %.2f (%.3f bits/sample)" % (ratio, 8.0 * len(data) / count if count else 0.0),
        "max error:   %.6g" % distortion.max_error,
        "rmse:        %.6g" % distortion.mse ** 0.5,
        "snr:         %.2f dB" % distortion.snr_db,
    ]
    if distortion.mismatched_non_finite:
        lines.append("non-finite:  %d samples not restored exactly" % distortion.mismatched_non_finite)
    if bound is None:
        lines.append("bound:       none (rate mode)")
    else:
        slack = " (+ %g x max(|x|, 1) rounding)" % distortion.allowance if distortion.allowance else ""
        verdict = "ok" if _within(distortion) else "EXCEEDED at %d samples" % distortion.violations
        lines.append("bound:       %s, |error| <= %.6g%s" % (verdict, bound, slack))
    return lines


def _plot(args, picked, kind, stride):
    from orvane.cli import plots

    positions = np.concatenate([p[0] for p in picked]) if picked else np.empty(0)
    original = np.concatenate([p[1] for p in picked]).astype(np.float64) if picked else np.empty(0)
    decoded_samples = np.concatenate([p[2] for p in picked]).astype(np.float64) if picked else np.empty(0)
    title = "%s (%s stream)" % (os.path.basename(args.original), kind)
    figure = plots.verify_figure(positions, original, decoded_samples, title, stride)
    plots.save(figure, args.plot)
    print("plot:        %s" % args.plot)
