#!/usr/bin/python3
"""Makes the softmax rows golden of the float32 math the recognisers share.

Run once with Debian's python3-numpy:
    /usr/bin/python3 make_softmax_rows_golden.py
It writes, next to itself:
    softmax_in.bin, softmax_out.bin - rows of 37 float32 scores and their
                   softmax (exp of score minus maximum, over the sum)
"""
import os

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))

# Softmax rows: wide and narrow spreads, ties, -inf scores, one row of 8.
rng = np.random.default_rng(20260101)
rows = [rng.normal(0.0, scale, 37) for scale in (0.5, 2.0, 6.0, 15.0) for _ in range(16)]
tied = np.zeros(37)
tied[5:9] = 3.0
rows.append(tied)
masked = rng.normal(0.0, 3.0, 37)
masked[::3] = -np.inf
rows.append(masked)
scores = np.array(rows, dtype=np.float32)
probs = np.zeros_like(scores)
for i, row in enumerate(scores):
    e = np.exp(row - np.max(row))
    probs[i] = e / np.sum(e)
assert probs.dtype == np.float32
with open(os.path.join(here, "softmax_in.bin"), "wb") as f:
    f.write(scores.astype("<f4").tobytes())
with open(os.path.join(here, "softmax_out.bin"), "wb") as f:
    f.write(probs.astype("<f4").tobytes())
