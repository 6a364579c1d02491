#!/usr/bin/env python3
"""Decoder of the configuration node's Fibre Channel device-assignment requests (number 102, 140
bytes, little-endian), written from the record's description:

   0  8  initiator WWPN (wire order)       33  36  inquiry identification text, NUL-padded
   8  8  target WWPN                        69  64  device name, NUL-padded
  16  4  zero                              133   3  zero
  20  4  virtual device id                 136   4  the device's fourth configuration word
  24  4  LUN
  28  4  access attribute
  32  1  direct flag

Reads the node's journal with kbv_journal.py's reader and prints one line per 102 request:
  result=R init=HEX target=HEX vid=N lun=N attr=0xX direct=N inq=TEXT name=TEXT word=N
or exits 1 naming the first fault (a non-zero reserved byte, a text with bytes after its NUL).
    fc_assign_record.py JOURNAL
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kbv_journal  # noqa: E402


def text(b, what):
    t = b.split(b"\0", 1)
    if len(t) == 2 and t[1].strip(b"\0"):
        raise ValueError("%s has bytes after its NUL" % what)
    return t[0].decode("latin-1")


def decode(rec):
    if len(rec) != 140:
        raise ValueError("a record of %d bytes" % len(rec))
    zero, vid, lun, attr = struct.unpack_from("<Iiii", rec, 16)
    if zero != 0 or rec[133:136] != b"\0\0\0":
        raise ValueError("reserved bytes set")
    (word,) = struct.unpack_from("<i", rec, 136)
    return "init=%s target=%s vid=%d lun=%d attr=0x%x direct=%d inq=%s name=%s word=%d" % (
        rec[0:8].hex(), rec[8:16].hex(), vid, lun, attr, rec[32], text(rec[33:69], "inquiry text"),
        text(rec[69:133], "name"), word)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    data = open(sys.argv[1], "rb").read().decode("utf-8", "surrogateescape")
    for no, line in enumerate(data.split("\n")[:-1], 1):
        f = kbv_journal.split(line)
        if len(f) < 6 or f[3] != "ioctl" or f[5] != "102":
            continue
        try:
            kbv_journal.record(f)
            sent, _ = kbv_journal.unhex(f[9])
            print("result=%s %s" % (f[8], decode(sent)))
        except (kbv_journal.Bad, ValueError) as e:
            print("line %d: %s" % (no, e), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
