#!/usr/bin/env python3
"""Reference texts of a GUID, written from the device layer's description: for each GUID given in
hexadecimal on the command line, print its serial (the last 12 base-36 digits of the GUID read as one
big-endian 128-bit number), its 32-digit text and its 8-4-4-4-12 text."""
import sys

DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"

for g in sys.argv[1:]:
    raw = bytes.fromhex(g)
    n = int.from_bytes(raw, "big")
    serial = "".join(DIGITS[(n // 36 ** i) % 36] for i in range(11, -1, -1))
    h = raw.hex().upper()
    print(serial, h, "-".join([h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]]))
