#!/usr/bin/python3
"""Writes the picture-layer golden files in this folder.

Run once with Debian's interpreter, which has python3-pil and python3-numpy:
    /usr/bin/python3 tests/imaging/data/make_goldens.py
The outputs are committed, so the tests need no Python.

Files written:
  goldens.bin   every picture below, raw 8-bit rows, back to back
  goldens.txt   one line per picture or case, naming its place in goldens.bin:
      src NAME MODE W H OFFSET SIZE
      resize SRC FILTER W H OFFSET SIZE
      thumb SRC FILTER BOX_W BOX_H W H OFFSET SIZE
      crop SRC LEFT TOP RIGHT BOTTOM W H OFFSET SIZE
      luma SRC W H OFFSET SIZE                (SRC converted to L)
      tsize W H BOX_W BOX_H OUT_W OUT_H       (thumbnail size only)
      decoded FILE MODE W H OFFSET SIZE       (FILE decoded and converted to RGB)
      jpeg SRC QUALITY FILE                   (SRC saved as JPEG with default settings)
  *.png, *.jpg  encoded test pictures for the decoding tests
"""
import io
import os
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
FILTERS = {0: Image.NEAREST, 1: Image.LANCZOS, 2: Image.BILINEAR,
           3: Image.BICUBIC, 4: Image.BOX, 5: Image.HAMMING}

blob = bytearray()
lines = []


def put(data):
    off = len(blob)
    blob.extend(data)
    return off, len(data)


def pixels(im):
    return np.asarray(im).tobytes()


