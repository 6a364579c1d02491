#!/usr/bin/env python3
"""Independent reader and writer of a mirror's dirty-region map, 69632 bytes at byte 0x180400 of the
mirror's control area (START_BLOCK: the control area's first 512-byte block in FILE).

  mirror_check.py check FILE START_BLOCK
      -> one JSON line: the header words, what was verified, the set chunks; exit 0 when the map is
         valid (signature, checksum, zero bytes, resolution, bits_set), 1 otherwise
  mirror_check.py write FILE START_BLOCK SECTORS RESOLUTION [--bits 3,7] [--all] [--tolerance T]
                  [--signature X] [--bad-checksum]
      -> writes a map image in place (for fixtures); --all sets the bit of every chunk of SECTORS

Layout, big-endian words: 0 signature 0x3A4CE934, 4 num_sectors, 8 tv_sec, 12 tv_usec, 16 resolution
(13 to 31, log2 of the sectors per bit), 20 tolerance, 24 bits_set, 28 checksum (CRC-32 over the whole
map with this word zero, no initial or final inversion), 32..255 zero, 256.. the bitmap, bit n in byte
n / 8, least significant bit first.
"""
import argparse
import json
import struct
import subprocess
import sys
import zlib

MAP_OFFSET = 0x180400
MAP_SIZE = 0x11000
SIGNATURE = 0x3A4CE934
FIELDS = ["signature", "num_sectors", "tv_sec", "tv_usec", "resolution", "tolerance", "bits_set", "checksum"]


def raw_crc(data):
    # zlib's CRC inverts before and after; undo both to get the plain register value from 0.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def resolution_valid(r):
    return 13 <= r <= 31 and (0xFFFFFFFF >> (r + 3)) + 256 < MAP_SIZE


def extract(path, start_block):
    skip = start_block * 512 + MAP_OFFSET
    out = subprocess.run(["dd", "if=" + path, "bs=65536", "skip=%d" % skip, "count=%d" % MAP_SIZE,
                          "iflag=skip_bytes,count_bytes", "status=none"],
                         check=True, capture_output=True).stdout
    if len(out) != MAP_SIZE:
        raise SystemExit("short read: %d bytes" % len(out))
    return out


def check(path, start_block):
    img = extract(path, start_block)
    h = dict(zip(FIELDS, struct.unpack_from(">8I", img, 0)))
    body = bytearray(img)
    body[28:32] = b"\0\0\0\0"
    crc = raw_crc(bytes(body))
    bitmap = img[256:]
    chunks = [i * 8 + k for i, b in enumerate(bitmap) if b for k in range(8) if b >> k & 1]
    res_ok = resolution_valid(h["resolution"])
    if res_ok:
        need = (h["num_sectors"] + (1 << h["resolution"]) - 1) >> h["resolution"]
        beyond = [n for n in chunks if n >= need]
    else:
        need, beyond = None, []
    h.update(signature_ok=h["signature"] == SIGNATURE, crc=crc, checksum_ok=crc == h["checksum"],
             zero_ok=img[32:256] == bytes(224), resolution_ok=res_ok, bits_counted=len(chunks),
             bits_set_ok=len(chunks) == h["bits_set"], chunks_needed=need, bits_beyond_device=len(beyond),
             set_chunks=chunks)
    valid = all(h[k] for k in ("signature_ok", "checksum_ok", "zero_ok", "resolution_ok", "bits_set_ok")) and not beyond
    h["valid"] = valid
    print(json.dumps(h))
    return 0 if valid else 1


def write(args):
    img = bytearray(MAP_SIZE)
    r = args.resolution
    bits = []
    if args.all:
        bits = list(range((args.sectors + (1 << r) - 1) >> r)) if 0 <= r < 64 else []
    if args.bits:
        bits += [int(b) for b in args.bits.split(",")]
    for n in set(bits):
        img[256 + n // 8] |= 1 << (n % 8)
    struct.pack_into(">7I", img, 0, args.signature, args.sectors, 1600000000, 250000, r & 0xFFFFFFFF,
                     args.tolerance, len(set(bits)))
    crc = raw_crc(bytes(img))
    if args.bad_checksum:
        crc ^= 0x00010000
    struct.pack_into(">I", img, 28, crc)
    with open(args.file, "r+b") as f:
        f.seek(args.start_block * 512 + MAP_OFFSET)
        f.write(img)
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "check":
        if len(sys.argv) != 4:
            raise SystemExit(__doc__)
        return check(sys.argv[2], int(sys.argv[3]))
    p = argparse.ArgumentParser()
    p.add_argument("cmd", choices=["write"])
    p.add_argument("file")
    p.add_argument("start_block", type=int)
    p.add_argument("sectors", type=int)
    p.add_argument("resolution", type=int)
    p.add_argument("--bits", default="")
    p.add_argument("--all", action="store_true")
    p.add_argument("--tolerance", type=int, default=128)
    p.add_argument("--signature", type=lambda s: int(s, 0), default=SIGNATURE)
    p.add_argument("--bad-checksum", action="store_true")
    return write(p.parse_args())


if __name__ == "__main__":
    sys.exit(main())
