"""Ctrl-C stops long library calls: SIGINT sent to a child process in the middle
of a call raises KeyboardInterrupt there, between two blocks, on one thread and
on two; the streaming classes carry on afterwards as documented.

The bound on the delay is generous (the machine may be loaded); the measured
delay is printed (`pytest -s`). It is a behaviour check, not a benchmark.
"""

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

PROBE = Path(__file__).with_name("interrupt_probe.py")
# Time for the child to be well inside its call after it printed "ready".
SIGNAL_DELAY = 0.3
# KeyboardInterrupt must arrive this soon after the signal (it is checked for
# between blocks, about every 25 ms); far above that, for loaded machines.
LATEST_ARRIVAL = 2.0

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="SIGINT cannot be sent to a child on Windows")


def interrupted_run(scenario: str, threads: int) -> dict:
    child = subprocess.Popen([sys.executable, str(PROBE), scenario, str(threads)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        ready = child.stdout.readline()
        assert ready == "ready\n", ready + child.stderr.read()
        time.sleep(SIGNAL_DELAY)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=300)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, errors
    outcome = json.loads(output.splitlines()[-1])
    assert outcome["interrupted"], f"{scenario} finished before the signal arrived"
    outcome["delay"] = outcome["caught"] - sent
    print(f"{scenario}, {threads} thread(s): KeyboardInterrupt {1000 * outcome['delay']:.0f} ms after SIGINT")
    return outcome


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("scenario", ["compress", "decompress", "dense_compress"])
def test_ctrl_c_stops_whole_stream_calls(scenario, threads):
    outcome = interrupted_run(scenario, threads)
    assert 0 < outcome["delay"] < LATEST_ARRIVAL


@pytest.mark.parametrize("scenario", ["decompress_slice", "decode"])
def test_ctrl_c_stops_other_decoding_calls(scenario):
    outcome = interrupted_run(scenario, 1)
    assert 0 < outcome["delay"] < LATEST_ARRIVAL


@pytest.mark.parametrize("scenario", ["stream_encoder", "stream_decoder"])
def test_streaming_classes_carry_on_after_ctrl_c(scenario):
    outcome = interrupted_run(scenario, 1)
    assert 0 < outcome["delay"] < LATEST_ARRIVAL
    assert outcome["carried_on"]