def make_sources():
    rs = np.random.RandomState(20240611)
    srcs = {}
    for w, h, tag in ((41, 27, "a"), (1, 17, "col"), (17, 1, "row"), (1, 1, "dot"), (120, 90, "big")):
        yy, xx = np.mgrid[0:h, 0:w]
        base = np.stack([(xx * 255 // max(w - 1, 1)), (yy * 255 // max(h - 1, 1)),
                         ((xx + yy) * 7) % 256, rs.randint(0, 256, (h, w))], axis=-1)
        noise = rs.randint(-40, 41, base.shape)
        arr = np.clip(base + noise, 0, 255).astype(np.uint8)
        # hard edges make the sharp filters overshoot, so clipping is exercised
        if w > 8 and h > 8:
            arr[h // 3: h // 3 + 4, :, :3] = 255
            arr[:, w // 2: w // 2 + 3, :3] = 0
            arr[h - 5:, :5, :3] = rs.choice([0, 255], (5, 5, 3))
        alpha = arr[:, :, 3].copy()
        alpha[rs.rand(h, w) < 0.15] = 0
        alpha[rs.rand(h, w) < 0.25] = 255
        arr[:, :, 3] = alpha
        srcs["rgb_" + tag] = Image.fromarray(arr[:, :, :3].copy(), "RGB")
        srcs["l_" + tag] = Image.fromarray(arr[:, :, 0].copy(), "L")
        srcs["rgba_" + tag] = Image.fromarray(arr.copy(), "RGBA")
    return srcs


def main():
    srcs = make_sources()
    for name, im in srcs.items():
        off, size = put(pixels(im))
        lines.append(f"src {name} {im.mode} {im.width} {im.height} {off} {size}")

    targets = {
        "a": [(14, 9), (67, 39), (41, 27), (20, 27), (41, 13), (7, 5), (3, 2), (1, 1),
              (1, 30), (45, 1), (60, 8), (9, 50)],
        "col": [(1, 5), (1, 40), (5, 17), (4, 9), (3, 1)],
        "row": [(5, 1), (40, 1), (17, 5), (9, 4), (1, 3)],
        "dot": [(1, 1), (3, 2), (1, 4)],
        "big": [(32, 32), (19, 61)],
    }
    for mode in ("rgb", "l", "rgba"):
        for tag, sizes in targets.items():
            src = srcs[f"{mode}_{tag}"]
            for f, flt in FILTERS.items():
                for w, h in sizes:
                    out = src.resize((w, h), flt)
                    off, size = put(pixels(out))
                    lines.append(f"resize {mode}_{tag} {f} {w} {h} {off} {size}")

    # Inputs found to land right on a rounding edge: one for the Hamming
    # window's single-precision constants, one for the source box that the
    # reference takes in single precision (thumbnails after the reduce step).
    ham = Image.fromarray(np.random.RandomState(0).randint(0, 256, (8, 161)).astype(np.uint8), "L")
    box = Image.fromarray(np.random.RandomState(17).randint(0, 256, (22, 55)).astype(np.uint8), "L")
    srcs["l_edgeham"], srcs["l_edgebox"] = ham, box
    for name in ("l_edgeham", "l_edgebox"):
        im = srcs[name]
        off, size = put(pixels(im))
        lines.append(f"src {name} {im.mode} {im.width} {im.height} {off} {size}")
    out = ham.resize((186, 8), Image.HAMMING)
    off, size = put(pixels(out))
    lines.append(f"resize l_edgeham 5 186 8 {off} {size}")
    im = box.copy()
    im.thumbnail((11, 3), Image.BILINEAR)
    off, size = put(pixels(im))
    lines.append(f"thumb l_edgebox 2 11 3 {im.width} {im.height} {off} {size}")

    # thumbnails (the reduce-first path of the reference library included)
    for mode in ("rgb", "l", "rgba"):
        for f in (1, 3, 2):
            for bw, bh in ((48, 48), (30, 100), (67, 31), (10, 10), (13, 5), (5, 200)):
                im = srcs[f"{mode}_big"].copy()
                im.thumbnail((bw, bh), FILTERS[f])
                off, size = put(pixels(im))
                lines.append(f"thumb {mode}_big {f} {bw} {bh} {im.width} {im.height} {off} {size}")
            im = srcs[f"{mode}_a"].copy()
            im.thumbnail((7, 7), FILTERS[f])
            off, size = put(pixels(im))
            lines.append(f"thumb {mode}_a {f} 7 7 {im.width} {im.height} {off} {size}")

    # thumbnail sizes
    for w, h, bw, bh in ((1920, 1080, 480, 480), (1080, 1920, 480, 480), (300, 200, 480, 480),
                         (480, 480, 480, 480), (481, 480, 480, 480), (1000, 3, 100, 100),
                         (3, 1000, 100, 100), (640, 480, 100, 75), (641, 479, 100, 75),
                         (1001, 999, 333, 333), (7, 3, 2, 2), (1, 1000, 10, 10),
                         (1000, 1, 10, 10), (1279, 721, 480, 480), (4032, 3024, 480, 480),
                         (500, 300, 100, 300), (500, 300, 300, 100), (37, 61, 20, 20),
                         (99, 100, 98, 98), (100, 99, 98, 98), (2000, 2, 640, 640)):
        im = Image.new("L", (w, h))
        im.thumbnail((bw, bh), Image.LANCZOS)
        lines.append(f"tsize {w} {h} {bw} {bh} {im.width} {im.height}")

    # crops, partly outside the picture too
    for mode in ("rgb", "l", "rgba"):
        src = srcs[f"{mode}_a"]
        for box in ((3, 4, 20, 25), (-5, -3, 10, 8), (30, 20, 50, 35), (-2, -2, 43, 29),
                    (10, 10, 10, 20), (0, 0, 41, 27), (40, 26, 41, 27)):
            out = src.crop(box)
            off, size = put(pixels(out))
            lines.append(f"crop {mode}_a {' '.join(map(str, box))} {out.width} {out.height} {off} {size}")

    # luma
    for name in ("rgb_a", "rgba_a"):
        out = srcs[name].convert("L")
        off, size = put(pixels(out))
        lines.append(f"luma {name} {out.width} {out.height} {off} {size}")

    # encoded pictures for decoding
    base = np.asarray(srcs["rgba_a"])
    files = {}
    files["rgb.png"] = Image.fromarray(base[:, :, :3].copy(), "RGB")
    files["rgba.png"] = Image.fromarray(base, "RGBA")
    files["grey.png"] = Image.fromarray(base[:, :, 1].copy(), "L")
    files["grey_alpha.png"] = Image.fromarray(base[:, :, 1:3].copy(), "LA")
    pal = Image.fromarray(base[:, :, :3].copy(), "RGB").quantize(colors=50)
    files["palette.png"] = pal
    for name, im in files.items():
        im.save(os.path.join(HERE, name))
    # a palette picture with one transparent entry
    pal.save(os.path.join(HERE, "palette_trns.png"), transparency=3)
    files["palette_trns.png"] = None
    # 16-bit RGB: the reference keeps the high byte of each sample
    hi = base[:, :, :3].astype(np.uint16) * 257 + np.uint16(3)
    import struct, zlib
    raw = b"".join(b"\x00" + hi[y].astype(">u2").tobytes() for y in range(hi.shape[0]))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", hi.shape[1], hi.shape[0], 16, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    with open(os.path.join(HERE, "rgb16.png"), "wb") as fh:
        fh.write(png)
    files["rgb16.png"] = None
    # a JPEG stored 40 x 24 whose EXIF says "rotate 90 degrees on display"
    jim = Image.fromarray(base[:24, :40, :3].copy(), "RGB")
    exif = Image.Exif()
    exif[0x0112] = 6
    jim.save(os.path.join(HERE, "exif_rotated.jpg"), quality=95, exif=exif.tobytes())
    files["exif_rotated.jpg"] = None
    for name in files:
        with Image.open(os.path.join(HERE, name)) as im:
            mode = im.mode
            rgb = im.convert("RGB")
        off, size = put(pixels(rgb))
        lines.append(f"decoded {name} {mode} {rgb.width} {rgb.height} {off} {size}")

    # JPEG encodings with the reference's default settings
    for name, q in (("rgb_a", 80), ("rgb_a", 85), ("l_a", 80), ("rgb_big", 35)):
        fname = f"encoded_{name}_q{q}.jpg"
        srcs[name].save(os.path.join(HERE, fname), quality=q)
        lines.append(f"jpeg {name} {q} {fname}")

    with open(os.path.join(HERE, "goldens.bin"), "wb") as fh:
        fh.write(blob)
    with open(os.path.join(HERE, "goldens.txt"), "w") as fh:
        fh.write("\n".join(lines) + "\n")
    print(f"{len(lines)} entries, {len(blob)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
