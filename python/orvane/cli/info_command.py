"""`orvane info`: what a compressed file says about itself."""

import collections
import struct

import orvane
from orvane.cli.errors import DamagedStream
from orvane.cli.stream_file import DENSE_HEADER_SIZE, dense_counts, dense_header, open_stream
from orvane.cli.v6_layout import PREDICTORS, crc32c, read_header, records


def run(args):
    kind, data = open_stream(args.file)
    lines = _v6_lines(data, args.blocks) if kind == "v6" else _dense_lines(data)
    print("\n".join(lines))
    return 0


def _v6_lines(data, per_block):
    info = orvane.stream_info(data)
    version, count, block_count, flags = read_header(data)
    walk = list(records(data, block_count))
    used = collections.Counter(predictor for _, _, _, predictor, _ in walk)
    lines = [
        "format:      OrvaneStream v%d" % version,
        "header:      magic 4E 56 52 4F, version %d, flags 0x%x, %d bytes" % (version, flags, 64),
        "mode:        %s" % _v6_mode(info, walk),
        "samples:     %d" % count,
        "blocks:      %d of up to 2048 samples" % block_count,
        "bytes:       %d" % info.byte_length,
        "bits/sample: %s" % _bits(info.byte_length, count),
        "predictors:  %s" % _predictor_summary(used),
        "index:       %s" % ("yes, %d bytes" % (16 * block_count + 12) if info.indexed else "no"),
    ]
    if per_block:
        lines.append("block  first_sample  samples  predictor  bytes  bits/sample")
        first = 0
        for number, (_, size, samples, predictor, _) in enumerate(walk):
            lines.append("%5d  %12d  %7d  %-9s  %5d  %.3f" % (number, first, samples, _predictor_name(predictor),
                                                             size, 8.0 * size / samples))
            first += samples
    return lines


def _v6_mode(info, walk):
    if info.mode != "error_bounded":
        return "rate (codebook quantizer)"
    bound = walk[0][4] / 2 if walk else 0.0
    return "error_bounded, |error| <= %g" % bound


def _predictor_name(mode):
    return PREDICTORS[mode] if mode < len(PREDICTORS) else "unknown(%d)" % mode


def _predictor_summary(used):
    if not used:
        return "none"
    return ", ".join("%s %d" % (_predictor_name(mode), used[mode]) for mode in sorted(used))


def _bits(size, count):
    return "%.3f" % (8.0 * size / count) if count else "n/a"


def _dense_lines(data):
    version, segment_size, bound = dense_header(data)
    (header_crc,) = struct.unpack_from("<I", data, 16)
    if crc32c(bytes(data[:16])) != header_crc:
        raise DamagedStream("dense stream header checksum mismatch")
    count, segments = dense_counts(data)
    return [
        "format:      dense v%d" % version,
        "header:      magic 4F 44 53 46, version %d, %d bytes" % (version, DENSE_HEADER_SIZE),
        "mode:        error_bounded, |error| <= %g" % bound,
        "samples:     %d" % count,
        "segments:    %d of %d samples" % (segments, segment_size),
        "bytes:       %d" % len(data),
        "bits/sample: %s" % _bits(len(data), count),
        "index:       yes, %d bytes (every segment's size)" % (4 * segments),
    ]
