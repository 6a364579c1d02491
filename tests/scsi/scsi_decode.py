#!/usr/bin/env python3
"""Independent decoders of the virtual disk's answers, written from their documented layouts.

usage: scsi_decode.py KIND FILE   (KIND: ms6, ms10, rc10, prin-keys, prin-resv, prin-caps)
Prints one "name=value" per line; exits 1 on a malformed answer."""
import sys


def be(b):
    return int.from_bytes(b, "big")


def mode_sense(d, ten):
    out = []
    if ten:
        mdl, dsp, bdl, hdr = be(d[0:2]), d[3], be(d[6:8]), 8
        if mdl != len(d) - 2:
            raise ValueError("mode data length %d for %d bytes" % (mdl, len(d)))
    else:
        mdl, dsp, bdl, hdr = d[0], d[2], d[3], 4
        if mdl != len(d) - 1:
            raise ValueError("mode data length %d for %d bytes" % (mdl, len(d)))
    out += ["mdl=%d" % mdl, "wp=%d" % (dsp >> 7), "dpofua=%d" % ((dsp >> 4) & 1), "bdl=%d" % bdl]
    if bdl:
        bd = d[hdr:hdr + 8]
        out += ["blocks=%d" % be(bd[0:4]), "blksize=%d" % be(bd[5:8])]
    p = hdr + bdl
    pages = []
    while p < len(d):
        if not any(d[p:]):   # the vendor page is documented with two bytes of zero padding behind it
            out.append("pad=%d" % (len(d) - p))
            break
        code, plen = d[p] & 0x3F, d[p + 1]
        pg = d[p:p + 2 + plen]
        if len(pg) != plen + 2:
            raise ValueError("page %02x cut" % code)
        pages.append("%02x" % code)
        if code == 0x03:
            out.append("sectors_per_track=%d" % be(pg[10:12]))
        elif code == 0x04:
            out += ["cylinders=%d" % be(pg[2:5]), "heads=%d" % pg[5], "wpcomp=%d" % be(pg[6:9]),
                    "landing=%d" % be(pg[14:17]), "rpm=%d" % be(pg[20:22])]
        elif code == 0x08:
            out += ["wce=%d" % ((pg[2] >> 2) & 1), "cache_b13=%d" % pg[13]]
        elif code == 0x1C:
            out.append("iec_b2=0x%02x" % pg[2])
        elif code == 0x20:
            out.append("signature=%s" % pg[2:28].decode("ascii"))
        p += plen + 2
    out.append("pages=" + ",".join(pages))
    return out


def prin_keys(d):
    gen, add = be(d[0:4]), be(d[4:8])
    keys = [d[i:i + 8].hex() for i in range(8, len(d) - 7, 8)]
    return ["generation=%d" % gen, "additional=%d" % add, "keys=" + ",".join(keys), "len=%d" % len(d)]


def prin_resv(d):
    out = ["generation=%d" % be(d[0:4]), "additional=%d" % be(d[4:8]), "len=%d" % len(d)]
    if be(d[4:8]) and len(d) >= 24:
        out += ["key=%s" % d[8:16].hex(), "scope=%d" % (d[21] >> 4), "type=%d" % (d[21] & 15)]
    return out


def prin_caps(d):
    if be(d[0:2]) != 8:
        raise ValueError("length")
    return ["ptpl_c=%d" % (d[2] & 1), "tmv=%d" % (d[3] >> 7), "ptpl_a=%d" % (d[3] & 1),
            "types=0x%04x" % be(d[4:6])]


def main():
    kind, data = sys.argv[1], open(sys.argv[2], "rb").read()
    if kind == "rc10":
        out = ["last=%d" % be(data[0:4]), "blksize=%d" % be(data[4:8])]
    elif kind in ("ms6", "ms10"):
        out = mode_sense(data, kind == "ms10")
    else:
        out = {"prin-keys": prin_keys, "prin-resv": prin_resv, "prin-caps": prin_caps}[kind](data)
    print("\n".join(out))


if __name__ == "__main__":
    try:
        main()
    except (ValueError, IndexError, UnicodeDecodeError) as e:
        print("error=%s" % e)
        sys.exit(1)
