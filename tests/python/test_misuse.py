"""Misuse from interpreter code never crashes the process.

Where the fault used to be a crash, the case runs in a child interpreter: the
child prints the class and message of what it caught, and the test checks its
exit status and that line.
"""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvane


def run_child(body):
    """Runs `body` in a fresh interpreter; returns (exit status, last output line)."""
    script = "import numpy as np\nimport orvane\n" + textwrap.dedent(body)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    lines = child.stdout.strip().splitlines()
    return child.returncode, (lines[-1] if lines else child.stderr.strip()[-500:])


def caught(call):
    """Child code that prints the class and message of the exception `call` raises."""
    return f"""
try:
    {call}
    print("no exception")
except Exception as error:
    print(type(error).__name__, error)
"""


def not_initialized(name):
    return f"TypeError orvane.{name} instance is not initialized: its __init__ was never called"


# (id, setup, call, expected line): methods on instances whose constructor never ran.
UNINITIALISED = [
    ("encoder-feed", "e = orvane.StreamEncoder.__new__(orvane.StreamEncoder)",
     "e.feed(np.zeros(10, np.float32))", not_initialized("StreamEncoder")),
    ("encoder-flush", "e = orvane.StreamEncoder.__new__(orvane.StreamEncoder)",
     "e.flush()", not_initialized("StreamEncoder")),
    ("decoder-feed", "d = orvane.StreamDecoder.__new__(orvane.StreamDecoder)",
     "d.feed(b'abc')", not_initialized("StreamDecoder")),
    ("decoder-flush", "d = orvane.StreamDecoder.__new__(orvane.StreamDecoder)",
     "d.flush()", not_initialized("StreamDecoder")),
    ("view-sample-count", "v = orvane.IndexedStreamView.__new__(orvane.IndexedStreamView)",
     "v.sample_count", not_initialized("IndexedStreamView")),
    ("view-block-count", "v = orvane.IndexedStreamView.__new__(orvane.IndexedStreamView)",
     "v.block_count", not_initialized("IndexedStreamView")),
    ("view-slice", "v = orvane.IndexedStreamView.__new__(orvane.IndexedStreamView)",
     "v.decompress_slice(0, 1)", not_initialized("IndexedStreamView")),
    ("benchmark-fit", "q = orvane._QuantizerBenchmark.__new__(orvane._QuantizerBenchmark)",
     "q.fit(np.zeros(10, np.float32))", not_initialized("_QuantizerBenchmark")),
    ("benchmark-quantize", "q = orvane._QuantizerBenchmark.__new__(orvane._QuantizerBenchmark)",
     "q.quantize(np.zeros(10, np.float32), 'scalar')", not_initialized("_QuantizerBenchmark")),
    ("benchmark-reconstruct", "q = orvane._QuantizerBenchmark.__new__(orvane._QuantizerBenchmark)",
     "q.reconstruct(np.zeros(3, np.uint8))", not_initialized("_QuantizerBenchmark")),
]


@pytest.mark.parametrize("setup, call, expected", [case[1:] for case in UNINITIALISED],
                         ids=[case[0] for case in UNINITIALISED])
def test_methods_of_uninitialised_instances_raise_type_error(setup, call, expected):
    assert run_child(setup + "\n" + caught(call)) == (0, expected)


# (id, construction, second __init__ arguments)
SECOND_INIT = [
    ("encoder-invalid-rate", "orvane.StreamEncoder()", "target_rate=9.0"),
    ("encoder-valid", "orvane.StreamEncoder()", "target_rate=4.0"),
    ("decoder", "orvane.StreamDecoder()", ""),
    ("view", "orvane.IndexedStreamView(orvane.compress(np.zeros(4096, np.float32), enable_index=True))",
     "b''"),
    ("benchmark", "orvane._QuantizerBenchmark(4.0, 1.0, 2.0, 0.0)", "4.0, 1.0, 2.0, 0.0"),
]


@pytest.mark.parametrize("construction, arguments", [case[1:] for case in SECOND_INIT],
                         ids=[case[0] for case in SECOND_INIT])
