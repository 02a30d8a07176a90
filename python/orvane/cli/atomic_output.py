"""Outputs appear whole or not at all: written to a temporary file beside the
target, renamed over it only once complete. An error or Ctrl-C removes the
temporary file, so no partial output is ever left behind."""

import contextlib
import os
import tempfile


@contextlib.contextmanager
def atomic_output(path):
    """Yields a temporary path in the target's directory; on success renames it to `path`."""
    directory = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".part")
    os.close(descriptor)
    # mkstemp creates the file private; give it the mode a plain open would.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(temporary, 0o666 & ~umask)
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
