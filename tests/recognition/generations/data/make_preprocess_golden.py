#!/usr/bin/python3
"""Makes the preparation goldens of the generation recognisers.

Run once with Debian's python3-pil and python3-numpy:
    /usr/bin/python3 make_preprocess_golden.py
It writes, next to itself, the N x 3 x H x W float32 (little-endian) batch
tensors that two test crops must become:
    preprocess_plain.bin  - generation 16 (scale only)
    preprocess_meanstd.bin - generations 14/15 (scale, then mean/std)
The crops and sizes must match tests/recognition/generations/preprocess_test.cpp.
"""
import os

import numpy as np
from PIL import Image

HEIGHT, WIDTH = 8, 24
CROPS = [(37, 13), (11, 5)]  # width, height: one shrinks, one grows
MEAN = [0.485, 0.456, 0.406]
STD = [0.229, 0.224, 0.225]


def crop(w, h):
    a = np.zeros((h, w, 3), dtype=np.uint8)
    for y in range(h):
        for x in range(w):
            for c in range(3):
                a[y, x, c] = (x * x * 3 + y * 17 + c * 85 + x * y) % 256
    return a


def prepare(arr, mean=None, std=None):
    img = Image.fromarray(arr)  # three channels, kept in their order
    img = img.resize((WIDTH, HEIGHT), Image.Resampling.BILINEAR)
    a = np.array(img)[..., ::-1]
    a = a.astype(np.float32) / 255.0
    if mean is not None:
        a = (a - mean) / std
    return a.transpose(2, 0, 1)


def batch(mean=None, std=None):
    out = np.zeros((len(CROPS), 3, HEIGHT, WIDTH), dtype=np.float32)
    for i, (w, h) in enumerate(CROPS):
        out[i] = prepare(crop(w, h), mean, std)
    return out


here = os.path.dirname(os.path.abspath(__file__))
plain = batch()
normed = batch(np.array(MEAN, dtype=np.float32), np.array(STD, dtype=np.float32))
assert plain.dtype == np.float32 and normed.dtype == np.float32
with open(os.path.join(here, "preprocess_plain.bin"), "wb") as f:
    f.write(plain.astype("<f4").tobytes())
with open(os.path.join(here, "preprocess_meanstd.bin"), "wb") as f:
    f.write(normed.astype("<f4").tobytes())
