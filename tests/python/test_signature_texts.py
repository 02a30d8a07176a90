"""The signature texts the runtime objects carry as their docstrings: exactly
these, whatever the Python version or pybind11 release that built the module.
"""

import pytest

import orvane

FLOAT32_ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.float32]]"
UINT8_ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.uint8]]"
FLOAT32_RESULT = "numpy.typing.NDArray[numpy.float32]"
UINT8_RESULT = "numpy.typing.NDArray[numpy.uint8]"
BUFFER = "collections.abc.Buffer"
COUNT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"

SIGNATURES = {
    "compress": f"compress(samples: {FLOAT32_ARRAY}, target_rate: {FLOAT} = 4.0, absolute_error: {FLOAT} = 0.0, "
                f"deadzone: {FLOAT} = 0.30000001192092896, enable_index: bool = False, "
                f"adaptive_tail: bool = True) -> bytes",
    "decompress": f"decompress(data: bytes, length: {COUNT}) -> {FLOAT32_RESULT}",
    "_decompress_into": f"_decompress_into(data: {BUFFER}, length: {COUNT}, destination: {BUFFER}) -> None",
    "decompress_slice": f"decompress_slice(data: bytes, start: {COUNT}, count: {COUNT}) -> {FLOAT32_RESULT}",
    "IndexedStreamView.__init__": "__init__(self: orvane.IndexedStreamView, data: bytes) -> None",
    "IndexedStreamView.decompress_slice":
        f"decompress_slice(self: orvane.IndexedStreamView, start: {COUNT}, count: {COUNT}) -> {FLOAT32_RESULT}",
    "_QuantizerBenchmark.__init__": f"__init__(self: orvane._QuantizerBenchmark, rate: {FLOAT}, alpha: {FLOAT}, "
                                    f"beta: {FLOAT}, peak: {FLOAT}) -> None",
    "_QuantizerBenchmark.fit": f"fit(self: orvane._QuantizerBenchmark, samples: {FLOAT32_ARRAY}) -> None",
    "_QuantizerBenchmark.quantize":
        f"quantize(self: orvane._QuantizerBenchmark, samples: {FLOAT32_ARRAY}, backend: str) -> {UINT8_RESULT}",
    "_QuantizerBenchmark.reconstruct":
        f"reconstruct(self: orvane._QuantizerBenchmark, symbols: {UINT8_ARRAY}) -> {FLOAT32_RESULT}",
    "_simd_backend": "_simd_backend() -> str",
    "_analyze_impulsive_blocks": f"_analyze_impulsive_blocks(samples: {FLOAT32_ARRAY}) -> dict",
    "estimate_ged": f"estimate_ged(residuals: {FLOAT32_ARRAY}) -> tuple[float, float]",
    "StreamEncoder.__init__": f"__init__(self: orvane.StreamEncoder, target_rate: {FLOAT} = 4.0, "
                              f"absolute_error: {FLOAT} = 0.0, deadzone: {FLOAT} = 0.30000001192092896) -> None",
    "StreamEncoder.feed": f"feed(self: orvane.StreamEncoder, arg0: {FLOAT32_ARRAY}) -> bytes",
    "StreamEncoder.flush": "flush(self: orvane.StreamEncoder) -> bytes",
    "StreamDecoder.__init__": "__init__(self: orvane.StreamDecoder) -> None",
    "StreamDecoder.feed": f"feed(self: orvane.StreamDecoder, data: bytes, /, max_samples: {COUNT} | None = None) "
                          f"-> {FLOAT32_RESULT}",
    "StreamDecoder.flush": "flush(self: orvane.StreamDecoder) -> None",
    # Beside them, the buffer and array kinds read the same in the other functions.
    "stream_info": f"stream_info(data: {BUFFER}) -> orvane.StreamInfo",
    "split_stream": f"split_stream(data: {BUFFER}, blocks_per_frame: {COUNT} = 1, index: bool = False) -> bytes",
    "BlockIndex.decompress_slice": f"decompress_slice(self: orvane.BlockIndex, records: {BUFFER}, "
                                   f"records_offset: {COUNT}, start: {COUNT}, count: {COUNT}) -> {FLOAT32_RESULT}",
    "dense.compress": f"compress(data: {FLOAT32_ARRAY}, error_bound: {FLOAT}, segment_size: {COUNT} = 8192) -> bytes",
}


def member(path: str):
    target = orvane
    for name in path.split("."):
        target = getattr(target, name)
    return target


@pytest.mark.parametrize("path", SIGNATURES)
def test_signature_text_is_exact(path):
    assert member(path).__doc__ == SIGNATURES[path] + "\n"

