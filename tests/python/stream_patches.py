"""Small damages applied to valid streams by the reader tests."""

import struct


def put(stream: bytes, offset: int, fmt: str, value) -> bytes:
    """The stream with one field overwritten (struct format, little-endian as given)."""
    patched = bytearray(stream)
    struct.pack_into(fmt, patched, offset, value)
    return bytes(patched)


def flip(stream: bytes, offset: int) -> bytes:
    """The stream with the lowest bit of one byte inverted."""
    patched = bytearray(stream)
    patched[offset] ^= 0x01
    return bytes(patched)
