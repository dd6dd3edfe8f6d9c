#!/usr/bin/env python3
"""Prints how many separate bands of bright (text) rows a screenshot PNG holds, from the row at the
given fraction of its height downwards (0 when none is given: the whole screenshot).
Given a rectangle instead (X Y WIDTH HEIGHT), prints the screen row in the middle of the first band
of rows there that hold anything drawn (a pixel unlike the rectangle's top left one), or nothing when
the rectangle is blank.

Reads 8-bit RGB/RGBA non-interlaced PNGs, as the screen capture tool writes them, with the standard
library only.
"""
import struct
import sys
import zlib


def lines(path):
    """Each row of pixels, top to bottom, as bytes (RGB or RGBA), with the bytes per pixel."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError("unsupported PNG layout")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = previous[i]
                c = previous[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + predictor) & 0xFF
        yield line, bpp
        previous = line


def rows(path):
    for line, bpp in lines(path):
        yield any(line[x] > 200 and line[x + 1] > 200 and line[x + 2] > 200 for x in range(0, len(line), bpp))


def bands(path, start=0.0):
    count, inside = 0, False
    found = list(rows(path))
    for bright in found[int(start * len(found)):]:
        if bright and not inside:
            count += 1
        inside = bright
    return count


def first_band_middle(path, x, y, width, height):
    first, background = None, None
    for row, (line, bpp) in enumerate(lines(path)):
        if row < y:
            continue
        pixels = [line[i:i + 3] for i in range(x * bpp, (x + width) * bpp, bpp)]
        background = background or pixels[0]
        drawn = row < y + height and any(pixel != background for pixel in pixels)
        if drawn and first is None:
            first = row
        if not drawn and first is not None:
            return (first + row - 1) // 2
        if row >= y + height:
            return None


if __name__ == "__main__":
    if len(sys.argv) == 6:
        middle = first_band_middle(sys.argv[1], *map(int, sys.argv[2:]))
        print("" if middle is None else middle)
    else:
        print(bands(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 0.0))
