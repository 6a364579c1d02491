#!/usr/bin/env python3
"""Independent reader and writer of a change-map header: the first sector of a data set's change-map
segment, in a backing file of 512-byte sectors.

Forms:
  current  512 bytes, big-endian words: 0 signature 0x85F01060 (bytes 85 F0 10 60), 4 tv_sec,
           8 tv_usec, 12 is_primary, 16 legal_shutdown, 20 in_sync, 24 resync, zero to byte 511
  older    464 bytes: word at byte 32 the signature 0x75F0105D in little-endian order ("old-le"), or
           the same signature written in the other byte order ("old-be", read little-endian as
           0x5D10F075); word at byte 36 the seconds in the signature's order; counted as a primary
           copy with no microseconds
  zero     the first word and the word at byte 32 both 0: a primary copy of time 0

  umap_header.py decode FILE SECTOR
      -> one JSON line {"form": ..., "sec": S, "usec": U, "primary": P}; form "bad" (exit 1) when
         neither signature holds
  umap_header.py write FILE SECTOR FORM [--sec S] [--usec U] [--primary P]
      -> writes the sector in place (FORM current, old-le, old-be or zero)
"""
import argparse
import json
import os
import struct
import sys

SECTOR = 512
CURRENT = 0x85F01060
OLD = 0x75F0105D


def read_sector(path, sector):
    with open(path, "rb") as f:
        f.seek(sector * SECTOR)
        data = f.read(SECTOR)
    if len(data) != SECTOR:
        raise SystemExit("short read: %d bytes" % len(data))
    return data


def decode(data):
    (sig,) = struct.unpack_from(">I", data, 0)
    if sig == CURRENT:
        sec, usec, primary = struct.unpack_from(">III", data, 4)
        return {"form": "current", "sec": sec, "usec": usec, "primary": primary}
    (old_le,) = struct.unpack_from("<I", data, 32)
    (old_be,) = struct.unpack_from(">I", data, 32)
    if sig == 0 and old_le == 0:
        return {"form": "zero", "sec": 0, "usec": 0, "primary": 1}
    if old_le == OLD:
        return {"form": "old-le", "sec": struct.unpack_from("<I", data, 36)[0], "usec": 0, "primary": 1}
    if old_be == OLD:
        return {"form": "old-be", "sec": struct.unpack_from(">I", data, 36)[0], "usec": 0, "primary": 1}
    return {"form": "bad", "sec": None, "usec": None, "primary": None}


def encode(form, sec, usec, primary):
    data = bytearray(SECTOR)
    if form == "current":
        struct.pack_into(">IIII", data, 0, CURRENT, sec, usec, primary)
    elif form in ("old-le", "old-be"):
        order = "<" if form == "old-le" else ">"
        struct.pack_into(order + "II", data, 32, OLD, sec)
    elif form != "zero":
        raise SystemExit("unknown form " + form)
    return bytes(data)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("decode")
    d.add_argument("file")
    d.add_argument("sector", type=int)
    w = sub.add_parser("write")
    w.add_argument("file")
    w.add_argument("sector", type=int)
    w.add_argument("form")
    w.add_argument("--sec", type=lambda s: int(s, 0), default=0)
    w.add_argument("--usec", type=lambda s: int(s, 0), default=0)
    w.add_argument("--primary", type=lambda s: int(s, 0), default=1)
    a = ap.parse_args()
    if a.cmd == "decode":
        out = decode(read_sector(a.file, a.sector))
        print(json.dumps(out))
        return 1 if out["form"] == "bad" else 0
    fd = os.open(a.file, os.O_WRONLY)
    try:
        os.pwrite(fd, encode(a.form, a.sec, a.usec, a.primary), a.sector * SECTOR)
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
