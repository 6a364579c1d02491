#!/usr/bin/env python3
"""Independent reader of the packed saved-file set (the data of a multi-file save into a repository's
saved-file slot), written from its description with the struct module only: a header of three
little-endian 32-bit words (magic 0x7B3E91C4, version 1, total length including the header), then per
file {name length n, n name bytes, data length d, d data bytes}, no padding.

usage: saved_files.py FILE [--extract DIR]

Prints one line per entry, "<name> <d> <sha256 of the data>", in buffer order; with --extract writes
each entry's data to DIR/<name> (a name holding "/" or being "." or ".." is a fault). Prints
"ERROR: ..." and exits 1 for a wrong magic, version or total, or an entry running past the end.
"""
import hashlib
import os
import struct
import sys

MAGIC = 0x7B3E91C4
VERSION = 1
HEADER = 12


def decode(buf):
    if len(buf) < HEADER:
        raise ValueError(f"{len(buf)} bytes: shorter than the header")
    magic, version, total = struct.unpack_from("<III", buf, 0)
    if magic != MAGIC:
        raise ValueError(f"magic {magic:#010x}")
    if version != VERSION:
        raise ValueError(f"version {version}")
    if total != len(buf):
        raise ValueError(f"total {total} for {len(buf)} bytes")
    pos, entries = HEADER, []
    while pos < len(buf):
        if pos + 4 > len(buf):
            raise ValueError(f"name length at {pos} past the end")
        (n,) = struct.unpack_from("<I", buf, pos)
        pos += 4
        if pos + n + 4 > len(buf):
            raise ValueError(f"name of {n} bytes at {pos} past the end")
        name = buf[pos:pos + n]
        pos += n
        (d,) = struct.unpack_from("<I", buf, pos)
        pos += 4
        if pos + d > len(buf):
            raise ValueError(f"data of {d} bytes at {pos} past the end")
        entries.append((name, buf[pos:pos + d]))
        pos += d
    return entries


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--extract"):
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        buf = f.read()
    try:
        entries = decode(buf)
    except ValueError as e:
        print(f"ERROR: {e}")
        return 1
    for name, data in entries:
        text = name.decode("utf-8", "backslashreplace")
        print(f"{text} {len(data)} {hashlib.sha256(data).hexdigest()}")
        if len(argv) == 4:
            if b"/" in name or name in (b"", b".", b".."):
                print(f"ERROR: entry name {text!r} is not a plain name")
                return 1
            with open(os.path.join(argv[3].encode(), name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