def test_second_init_raises_and_keeps_the_instance(raises_exactly, construction, arguments):
    instance = eval(construction)
    with raises_exactly(TypeError, f"{type(instance).__module__}.{type(instance).__name__}"
                                   " instance is already initialized"):
        eval(f"instance.__init__({arguments})")


def test_second_init_leaves_the_encoder_working():
    encoder = orvane.StreamEncoder(target_rate=4.0)
    with pytest.raises(TypeError):
        encoder.__init__(target_rate=9.0)
    samples = np.linspace(-1.0, 1.0, 2048, dtype=np.float32)
    assert encoder.feed(samples) == orvane.StreamEncoder(target_rate=4.0).feed(samples)


def test_failed_init_leaves_the_instance_uninitialised(raises_exactly):
    encoder = orvane.StreamEncoder.__new__(orvane.StreamEncoder)
    with raises_exactly(ValueError, "target rate must be finite and in [2, 8]"):
        encoder.__init__(target_rate=9.0)
    with raises_exactly(TypeError, "orvane.StreamEncoder instance is not initialized: its __init__ was never called"):
        encoder.flush()


def test_init_of_an_uninitialised_instance_constructs_it():
    decoder = orvane.StreamDecoder.__new__(orvane.StreamDecoder)
    decoder.__init__()
    assert decoder.feed(b"").shape == (0,)


BUSY = "instance is already in use by another thread"

# Two threads share one instance; each runs its calls and counts what they
# raised. The refused calls change nothing, so the samples or frames that the
# accepted calls returned still account exactly for the accepted calls.
SHARED_ENCODER = """
import threading
encoder = orvane.StreamEncoder()
chunk = np.sin(np.arange(2048 * 64, dtype=np.float32) / 7.0).astype(np.float32)
accepted, refused, frames, other = [0], [0], [], []
def work():
    for _ in range(40):
        try:
            frames.append(encoder.feed(chunk))
            accepted[0] += 1
        except RuntimeError as error:
            refused[0] += 1
            assert str(error) == "StreamEncoder {busy}", error
        except Exception as error:
            other.append(error)
threads = [threading.Thread(target=work) for _ in range(2)]
[t.start() for t in threads]; [t.join() for t in threads]
decoded = orvane.StreamDecoder().feed(b"".join(frames))
print(refused[0] > 0, other, len(decoded) == len(chunk) * accepted[0])
"""

SHARED_DECODER = """
import threading
stream = orvane.StreamEncoder().feed(np.cos(np.arange(2048 * 64, dtype=np.float32) / 5.0).astype(np.float32))
decoder = orvane.StreamDecoder()
accepted, refused, samples, other = [0], [0], [0], []
def work():
    for _ in range(40):
        try:
            samples[0] += len(decoder.feed(stream))
            accepted[0] += 1
            decoder.flush()
        except RuntimeError as error:
            refused[0] += 1
            assert str(error) == "StreamDecoder {busy}", error
        except Exception as error:
            other.append(error)
threads = [threading.Thread(target=work) for _ in range(2)]
[t.start() for t in threads]; [t.join() for t in threads]
print(refused[0] > 0, other, samples[0] == 2048 * 64 * accepted[0])
"""

SHARED_BENCHMARK = """
import threading
benchmark = orvane._QuantizerBenchmark(4.0, 1.0, 2.0, 0.0)
values = np.random.default_rng(1).normal(size=1 << 20).astype(np.float32)
refused, other = [0], []
def work(call):
    for _ in range(20):
        try:
            call()
        except RuntimeError as error:
            refused[0] += 1
            assert str(error) == "_QuantizerBenchmark {busy}", error
        except Exception as error:
            other.append(error)
threads = [threading.Thread(target=work, args=(call,)) for call in
           (lambda: benchmark.fit(values), lambda: benchmark.quantize(values, "scalar"))]
[t.start() for t in threads]; [t.join() for t in threads]
print(refused[0] > 0, other, True)
"""


@pytest.mark.parametrize("body", [SHARED_ENCODER, SHARED_DECODER, SHARED_BENCHMARK],
                         ids=["encoder", "decoder", "benchmark"])
