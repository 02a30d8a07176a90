"""OrvaneStream 0.0.1 indexed telemetry compression"""

# The compiled extension is the private submodule orvane._orvane; this package
# presents its members at the top level, in the extension's order, so that
# Python code (codecs, tools) can live beside it in ordinary modules.
from orvane import _orvane

__version__ = _orvane.__version__

StreamError = _orvane.StreamError
CorruptedStreamError = _orvane.CorruptedStreamError
DeprecatedWireFormatError = _orvane.DeprecatedWireFormatError
UnsupportedWireFormatError = _orvane.UnsupportedWireFormatError
RateBudgetError = _orvane.RateBudgetError
compress = _orvane.compress
decompress = _orvane.decompress
_decompress_into = _orvane._decompress_into
decompress_slice = _orvane.decompress_slice
IndexedStreamView = _orvane.IndexedStreamView
_QuantizerBenchmark = _orvane._QuantizerBenchmark
_simd_backend = _orvane._simd_backend
_analyze_impulsive_blocks = _orvane._analyze_impulsive_blocks
estimate_ged = _orvane.estimate_ged
StreamEncoder = _orvane.StreamEncoder
StreamDecoder = _orvane.StreamDecoder

# Self-describing decoding.
StreamInfo = _orvane.StreamInfo
stream_info = _orvane.stream_info
decode = _orvane.decode

# Frames of an incremental stream become one stream, and back.
join_streams = _orvane.join_streams
split_stream = _orvane.split_stream

# Random access from byte ranges: the index read from a stream's two ends.
BlockIndex = _orvane.BlockIndex

# The threads compress and decompress may spread a stream's blocks over.
set_num_threads = _orvane.set_num_threads
get_num_threads = _orvane.get_num_threads

# The dense stream format, beside OrvaneStream (see docs/dense-format.md);
# registered so that `import orvane.dense` finds it too.
dense = _orvane.dense
import sys as _sys  # noqa: E402

_sys.modules[__name__ + ".dense"] = dense
del _sys

# StreamEncoder, StreamDecoder and IndexedStreamView pickle (see _pickling).
from orvane import _pickling  # noqa: E402,F401

# The codecs (orvane.numcodecs_codec, orvane.zarr_codec) are imported on
# demand, by their entry points: importing orvane needs neither numcodecs nor zarr.
