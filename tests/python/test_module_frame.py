import pytest

import orvane

EXCEPTION_BASES = [
    ("StreamError", RuntimeError),
    ("CorruptedStreamError", "StreamError"),
    ("DeprecatedWireFormatError", "CorruptedStreamError"),
    ("UnsupportedWireFormatError", "CorruptedStreamError"),
    ("RateBudgetError", "StreamError"),
]

MEMBER_ORDER = [
    "__doc__", "__version__", "StreamError", "CorruptedStreamError", "DeprecatedWireFormatError",
    "UnsupportedWireFormatError", "RateBudgetError", "compress", "decompress", "_decompress_into",
    "decompress_slice", "IndexedStreamView", "_QuantizerBenchmark", "_simd_backend",
    "_analyze_impulsive_blocks", "estimate_ged", "StreamEncoder", "StreamDecoder",
]


def test_docstring_and_version():
    assert orvane.__doc__ == "OrvaneStream 0.0.1 indexed telemetry compression"
    assert orvane.__version__ == "0.0.1"


@pytest.mark.parametrize("name,base", EXCEPTION_BASES, ids=[n for n, _ in EXCEPTION_BASES])
def test_exception_classes_and_bases(name, base):
    cls = getattr(orvane, name)
    expected_base = base if isinstance(base, type) else getattr(orvane, base)
    assert cls.__bases__ == (expected_base,)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"orvane.{name}"
    assert issubclass(cls, orvane.StreamError)
    assert not issubclass(cls, ValueError)


def test_members_are_created_in_their_fixed_order():
    names = [name for name in vars(orvane) if name in MEMBER_ORDER]
    assert names == [name for name in MEMBER_ORDER if name in names]
    assert names[:7] == MEMBER_ORDER[:7]


def test_exception_carries_message_as_only_argument():
    err = orvane.CorruptedStreamError("bad rANS magic")
    assert err.args == ("bad rANS magic",)