def test_two_threads_on_one_instance_get_runtime_error_not_a_crash(body):
    assert run_child(body.format(busy=BUSY)) == (0, "True [] True")


def test_quantize_calls_may_overlap():
    benchmark = orvane._QuantizerBenchmark(4.0, 1.0, 2.0, 0.0)
    values = np.linspace(-3.0, 3.0, 1000, dtype=np.float32)
    assert np.array_equal(benchmark.quantize(values, "scalar"), benchmark.quantize(values, "scalar"))


@pytest.mark.parametrize("call", [
    lambda bound: orvane.compress(np.ones(10, np.float32), absolute_error=bound),
    lambda bound: orvane.StreamEncoder(absolute_error=bound),
], ids=["compress", "encoder"])
@pytest.mark.parametrize("bound", [1e-46, 7e-46, np.float64(1e-300)], ids=str)
def test_positive_error_bound_below_single_precision_raises(raises_exactly, call, bound):
    with raises_exactly(ValueError, "absolute_error is positive but below the smallest single-precision value"):
        call(bound)


@pytest.mark.parametrize("bound", [-1e-46, -1e-3], ids=str)
def test_negative_error_bound_is_refused_by_the_codec(raises_exactly, bound):
    with raises_exactly(ValueError, "absolute error bound must be finite and non-negative"):
        orvane.compress(np.ones(10, np.float32), absolute_error=bound)


def test_smallest_single_precision_bound_is_accepted():
    samples = np.zeros(4096, np.float32)
    stream = orvane.compress(samples, absolute_error=1.5e-45)
    assert np.array_equal(orvane.decompress(stream, 4096), samples)


@pytest.fixture(scope="module")
def indexed_stream():
    return orvane.compress(np.zeros(4096, np.float32), enable_index=True)


@pytest.mark.parametrize("call, name", [
    (lambda data, count: orvane.decompress(data, count), "length"),
    (lambda data, count: orvane.decompress_slice(data, 0, count), "count"),
    (lambda data, count: orvane.IndexedStreamView(data).decompress_slice(0, count), "count"),
], ids=["decompress", "decompress_slice", "view-slice"])
@pytest.mark.parametrize("count", [2**63, 2**64 - 1], ids=["2**63", "2**64-1"])
def test_counts_beyond_array_sizes_name_the_argument(raises_exactly, indexed_stream, call, name, count):
    with raises_exactly(ValueError, f"{name} is too large for an array"):
        call(indexed_stream, count)


@pytest.fixture(scope="module")
def frames():
    samples = np.sin(np.arange(5000, dtype=np.float32) / 9.0).astype(np.float32)
    encoder = orvane.StreamEncoder()
    data = encoder.feed(samples) + encoder.flush()
    return data, orvane.StreamDecoder().feed(data)


@pytest.mark.parametrize("limit", [1, 1000, 2048, 3000, 4999, 5000, 2**64 - 1])
def test_feed_limit_delivers_the_rest_in_later_calls(frames, limit):
    data, expected = frames
    decoder = orvane.StreamDecoder()
    results = [decoder.feed(data, max_samples=limit)]
    while len(results[-1]) > 0:
        results.append(decoder.feed(b"", max_samples=limit))
    assert all(len(r) <= limit for r in results)
    assert np.array_equal(np.concatenate(results), expected)
    assert decoder.flush() is None


def test_feed_without_limit_returns_everything(frames):
    data, expected = frames
    assert np.array_equal(orvane.StreamDecoder().feed(data, max_samples=None), expected)


def test_flush_refuses_while_samples_are_undelivered(raises_exactly, frames):
    data, _ = frames
    decoder = orvane.StreamDecoder()
    decoder.feed(data, max_samples=100)
    with raises_exactly(orvane.StreamError, "stream decoder holds undelivered samples"):
        decoder.flush()


def test_zero_limit_is_refused(raises_exactly):
    with raises_exactly(ValueError, "maximum sample count must be positive"):
        orvane.StreamDecoder().feed(b"", max_samples=0)


def test_feed_data_stays_positional_only():
    with pytest.raises(TypeError):
        orvane.StreamDecoder().feed(data=b"")
