"""Signals for the pinned-digest tests.

They are built from integer arithmetic and correctly rounded float64
operations only (no library transcendental functions, no NumPy random
streams), so they are the same on every platform and NumPy version.
"""

import numpy as np

MASK64 = (1 << 64) - 1


def uniform(count: int, seed: int) -> list[float]:
    """Values in [-1, 1) from a 64-bit linear congruential generator, each exact in float64."""
    state = seed
    values = []
    for _ in range(count):
        state = (state * 6364136223846793005 + 1442695040888963407) & MASK64
        values.append((state >> 40) / float(1 << 23) - 1.0)
    return values


def oscillation(count: int, noise_amplitude: float = 0.0) -> np.ndarray:
    """A second-order recurrence: a slowly decaying sinusoid of period ~60, optionally with noise."""
    noise = uniform(count, seed=99) if noise_amplitude else [0.0] * count
    values = []
    previous, before_previous = 1.0, 0.0
    for i in range(count):
        current = 1.9889 * previous - 0.99995 * before_previous
        values.append(current + noise_amplitude * noise[i] if noise_amplitude else current)
        before_previous, previous = previous, current
    return np.array(values, dtype=np.float32)


def noisy_walk(count: int) -> np.ndarray:
    level = 100.0
    values = []
    for step in uniform(count, seed=2024):
        level += 0.25 * step
        values.append(level)
    return np.array(values, dtype=np.float32)


def steps_and_spikes(count: int) -> np.ndarray:
    noise = uniform(count, seed=7)
    values = []
    for i in range(count):
        value = 3.0 if (i // 300) % 2 else -1.5
        if i % 211 == 0:
            value += 40.0
        values.append(value + 0.001 * noise[i])
    return np.array(values, dtype=np.float32)
