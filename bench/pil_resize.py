#!/usr/bin/python3
"""The reference library's side of bench_imaging: times the same resizes.

Usage: pil_resize.py INPUT.png OUTDIR REPEATS
Prints one line per case: NAME MEDIAN_MS, and writes OUTDIR/NAME.raw.
"""
import os
import sys
import time

from PIL import Image


def main():
    src_path, outdir, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
    src = Image.open(src_path).convert("RGB")
    src.load()
    plate = src.crop((700, 500, 900, 564))
    plate.load()
    cases = [
        ("bilinear_1920x1080_to_640x640", src, (640, 640), Image.BILINEAR),
        ("lanczos_1920x1080_to_640x640", src, (640, 640), Image.LANCZOS),
        ("lanczos_200x64_to_384x384", plate, (384, 384), Image.LANCZOS),
    ]
    for name, im, size, flt in cases:
        out = im.resize(size, flt)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            im.resize(size, flt)
            times.append((time.perf_counter() - t0) * 1000.0)
        times.sort()
        with open(os.path.join(outdir, name + ".raw"), "wb") as fh:
            fh.write(out.tobytes())
        print(name, "%.4f" % times[len(times) // 2], flush=True)


if __name__ == "__main__":
    main()
