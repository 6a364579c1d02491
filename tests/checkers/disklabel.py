#!/usr/bin/env python3
"""Writes the product's disk label into a disk image, from the documented layout (shares no code with
the server): sector 0 a PC partition table whose entry 1 (type 77h) is the header partition and entry 2
(88h for label type 1, 89h for type 2) the data partition; the header sector at LBA 1 holds the text
'<BrevanPartition .../>' and '<PhysicalDev guid="..." Comment="" WorldWideID=""/>', NUL ended, byte 511
the failover state (0).

  disklabel.py IMAGE --guid TEXT [--type 1|2] [--unterminated] [--entries T:START:SIZE,...]

--guid TEXT is written between the quotes as given (malformed texts are for tests). --unterminated
leaves the GUID's closing quote out of the header sector: hex digits run to the sector's end and the
quote stands first in the next sector. --entries writes these partition entries (type in hex) in
place of the plain layout, for tables a label writer would not make; the header sector then goes to
the start of the first 77h entry, or to LBA 1, or to --header-lba N.
"""
import argparse
import os
import struct
import sys

from label_layout import ENTRIES, SECTOR, SIGNATURE, TYPE_DATA, TYPE_HEADER

HEADS, SECTORS = 255, 63


def chs(lba):
    cyl = lba // (HEADS * SECTORS)
    if cyl > 1023:
        return bytes([HEADS - 1, SECTORS | 0xC0, 0xFF])
    head = (lba // SECTORS) % HEADS
    sec = lba % SECTORS + 1
    return bytes([head, (sec & 0x3F) | ((cyl >> 2) & 0xC0), cyl & 0xFF])


def entry(ptype, start, count):
    return bytes([0]) + chs(start) + bytes([ptype]) + chs(start + count - 1) + struct.pack("<II", start, count)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--guid", required=True)
    ap.add_argument("--type", type=int, choices=(1, 2), default=1)
    ap.add_argument("--unterminated", action="store_true")
    ap.add_argument("--entries")
    ap.add_argument("--header-lba", type=int)
    a = ap.parse_args()

    total = os.path.getsize(a.image) // SECTOR
    header_size = 12287                      # header, segment table area and failover area
    data_start = (header_size + 1 + 127) // 128 * 128
    if total <= data_start:
        sys.exit("disklabel.py: image too small for a label")

    header_lba = 1
    if a.entries:
        rows = [e.split(":") for e in a.entries.split(",")]
        table = b"".join(entry(int(t, 16), int(st), int(n)) for t, st, n in rows)
        header_lba = next((int(st) for t, st, n in rows if int(t, 16) == TYPE_HEADER), 1)
    else:
        table = entry(TYPE_HEADER, 1, header_size) + entry(TYPE_DATA[a.type], header_size + 1,
                                                           total - header_size - 1)
    if a.header_lba is not None:
        header_lba = a.header_lba
    with open(a.image, "r+b") as f:
        mbr = bytearray(f.read(SECTOR).ljust(SECTOR, b"\0"))
        mbr[ENTRIES[0]:ENTRIES[0] + 64] = table.ljust(64, b"\0")
        mbr[510:512] = SIGNATURE

        first = ('<BrevanPartition version="3.0" size="0" owner="labeltest" signature="BrEvAnDyNaMiCdIsK" '
                 'dataStartAtSectorNo="%d" logvol="0" category="%s"/>\n' % (data_start, "Storage" if a.type == 1
                                                                            else "Mirror"))
        if a.unterminated:
            text = (first + '<PhysicalDev guid="' + a.guid).encode("ascii")
            header = text + b"0" * (SECTOR - len(text))
            after = b'" Comment="" WorldWideID=""/>\n'.ljust(SECTOR, b"\0")
        else:
            text = (first + '<PhysicalDev guid="%s" Comment="" WorldWideID=""/>\n' % a.guid).encode("ascii")
            if len(text) + 1 > SECTOR - 1:
                sys.exit("disklabel.py: header text does not fit")
            header = text.ljust(SECTOR, b"\0")
            after = None
        assert len(header) == SECTOR
        f.seek(0)
        f.write(bytes(mbr))
        f.seek(header_lba * SECTOR)
        f.write(header)
        if after is not None:
            f.write(after)


if __name__ == "__main__":
    main()
