#!/usr/bin/env python3
"""Independent decoder of a simulated cartridge's media file.

Layout (little-endian): two 2048-byte header copies at 0 and 2048, the valid one with the higher
sequence holding: magic "BVTAPEMEDIA1" (12) at 0, version u32 = 1 at 12, barcode (16, NUL-padded) at 16,
u64 capacity 32, early-warning offset 40, EOD offset 48, objects 56, filemarks 64, data blocks 72,
sequence 80, CRC-32 (zlib) of bytes 0-87 at 88. Records from 4096: {u32 kind (0x4B4C4244 data,
0x4B4D4946 filemark), u32 data length (0 for a filemark), u64 object number}, then the data; bytes
beyond EOD are never read. Capacity and early warning count record headers and data from 4096.

usage: tape_media.py FILE [--files DIR] [--block N]
Prints the header, one line per record ("block N LEN MD5" or "filemark N"), "eod OFFSET" and
"early-warning passed" when the data reaches beyond it. --files DIR writes file i (the blocks between
filemarks i-1 and i, concatenated) as DIR/file<i>; --block N writes block object N's bytes to stdout.
Exits 1 with "error: ..." on a malformed file."""
import hashlib
import struct
import sys
import zlib

MAGIC = b"BVTAPEMEDIA1"
HDR_COPY = 2048
DATA = 4096
KIND_DATA = 0x4B4C4244
KIND_FM = 0x4B4D4946


class Bad(Exception):
    pass


def header(copy):
    if copy[0:12] != MAGIC:
        return None, "bad magic"
    version, = struct.unpack_from("<I", copy, 12)
    if version != 1:
        return None, "version %d" % version
    crc, = struct.unpack_from("<I", copy, 88)
    if zlib.crc32(copy[0:88]) & 0xFFFFFFFF != crc:
        return None, "bad CRC"
    cap, ew, eod, objects, fms, blocks, seq = struct.unpack_from("<7Q", copy, 32)
    return {"barcode": copy[16:32].rstrip(b"\0").decode("ascii"), "capacity": cap, "early_warning": ew,
            "eod": eod, "objects": objects, "filemarks": fms, "blocks": blocks, "seq": seq}, None


def decode(data):
    if len(data) < DATA:
        raise Bad("file of %d bytes, below the header" % len(data))
    copies = []
    why = []
    for i in range(2):
        h, err = header(data[i * HDR_COPY:(i + 1) * HDR_COPY])
        if h is None:
            why.append("copy %d: %s" % (i, err))
        else:
            copies.append(h)
    if not copies:
        raise Bad("no valid header (%s)" % "; ".join(why))
    h = max(copies, key=lambda c: c["seq"])
    if h["eod"] < DATA or h["eod"] - DATA > h["capacity"]:
        raise Bad("EOD %d outside the record space" % h["eod"])
    if h["early_warning"] > h["capacity"]:
        raise Bad("early warning beyond capacity")
    if h["eod"] > len(data):
        raise Bad("EOD %d beyond the file's %d bytes" % (h["eod"], len(data)))
    records = []
    off, obj = DATA, 0
    while off < h["eod"]:
        if h["eod"] - off < 16:
            raise Bad("record header at %d crosses EOD" % off)
        kind, length, num = struct.unpack_from("<IIQ", data, off)
        if num != obj:
            raise Bad("object number %d at %d, expected %d" % (num, off, obj))
        if kind == KIND_FM:
            if length:
                raise Bad("filemark %d with length %d" % (obj, length))
            records.append(("filemark", obj, off, b""))
        elif kind == KIND_DATA:
            if off + 16 + length > h["eod"]:
                raise Bad("block %d at %d crosses EOD" % (obj, off))
            records.append(("block", obj, off, data[off + 16:off + 16 + length]))
        else:
            raise Bad("record kind %08x at %d" % (kind, off))
        off += 16 + length
        obj += 1
    fms = sum(1 for r in records if r[0] == "filemark")
    if obj != h["objects"] or fms != h["filemarks"] or obj - fms != h["blocks"]:
        raise Bad("header counts %d objects, %d filemarks, %d blocks; records %d, %d, %d" %
                  (h["objects"], h["filemarks"], h["blocks"], obj, fms, obj - fms))
    return h, records


def main():
    args = sys.argv[1:]
    files_dir, block = None, None
    if "--files" in args:
        i = args.index("--files")
        files_dir = args[i + 1]
        del args[i:i + 2]
    if "--block" in args:
        i = args.index("--block")
        block = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    with open(args[0], "rb") as f:
        data = f.read()
    try:
        h, records = decode(data)
    except Bad as e:
        print("error: %s" % e)
        sys.exit(1)
    if block is not None:
        for kind, obj, _, payload in records:
            if obj == block and kind == "block":
                sys.stdout.buffer.write(payload)
                return
        print("error: no block %d" % block)
        sys.exit(1)
    print("barcode %s capacity %d early-warning %d eod %d objects %d filemarks %d blocks %d seq %d" %
          (h["barcode"], h["capacity"], h["early_warning"], h["eod"], h["objects"], h["filemarks"], h["blocks"],
           h["seq"]))
    for kind, obj, _, payload in records:
        if kind == "filemark":
            print("filemark %d" % obj)
        else:
            print("block %d %d %s" % (obj, len(payload), hashlib.md5(payload).hexdigest()))
    print("eod %d" % h["eod"])
    if h["eod"] - DATA > h["early_warning"]:
        print("early-warning passed")
    if files_dir is not None:
        n, cur = 0, []
        for kind, _, _, payload in records:
            if kind == "filemark":
                with open("%s/file%d" % (files_dir, n), "wb") as f:
                    f.write(b"".join(cur))
                n, cur = n + 1, []
            else:
                cur.append(payload)
        if cur:
            with open("%s/file%d" % (files_dir, n), "wb") as f:
                f.write(b"".join(cur))


if __name__ == "__main__":
    main()
