"""Whether a call releases the interpreter lock, without timing thresholds."""

import sys
import threading
import time


class _LoopThread(threading.Thread):
    """A pure interpreter loop that counts its iterations, offering the lock back at every step."""

    def __init__(self):
        super().__init__(daemon=True)
        self.iterations = 0
        self.stopped = False

    def run(self):
        while not self.stopped:
            self.iterations += 1
            time.sleep(0)


def loop_progresses_during(call, attempts, setup=None):
    """Whether a pure interpreter thread advances while `call` runs.

    With a switch interval far longer than the test the calling thread is never
    preempted, so the loop thread can only advance if `call` itself releases
    the lock; the outcome does not depend on the machine's speed, and the
    attempts only absorb a call that ends before the loop thread is woken.
    When given, `setup` runs before each attempt, outside the observed window,
    and its result is passed to `call`.
    """
    previous_interval = sys.getswitchinterval()
    loop = _LoopThread()
    sys.setswitchinterval(1000.0)
    try:
        loop.start()
        for _ in range(attempts):
            argument = setup() if setup is not None else None
            before = loop.iterations
            if setup is not None:
                call(argument)
            else:
                call()
            if loop.iterations != before:
                return True
        return False
    finally:
        loop.stopped = True
        loop.join()
        sys.setswitchinterval(previous_interval)
