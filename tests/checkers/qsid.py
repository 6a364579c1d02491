#!/usr/bin/env python3
"""Expected path identities (qsid) of units of a SAN description, computed apart from the code under
test: MD5 (hashlib) over the 24 vendor and product bytes (space padded) followed by the identifier
bytes, then qsid = FAh 1Ch KIND BYTE3 d[0..11] with d[12..15] folded into bytes 15, 14, 13, 12 by XOR.

  qsid.py DESCRIPTION UNIT:SOURCE:KIND:BYTE3...

SOURCE names the identifier:
  naa, eui64  the unit's first designator of that type
  serial      the unit's serial number
  hitachi     standard INQUIRY bytes 36-47, byte 44 read as '0' unless byte 36 is 'D'
  none        no identifier bytes
  choose      the storage library's choice: a recognised HDS model (codes 0350, 0400, 0401, 0450,
              D500, D50L) gives its bytes as kind 1; else the serial number (kind 1) when the unit has
              one; else the device identification page's walk over the designators in description
              order: an EUI-64 of 8 bytes (kind 2) or an NAA of 8 bytes (kind 3) unless one of those
              two was taken before, an NAA of another length (kind 4) only while nothing was taken
  page83/HEX  the same walk over a whole page 83h given in hex (its association-0 descriptors), for
              a unit whose page the description does not build
KIND is a number, or '-' for the kind the source gives (choose). Prints "UNIT HEX" per argument, or
"UNIT none" when the source gives no identity (the identity is then random).
"""
import hashlib
import sys
import xml.etree.ElementTree as ET

HDS_QSID_MODELS = (b"0350", b"0400", b"0401", b"0450", b"D500", b"D50L")


def inquiry_bytes(unit):
    data = bytearray(256)
    for e in unit.findall("inquiry"):
        off = int(e.get("offset"))
        b = bytes.fromhex(e.get("hex")) if e.get("hex") else e.get("text").encode("ascii")
        data[off:off + len(b)] = b
    return data


def hds_bytes(unit):
    b = bytearray(inquiry_bytes(unit)[36:48])
    if b[0] != ord("D"):
        b[8] = ord("0")
    return bytes(b)


def vpd83_descriptors(page):
    """(type, identifier) of the association-0 EUI-64 and NAA descriptors of a whole page 83h."""
    left, at = page[3], 4
    while left > 3:
        n = page[at + 3]
        if 4 + n > left:
            break
        if (page[at + 1] >> 4) & 3 == 0 and page[at + 1] & 0x0F in (2, 3):
            yield ("eui64" if page[at + 1] & 0x0F == 2 else "naa"), bytes(page[at + 4:at + 4 + n])
        left -= 4 + n
        at += 4 + n


def designators(unit):
    for d in unit.findall("designator"):
        if d.get("type") in ("naa", "eui64"):
            yield d.get("type"), bytes.fromhex("".join(d.get("hex").split()))


def walk(descriptors):
    kind, ident = None, None
    for dtype, b in descriptors:
        if dtype == "eui64" and len(b) == 8:
            k = 2
        elif dtype == "naa":
            k = 3 if len(b) == 8 else 4
        else:
            continue
        if k in (2, 3) and kind not in (2, 3):
            kind, ident = k, b
        elif k == 4 and kind is None:
            kind, ident = k, b
    return kind, ident


def choose(unit):
    """(kind, identifier) by the storage library's rule, or (None, None)."""
    if unit.get("vendor", "").ljust(8)[:8] == "HITACHI " and bytes(inquiry_bytes(unit)[36:40]) in HDS_QSID_MODELS:
        return 1, hds_bytes(unit)
    if unit.get("serial"):
        return 1, unit.get("serial").encode("ascii")
    if unit.get("page83") == "false":
        return None, None
    return walk(designators(unit))


def identifier(unit, source):
    if source in ("naa", "eui64"):
        for dtype, b in designators(unit):
            if dtype == source:
                return None, b
        sys.exit("qsid.py: %s has no %s designator" % (unit.get("name"), source))
    if source == "serial":
        return 1, unit.get("serial").encode("ascii")
    if source == "hitachi":
        return 1, hds_bytes(unit)
    if source == "none":
        return None, b""
    if source == "choose":
        return choose(unit)
    if source.startswith("page83/"):
        return walk(vpd83_descriptors(bytes.fromhex(source[7:])))
    sys.exit("qsid.py: unknown source " + source)


def main():
    root = ET.parse(sys.argv[1]).getroot()
    units = {u.get("name"): u for u in root}
    for arg in sys.argv[2:]:
        name, source, kind, byte3 = arg.split(":")
        u = units[name]
        found, ident = identifier(u, source)
        if ident is None:
            print(name, "none")
            continue
        k = found if kind == "-" else int(kind)
        prefix = (u.get("vendor", "").ljust(8)[:8] + u.get("product", "").ljust(16)[:16]).encode("ascii")
        d = hashlib.md5(prefix + ident).digest()
        q = bytearray([0xFA, 0x1C, k, int(byte3)]) + bytearray(d[:12])
        q[15] ^= d[12]
        q[14] ^= d[13]
        q[13] ^= d[14]
        q[12] ^= d[15]
        print(name, q.hex())


if __name__ == "__main__":
    main()
