"""Codec calls spread over threads: the setting and its environment variable,
the same output at every thread count, and several Python threads sharing the pool."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import orvane


@pytest.fixture
def threads():
    yield orvane.set_num_threads
    orvane.set_num_threads(1)


def _child_thread_count(environment: dict) -> int:
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_NUM_THREADS"}
    env.update(environment)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", "import orvane; print(orvane.get_num_threads())"], env=env,
                            capture_output=True, text=True, check=True, timeout=60)
    return int(result.stdout)


@pytest.mark.parametrize("environment, expected", [({}, 1), ({"ORVANE_NUM_THREADS": "3"}, 3),
                                                   ({"ORVANE_NUM_THREADS": "0"}, os.cpu_count() or 1),
                                                   ({"ORVANE_NUM_THREADS": "many"}, 1)],
                         ids=["default", "three", "zero-means-all", "unreadable"])
def test_thread_count_from_environment(environment, expected):
    assert _child_thread_count(environment) == expected


def test_setting_the_thread_count(threads):
    threads(4)
    assert orvane.get_num_threads() == 4
    with pytest.raises(ValueError, match="count must be at least 0"):
        threads(-1)
    assert orvane.get_num_threads() == 4


@pytest.mark.parametrize("settings", [{"target_rate": 3.0}, {"absolute_error": 0.01, "enable_index": True}],
                         ids=["rate", "bound-indexed"])
def test_same_output_at_every_thread_count(threads, real_signal, settings):
    samples = real_signal("ppg_wrist", 50 * 2048 + 99)
    threads(1)
    stream = orvane.compress(samples, **settings)
    decoded = orvane.decompress(stream, len(samples))
    for count in (2, 3, 8):
        threads(count)
        assert orvane.compress(samples, **settings) == stream
        assert orvane.decompress(stream, len(samples)).tobytes() == decoded.tobytes()


def test_python_threads_share_the_pool(threads):
    rng = np.random.default_rng(3)
    signals = [np.cumsum(rng.standard_normal(30 * 2048)).astype(np.float32) for _ in range(4)]
    expected = [orvane.compress(x, absolute_error=0.05) for x in signals]
    threads(2)
    results = [None] * len(signals)

    def work(k):
        for _ in range(5):
            results[k] = orvane.compress(signals[k], absolute_error=0.05)

    callers = [threading.Thread(target=work, args=(k,)) for k in range(len(signals))]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    assert results == expected
