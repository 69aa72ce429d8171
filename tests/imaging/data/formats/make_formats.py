#!/usr/bin/python3
"""Writes the sample files of the format tests in this folder, and packs
what a reference decoder made of them into formats.txt / formats.bin.

The expected pixels are those the picture layer gave when it decoded through
OpenCV 4.6's image codecs (Debian 12), which the codec-library decoders must
keep. Made once, in three steps (python3-pil and python3-numpy needed):
    /usr/bin/python3 tests/imaging/data/formats/make_formats.py write
    g++ -std=c++20 tests/imaging/data/formats/opencv_dump.cpp -I/usr/include/opencv4 \\
        -lopencv_core -lopencv_imgproc -lopencv_imgcodecs -o /tmp/opencv_dump
    /tmp/opencv_dump /tmp/formats-dump tests/imaging/data/formats/*.{bmp,jpg,png,tif}
    /usr/bin/python3 tests/imaging/data/formats/make_formats.py pack /tmp/formats-dump
The outputs are committed, so the tests need neither Python nor OpenCV.

formats.txt has one line per sample file:
    FILE MODE W H OFFSET SIZE [pil]   decoded in MODE (L, RGB, RGBA), W x H, then
                                      converted to RGB: bytes [OFFSET, OFFSET+SIZE)
                                      of formats.bin
    FILE error                        not a picture (damaged or unsupported)
"pil" marks the few files where OpenCV's result was wrong and the expected
pixels come from python3-pil instead (see CORRECTED below).
"""
import io
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
rs = np.random.RandomState(5)

# Files where the expected result is python3-pil's, not OpenCV's: OpenCV
# read OS/2 bitmaps as grey whatever their colours, misread 16-bit TIFFs with
# separate planes, and failed on uncompressed tiled TIFFs and 4-bit grey
# TIFFs.
CORRECTED = {"b_8_os2.bmp": "RGB", "b_24_os2.bmp": "RGB", "t_rgb8_tiled.tif": "RGB", "t_l4.tif": "L"}
# Expected from the stored samples' high bytes (python3-pil reads no 16-bit RGB TIFF).
CORRECTED_RAW16 = {"t_rgb16_planar.tif"}
# Files OpenCV read but the picture layer refuses as damaged: a JPEG cut short
# (OpenCV repeated its last decoded row to the bottom).
REFUSED = {"j_cut.jpg"}


