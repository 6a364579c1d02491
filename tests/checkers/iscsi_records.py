#!/usr/bin/env python3
"""Decoder of the iSCSI target-module command records in the configuration node's journal (requests
150 to 158, written by the management client), from the record table (words little-endian, texts
224 bytes, NUL-padded, at most 223 characters):

  150   8  two words
  151 228  targetName[224], clientID
  152 464  clientID, initiatorType, initiatorName[224], users[224], option, 4 zero bytes
  153 236  targetName[224], vid, lun, attribute
  154 228  targetName[224], vid
  155 452  initiatorName[224], targetName[224], initiatorType    (156 the same)
  157 228  initiatorName[224], initiatorType
  158 224  targetName[224]

Reads the journal with kbv_journal.py's reader and prints one line per request of these numbers:
  <nr> result=R field=value ...        (texts as they stand, "-" for an all-zero field)
or exits 1 naming the first fault: a length that is not the command's, a text without its NUL or
with bytes after it, non-zero reserved bytes.
    iscsi_records.py JOURNAL
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kbv_journal  # noqa: E402

TEXT = 224
LENGTHS = {150: 8, 151: 228, 152: 464, 153: 236, 154: 228, 155: 452, 156: 452, 157: 228, 158: 224}


def text(rec, at, what):
    field = rec[at:at + TEXT]
    if 0 not in field:
        raise ValueError("%s has no NUL" % what)
    head, tail = field.split(b"\0", 1)
    if tail.strip(b"\0"):
        raise ValueError("%s has bytes after its NUL" % what)
    return head.decode("latin-1") or "-"


def word(rec, at):
    return struct.unpack_from("<i", rec, at)[0]


def decode(nr, rec):
    if len(rec) != LENGTHS[nr]:
        raise ValueError("request %d of %d bytes" % (nr, len(rec)))
    if nr == 150:
        return "a=%d b=%d" % (word(rec, 0), word(rec, 4))
    if nr == 151:
        return "target=%s cid=%d" % (text(rec, 0, "targetName"), word(rec, 224))
    if nr == 152:
        if rec[460:464] != b"\0\0\0\0":
            raise ValueError("the 4 reserved bytes of 152 are set")
        return "cid=%d type=%d initiator=%s users=%s option=%d" % (
            word(rec, 0), word(rec, 4), text(rec, 8, "initiatorName"), text(rec, 232, "users"), word(rec, 456))
    if nr == 153:
        return "target=%s vid=%d lun=%d attr=0x%x" % (
            text(rec, 0, "targetName"), word(rec, 224), word(rec, 228), word(rec, 232) & 0xFFFFFFFF)
    if nr == 154:
        return "target=%s vid=%d" % (text(rec, 0, "targetName"), word(rec, 224))
    if nr in (155, 156):
        return "initiator=%s target=%s type=%d" % (
            text(rec, 0, "initiatorName"), text(rec, 224, "targetName"), word(rec, 448))
    if nr == 157:
        return "initiator=%s type=%d" % (text(rec, 0, "initiatorName"), word(rec, 224))
    return "target=%s" % text(rec, 0, "targetName")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    data = open(sys.argv[1], "rb").read().decode("utf-8", "surrogateescape")
    for no, line in enumerate(data.split("\n")[:-1], 1):
        f = kbv_journal.split(line)
        if len(f) < 6 or f[3] != "ioctl" or not f[5].isdigit() or int(f[5]) not in LENGTHS:
            continue
        try:
            kbv_journal.record(f)
            nr = int(f[5])
            if int(f[4], 16) != (1 << 30) | (LENGTHS[nr] << 16) | nr:
                raise ValueError("request %d sent with word %s" % (nr, f[4]))
            sent, _ = kbv_journal.unhex(f[9])
            print("%d result=%s %s" % (nr, f[8], decode(nr, sent)))
        except (kbv_journal.Bad, ValueError) as e:
            print("line %d: %s" % (no, e), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
