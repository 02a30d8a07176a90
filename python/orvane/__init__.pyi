"""OrvaneStream 0.0.1 indexed telemetry compression"""

# Typed view of the package for checkers and editors. The runtime objects carry
# their generated signature texts; the descriptions live here. Where a name
# reads better than the runtime's, the runtime's name is kept (keyword callers
# must keep working) and the difference is noted beside it.

from collections.abc import Iterable
from typing import Literal, SupportsFloat, SupportsIndex, SupportsInt, TypeVar, overload

from typing_extensions import Buffer, TypeAlias

import numpy as np
import numpy.typing as npt

from orvane import dense as dense

__version__: str
"""The package's version, e.g. ``"0.0.1"``."""

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Int: TypeAlias = SupportsInt | SupportsIndex
_Samples: TypeAlias = npt.ArrayLike
_Decoded: TypeAlias = npt.NDArray[np.float32]
_Out = TypeVar("_Out", bound=Buffer)

class StreamError(RuntimeError):
    """Base class of every error a stream operation raises; carries only its message."""

class CorruptedStreamError(StreamError):
    """The bytes are not a valid stream: bad magic, framing, checksum, index or length."""

class DeprecatedWireFormatError(CorruptedStreamError):
    """The stream was written in an older wire-format version this release no longer reads."""

class UnsupportedWireFormatError(CorruptedStreamError):
    """The stream names a wire-format version this release does not know."""

class RateBudgetError(StreamError):
    """The requested rate cannot be met for these samples."""

def compress(
    samples: _Samples,
    target_rate: _Float = 4.0,
    absolute_error: _Float = 0.0,
    deadzone: _Float = 0.3,
    enable_index: bool = False,
    adaptive_tail: bool = True,
) -> bytes:
    """Compresses one-dimensional float32 samples into a stream.

    With ``absolute_error > 0`` every decoded sample lies within that bound of
    its original (error-bounded mode); otherwise the stream spends about
    ``target_rate`` bits per sample (rate mode). ``deadzone`` widens the zero
    cell of the rate-mode quantizer; like every float setting it is taken in
    single precision (0.3 becomes 0.30000001192092896). ``enable_index``
    appends a block index so that slices can be decoded without reading the
    whole stream. Ctrl-C stops a long call with KeyboardInterrupt.
    """

def decompress(data: bytes, length: _Int) -> _Decoded:
    """Decodes a stream of ``length`` samples into a new float32 array.

    Raises CorruptedStreamError (or a subclass) if the bytes are damaged.
    Ctrl-C stops a long call with KeyboardInterrupt.
    """

def decompress_slice(data: bytes, start: _Int, count: _Int) -> _Decoded:
    """Decodes ``count`` samples from ``start`` of an indexed stream, reading only the blocks they lie in."""

class IndexedStreamView:
    """An indexed stream read once, sliced many times; keeps a reference to its bytes."""

    def __init__(self, data: bytes) -> None:
        """Reads and checks the stream's index."""
    @property
    def sample_count(self) -> int:
        """How many samples the stream holds."""
    @property
    def block_count(self) -> int:
        """How many blocks the stream holds."""
    def decompress_slice(self, start: _Int, count: _Int) -> _Decoded:
        """Decodes ``count`` samples from ``start``; any number of threads may slice one view."""

def estimate_ged(residuals: _Samples) -> tuple[float, float]:
    """Estimates the (alpha, beta) parameters of a generalised Gaussian fitted to the residuals."""

class StreamEncoder:
    """Compresses a signal that arrives in pieces into one stream, piece by piece."""

    def __init__(self, target_rate: _Float = 4.0, absolute_error: _Float = 0.0, deadzone: _Float = 0.3) -> None:
        """Starts a stream with the same settings as ``compress``."""
    def feed(self, samples: _Samples, /) -> bytes:
        """Adds ``samples`` and returns the stream bytes they complete.

        Ctrl-C stops a long feed with KeyboardInterrupt and leaves the encoder
        as it was before the call: feeding the same samples again continues the
        stream.
        """
    def flush(self) -> bytes:
        """Encodes the samples still held and returns the stream's last bytes."""

class StreamDecoder:
    """Decodes a stream that arrives in pieces, returning samples as soon as their block is complete."""

    def __init__(self) -> None:
        """Starts with no bytes."""
    def feed(self, data: bytes, /, max_samples: _Int | None = None) -> _Decoded:
        """Adds stream bytes and returns the samples they complete, at most ``max_samples`` when given.

        Ctrl-C stops a long feed with KeyboardInterrupt; the decoder keeps the
        bytes, as after a failed feed, and the next feed (``feed(b"")``)
        returns their samples.
        """
    def flush(self) -> None:
        """Checks that the stream ended on a whole block; raises CorruptedStreamError otherwise."""

def set_num_threads(count: _Int) -> None:
    """Sets how many threads compress and decompress may spread a stream's blocks over (0: one per processor).

    The default is 1, or ORVANE_NUM_THREADS when set; output is the same at every count.
    """

def get_num_threads() -> int:
    """How many threads compress and decompress may spread a stream's blocks over."""

class StreamInfo:
    """What a stream's header and index say about it, read without decoding."""

    @property
    def version(self) -> int:
        """The wire-format version."""
    @property
    def mode(self) -> Literal["rate", "error_bounded"]:
        """``"rate"`` or ``"error_bounded"``."""
    @property
    def sample_count(self) -> int:
        """How many samples the stream holds."""
    @property
    def block_count(self) -> int:
        """How many blocks the stream holds."""
    @property
    def indexed(self) -> bool:
        """Whether the stream ends with a block index."""
    @property
    def byte_length(self) -> int:
        """The stream's length in bytes."""

def stream_info(data: Buffer) -> StreamInfo:
    """Reads a stream's header (and index, when present) without decoding it."""

@overload
def decode(data: Buffer, out: None = None) -> _Decoded:
    """Decodes a self-describing stream into a new float32 array."""

@overload
def decode(data: Buffer, out: _Out) -> _Out:
    """Decodes a self-describing stream into ``out``, a C-contiguous float32 buffer of the stream's length, and returns it."""

def join_streams(frames: Iterable[Buffer], index: bool = False) -> bytes:
    """Joins frames of an incremental stream into one stream, with a block index when ``index``."""

def split_stream(data: Buffer, blocks_per_frame: _Int = 1, index: bool = False) -> bytes:
    """Cuts a stream into frames of ``blocks_per_frame`` blocks each, returned one after another."""

class BlockIndex:
    """A stream's block index read from its two ends, for random access over byte ranges."""

    def __init__(self, header: Buffer, footer: Buffer, stream_length: _Int) -> None:
        """Reads the index from the stream's header bytes and its last ``footer_size`` bytes."""
    @staticmethod
    def footer_size(header: Buffer, stream_length: _Int) -> int:
        """How many bytes at the stream's end hold the index."""
    @property
    def sample_count(self) -> int:
        """How many samples the stream holds."""
    @property
    def block_count(self) -> int:
        """How many blocks the stream holds."""
    def record_range(self, start: _Int, count: _Int) -> tuple[int, int]:
        """The byte range [begin, end) of the block records that hold ``count`` samples from ``start``."""
    def decompress_slice(self, records: Buffer, records_offset: _Int, start: _Int, count: _Int) -> _Decoded:
        """Decodes ``count`` samples from ``start`` out of ``records``, the bytes read from ``records_offset``."""
