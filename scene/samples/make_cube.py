#!/usr/bin/python3
"""Writes cube.stl: a unit cube as a binary STL (12 triangles), the sample
scene that scripts/convert converts. Run it to regenerate the file."""
import os
import struct

corners = [(x, y, z) for x in (0.0, 1.0) for y in (0.0, 1.0) for z in (0.0, 1.0)]
# Two triangles per face, corners wound counter-clockwise seen from outside.
faces = [
    ((-1, 0, 0), (0, 1, 3, 2)), ((1, 0, 0), (4, 6, 7, 5)),
    ((0, -1, 0), (0, 4, 5, 1)), ((0, 1, 0), (2, 3, 7, 6)),
    ((0, 0, -1), (0, 2, 6, 4)), ((0, 0, 1), (1, 5, 7, 3)),
]
triangles = []
for normal, (a, b, c, d) in faces:
    triangles.append((normal, (a, b, c)))
    triangles.append((normal, (a, c, d)))

out = bytearray(b"rovuvirod sample: unit cube".ljust(80, b" "))
out += struct.pack("<I", len(triangles))
for normal, corner_ids in triangles:
    out += struct.pack("<3f", *normal)
    for i in corner_ids:
        out += struct.pack("<3f", *corners[i])
    out += struct.pack("<H", 0)

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cube.stl"), "wb") as f:
    f.write(out)
