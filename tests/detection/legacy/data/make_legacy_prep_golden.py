#!/usr/bin/python3
"""Goldens for the legacy detector's input tensor, made once with Pillow and NumPy.

The legacy engine stretches the whole image to the network input, which need
not be square (width and height come from the model). For each case the
script builds the synthetic BGR image (same formula as legacy_engine_test.cpp),
prepares it the reference way (Image.fromarray -> resize((width, height),
BILINEAR) -> channel reversal -> float32 / 255.0 -> CHW) and writes:

  <case>.u8          the resized 8-bit values in tensor order (3 x H x W, R, G, B)
  legacy_lut.f32     the float32 value of each 8-bit value (256)

so that tensor[c, y, x] == lut[u8[c, y, x]] bit for bit; the script checks
that identity against the full tensor before writing.
Run with Debian's /usr/bin/python3 (python3-pil, python3-numpy).
"""
import os

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def synthetic_bgr(width, height):
    x = np.arange(width, dtype=np.int64)[None, :]
    y = np.arange(height, dtype=np.int64)[:, None]
    b = (x * 3 + y * 5) % 256
    g = ((x * x) // 7 + y * 2) % 256
    r = ((x ^ y) + (x * y) // 97) % 256
    return np.stack([b, g, r], axis=-1).astype(np.uint8)


def prepare(bgr, width, height):
    img = Image.fromarray(bgr).resize((width, height), Image.BILINEAR)
    arr = np.array(img)[..., ::-1]
    tensor = np.expand_dims((arr.astype(np.float32) / 255.0).transpose(2, 0, 1), 0).astype(np.float32)
    return tensor, np.ascontiguousarray(arr.transpose(2, 0, 1))


CASES = [
    ("legacy_prep_shrink_640x360_to_240x160", 640, 360, 240, 160),
    ("legacy_prep_enlarge_37x23_to_64x48", 37, 23, 64, 48),
]


def main():
    lut = (np.arange(256, dtype=np.uint8).astype(np.float32) / 255.0).astype(np.float32)
    lut.tofile(os.path.join(HERE, "legacy_lut.f32"))
    for name, w, h, in_w, in_h in CASES:
        tensor, u8 = prepare(synthetic_bgr(w, h), in_w, in_h)
        assert tensor.shape == (1, 3, in_h, in_w), name
        assert lut[u8].tobytes() == tensor[0].tobytes(), name
        u8.tofile(os.path.join(HERE, name + ".u8"))
        print(name, u8.shape, "sum", float(tensor.sum(dtype=np.float64)))


if __name__ == "__main__":
    main()
