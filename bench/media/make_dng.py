#!/usr/bin/env python3
"""Writes a DNG of a 16-bit RGGB raw (no preview): make_dng.py OUT WIDTH HEIGHT"""
import struct
import sys

out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
row = bytearray()
for x in range(width):
    row += struct.pack('<H', 4000 + (x % 97) * 400 + (8000 if x % 2 else 0))
raw = bytes(row) * height

entries = []  # (tag, type, count, payload bytes)
def add(tag, typ, values):
    fmt = {1: 'B', 2: 's', 3: 'H', 4: 'I', 5: 'II', 10: 'ii'}[typ]
    if typ == 2:
        data = values.encode() + b'\0'
        entries.append((tag, typ, len(data), data))
        return
    data = b''.join(struct.pack('<' + fmt, *(v if isinstance(v, tuple) else (v,))) for v in values)
    entries.append((tag, typ, len(values), data))

add(254, 4, [0]); add(256, 4, [width]); add(257, 4, [height]); add(258, 3, [16]); add(259, 3, [1])
add(262, 3, [32803]); add(271, 2, 'Kova'); add(272, 2, 'Bench Camera'); add(273, 4, [0]); add(277, 3, [1])
add(278, 4, [height]); add(279, 4, [len(raw)]); add(284, 3, [1]); add(33421, 3, [2, 2]); add(33422, 1, [0, 1, 1, 2])
add(50706, 1, [1, 4, 0, 0]); add(50707, 1, [1, 1, 0, 0]); add(50708, 2, 'Kova Bench Camera'); add(50717, 4, [65535])
add(50721, 10, [(1, 1), (0, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (1, 1)])
add(50728, 5, [(1, 2), (1, 1), (1, 2)]); add(50778, 3, [21])
entries.sort()

ifd_start = 8
extra = ifd_start + 2 + len(entries) * 12 + 4
table, values, strip_at = bytearray(struct.pack('<H', len(entries))), bytearray(), None
for tag, typ, count, data in entries:
    table += struct.pack('<HHI', tag, typ, count)
    if len(data) <= 4:
        if tag == 273:
            strip_at = ifd_start + len(table)
        table += data.ljust(4, b'\0')
    else:
        table += struct.pack('<I', extra + len(values))
        values += data + (b'\0' if len(data) % 2 else b'')
table += struct.pack('<I', 0)
head = bytearray(b'II*\0' + struct.pack('<I', ifd_start)) + table + values
struct.pack_into('<I', head, strip_at, len(head))
with open(out, 'wb') as f:
    f.write(head)
    f.write(raw)
