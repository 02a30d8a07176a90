"""The OrvaneStream layout as the tool needs it: the header, a walk over the
block records by their body_size prefixes, and a writer that appends the
records of streams compressed chunk by chunk into one stream, so that a file
of any size is compressed with constant memory."""

import struct

import orvane
from orvane.cli.errors import DamagedStream

MAGIC = b"NVRO"
HEADER_SIZE = 64
BLOCK_SIZE = 2048
PREDICTORS = ("previous", "harmonic", "linear")
_HEADER = struct.Struct("<4sHHQII40x")
_INDEX_MAGIC = 0x4F494458
_ERROR_BOUNDED = 1
_INDEXED = 2


def record_size(body_size):
    return ((body_size + 8 + 63) // 64) * 64


def read_header(data):
    """(version, sample_count, block_count, flags) of the stream in `data`."""
    if len(data) < HEADER_SIZE:
        raise DamagedStream("truncated stream header")
    _, version, _, sample_count, block_count, flags = _HEADER.unpack_from(data, 0)
    return version, sample_count, block_count, flags


def header_bytes(version, sample_count, block_count, flags):
    return _HEADER.pack(MAGIC, version, 0, sample_count, block_count, flags)


def records(data, block_count, start=HEADER_SIZE):
    """Yields (offset, size, sample_count, predictor_mode, model_scale) for each block record."""
    offset = start
    for _ in range(block_count):
        if offset + 32 > len(data):
            raise DamagedStream("truncated block record at offset %d" % offset)
        body_size, samples, predictor = struct.unpack_from("<IIB", data, offset)
        (scale,) = struct.unpack_from("<f", data, offset + 16)
        size = record_size(body_size)
        yield offset, size, samples, predictor, scale
        offset += size


def _crc32c_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


_CRC_TABLE = _crc32c_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


class StreamWriter:
    """Writes one stream from the records of streams compressed chunk by chunk.

    Every chunk but the last must hold a whole number of blocks, so the blocks
    fall where they would in a stream of the whole signal. The header goes in
    last, once the counts are known; with an index, its entries (16 bytes per
    block) are kept until the end."""

    def __init__(self, handle, error_bounded, indexed):
        self.handle, self.indexed = handle, indexed
        self.flags = (_ERROR_BOUNDED if error_bounded else 0) | (_INDEXED if indexed else 0)
        self.sample_count = self.block_count = 0
        self.entries = bytearray()
        self.offset = HEADER_SIZE
        handle.write(bytes(HEADER_SIZE))

    def append(self, stream):
        _, samples, blocks, _ = read_header(stream)
        end, first = HEADER_SIZE, self.sample_count
        for offset, size, count, _, _ in records(stream, blocks):
            if self.indexed:
                self.entries += struct.pack("<QII", self.offset + offset - HEADER_SIZE, first, count)
            first, end = first + count, offset + size
        self.handle.write(memoryview(stream)[HEADER_SIZE:end])
        self.offset += end - HEADER_SIZE
        self.sample_count += samples
        self.block_count += blocks

    def finish(self):
        if self.indexed:
            footer = struct.pack("<II", self.block_count, _INDEX_MAGIC) + bytes(self.entries)
            self.handle.write(footer + struct.pack("<I", crc32c(footer)))
        self.handle.seek(0)
        self.handle.write(header_bytes(6, self.sample_count, self.block_count, self.flags))


def decoded_chunks(data, blocks_per_chunk):
    """Yields the samples of the stream `data`, a group of blocks at a time.

    Each group becomes a stream of its own (a header for its counts, then its
    records, copied), so memory stays bounded and Ctrl-C is seen between groups."""
    version, sample_count, block_count, flags = read_header(data)
    group, decoded = [], 0
    for record in records(data, block_count):
        group.append(record)
        if len(group) == blocks_per_chunk:
            samples = _decode_group(data, group, version, flags)
            decoded += len(samples)
            yield samples
            group = []
    if group:
        samples = _decode_group(data, group, version, flags)
        decoded += len(samples)
        yield samples
    if decoded != sample_count:
        raise DamagedStream("block sample counts do not add up to the stream's sample count")


def _decode_group(data, group, version, flags):
    start, end = group[0][0], group[-1][0] + group[-1][1]
    if end > len(data):
        raise DamagedStream("truncated block record at offset %d" % group[-1][0])
    count = sum(record[2] for record in group)
    frame = header_bytes(version, count, len(group), flags & _ERROR_BOUNDED) + bytes(data[start:end])
    return orvane.decode(frame)
