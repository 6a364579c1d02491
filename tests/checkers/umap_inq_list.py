#!/usr/bin/env python3
"""Reads the inquiry page list kept in a change-map area, from the documented layout alone, and prints
it as JSON; or builds the list the layout asks for from captured INQUIRY answers.

Layout: bytes 0-3 the signature D3 B7 25 E8; bytes 4-258 the standard INQUIRY data (valid length byte
4 + 5); from byte 259 one 255-byte slot per entry of the supported-pages list, slot 0 holding page
0x00 (valid length byte 3 + 4), slot i >= 1 the page whose code is listed at byte 262 + i; n = byte
262 (page 0x00's byte 3); total length (n + 1) * 255 + 261; bytes past a page's valid length are 0.

  umap_inq_list.py read IMAGE SECTOR        decode the list at that 512-byte sector of the image
  umap_inq_list.py build STD PAGE...          the list (hex) from captures: the standard data, then
                                             page 0x00 and every page it lists, in list order; each
                                             capture hex text as sg_inq --inhex reads it ('#' lines
                                             and blanks ignored)

read prints: signature_ok, n, total, standard (hex of its valid bytes), pages: a list of {slot, at,
code, length, zero_tail, hex}; problems lists every rule broken (empty when the list is sound).
"""
import json
import sys

SIG = bytes.fromhex("d3b725e8")
SLOT = 255
SLOTS_AT = 259


def decode(data):
    out = {"signature_ok": data[:4] == SIG, "problems": []}
    if not out["signature_ok"]:
        out["problems"].append("signature")
        return out
    n = data[262]
    total = (n + 1) * SLOT + 261
    out["n"], out["total"] = n, total
    std = data[4:4 + SLOT]
    std_len = min(std[4] + 5, SLOT)
    out["standard"] = std[:std_len].hex()
    if any(std[std_len:]):
        out["problems"].append("standard data has bytes past its length")
    codes = [0] + list(data[263:263 + n])
    pages = []
    for i, code in enumerate(codes):
        at = SLOTS_AT + SLOT * i
        slot = data[at:at + SLOT]
        length = min(slot[3] + 4, SLOT)
        zero_tail = not any(slot[length:])
        if slot[1] != code:
            out["problems"].append("slot %d holds page %02x, not %02x" % (i, slot[1], code))
        if not zero_tail:
            out["problems"].append("slot %d has bytes past its length" % i)
        pages.append({"slot": i, "at": at, "code": code, "length": length, "zero_tail": zero_tail,
                      "hex": slot[:length].hex()})
    out["pages"] = pages
    return out


def read_hex(path):
    text = "".join(l.split("#")[0] for l in open(path))
    return bytes.fromhex("".join(text.split()))


def build(std, pages):
    body = bytearray(SIG) + bytearray(std[:SLOT].ljust(SLOT, b"\0"))
    for p in pages:
        body += p[:SLOT].ljust(SLOT, b"\0")
    n = pages[0][3]
    total = (n + 1) * SLOT + 261
    return bytes(body.ljust(total, b"\0"))


def main(argv):
    if len(argv) >= 3 and argv[0] == "read":
        with open(argv[1], "rb") as f:
            f.seek(int(argv[2]) * 512)
            data = f.read(65541 + 512)
        print(json.dumps(decode(data), indent=1))
        return 0
    if len(argv) >= 3 and argv[0] == "build":
        blobs = [read_hex(p) for p in argv[1:]]
        print(build(blobs[0], blobs[1:]).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
