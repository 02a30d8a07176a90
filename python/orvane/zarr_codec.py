"""The Zarr (format 3) array-to-bytes codec ``orvane``.

Registered through Zarr's ``zarr.codecs`` entry point under the name
"orvane". Each chunk becomes one Orvane stream of its samples in C order; the
settings are those of the numcodecs codec (orvane.numcodecs_codec), except
that the block index is written by default: with it, and with no other codec
in the chain, reading a region of a one-dimensional array fetches and decodes
only the blocks of each chunk that the region touches.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

import numpy as np
from zarr.abc.codec import ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin
from zarr.abc.store import RangeByteRequest, SuffixByteRequest
from zarr.core.common import parse_named_configuration

import orvane
from orvane.numcodecs_codec import Orvane

HEADER_BYTES = 64


def sample_range(selection, chunk_length):
    """(start, stop, step) of a one-dimensional slice selection, or None for any other selection."""
    if len(selection) != 1 or not isinstance(selection[0], slice):
        return None
    return selection[0].indices(chunk_length)


@dataclass(frozen=True)
class OrvaneCodec(ArrayBytesCodecPartialDecodeMixin, ArrayBytesCodec):
    is_fixed_size = False

    # OrvaneStream by default here: its block index lets a region of a chunk
    # be read without fetching the whole chunk.
    format: str = "v6"
    target_rate: float = 4.0
    absolute_error: float = 0.0
    deadzone: float = 0.3
    index: bool = True
    adaptive_tail: bool = True

    def __post_init__(self):
        # The chunk codec checks the settings and does the work.
        object.__setattr__(self, "_chunk_codec", Orvane(**self.settings()))

    def settings(self) -> dict:
        return {field.name: getattr(self, field.name) for field in dataclasses.fields(self)}

    @classmethod
    def from_dict(cls, data):
        _, configuration = parse_named_configuration(data, "orvane", require_configuration=False)
        return cls(**(configuration or {}))

    def to_dict(self):
        return {"name": "orvane", "configuration": self.settings()}

    def validate(self, *, shape, dtype, chunk_grid):
        if dtype.to_native_dtype() != np.float32:
            raise ValueError(f"orvane encodes float32 arrays, not {dtype.to_native_dtype()}")

    def compute_encoded_size(self, input_byte_length, chunk_spec):
        raise NotImplementedError

    async def _encode_single(self, chunk_array, chunk_spec):
        stream = self._chunk_codec.encode(chunk_array.as_numpy_array())
        return chunk_spec.prototype.buffer.from_bytes(stream)

    async def _decode_single(self, chunk_bytes, chunk_spec):
        out = np.empty(chunk_spec.shape, dtype=np.float32)
        self._chunk_codec.decode(chunk_bytes.as_numpy_array(), out=out)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(out)

    async def _decode_partial_single(self, byte_getter, selection, chunk_spec):
        """A region of a chunk: with the index, only the records of the blocks it touches are fetched and decoded."""
        span = sample_range(selection, chunk_spec.shape[0]) if len(chunk_spec.shape) == 1 else None
        if not self.index or span is None:
            chunk_bytes = await byte_getter.get(prototype=chunk_spec.prototype)
            if chunk_bytes is None:
                return None
            chunk = await self._decode_single(chunk_bytes, chunk_spec)
            return chunk_spec.prototype.nd_buffer.from_numpy_array(chunk.as_numpy_array()[selection])
        samples = await self._read_region(byte_getter, chunk_spec, *span)
        if samples is None:
            return None
        return chunk_spec.prototype.nd_buffer.from_numpy_array(samples)

    async def _read_region(self, byte_getter, chunk_spec, start, stop, step):
        """Samples start to stop (by step) from the header, the index footer and the records between."""
        try:
            stream_length = await byte_getter.store.getsize(byte_getter.path)
        except FileNotFoundError:
            return None
        prototype = chunk_spec.prototype
        header = await byte_getter.get(prototype=prototype, byte_range=RangeByteRequest(0, HEADER_BYTES))
        if header is None:
            return None
        header = header.as_numpy_array()
        footer_size = orvane.BlockIndex.footer_size(header, stream_length)
        footer = await byte_getter.get(prototype=prototype, byte_range=SuffixByteRequest(footer_size))
        index = orvane.BlockIndex(header, footer.as_numpy_array(), stream_length)
        count = max(stop - start, 0)
        first, last = index.record_range(start, count)
        records = b""
        if last > first:
            fetched = await byte_getter.get(prototype=prototype, byte_range=RangeByteRequest(first, last))
            records = fetched.as_numpy_array()
        return index.decompress_slice(records, first, start, count)[::step]
