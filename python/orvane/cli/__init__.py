"""The `orvane` command: compress, decompress, inspect and check signal files.

    orvane compress signal.npy signal.orv --error 0.01
    orvane decompress signal.orv restored.npy
    orvane verify signal.npy signal.orv --plot check.png

Exit status: 0 success, 1 other failure (or a bound exceeded in `verify`),
2 bad usage or bad input, 3 missing file, 4 damaged stream, 130 interrupted.
"""

import errno
import os
import signal
import sys

import orvane
from orvane.cli import errors
from orvane.cli.parser import build_parser


def main(argv=None):
    # Ctrl-C must raise KeyboardInterrupt even if the parent ignored SIGINT,
    # so that the temporary output is removed on the way out.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    arguments = build_parser().parse_args(argv)
    try:
        return arguments.run(arguments)
    except BrokenPipeError:
        # The reader went away (`orvane info x | head`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return errors.OTHER
    except KeyboardInterrupt:
        return _fail("interrupted", errors.INTERRUPTED)
    except errors.CliError as error:
        return _fail(str(error), error.status)
    except orvane.CorruptedStreamError as error:
        return _fail("damaged stream: %s" % error, errors.DAMAGED_STREAM)
    except orvane.RateBudgetError as error:
        return _fail("%s (too few samples for this rate?)" % error, errors.BAD_INPUT)
    except orvane.StreamError as error:
        return _fail(str(error), errors.OTHER)
    except ValueError as error:
        return _fail(str(error), errors.BAD_INPUT)
    except FileNotFoundError as error:
        return _fail("no such file: %s" % error.filename, errors.MISSING_FILE)
    except OSError as error:
        status = errors.MISSING_FILE if error.errno == errno.ENOENT else errors.OTHER
        return _fail(error.strerror or str(error), status)


def _fail(message, status):
    print("orvane: error: %s" % message, file=sys.stderr)
    return status
