#!/usr/bin/env python3
"""Independent reader and writer of a mirror's dirty-region map, 69632 bytes at byte 0x180400 of the
mirror's control area, and of the mirror headers at byte 0 of each leg's control area (START_BLOCK: the
control area's first 512-byte block in FILE).

  mirror_check.py check FILE START_BLOCK
      -> one JSON line: the header words, what was verified, the set chunks; exit 0 when the map is
         valid (signature, checksum, zero bytes, resolution, bits_set), 1 otherwise
  mirror_check.py write FILE START_BLOCK SECTORS RESOLUTION [--bits 3,7] [--all] [--tolerance T]
                  [--signature X] [--bad-checksum]
      -> writes a map image in place (for fixtures); --all sets the bit of every chunk of SECTORS
  mirror_check.py --header PRIMARY_FILE PRIMARY_BLOCK SECONDARY_FILE SECONDARY_BLOCK
      -> one JSON line {"primary": {...}, "secondary": {...}}: each leg's header words, whether its
         signature and zero rest hold ("valid"); exit 0 when both are valid, 1 otherwise
  mirror_check.py header-write FILE START_BLOCK [--signature X] [--sec S] [--usec U] [--primary P]
                  [--legal L] [--in-sync I] [--resync R]
      -> writes one leg's header block in place (for fixtures)
  mirror_check.py --decide PRIMARY_FILE PRIMARY_BLOCK SECONDARY_FILE SECONDARY_BLOCK
      -> the start-up decision the two headers on disk call for, as one line: IN_SYNC, RESYNC_FROM_MAP,
         OUT_OF_SYNC or FULL_RESYNC, with ", swap" when the legs change places; EIO when neither header
         can be read (here: neither file holds a whole block there)
  Several commands joined by "+" run in order in one process; the exit status is the highest.

Layout, big-endian words: 0 signature 0x3A4CE934, 4 num_sectors, 8 tv_sec, 12 tv_usec, 16 resolution
(13 to 31, log2 of the sectors per bit), 20 tolerance, 24 bits_set, 28 checksum (CRC-32 over the whole
map with this word zero, no initial or final inversion), 32..255 zero, 256.. the bitmap, bit n in byte
n / 8, least significant bit first.

Mirror header, one 512-byte block: 0 signature 0x6010F085 as a little-endian word (bytes 85 F0 10 60),
then big-endian words 4 tv_sec, 8 tv_usec, 12 primary flag, 16 legal_shutdown, 20 in_sync (1 in sync,
0 resynchronising, 0xFFFFFFFF out of sync), 24 resync, and zero from byte 28 to 511.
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


HEADER_SIGNATURE = 0x6010F085
HEADER_FIELDS = ["tv_sec", "tv_usec", "primary", "legal_shutdown", "in_sync", "resync"]


def read_block(path, start_block):
    with open(path, "rb") as f:
        f.seek(start_block * 512)
        blk = f.read(512)
    if len(blk) != 512:
        raise SystemExit("short read: %d bytes" % len(blk))
    return blk


def header_of(path, start_block):
    blk = read_block(path, start_block)
    h = {"signature": struct.unpack_from("<I", blk, 0)[0]}
    h.update(zip(HEADER_FIELDS, struct.unpack_from(">6I", blk, 4)))
    h["signature_ok"] = h["signature"] == HEADER_SIGNATURE
    h["rest_zero"] = blk[28:] == bytes(484)
    h["valid"] = h["signature_ok"] and h["rest_zero"]
    return h


def headers(args):
    if len(args) != 4:
        raise SystemExit(__doc__)
    out = {"primary": header_of(args[0], int(args[1])), "secondary": header_of(args[2], int(args[3]))}
    print(json.dumps(out))
    return 0 if out["primary"]["valid"] and out["secondary"]["valid"] else 1


def decide(args):
    """Start-up: both valid (signature; the rest of the block is not consulted) decide by the primary
    flags, then the time stamps, then in_sync; one unreadable leg is out of sync (a swap when it is the
    primary); readable but not both valid is a full resync."""
    if len(args) != 4:
        raise SystemExit(__doc__)
    legs = []
    for path, block in ((args[0], int(args[1])), (args[2], int(args[3]))):
        try:
            legs.append(header_of(path, block))
        except (OSError, SystemExit):
            legs.append(None)
    p, q = legs
    if p is None and q is None:
        print("EIO")
        return 0
    if p is None or q is None:
        print("OUT_OF_SYNC, swap" if p is None else "OUT_OF_SYNC")
        return 0
    if not (p["signature_ok"] and q["signature_ok"]):
        print("FULL_RESYNC")
        return 0
    if p["primary"] != q["primary"]:
        swap = q["primary"] == 1
    else:
        swap = (p["tv_sec"], p["tv_usec"]) < (q["tv_sec"], q["tv_usec"])
    if (p["tv_sec"], p["tv_usec"]) != (q["tv_sec"], q["tv_usec"]):
        decision = "OUT_OF_SYNC"
    elif p["in_sync"] == 1 and q["in_sync"] == 1:
        decision = "IN_SYNC"
    elif p["in_sync"] > 1 or q["in_sync"] > 1:
        decision = "OUT_OF_SYNC"
    else:
        decision = "RESYNC_FROM_MAP"
    print(decision + (", swap" if swap else ""))
    return 0


def header_write(argv):
    p = argparse.ArgumentParser()
    p.add_argument("cmd", choices=["header-write"])
    p.add_argument("file")
    p.add_argument("start_block", type=int)
    p.add_argument("--signature", type=lambda s: int(s, 0), default=HEADER_SIGNATURE)
    p.add_argument("--sec", type=int, default=1600000000)
    p.add_argument("--usec", type=int, default=250000)
    p.add_argument("--primary", type=int, default=1)
    p.add_argument("--legal", type=int, default=0)
    p.add_argument("--in-sync", type=lambda s: int(s, 0), default=1)
    p.add_argument("--resync", type=int, default=0)
    a = p.parse_args(argv)
    blk = bytearray(512)
    struct.pack_into("<I", blk, 0, a.signature)
    struct.pack_into(">6I", blk, 4, a.sec, a.usec, a.primary, a.legal, a.in_sync & 0xFFFFFFFF, a.resync)
    with open(a.file, "r+b") as f:
        f.seek(a.start_block * 512)
        f.write(blk)
    return 0


def run(argv):
    if argv and argv[0] == "--header":
        return headers(argv[1:])
    if argv and argv[0] == "--decide":
        return decide(argv[1:])
    if argv and argv[0] == "header-write":
        return header_write(argv)
    if argv and argv[0] == "check":
        if len(argv) != 3:
            raise SystemExit(__doc__)
        return check(argv[1], int(argv[2]))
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
    return write(p.parse_args(argv))


def main():
    # Commands joined by "+" run in order in one process; the exit status is the highest.
    cmds, cur = [], []
    for a in sys.argv[1:]:
        if a == "+":
            cmds.append(cur)
            cur = []
        else:
            cur.append(a)
    cmds.append(cur)
    return max(run(c) for c in cmds)


if __name__ == "__main__":
    sys.exit(main())
