"""The command line's grammar (argparse: usage errors exit with status 2)."""

import argparse

from orvane.cli import compress_command, decompress_command, explore_command, info_command, verify_command


def build_parser():
    parser = argparse.ArgumentParser(prog="orvane", description="Lossy compression of 1-D float32 signals.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _compress(commands)
    _decompress(commands)
    _info(commands)
    _verify(commands)
    _explore(commands)
    return parser


def _input_options(parser):
    parser.add_argument("--raw", action="store_true", help="read input as raw little-endian float32 "
                        "(implied by .f32 and .bin)")
    parser.add_argument("--column", metavar="NAME|INDEX",
                        help="read this CSV column, by header name or 0-based index (default 0 for .csv); "
                        "a CSV column is read whole, unlike .npy and raw files")


def _compress(commands):
    parser = commands.add_parser("compress", help="compress a .npy, raw float32 or CSV signal",
                                 description="Compress a signal a chunk at a time. A v6 output is one stream; "
                                 "in rate mode each chunk meets the rate. A dense output in rate mode uses the "
                                 "error bound that meets the rate on the first chunk.")
    parser.add_argument("input", metavar="IN")
    parser.add_argument("output", metavar="OUT")
    setting = parser.add_mutually_exclusive_group(required=True)
    setting.add_argument("--rate", type=float, metavar="R", help="target bits per sample")
    setting.add_argument("--error", type=float, metavar="E", help="absolute error bound")
    parser.add_argument("--index", action="store_true", help="add a block index (v6; dense streams always have one)")
    parser.add_argument("--format", choices=("v6", "dense"), default="v6", help="stream format (default v6)")
    parser.add_argument("--chunk", type=int, default=compress_command.DEFAULT_CHUNK, metavar="N",
                        help="samples per chunk, a multiple of 2048 (default %(default)s)")
    _input_options(parser)
    parser.set_defaults(run=compress_command.run)


def _decompress(commands):
    parser = commands.add_parser("decompress", help="decompress a stream of either format",
                                 description="Decompress to .npy, or raw float32 for any other output name.")
    parser.add_argument("input", metavar="IN")
    parser.add_argument("output", metavar="OUT")
    parser.set_defaults(run=decompress_command.run)


def _info(commands):
    parser = commands.add_parser("info", help="show a stream's header, mode, blocks, predictors and index")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("--blocks", action="store_true", help="list every v6 block")
    parser.set_defaults(run=info_command.run)


def _verify(commands):
    parser = commands.add_parser("verify", help="compare a stream with its original",
                                 description="Ratio, maximum error, SNR (variance over mean squared error) "
                                 "and the error bound's check; exits with 1 when the bound is exceeded.")
    parser.add_argument("original", metavar="ORIGINAL")
    parser.add_argument("stream", metavar="STREAM")
    parser.add_argument("--plot", metavar="FILE.png", help="draw signals, error and its histogram (matplotlib)")
    _input_options(parser)
    parser.set_defaults(run=verify_command.run)


def _explore(commands):
    parser = commands.add_parser("explore", help="rate-distortion table to choose a setting",
                                 description="Compress the first samples at several rates and error bounds "
                                 "in both formats and tabulate size against distortion.")
    parser.add_argument("input", metavar="IN")
    parser.add_argument("--limit", type=int, default=explore_command.DEFAULT_LIMIT, metavar="N",
                        help="samples measured, from the start (default %(default)s)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw SNR against bits per sample (matplotlib)")
    _input_options(parser)
    parser.set_defaults(run=explore_command.run)
