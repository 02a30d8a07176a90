"""Pinned error-bounded streams: the bytes the encoder writes for fixed inputs must never drift.

The inputs (pinned_signals) are the same on every platform and NumPy
version. A changed digest means a changed wire output: old streams still decode, but
any change must be deliberate.
"""

import hashlib

import numpy as np
import pytest

import orvane
from pinned_signals import noisy_walk, oscillation, steps_and_spikes

SHAPES = {"oscillation": (oscillation, 1e-3), "noisy_walk": (noisy_walk, 0.01),
          "steps_and_spikes": (steps_and_spikes, 0.05)}

GOLDEN = {
    ('oscillation', 1, False): "677b2b1b24445aa214deb0f93939ce57f9f571a941b9ab7571f8d855652d8a55",
    ('oscillation', 1, True): "278911a0c33d275d9768a8ba45225b56b3f3149f8e4a2a8628c6e8b913968396",
    ('oscillation', 2049, False): "bc7863e5c65e7ebf702e713964fd0efde8a3adaa8817c8417304b315f37583e9",
    ('oscillation', 2049, True): "ee40d67ec29d2e56bfa82e1b3cc32ea6e1d5b7cd45844dc53cd844a323db2577",
    ('oscillation', 5000, False): "d2ea65217f44ef4cc4a4c32db8edb7e681ff32d53b7785477de241a0bb3e9c13",
    ('oscillation', 5000, True): "5894807b6fc9b4ac67231e03a3a9abf35ac4706de00f94ad6528d66532b89092",
    ('noisy_walk', 1, False): "04a69306c24cac242da9c8b9241d463bc21f99cca04916bcc1677c74de88afb5",
    ('noisy_walk', 1, True): "61f74a5c70cac79efb639bd2278c54304f29b0ab83119a69193fc4aaf32f3a70",
    ('noisy_walk', 2049, False): "e0c0a9f53c239d053b7e84f07edc4438177476091a95c5e2d6158069825b5081",
    ('noisy_walk', 2049, True): "1bfaf7cc3b6c22a13510b2128529311607ff9ebdc783b644961b19bdefc1d521",
    ('noisy_walk', 5000, False): "ed21b86aa4dd460acb6d1c62da5e070122e2432ba492a4ab63120f655b7d9709",
    ('noisy_walk', 5000, True): "c93cb4faf96ddfa69663189f176c58063e391d29943195c9b58f1a9699cf6431",
    ('steps_and_spikes', 1, False): "03014849d0d33376535bb45410b78d922581828e85582a53f748598e1210c39f",
    ('steps_and_spikes', 1, True): "c40ca4be466634b91b6f63ab330fe1cf682fd8f39fec50580952f340d5224209",
    ('steps_and_spikes', 2049, False): "73d0fee3e8d4f0e6e08e0c4d7fe9bab59306ce829f8ec669e78fbf00fff75ba7",
    ('steps_and_spikes', 2049, True): "f0c53543cd92aa4d1784b847771ab51a4c371326cb446abb2405e779c26c9885",
    ('steps_and_spikes', 5000, False): "5a54fdb6dda34c7ff6c4e671d93d5bd1720c90d342e68ea88e17724765428e30",
    ('steps_and_spikes', 5000, True): "69926c6e85df2f2ee9971398edf95ee73fbf991fb655b36b98cc7c15afafe3b8",
}


CASES = [(shape, count, enable_index)
         for shape in SHAPES for count in (1, 2049, 5000) for enable_index in (False, True)]


@pytest.mark.parametrize("shape, count, enable_index", CASES,
                         ids=[f"{s}-{n}-{'indexed' if i else 'plain'}" for s, n, i in CASES])
def test_stream_bytes_are_pinned(shape, count, enable_index):
    make, bound = SHAPES[shape]
    samples = make(count)
    stream = orvane.compress(samples, absolute_error=bound, enable_index=enable_index)
    assert hashlib.sha256(stream).hexdigest() == GOLDEN[(shape, count, enable_index)]
    decoded = orvane.decompress(stream, count)
    allowance = np.float32(bound) + np.maximum(np.abs(samples), np.float32(1)) * np.float32(2.0 ** -21)
    assert np.all(np.abs(samples - decoded) <= allowance)
