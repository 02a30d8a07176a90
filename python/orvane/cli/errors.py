"""The failures the command-line tool reports, each with its exit status."""

BAD_INPUT = 2
MISSING_FILE = 3
DAMAGED_STREAM = 4
OTHER = 1
INTERRUPTED = 130


class CliError(Exception):
    """A failure reported as one line on stderr and an exit status."""

    status = OTHER


class BadInput(CliError):
    status = BAD_INPUT


class MissingFile(CliError):
    status = MISSING_FILE


class DamagedStream(CliError):
    status = DAMAGED_STREAM
