"""Running measures of how far decoded samples are from the originals,
gathered chunk by chunk: maximum error, mean squared error and the
original's variance (combined across chunks without loss of precision)."""

import math

import numpy as np


class Distortion:
    """With a `bound`, also counts the samples whose error exceeds it plus
    `allowance` × max(|x|, 1) (the rounding slack a format allows)."""

    def __init__(self, bound=None, allowance=0.0):
        self.bound, self.allowance, self.violations = bound, allowance, 0
        self.count = 0
        self.mean = 0.0
        self.spread = 0.0  # sum of squared deviations from the mean
        self.squared_error = 0.0
        self.max_error = 0.0
        self.mismatched_non_finite = 0

    def add(self, original, decoded):
        original = np.asarray(original, dtype=np.float64)
        decoded = np.asarray(decoded, dtype=np.float64)
        finite = np.isfinite(original)
        same_bits = (original == decoded) | (np.isnan(original) & np.isnan(decoded))
        self.mismatched_non_finite += int(np.count_nonzero(~finite & ~same_bits))
        original, decoded = original[finite], decoded[finite]
        if not len(original):
            return
        error = np.abs(decoded - original)
        self.max_error = max(self.max_error, float(np.max(error)))
        self.squared_error += float(np.dot(error, error))
        if self.bound is not None:
            limit = self.bound + self.allowance * np.maximum(np.abs(original), 1.0)
            self.violations += int(np.count_nonzero(error > limit))
        self._add_spread(original)

    def _add_spread(self, values):
        count, mean = len(values), float(np.mean(values))
        spread = float(np.sum((values - mean) ** 2))
        total = self.count + count
        delta = mean - self.mean
        self.spread += spread + delta * delta * self.count * count / total
        self.mean += delta * count / total
        self.count = total

    @property
    def mse(self):
        return self.squared_error / self.count if self.count else 0.0

    @property
    def snr_db(self):
        """Variance of the original over the mean squared error, in dB."""
        variance = self.spread / self.count if self.count else 0.0
        if self.mse == 0.0:
            return math.inf
        if variance == 0.0:
            return -math.inf
        return 10.0 * math.log10(variance / self.mse)
