#!/usr/bin/env python3
"""Writes small files that announce huge pictures, or draw other files, under picture names.

  make_picture_fixtures.py OUT_DIR TARGET_PATH [HEIC_SOURCE]

TARGET_PATH is another member's photo that the SVGs name (relatively from OUT_DIR/.., from
OUT_DIR/sub/.., absolutely and as a file: URL). Every file is a few hundred KB at most; each
decoded whole would take hundreds of MB. HEIC pictures are made apart (heif-enc) from
HEIC_SOURCE, a black PNG of HEIC_SIDE pixels a side written when it is named.
"""
import base64
import os
import struct
import sys
import zipfile
import zlib

SIDE = 10950      # the side of the pictures that decode cheaply per pixel
PCX_SIDE = 4096   # PCX has no shorter form of a row than its runs
EXR_SIDE = 6000   # EXR decodes to floats, four times the bytes a pixel
HEIC_SIDE = 6000


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def black_png(side):
    """An RGB PNG of side x side black pixels, compressed as far as zlib goes."""
    packer = zlib.compressobj(9)
    row = b"\0" * (1 + side * 3)
    data = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()
    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def sgi(side):
    """RLE SGI, three channels; every row's offset names one run-length row of black."""
    row = b"".join(bytes([0x7F, 0]) for _ in range(side // 0x7F))
    if side % 0x7F:
        row += bytes([side % 0x7F, 0])
    row += b"\0"
    header = struct.pack(">hBBHHHHii4s80sI", 474, 1, 1, 3, side, side, 3, 0, 255, b"", b"x", 0)
    header += b"\0" * (512 - len(header))
    rows = side * 3
    start = 512 + rows * 8
    tables = struct.pack(">%dI" % rows, *([start] * rows)) + struct.pack(">%dI" % rows, *([len(row)] * rows))
    return header + tables + row


def pcx(side):
    """8-bit palette PCX, each row runs of black."""
    header = struct.pack("<BBBBHHHHHH48sBBHHHH", 10, 5, 1, 8, 0, 0, side - 1, side - 1, 72, 72, b"", 0, 1,
                         side + (side & 1), 1, 0, 0)
    header += b"\0" * (128 - len(header))
    line = side + (side & 1)
    row = b"".join(bytes([0xC0 | 63, 0]) for _ in range(line // 63))
    if line % 63:
        row += bytes([0xC0 | (line % 63), 0])
    return header + row * side + b"\x0c" + b"\0" * 768


def radiance(side):
    """Radiance HDR in the old run-length form: one black pixel and one repeat per row."""
    rest = side - 1
    row = bytes([0, 0, 0, 0]) + bytes([1, 1, 1, rest & 0xFF]) + bytes([1, 1, 1, rest >> 8])
    head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (side, side)
    return head + row * side + b"\0" * 16


def attribute(name, kind, value):
    return name + b"\0" + kind + b"\0" + struct.pack("<i", len(value)) + value


def exr(side):
    """Scan-line OpenEXR, half B, G, R, zip-compressed blocks of 16 rows."""
    channels = b"".join(name + b"\0" + struct.pack("<iB3xii", 1, 0, 1, 1) for name in (b"B", b"G", b"R")) + b"\0"
    window = struct.pack("<iiii", 0, 0, side - 1, side - 1)
    header = b"\x76\x2f\x31\x01" + struct.pack("<i", 2)
    header += attribute(b"channels", b"chlist", channels)
    header += attribute(b"compression", b"compression", b"\x03")
    header += attribute(b"dataWindow", b"box2i", window)
    header += attribute(b"displayWindow", b"box2i", window)
    header += attribute(b"lineOrder", b"lineOrder", b"\0")
    header += attribute(b"pixelAspectRatio", b"float", struct.pack("<f", 1.0))
    header += attribute(b"screenWindowCenter", b"v2f", struct.pack("<ff", 0.0, 0.0))
    header += attribute(b"screenWindowWidth", b"float", struct.pack("<f", 1.0))
    header += b"\0"
    blocks = (side + 15) // 16
    packed = zlib.compress(b"\0" * (16 * side * 3 * 2), 9)
    last_rows = side - (blocks - 1) * 16
    last = zlib.compress(b"\0" * (last_rows * side * 3 * 2), 9)
    offsets = []
    body = b""
    position = len(header) + blocks * 8
    for block in range(blocks):
        data = last if block == blocks - 1 else packed
        piece = struct.pack("<ii", block * 16, len(data)) + data
        offsets.append(position + len(body))
        body += piece
    return header + struct.pack("<%dQ" % blocks, *offsets) + body


def openraster(png):
    """An OpenRaster zip whose merged image and one layer is the huge PNG."""
    import io
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr(zipfile.ZipInfo("mimetype"), b"image/openraster", compress_type=zipfile.ZIP_STORED)
        stack = ('<?xml version="1.0" encoding="UTF-8"?><image w="%d" h="%d"><stack>'
                 '<layer name="a" src="data/a.png" x="0" y="0"/></stack></image>' % (SIDE, SIDE))
        archive.writestr("stack.xml", stack)
        archive.writestr("data/a.png", black_png(1), compress_type=zipfile.ZIP_STORED)
        archive.writestr("mergedimage.png", png, compress_type=zipfile.ZIP_STORED)
    return out.getvalue()


def ico_around(png):
    """An icon whose one entry says 16 x 16 and holds the PNG."""
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(png), 22) + png


def svg(reference):
    return ('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
            'width="1024" height="768"><image width="1024" height="768" xlink:href="%s"/></svg>' % reference).encode()


def main():
    out, target = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(os.path.join(out, "sub"), exist_ok=True)
    home = os.path.abspath(out)
    png = black_png(SIDE)
    files = {
        "svg-relative.png": svg(os.path.relpath(target, home)),
        "sub/svg-up.png": svg(os.path.relpath(target, os.path.join(home, "sub"))),
        "svg-absolute.jpg": svg(target),
        "svg-file-url.png": svg("file://" + target),
        "svg-data.png": svg("data:image/png;base64," + base64.b64encode(png).decode()),
        "sgi.jpg": sgi(SIDE),
        "pcx.jpg": pcx(PCX_SIDE),
        "hdr.jpg": radiance(SIDE),
        "exr.png": exr(EXR_SIDE),
        "ora.jpg": openraster(png),
        "ico.bmp": ico_around(png),
    }
    if len(sys.argv) > 3:
        files[os.path.abspath(sys.argv[3])] = black_png(HEIC_SIDE)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
