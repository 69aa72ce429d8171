#!/usr/bin/python3
"""Goldens for the detector input tensor, made once with Pillow and NumPy.

For each case the script builds the synthetic BGR image (same formula as
tests/detection/box_codec_test.cpp), prepares it the reference way
(Image.fromarray -> resize BILINEAR -> channel reversal -> float32 / 255 ->
generation 14 only: (x - mean) / std -> CHW) and writes:

  <case>.u8        the resized 8-bit values in tensor order (3 x S x S, R, G, B)
  prep_lut_v16.f32 the float32 value of each 8-bit value (256)
  prep_lut_v14.f32 the same per channel after normalisation (3 x 256)

so that tensor[c, y, x] == lut[c][u8[c, y, x]] bit for bit; the script
checks that identity against the full tensors before writing.
Run with Debian's /usr/bin/python3 (python3-pil, python3-numpy).
"""
import os

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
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
    img = Image.fromarray(bgr)
    img = img.resize((size, size), Image.BILINEAR)
    arr = np.array(img)
    arr = arr[..., ::-1]
    arr = arr.astype(np.float32) / 255.0
    if normalise:
        arr = (arr - MEAN) / STD
    arr = arr.transpose(2, 0, 1)
    return np.expand_dims(arr, 0).astype(np.float32), np.ascontiguousarray(np.array(img)[..., ::-1].transpose(2, 0, 1))


def luts():
    values = np.arange(256, dtype=np.uint8)
    v16 = values.astype(np.float32) / 255.0
    rgb = np.stack([values, values, values], axis=-1)  # 256 x 3, channels R, G, B
    v14 = ((rgb.astype(np.float32) / 255.0 - MEAN) / STD).T  # 3 x 256
    return v16.astype(np.float32), np.ascontiguousarray(v14.astype(np.float32))


CASES = [
    ("prep_shrink_1280x720_320", 1280, 720, 320),
    ("prep_enlarge_37x23_64", 37, 23, 64),
]


def main():
    lut16, lut14 = luts()
    lut16.tofile(os.path.join(HERE, "prep_lut_v16.f32"))
    lut14.tofile(os.path.join(HERE, "prep_lut_v14.f32"))
    for name, w, h, size in CASES:
        bgr = synthetic_bgr(w, h)
        t16, u8 = prepare(bgr, size, False)
        t14, _ = prepare(bgr, size, True)
        rebuilt16 = lut16[u8]
        rebuilt14 = np.stack([lut14[c][u8[c]] for c in range(3)])
        assert rebuilt16.tobytes() == t16[0].tobytes(), name
        assert rebuilt14.tobytes() == t14[0].tobytes(), name
        u8.tofile(os.path.join(HERE, name + ".u8"))
        print(name, u8.shape, "v14 sum", float(t14.sum(dtype=np.float64)), "v16 sum", float(t16.sum(dtype=np.float64)))


if __name__ == "__main__":
    main()
