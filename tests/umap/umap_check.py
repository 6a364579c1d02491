#!/usr/bin/env python3
"""Independent reader of the change-map control area (2 MiB of 512-byte blocks).

  umap_check.py dump FILE START_BLOCK     -> JSON: mirror header, primary and secondary maps
  umap_check.py bigendian FILE START_BLOCK -> rewrites the primary image in big-endian order
"""
import json
import struct
import subprocess
import sys
import zlib

SIG_PRI, SIG_SEC = 0x85F0105D, 0x85F0105E
FIELDS = ["signature", "unused", "num_sectors", "from_tv_sec", "from_tv_usec", "to_tv_sec", "to_tv_usec",
          "resolution", "bits_set", "checksum", "vdev_dirty", "rescan_umap", "watermark_hit", "cache_enabled"]


def area(path, start):
    out = subprocess.run(["dd", "if=" + path, "bs=512", "skip=%d" % start, "count=4096", "status=none"],
                         check=True, capture_output=True).stdout
    assert len(out) == 2 * 1024 * 1024, len(out)
    return out


def decode(img):
    le = struct.unpack_from("<I", img, 0)[0]
    order = "<" if le in (SIG_PRI, SIG_SEC) else (">" if struct.unpack_from(">I", img, 0)[0] in (SIG_PRI, SIG_SEC) else "<")
    words = struct.unpack_from(order + "14I", img, 0)
    h = dict(zip(FIELDS, words))
    size = 4096 if h["resolution"] == 18 else 65536
    body = bytearray(img[:size])
    body[36:40] = b"\0\0\0\0"
    crc = zlib.crc32(bytes(body), 0xFFFFFFFF) ^ 0xFFFFFFFF
    bits = [i for i in range((size - 256) * 8) if body[256 + i // 8] >> (i % 8) & 1]
    h.update(order="big" if order == ">" else "little", size=size, crc_ok=crc == h["checksum"],
             bitcount=len(bits), first_bits=bits[:64], last_bit=bits[-1] if bits else -1)
    return h


def dump(path, start):
    a = area(path, start)
    mh = a[:512]
    out = {
        "mirror": {"sig": mh[:4].hex(), "tv_sec": struct.unpack_from(">I", mh, 4)[0],
                   "tv_usec": struct.unpack_from(">I", mh, 8)[0], "is_primary": struct.unpack_from(">I", mh, 12)[0],
                   "rest_zero": mh[16:] == bytes(496)},
        "primary": decode(a[4096:4096 + 65536]),
        "secondary": decode(a[0x100800:0x100800 + 65536]),
    }
    print(json.dumps(out))


def to_bigendian(path, start):
    with open(path, "r+b") as f:
        f.seek(start * 512 + 4096)
        img = bytearray(f.read(65536))
        h = decode(img)
        size = h["size"]
        words = [h[k] for k in FIELDS]
        words[9] = 0
        struct.pack_into(">14I", img, 0, *words)
        crc = zlib.crc32(bytes(img[:size]), 0xFFFFFFFF) ^ 0xFFFFFFFF
        struct.pack_into(">I", img, 36, crc)
        f.seek(start * 512 + 4096)
        f.write(img[:size])


if __name__ == "__main__":
    cmd, path, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
    (dump if cmd == "dump" else to_bigendian)(path, start)
