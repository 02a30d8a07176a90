"""A progress bar for long work, shown only when stderr is a terminal."""

import sys

# Work below this many samples finishes too fast to need a bar.
_WORTH_SHOWING = 1 << 22


class _Quiet:
    def update(self, count):
        pass

    def close(self):
        pass


class _Simple:
    """A one-line bar for when tqdm is not installed."""

    def __init__(self, total, label):
        self.total, self.label, self.done = total, label, 0

    def update(self, count):
        self.done += count
        percent = 100 * self.done // max(self.total, 1)
        sys.stderr.write("\r%s: %3d%%" % (self.label, percent))
        sys.stderr.flush()

    def close(self):
        sys.stderr.write("\n")


def progress(total, label):
    """A bar counting `total` samples, or a silent stand-in when piped or short."""
    if total < _WORTH_SHOWING or not sys.stderr.isatty():
        return _Quiet()
    try:
        from tqdm import tqdm
    except ImportError:
        return _Simple(total, label)
    return tqdm(total=total, desc=label, unit="sample", unit_scale=True, file=sys.stderr)
