#!/usr/bin/env python3
"""Expected path identities (qsid) of units of a SAN description, computed apart from the server:
MD5 (hashlib) over the 24 vendor and product bytes (space padded) followed by the identifier bytes,
then qsid = FAh 1Ch METHOD LUN d[0..11] with d[12..15] folded into bytes 15, 14, 13, 12 by XOR.

  qsid.py DESCRIPTION UNIT:SOURCE:METHOD:LUN...

SOURCE names the identifier: naa or eui64 (the unit's first designator of that type), serial (the
unit's serial number), hitachi (standard INQUIRY bytes 36-47, byte 44 read as '0' unless byte 36 is
'D'), none. Prints "UNIT HEX" per argument.
"""
import hashlib
import sys
import xml.etree.ElementTree as ET


def inquiry_bytes(unit):
    data = bytearray(256)
    for e in unit.findall("inquiry"):
        off = int(e.get("offset"))
        b = bytes.fromhex(e.get("hex")) if e.get("hex") else e.get("text").encode("ascii")
        data[off:off + len(b)] = b
    return data


def identifier(unit, source):
    if source in ("naa", "eui64"):
        for d in unit.findall("designator"):
            if d.get("type") == source:
                return bytes.fromhex("".join(d.get("hex").split()))
        sys.exit("qsid.py: %s has no %s designator" % (unit.get("name"), source))
    if source == "serial":
        return unit.get("serial").encode("ascii")
    if source == "hitachi":
        b = bytearray(inquiry_bytes(unit)[36:48])
        if b[0] != ord("D"):
            b[8] = ord("0")
        return bytes(b)
    if source == "none":
        return b""
    sys.exit("qsid.py: unknown source " + source)


def main():
    root = ET.parse(sys.argv[1]).getroot()
    units = {u.get("name"): u for u in root}
    for arg in sys.argv[2:]:
        name, source, method, lun = arg.split(":")
        u = units[name]
        prefix = (u.get("vendor", "").ljust(8)[:8] + u.get("product", "").ljust(16)[:16]).encode("ascii")
        d = hashlib.md5(prefix + identifier(u, source)).digest()
        q = bytearray([0xFA, 0x1C, int(method), int(lun)]) + bytearray(d[:12])
        q[15] ^= d[12]
        q[14] ^= d[13]
        q[13] ^= d[14]
        q[12] ^= d[15]
        print(name, q.hex())


if __name__ == "__main__":
    main()
