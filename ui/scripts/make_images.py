#!/usr/bin/env python3
"""Draws the two PNG files of the page: the word mark (public/logo.png, 1888 x 256) and the
application icon (public/app-icon.png, 1024 x 1024, a green circle with a dark centre on black).
Run by hand when the drawing changes; the PNGs are committed."""
import os
import struct
import zlib

GREEN = (0x7A, 0xC9, 0x43, 255)
INK = (0x1C, 0x1A, 0x18, 255)
BLACK = (0x0B, 0x0B, 0x0B, 255)
CLEAR = (0, 0, 0, 0)

# 5 x 7 capitals for the word mark.
GLYPHS = {
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
}


def png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def roundel(x, y, cx, cy, r_outer, r_inner, background):
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if d2 <= r_inner ** 2:
        return INK
    if d2 <= r_outer ** 2:
        return GREEN
    return background


def main():
    out = os.path.join(os.path.dirname(__file__), "..", "public")
    png(os.path.join(out, "app-icon.png"), 1024, 1024, lambda x, y: roundel(x, y, 512, 512, 420, 170, BLACK))

    scale = 28
    text = "TAVIK"
    left = 256 + 64
    top = (256 - 7 * scale) // 2

    def logo(x, y):
        if x < 256:
            return roundel(x, y, 128, 128, 112, 46, CLEAR)
        gx, gy = x - left, y - top
        if gx < 0 or gy < 0 or gy >= 7 * scale:
            return CLEAR
        cell = 7 * scale  # 5 columns of glyph + 2 of spacing
        i, cx = divmod(gx, cell)
        if i >= len(text) or cx >= 5 * scale:
            return CLEAR
        return INK if GLYPHS[text[i]][gy // scale][cx // scale] == "1" else CLEAR

    png(os.path.join(out, "logo.png"), 1888, 256, logo)


if __name__ == "__main__":
    main()
