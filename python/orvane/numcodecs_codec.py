"""The numcodecs codec ``orvane``: Orvane streams as chunk bytes.

Registered through the ``numcodecs.codecs`` entry point, so that
``numcodecs.get_codec({"id": "orvane", ...})`` and Zarr format 2 arrays find
it. A chunk of any shape is compressed as one series, in C order; decoding
reads the sample count from the stream and writes straight into ``out`` when
one is given.

Configuration (all keys optional):

``format``         format written: "dense" (the default: the smallest
                   streams, every sample strictly within the bound, see
                   docs/dense-format.md) or "v6" (OrvaneStream, faster to
                   decode, random access inside a chunk through its index).
                   Reading accepts both, whatever this says. For "dense",
                   ``deadzone``, ``index`` and ``adaptive_tail`` do not apply
``target_rate``    bits per sample in rate mode (2 to 8, framing included)
``absolute_error`` 0 for rate mode, or the error bound of error-bounded mode
``deadzone``       smallest dead-zone factor the rate controller tries
``index``          write the block index footer (random access inside a chunk)
``adaptive_tail``  let the quantizer adapt its outer cells (rate mode)
``cast_float64``   accept float64 chunks by rounding them to float32 first.
                   The rounding adds at most half a float32 unit in the last
                   place (|x| × 2⁻²⁴) to the error against the float64 input;
                   other dtypes are always refused
"""

from __future__ import annotations

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray

import orvane

FORMATS = ("dense", "v6")
# The first bytes of a dense stream.
DENSE_MAGIC = b"ODSF"


class Orvane(Codec):
    codec_id = "orvane"

    def __init__(self, format="dense", target_rate=4.0, absolute_error=0.0, deadzone=0.3, index=False,
                 adaptive_tail=True, cast_float64=False):
        if format not in FORMATS:
            raise ValueError(f"unsupported orvane format {format!r}; this version writes 'dense' or 'v6'")
        self.format = format
        self.target_rate = float(target_rate)
        self.absolute_error = float(absolute_error)
        self.deadzone = float(deadzone)
        self.index = bool(index)
        self.adaptive_tail = bool(adaptive_tail)
        self.cast_float64 = bool(cast_float64)
        # The settings are checked now, as the encoder checks them, not at the first chunk.
        orvane.StreamEncoder(target_rate=self.target_rate, absolute_error=self.absolute_error,
                             deadzone=self.deadzone)

    def samples(self, buf) -> np.ndarray:
        """The chunk as a flat float32 array (a view when it already is one)."""
        array = np.asarray(buf)
        if array.dtype == np.float64 and self.cast_float64:
            array = array.astype(np.float32)
        elif array.dtype != np.float32:
            hint = " (cast_float64=True rounds float64 to float32)" if array.dtype == np.float64 else ""
            raise TypeError(f"orvane encodes float32 samples, not {array.dtype}{hint}")
        return np.ascontiguousarray(array).reshape(-1)

    def encode(self, buf):
        if self.format == "dense":
            samples = self.samples(buf)
            if self.absolute_error > 0:
                return orvane.dense.compress(samples, self.absolute_error)
            return orvane.dense.compress_to_rate(samples, self.target_rate)
        return orvane.compress(self.samples(buf), target_rate=self.target_rate,
                               absolute_error=self.absolute_error, deadzone=self.deadzone,
                               enable_index=self.index, adaptive_tail=self.adaptive_tail)

    def decode(self, buf, out=None):
        data = ensure_contiguous_ndarray(buf).view(np.uint8)
        if data[:4].tobytes() == DENSE_MAGIC:
            # The dense reader takes bytes: one copy of the chunk's stream.
            samples = orvane.dense.decompress(data.tobytes())
            if out is None:
                return samples
            target = ensure_contiguous_ndarray(out).view(np.float32).reshape(-1)
            if target.size != samples.size:
                raise ValueError(f"out holds {target.size} samples, the stream {samples.size}")
            target[...] = samples
            return out
        if out is None:
            return orvane.decode(data)
        orvane.decode(data, out=ensure_contiguous_ndarray(out))
        return out

    def get_config(self):
        return {"id": self.codec_id, "format": self.format, "target_rate": self.target_rate,
                "absolute_error": self.absolute_error, "deadzone": self.deadzone, "index": self.index,
                "adaptive_tail": self.adaptive_tail, "cast_float64": self.cast_float64}

    def __repr__(self):
        settings = ", ".join(f"{key}={value!r}" for key, value in self.get_config().items() if key != "id")
        return f"Orvane({settings})"
