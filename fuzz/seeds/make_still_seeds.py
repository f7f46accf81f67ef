#!/usr/bin/python3
"""Writes the seed corpus of fuzz_still (fuzz/seeds/still/): tiny valid stills of every
format and layout the reference loader reads, two header-only files declaring
30000 x 30000 pixels, which must be refused before any pixel memory is allocated, and
the inputs the fuzzer found faults with (found_*), so every run tries them first.

PNG, TGA, BMP and PSD are written byte by byte here; JPEG needs an entropy coder and is
written with Pillow (Debian: python3-pil). The output is the same on every run.

    /usr/bin/python3 fuzz/seeds/make_still_seeds.py
"""
import base64
import io
import os
import struct
import zlib

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "still")


def picture(w, h):
    """An RGBA test picture: ramps in R and G, a checker in B, alpha falling to the right."""
    return [[((x * 255) // max(w - 1, 1), (y * 255) // max(h - 1, 1), 255 if (x + y) % 2 else 40,
              255 - (x * 200) // max(w - 1, 1)) for x in range(w)] for y in range(h)]


# ---- PNG ----

def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_filter(rows, bpp):
    """Filters each row with a different type in turn (0..4), so every unfilter runs."""
    out = bytearray()
    prev = bytes(len(rows[0])) if rows else b""
    for i, row in enumerate(rows):
        kind = i % 5
        line = bytearray()
        for x, v in enumerate(row):
            a = row[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            line.append((v - pred) & 0xFF)
        out += bytes([kind]) + line
        prev = row
    return bytes(out)


def pack_row(samples, depth):
    """Packs one row of samples of the given bit depth into bytes."""
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out, acc, n = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        n += depth
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(w, h, depth, colour, pixel_samples, extra=b"", interlace=False):
    """pixel_samples(x, y) gives the samples of one pixel at the file's depth."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bpp = max(1, channels * depth // 8)

    def rows_of(xs, ys):
        return [pack_row([s for x in xs for s in pixel_samples(x, y)], depth) for y in ys]

    if interlace:
        data = b""
        for x0, y0, dx, dy in ADAM7:
            xs, ys = range(x0, w, dx), range(y0, h, dy)
            if len(xs) and len(ys):
                data += png_filter(rows_of(xs, ys), bpp)
    else:
        data = png_filter(rows_of(range(w), range(h)), bpp)
    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 1 if interlace else 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra + png_chunk(b"IDAT", zlib.compress(data, 9)) +
            png_chunk(b"IEND", b""))


def png_seeds():
    p = picture(6, 5)
    yield "rgb8.png", png(6, 5, 8, 2, lambda x, y: p[y][x][:3])
    yield "rgba8.png", png(6, 5, 8, 6, lambda x, y: p[y][x])
    yield "grey8.png", png(6, 5, 8, 0, lambda x, y: [(p[y][x][0] + p[y][x][1]) // 2])
    yield "rgb16.png", png(6, 5, 16, 2, lambda x, y: [v * 256 + (x * 37) % 256 for v in p[y][x][:3]])
    # 4-bit palette of 5 colours, the last two partly transparent.
    pal = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    extra = png_chunk(b"PLTE", bytes(c for rgb in pal for c in rgb)) + png_chunk(b"tRNS", bytes([255, 255, 255, 128, 0]))
    yield "palette4.png", png(7, 5, 4, 3, lambda x, y: [(x + y) % 5], extra)
    # An empty IDAT chunk before the data (stb_image copies zero bytes to a null pointer).
    rgb = png(6, 5, 8, 2, lambda x, y: p[y][x][:3])
    first = rgb.index(b"IDAT") - 4
    yield "empty_first_idat.png", rgb[:first] + png_chunk(b"IDAT", b"") + rgb[first:]
    q = picture(9, 9)
    yield "interlaced.png", png(9, 9, 8, 2, lambda x, y: q[y][x][:3], interlace=True)
    # Header only: a declared 30000 x 30000 RGB picture and no pixel data.
    yield "bomb_30000.png", (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 30000, 30000, 8, 2, 0, 0, 0)) +
                             png_chunk(b"IEND", b""))


# ---- JPEG ----

def jpeg(mode, w, h, **options):
    p = picture(w, h)
    img = Image.new("RGB", (w, h))
    img.putdata([p[y][x][:3] for y in range(h) for x in range(w)])
    buf = io.BytesIO()
    img.convert(mode).save(buf, "JPEG", quality=75, optimize=True, **options)
    return buf.getvalue()


def jpeg_seeds():
    yield "baseline.jpg", jpeg("RGB", 16, 16)
    yield "progressive.jpg", jpeg("RGB", 16, 16, progressive=True)
    yield "grey.jpg", jpeg("L", 9, 7)


# ---- TGA ----

def tga_header(kind, w, h, bits, top_first):
    descriptor = (0x20 if top_first else 0) | (8 if bits == 32 else 0)
    return struct.pack("<BBBHHBHHHHBB", 0, 0, kind, 0, 0, 0, 0, 0, w, h, bits, descriptor)


def tga_seeds():
    w, h = 6, 4
    p = picture(w, h)
    raw = b"".join(bytes([r, g, b][::-1]) for row in p for r, g, b, _ in row)
    yield "rgb24.tga", tga_header(2, w, h, 24, True) + raw
    # Run-length coded BGRA, bottom row first: a run of one colour, then literal pixels.
    rows = [[bytes([b, g, r, a]) for r, g, b, a in row] for row in reversed(p)]
    body = bytearray()
    for row in rows:
        body += bytes([0x80 | 2]) + row[0]                       # run of 3
        body += bytes([w - 3 - 1]) + b"".join(row[3:])           # 3 literals
    yield "rle32.tga", tga_header(10, w, h, 32, False) + bytes(body)


# ---- BMP ----

def bmp(info_header, palette, pixel_rows):
    offset = 14 + len(info_header) + len(palette)
    data = b"".join(pixel_rows)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info_header + palette + data


def bmp_info(w, h, bits, compression=0, colours=0):
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, compression, 0, 2835, 2835, colours, 0)


def pad4(row):
    return row + bytes(-len(row) % 4)


def bmp_seeds():
    w, h = 5, 3
    p = picture(w, h)
    # 24-bit, bottom row first, rows padded to 4 bytes.
    yield "rgb24.bmp", bmp(bmp_info(w, h, 24), b"", [pad4(b"".join(bytes([b, g, r]) for r, g, b, _ in row))
                                                     for row in reversed(p)])
    # 32-bit BGRA with explicit channel masks (a version 4 header), top row first.
    v4 = struct.pack("<IiiHHIIiiII", 108, w, -h, 1, 32, 3, 0, 2835, 2835, 0, 0)
    v4 += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    v4 += b"sRGB" + bytes(48)
    yield "bgra32.bmp", bmp(v4, b"", [b"".join(bytes([b, g, r, a]) for r, g, b, a in row) for row in p])
    # 8-bit palette of 6 colours.
    pal = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (128, 128, 128)]
    palette = b"".join(bytes([b, g, r, 0]) for r, g, b in pal)
    yield "palette8.bmp", bmp(bmp_info(w, h, 8, colours=len(pal)), palette,
                              [pad4(bytes((x + y) % len(pal) for x in range(w))) for y in range(h)])


# ---- PSD ----

def psd_header(w, h, channels):
    # Signature, version 1, reserved, channels, height, width, 8 bits, RGB; then empty
    # colour mode data, image resources and layer sections.
    return (b"8BPS" + struct.pack(">H6sHIIHH", 1, bytes(6), channels, h, w, 8, 3) + struct.pack(">III", 0, 0, 0))


def packbits(row):
    """PackBits: runs of 3 or more equal bytes as a run, the rest as literals."""
    out, i = bytearray(), 0
    while i < len(row):
        j = i
        while j + 1 < len(row) and row[j + 1] == row[i] and j - i < 127:
            j += 1
        if j - i >= 2:
            out += bytes([(257 - (j - i + 1)) & 0xFF, row[i]])
            i = j + 1
            continue
        k = i
        while k < len(row) and k - i < 128 and not (k + 2 < len(row) and row[k] == row[k + 1] == row[k + 2]):
            k += 1
        out += bytes([k - i - 1]) + bytes(row[i:k])
        i = k
    return bytes(out)


def psd_seeds():
    w, h = 6, 4
    p = picture(w, h)
    planes = [[bytes(row[x][c] for x in range(w)) for row in p] for c in range(4)]
    yield "rgb_raw.psd", psd_header(w, h, 3) + struct.pack(">H", 0) + b"".join(r for c in range(3) for r in planes[c])
    # RGBA, PackBits rows: a table of every row's coded length, then the rows.
    planes[2][1] = bytes([200] * w)  # a row with a run
    coded = [packbits(r) for c in range(4) for r in planes[c]]
    yield "rgba_rle.psd", (psd_header(w, h, 4) + struct.pack(">H", 1) + b"".join(struct.pack(">H", len(r)) for r in coded) +
                           b"".join(coded))
    # Header only, declaring 30000 x 30000 pixels of raw RGB.
    yield "bomb_30000.psd", psd_header(30000, 30000, 3) + struct.pack(">H", 0)


# ---- Inputs the fuzzer found, which stb_image 2.27 mishandles unguarded ----

FOUND = {
    # A DHT segment of 257 codes: writes past the Huffman table.
    "found_dht_257_codes.jpg":
        "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5"
        "PTgyPC4zNDL/wAALCAAHAAkBAREA/8QAFQABAQAAAAAAAAAADUlIRFIAAHUwAAB1MAgCAAAAAAAAAAAAAAMG/8QAJRAAAAMECwAAAAAAAAAA"
        "AAAAAQIDABExQQQFBxciUWGRodHS/9oACAEBAAA/AGqGzlLA4hJOhp2HEJVF3lGyS2Dy3//Z",
    # A progressive scan before the AC table it uses is defined: reads the table as
    # left in memory.
    "found_scan_before_table.jpg":
        "/9j/4AAQMjIyMgEAYeAAAIMZMjI0MjQ0NDQ0NP/CABEIABAA0AMBIgACEQEDEQH/xAAUAAEAAAAAAAAAAAAAAAAAAAAF/9oACAEBAAY/AkJC"
        "QkJCQkJCQkJCQkJCQmJCQkJCQkJCQkJCAAOaAXVn/8QAFBABAAAAAAAAFwAAAAAuAAAAAAAAAAAAAAA0CQwLDBgNDRgsAAA=",
    # A progressive scan running into a marker mid-block: the bit reader then shifts
    # (zero) bits by 32 or more.
    "found_marker_mid_scan.jpg":
        "/9j/4AAQSkZJRgABATIyMjIyMjIyMjIyMjIyMjIyMv/CABEIABAAEAMBIgACEQEDEQH/xAAUAAEAAAAAAAAAAAAAAAAAAAAF/8QAFQEBAQAAAAAA"
        "AAAAAAAAAAAAAQP/2gAMAwEAAhADEAAAAQlE1S6h/8QAFhAAAwAAAAAAAAAAAAAAAAAAAAID/9oACAEBAAEBAkgJASAkD//EABYRAAMAAAAAAAAA"
        "AAAAAAAAAKcEBf/aAAgBAwEBPwP/2gAIAQEAAQECSAkBICQP/8QAFhEAAwAAAAAAAAAAAAAAAAAApwQF/9oACAEDAQE/AZzx/8QAFhEAAwAAAAAA"
        "AAAAAAAAAAAAAAME/9oACAECAQE/AXVn/8QAFBABAAAAAAAAAAAAAAAAAAAAIP/aAAgBAQAGPwIf/8QAFhABAQEAAAAAAAAAAAAAAAAA8FFh/9oA"
        "CAEBAAE/AQBhYAAQi20A",
    # An IDAT chunk declaring 1.3 GB: allocated before it is read.
    "found_png_chunk_past_end.png":
        "iVBORw0KGgoAAAANSUhEUgAAAAkAAAAJCAIAAAEY9KHRAAAAi0lEQVR42mWMwQ3CUAxD/VsG6Ab5RzNFukkXYIf8Ebhw7ih/DI4dxUQgimij"
        "x0onAOKgwAJlAyJtiGkY/8IAYM+hBxswICWB053h7E55pjsdmL/AoAVaoQ0q5to3w+9oxji1Vis+XN7BvUxmdNNiDNNq7KbNKFPBIsO14llP+vf+"
        "wIh7m+pjqrezvgB7njjlHcJNg1IAAABJREFUeNplgg==",
    # 78 bytes declaring 8197 x 4355 pixels: decoded as zeros for seconds.
    "found_short_bmp.bmp":
        "Qk1mAAAAAAAAADYAAAAoAAAABSAAAAMRAAABABgAAAAAAAAAAABQEwsAAF4TC/9//wAoAAD/AD8oAH//AAEAAEC/KAD/BgACAAAAAAAA",
}


def found_seeds():
    for name, text in FOUND.items():
        yield name, base64.b64decode(text)


def main():
    os.makedirs(OUT, exist_ok=True)
    for make in (png_seeds, jpeg_seeds, tga_seeds, bmp_seeds, psd_seeds, found_seeds):
        for name, data in make():
            with open(os.path.join(OUT, name), "wb") as f:
                f.write(data)
            print(f"{name:28} {len(data):5} bytes")


if __name__ == "__main__":
    main()