def save(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def photo(w, h, ch=3):
    yy, xx = np.mgrid[0:h, 0:w]
    base = [(xx * 255 // max(w - 1, 1)), (yy * 255 // max(h - 1, 1)), ((xx + yy) * 7) % 256, (xx * yy) % 256]
    arr = np.stack(base[:ch], axis=-1) + rs.randint(-30, 31, (h, w, ch))
    arr = np.clip(arr, 0, 255).astype(np.uint8)
    if w > 8 and h > 8:
        arr[h // 3:h // 3 + 3] = 255
        arr[:, w // 2:w // 2 + 2] = 0
    return arr


def pil_bytes(im, fmt, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    return b.getvalue()


# ------------------------------------------------------------ PNG (hand-made)
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)


def pack_rows(arr, depth):
    rows = []
    for r in arr.reshape(arr.shape[0], -1):
        if depth == 16:
            rows.append(b"\0" + r.astype(">u2").tobytes())
        elif depth == 8:
            rows.append(b"\0" + r.astype(np.uint8).tobytes())
        else:
            per = 8 // depth
            vals = [int(v) for v in r] + [0] * ((-len(r)) % per)
            out = bytearray()
            for i in range(0, len(vals), per):
                v = 0
                for k in range(per):
                    v = (v << depth) | vals[i + k]
                out.append(v)
            rows.append(b"\0" + bytes(out))
    return rows


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(arr, depth, ctype, interlace=False, extra=b""):
    if arr.ndim == 2:
        arr = arr[:, :, None]
    h, w = arr.shape[:2]
    if interlace:
        raw = b""
        for (x0, y0, dx, dy) in ADAM7:
            sub = arr[y0::dy, x0::dx]
            if sub.shape[0] and sub.shape[1]:
                raw += b"".join(pack_rows(sub, depth))
    else:
        raw = b"".join(pack_rows(arr, depth))
    ihdr = struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 1 if interlace else 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


# ------------------------------------------------------------ BMP (hand-made)
def bmp(w, h, bpp, rows, palette=None, compression=0, topdown=False, header=40, masks=None, clr_used=None, data=None):
    if data is None:
        stride = ((w * bpp + 31) // 32) * 4
        rows = [r + b"\0" * (stride - len(r)) for r in rows]
        data = b"".join(rows if topdown else rows[::-1])
    pal = b""
    if palette is not None:
        pal = b"".join(bytes([b, g, r]) if header == 12 else bytes([b, g, r, 0]) for (r, g, b) in palette)
    if header == 12:
        info = struct.pack("<IHHHH", 12, w, h, 1, bpp)
    else:
        info = struct.pack("<IiiHHIIiiII", header, w, -h if topdown else h, 1, bpp, compression, len(data), 2835, 2835,
                           clr_used if clr_used is not None else (len(palette) if palette else 0), 0)
        if header > 40:
            info += struct.pack("<IIII", *(masks or (0, 0, 0, 0))) + b"\0" * (header - 56)
    extra = struct.pack("<III", *masks[:3]) if header == 40 and compression == 3 and masks else b""
    off = 14 + len(info) + len(extra) + len(pal)
    return b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off) + info + extra + pal + data


def pack4(r):
    r = [int(v) for v in r] + [0] * (len(r) % 2)
    return bytes((r[i] << 4) | r[i + 1] for i in range(0, len(r), 2))


def pack1(r):
    r = [int(v) for v in r] + [0] * ((-len(r)) % 8)
    return bytes(sum(r[i + k] << (7 - k) for k in range(8)) for i in range(0, len(r), 8))


# ------------------------------------------------------------ TIFF (hand-made, uncompressed)
def tiff(w, h, spp, bps, photometric, blobs, extra=(), planar=1, tiles=None, sample_format=None):
    entries = [(256, 4, [w]), (257, 4, [h]), (258, 3, [bps] * spp), (259, 3, [1]), (262, 3, [photometric]),
               (277, 3, [spp]), (284, 3, [planar])] + list(extra)
    if sample_format:
        entries.append((339, 3, [sample_format] * spp))
    if tiles:
        entries += [(322, 4, [tiles[0]]), (323, 4, [tiles[1]]), (324, 4, [0] * len(blobs)),
                    (325, 4, [len(b) for b in blobs])]
    else:
        entries += [(273, 4, [0] * len(blobs)), (279, 4, [len(b) for b in blobs]), (278, 4, [h])]
    entries.sort(key=lambda t: t[0])
    data, offsets = b"", []
    for b in blobs:
        offsets.append(8 + len(data))
        data += b + (b"\0" if len(b) % 2 else b"")
    ifd_off = 8 + len(data)
    ool_off = ifd_off + 2 + len(entries) * 12 + 4
    ifd, ool = struct.pack("<H", len(entries)), b""
    for tag, typ, vals in entries:
        if tag in (273, 324):
            vals = offsets
        raw = struct.pack("<" + ("H" if typ == 3 else "I") * len(vals), *vals)
        if len(raw) <= 4:
            ifd += struct.pack("<HHI", tag, typ, len(vals)) + raw + b"\0" * (4 - len(raw))
        else:
            ifd += struct.pack("<HHII", tag, typ, len(vals), ool_off + len(ool))
            ool += raw
    return b"II*\0" + struct.pack("<I", ifd_off) + data + ifd + struct.pack("<I", 0) + ool


def write():
    # JPEG
    im = Image.fromarray(photo(46, 30))
    for ss in (0, 1, 2):
        save(f"j_rgb_ss{ss}.jpg", pil_bytes(im, "JPEG", quality=85, subsampling=ss))
    save("j_rgb_prog.jpg", pil_bytes(im, "JPEG", quality=70, progressive=True))
    save("j_l.jpg", pil_bytes(Image.fromarray(photo(37, 23, 1)[:, :, 0]), "JPEG", quality=80))
    save("j_cmyk.jpg", pil_bytes(Image.fromarray(photo(21, 13, 4), "CMYK"), "JPEG", quality=90))
    j = pil_bytes(im, "JPEG", quality=85)
    # A motion-JPEG frame: no Huffman tables, the standard ones apply.
    out, i = bytearray(j[:2]), 2
    while True:
        length = struct.unpack(">H", j[i + 2:i + 4])[0]
        if j[i + 1] == 0xDA:
            out += j[i:]
            break
        if j[i + 1] != 0xC4:
            out += j[i:i + 2 + length]
        i += 2 + length
    save("j_no_dht.jpg", bytes(out))
    big = pil_bytes(Image.fromarray(photo(64, 64)), "JPEG", quality=90)
    save("j_cut.jpg", big[: len(big) * 6 // 10])  # error (see REFUSED)
    prog = pil_bytes(Image.fromarray(photo(64, 64)), "JPEG", quality=90, progressive=True)
    save("j_prog_cut.jpg", prog[: len(prog) * 6 // 10])  # error

    # PNG
    rgb, rgba, grey = photo(23, 15), photo(23, 15, 4), photo(23, 15, 1)[:, :, 0]
    r16 = (rgb.astype(np.uint16) * 257 + rs.randint(0, 256, rgb.shape)).astype(np.uint16)
    a16 = (rgba.astype(np.uint16) * 257 + rs.randint(0, 256, rgba.shape)).astype(np.uint16)
    g16 = (grey.astype(np.uint16) * 257 + rs.randint(0, 256, grey.shape)).astype(np.uint16)
    save("p_rgba16.png", png(a16, 16, 6))
    save("p_la16.png", png(a16[:, :, :2], 16, 4))
    save("p_rgb16_trns.png", png(r16, 16, 2, extra=chunk(b"tRNS", struct.pack(">HHH", *[int(v) for v in r16[0, 0]]))))
    save("p_l16_trns.png", png(g16, 16, 0, extra=chunk(b"tRNS", struct.pack(">H", int(g16[0, 0])))))
    save("p_rgb_interlaced.png", png(rgb, 8, 2, interlace=True))
    save("p_l2.png", png(grey >> 6, 2, 0))
    save("p_l1_interlaced.png", png(grey >> 7, 1, 0, interlace=True))
    pal = bytes(rs.randint(0, 256, 48).astype(np.uint8))
    save("p_p4_trns_interlaced.png", png(grey >> 4, 4, 3, interlace=True, extra=chunk(b"PLTE", pal) + chunk(b"tRNS", b"\0\x80")))
    save("p_rgb_trns.png", pil_bytes(Image.fromarray(rgb), "PNG", transparency=(255, 255, 255)))
    good = png(rgb, 8, 2)
    save("p_cut.png", good[: len(good) // 2])  # error
    save("p_no_iend.png", good[:-12])  # error

    # BMP
    W, H = 13, 7
    img, gim = photo(W, H), photo(W, H, 1)[:, :, 0]
    a4 = photo(W, H, 4)
    cpal = [tuple(int(v) for v in rs.randint(0, 256, 3)) for _ in range(256)]
    gpal = [(i, i, i) for i in range(256)]
    idx8 = rs.randint(0, 256, (H, W)).astype(np.uint8)
    idx4 = rs.randint(0, 16, (H, W)).astype(np.uint8)
    idx1 = rs.randint(0, 2, (H, W)).astype(np.uint8)
    w16 = rs.randint(0, 65536, (H, W)).astype("<u2")
    bgr_rows = [img[y, :, ::-1].tobytes() for y in range(H)]
    bgra_rows = [a4[y][:, [2, 1, 0, 3]].tobytes() for y in range(H)]
    save("b_1.bmp", bmp(W, H, 1, [pack1(r) for r in idx1], palette=[(0, 0, 0), (255, 255, 255)]))
    save("b_1_colour_top_down.bmp", bmp(W, H, 1, [pack1(r) for r in idx1], palette=[(200, 10, 30), (5, 250, 100)], topdown=True))
    save("b_4.bmp", bmp(W, H, 4, [pack4(r) for r in idx4], palette=cpal[:16]))
    save("b_4_grey.bmp", bmp(W, H, 4, [pack4(r) for r in idx4], palette=[(i * 17,) * 3 for i in range(16)]))
    save("b_8.bmp", bmp(W, H, 8, [r.tobytes() for r in idx8], palette=cpal))
    save("b_8_grey_top_down.bmp", bmp(W, H, 8, [r.tobytes() for r in gim], palette=gpal, topdown=True))
    save("b_8_short_palette.bmp", bmp(W, H, 8, [(r % 20).tobytes() for r in idx8], palette=cpal[:20], clr_used=20))
    save("b_8_os2.bmp", bmp(W, H, 8, [r.tobytes() for r in idx8], palette=cpal, header=12))
    save("b_24_os2.bmp", bmp(W, H, 24, bgr_rows, header=12))
    save("b_16_555.bmp", bmp(W, H, 16, [r.tobytes() for r in w16]))
    save("b_16_565.bmp", bmp(W, H, 16, [r.tobytes() for r in w16], compression=3, masks=(0xf800, 0x07e0, 0x001f)))
    save("b_24.bmp", bmp(W, H, 24, bgr_rows))
    save("b_24_top_down.bmp", bmp(W, H, 24, bgr_rows, topdown=True))
    save("b_32.bmp", bmp(W, H, 32, bgra_rows))
    save("b_32_bitfields.bmp", bmp(W, H, 32, bgra_rows, compression=3, masks=(0xff0000, 0xff00, 0xff)))
    save("b_32_v5_alpha.bmp", bmp(W, H, 32, bgra_rows, compression=3, header=124, masks=(0xff0000, 0xff00, 0xff, 0xff000000)))

    def rle8():
        d = bytearray()
        start = 0
        for y in range(H):
            if y == 2:
                d += bytes([0, 2, 3, 1])  # jump right 3, down 1: on to row 3 at x = 3
                start = 3
                continue
            if y == 5:
                d += bytes([0, 0])  # an empty row
                continue
            x, start = start, 0
            while x < W:
                if (x + y) % 3 == 0 and x + 5 <= W:
                    d += bytes([5, idx8[y, x]])
                    x += 5
                elif x + 4 <= W:
                    d += bytes([0, 4]) + bytes(idx8[y, x:x + 4])
                    x += 4
                elif x + 3 <= W:
                    d += bytes([0, 3]) + bytes(idx8[y, x:x + 3]) + b"\0"
                    x += 3
                else:
                    d += bytes([W - x, idx8[y, x]])
                    x = W
            d += bytes([0, 0])
        return bytes(d + bytes([0, 1]))

    def rle4(rows):
        d = bytearray()
        start = 0
        for y in range(rows):
            if y == 3:
                d += bytes([0, 2, 3, 1])  # jump right 3, down 1: on to row 4 at x = 3
                start = 3
                continue
            x, start = start, 0
            while x < W:
                if x + 6 <= W and y % 2 == 0:
                    d += bytes([6, (idx4[y, x] << 4) | idx4[y, x + 1]])
                    x += 6
                elif x + 4 <= W:
                    v = idx4[y, x:x + 4]
                    d += bytes([0, 4, (v[0] << 4) | v[1], (v[2] << 4) | v[3]])
                    x += 4
                else:
                    d += bytes([W - x, (idx4[y, x] << 4) | idx4[y, x]])
                    x = W
            d += bytes([0, 0])
        return bytes(d + bytes([0, 1]))

    save("b_rle8.bmp", bmp(W, H, 8, None, palette=cpal, compression=1, data=rle8()))
    save("b_rle4.bmp", bmp(W, H, 4, None, palette=cpal[:16], compression=2, data=rle4(H)))
    # The end code before the last row: refused (as OpenCV and python3-pil do).
    save("b_rle4_ends_early.bmp", bmp(W, H, 4, None, palette=cpal[:16], compression=2, data=rle4(H - 2)))
    good = bmp(W, H, 24, bgr_rows)
    save("b_cut.bmp", good[: len(good) // 2])  # error

    # TIFF
    tim = Image.fromarray(photo(21, 13))
    save("t_rgb_lzw.tif", pil_bytes(tim, "TIFF", compression="tiff_lzw"))
    save("t_rgb_jpeg.tif", pil_bytes(tim, "TIFF", compression="jpeg", quality=80))
    save("t_l_packbits.tif", pil_bytes(tim.convert("L"), "TIFF", compression="packbits"))
    save("t_1_group4.tif", pil_bytes(tim.convert("1"), "TIFF", compression="group4"))
    save("t_palette.tif", pil_bytes(tim.quantize(60), "TIFF"))
    save("t_cmyk.tif", pil_bytes(Image.fromarray(photo(21, 13, 4), "CMYK"), "TIFF"))
    save("t_rgba.tif", pil_bytes(Image.fromarray(photo(21, 13, 4), "RGBA"), "TIFF"))  # colours premultiplied
    save("t_la.tif", pil_bytes(Image.fromarray(photo(21, 13, 4), "RGBA").convert("LA"), "TIFF"))
    TW, TH = 11, 7
    t3, t1 = photo(TW, TH), photo(TW, TH, 1)[:, :, 0]
    t16 = (t3.astype(np.uint16) * 257 + rs.randint(0, 256, t3.shape)).astype(np.uint16)
    save("t_rgb16.tif", tiff(TW, TH, 3, 16, 2, [t16.astype("<u2").tobytes()]))
    save("t_l16_white.tif", tiff(TW, TH, 1, 16, 0, [t16[:, :, 0].astype("<u2").tobytes()]))
    for o in (2, 5, 6, 7):
        save(f"t_rgb8_orientation{o}.tif", tiff(TW, TH, 3, 8, 2, [t3.tobytes()], extra=[(274, 3, [o])]))
    save("t_rgb16_orientation8.tif", tiff(TW, TH, 3, 16, 2, [t16.astype("<u2").tobytes()], extra=[(274, 3, [8])]))
    save("t_rgb16_planar.tif", tiff(TW, TH, 3, 16, 2, [t16[:, :, c].astype("<u2").tobytes() for c in range(3)], planar=2))
    tiles = []
    for ty in range(0, TH, 16):
        for tx in range(0, TW, 16):
            t = np.zeros((16, 16, 3), np.uint8)
            part = t3[ty:ty + 16, tx:tx + 16]
            t[:part.shape[0], :part.shape[1]] = part
            tiles.append(t.tobytes())
    save("t_rgb8_tiled.tif", tiff(TW, TH, 3, 8, 2, tiles, tiles=(16, 16)))
    save("t_l4.tif", tiff(TW, TH, 1, 4, 1, [b"".join(pack4(r >> 4) for r in t1)]))
    save("t_float.tif", tiff(TW, TH, 1, 32, 1, [t1.astype("<f4").tobytes()], sample_format=3))  # error
    good = pil_bytes(tim, "TIFF")
    save("t_cut.tif", good[: len(good) // 2])  # error


def pack(dump_dir):
    blob, lines = bytearray(), []
    names = sorted(f for f in os.listdir(HERE) if f.rsplit(".", 1)[-1] in ("bmp", "jpg", "png", "tif"))
    for name in names:
        if name in REFUSED:
            lines.append(f"{name} error")
            continue
        if name in CORRECTED:
            im = Image.open(os.path.join(HERE, name))
            mode, rgb = CORRECTED[name], np.asarray(im.convert("RGB"))
            w, h, tag = im.width, im.height, " pil"
        elif name in CORRECTED_RAW16:
            d = open(os.path.join(HERE, name), "rb").read()
            w, h = 11, 7
            planes = np.frombuffer(d[8:8 + w * h * 6], "<u2").reshape(3, h, w)
            mode, rgb, tag = "RGB", (planes >> 8).astype(np.uint8).transpose(1, 2, 0), " raw"
        else:
            with open(os.path.join(dump_dir, name + ".txt")) as f:
                words = f.read().split()
            if words[0] == "error":
                lines.append(f"{name} error")
                continue
            mode, w, h = words[0], int(words[1]), int(words[2])
            rgb = np.fromfile(os.path.join(dump_dir, name + ".rgb"), np.uint8).reshape(h, w, 3)
            tag = ""
        off = len(blob)
        blob += rgb.tobytes()
        lines.append(f"{name} {mode} {w} {h} {off} {w * h * 3}{tag}")
    with open(os.path.join(HERE, "formats.bin"), "wb") as f:
        f.write(blob)
    with open(os.path.join(HERE, "formats.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write()
    else:
        pack(sys.argv[2])
