"""The dense stream format: error-bounded segments coded side by side (see docs/dense-format.md)."""

from typing import SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
import numpy.typing as npt
from typing_extensions import TypeAlias

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Int: TypeAlias = SupportsInt | SupportsIndex
_Decoded: TypeAlias = npt.NDArray[np.float32]

DEFAULT_SEGMENT_SIZE: int
"""Samples per segment when none is given (8192)."""

def compress(data: npt.ArrayLike, error_bound: _Float, segment_size: _Int = 8192) -> bytes:
    """Compresses float32 samples so that every decoded sample lies within ``error_bound`` of its original."""

def compress_to_rate(data: npt.ArrayLike, rate: _Float, segment_size: _Int = 8192) -> bytes:
    """Compresses float32 samples with the smallest error bound that spends at most ``rate`` bits per sample."""

def decompress(data: bytes) -> _Decoded:
    """Decodes a whole dense stream into a new float32 array."""

def sample_count(data: bytes) -> int:
    """How many samples a dense stream holds, read from its header."""

class DenseView:
    """A dense stream read once, sliced many times."""

    def __init__(self, data: bytes) -> None:
        """Reads and checks the stream's header and segment table."""
    def read(self, start: _Int, count: _Int) -> _Decoded:
        """Decodes ``count`` samples from ``start``, reading only the segments they lie in."""
    def __getitem__(self, arg0: slice, /) -> _Decoded:
        """Decodes the samples of a slice (step 1)."""
    def __len__(self) -> int:
        """How many samples the stream holds."""
    @property
    def sample_count(self) -> int:
        """How many samples the stream holds."""
    @property
    def segment_count(self) -> int:
        """How many segments the stream holds."""
    @property
    def segment_size(self) -> int:
        """Samples per segment (the last may hold fewer)."""
    @property
    def error_bound(self) -> float:
        """The bound every decoded sample keeps to its original."""

class DenseEncoder:
    """Compresses a signal that arrives in pieces into one dense stream."""

    def __init__(self, error_bound: _Float, segment_size: _Int = 8192) -> None:
        """Starts a stream with the given bound and segment size."""
    def push(self, data: npt.ArrayLike) -> bytes:
        """Adds samples and returns the stream bytes completed so far."""
    def finish(self) -> bytes:
        """Encodes the samples still held and returns the stream's last bytes."""

class DenseDecoder:
    """Decodes a dense stream that arrives in pieces."""

    def __init__(self) -> None:
        """Starts with no bytes."""
    def feed(self, data: bytes) -> npt.NDArray[np.float32]:
        """Adds stream bytes and returns the samples they complete."""
    def finish(self) -> None:
        """Checks that the stream ended where its header says; raises CorruptedStreamError otherwise."""
    @property
    def finished(self) -> bool:
        """Whether the whole stream has been read."""
