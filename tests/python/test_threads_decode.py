"""Decoding from several interpreter threads at once, and release of the interpreter lock."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import orvane
from lock_probe import loop_progresses_during

THREADS = 4


@pytest.fixture(scope="module")
def varied_stream(streams):
    """Sixteen distinct blocks and a partial one, indexed, so that a mixed-up block would show."""
    samples = streams.friendly_samples(16 * 2048 + 777, seed=42, scale=0.25)
    return streams.build_stream(samples, indexed=True), samples


def _tasks(thread: int, sample_count: int):
    rng = np.random.default_rng(thread)
    tasks = [("decompress", 0, sample_count), ("into", 0, sample_count), ("decoder", 0, sample_count)]
    for _ in range(24):
        start = int(rng.integers(0, sample_count))
        count = int(rng.integers(0, min(sample_count - start, 6000) + 1))
        tasks.append(("view" if len(tasks) % 2 else "module", start, count))
    rng.shuffle(tasks)
    return tasks


def _run(task, data, view):
    kind, start, count = task
    if kind == "view":
        return view.decompress_slice(start, count)
    if kind == "module":
        return orvane.decompress_slice(data, start, count)
    if kind == "decompress":
        return orvane.decompress(data, count)
    if kind == "into":
        destination = np.empty(count, dtype=np.float32)
        orvane._decompress_into(data, count, destination)
        return destination
    decoder = orvane.StreamDecoder()
    result = decoder.feed(data)
    decoder.flush()
    return result


def test_threads_sharing_one_view_get_what_one_thread_gets(varied_stream):
    data, samples = varied_stream
    view = orvane.IndexedStreamView(data)
    tasks = [_tasks(thread, len(samples)) for thread in range(THREADS)]
    alone = [[_run(task, data, view) for task in thread_tasks] for thread_tasks in tasks]

    barrier = threading.Barrier(THREADS)

    def worker(thread_tasks):
        barrier.wait()
        results = [_run(task, data, view) for task in thread_tasks]
        # The properties may be read while other threads slice.
        return results, (view.sample_count, view.block_count)

    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        together = list(pool.map(worker, tasks))

    for thread_tasks, thread_alone, (thread_together, counts) in zip(tasks, alone, together):
        assert counts == (len(samples), 17)
        for (_, start, count), one, many in zip(thread_tasks, thread_alone, thread_together):
            np.testing.assert_array_equal(many, one)
            np.testing.assert_array_equal(many, samples[start:start + count])


@pytest.fixture(scope="module")
def long_decodes(large_indexed_stream):
    data = large_indexed_stream.data
    count = len(large_indexed_stream.samples)
    view = orvane.IndexedStreamView(data)
    destination = np.empty(count, dtype=np.float32)
    return {
        "decompress": lambda: orvane.decompress(data, count),
        "decompress-into": lambda: orvane._decompress_into(data, count, destination),
        "decompress-slice": lambda: orvane.decompress_slice(data, 0, count),
        "view-slice": lambda: view.decompress_slice(0, count),
        "stream-decoder-feed": lambda: orvane.StreamDecoder().feed(data),
    }


def test_long_decode_is_correct(large_indexed_stream, long_decodes):
    # The calls timed below really decode the whole stream.
    np.testing.assert_array_equal(long_decodes["view-slice"](), large_indexed_stream.samples)


@pytest.mark.parametrize("operation", ["decompress", "decompress-into", "decompress-slice", "view-slice",
                                       "stream-decoder-feed"])
def test_interpreter_thread_progresses_during_long_decode(long_decodes, operation):
    assert loop_progresses_during(long_decodes[operation], attempts=20)


def test_loop_thread_does_not_progress_while_the_lock_is_held():
    # The control for the test above: a call of similar length that keeps the
    # lock must show no progress of the loop thread at all.
    assert not loop_progresses_during(lambda: sum(range(3_000_000)), attempts=3)
