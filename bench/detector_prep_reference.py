#!/usr/bin/python3
"""Reference timing of the detector input preparation with Pillow + NumPy.

Same synthetic 1920x1080 picture as bench/detector_bench.cpp; prints the best
time per call in milliseconds for generation 14 (normalised) and 16, one
"name ms" pair per line. Run with Debian's /usr/bin/python3.
"""
import time

import numpy as np
from PIL import Image

MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def synthetic_bgr(width, height):
    x = np.arange(width, dtype=np.int64)[None, :]
    y = np.arange(height, dtype=np.int64)[:, None]
    b = (x * 3 + y * 5) % 256
    g = ((x * x) // 7 + y * 2) % 256
    r = ((x ^ y) + (x * y) // 97) % 256
    return np.stack([b, g, r], axis=-1).astype(np.uint8)


def prepare(bgr, size, normalise):
    mean = np.array([0.485, 0.456, 0.406], dtype=np.float32)
    std = np.array([0.229, 0.224, 0.225], dtype=np.float32)
    img = Image.fromarray(bgr).resize((size, size), Image.BILINEAR)
    arr = np.array(img)[..., ::-1].astype(np.float32) / 255.0
    if normalise:
        arr = (arr - mean) / std
    return np.expand_dims(arr.transpose(2, 0, 1), 0).astype(np.float32)


def best_ms(fn, rounds=30):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1000.0


def main():
    bgr = synthetic_bgr(1920, 1080)
    print("reference_prep_v14_640 %.3f" % best_ms(lambda: prepare(bgr, 640, True)))
    print("reference_prep_v16_640 %.3f" % best_ms(lambda: prepare(bgr, 640, False)))


if __name__ == "__main__":
    main()
