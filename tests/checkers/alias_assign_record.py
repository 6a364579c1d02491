#!/usr/bin/env python3
"""Decoder of the path alias manager's group assignments (management code 14, little-endian), written
from the record's description:

   0   1  selector 0xFA                  24   4  nGroup (0: the group of that GUID is removed)
   1  16  the disk's GUID                28      nGroup groups: nPath (4), then nPath paths of 20
  17   3  zero                                   bytes: host, channel, id, lun, group_num (always 0)
  20   4  policy (0 direct-access, 1 other)
The record is never shorter than one group of one path (52 bytes); bytes past the groups are zero.

Reads the recording core's journal with kbv_journal.py's reader and prints one line per code-14
command, in journal order:
  result=R guid=TEXT policy=P remove
  result=R guid=TEXT policy=P groups=H:C:I:L,H:C:I:L;H:C:I:L
(GUID text lower-case with dashes after bytes 4, 6, 8 and 10), or exits 1 naming the first fault.
    alias_assign_record.py JOURNAL
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kbv_journal  # noqa: E402


def guid_text(b):
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])


def decode(rec):
    if len(rec) < 52:
        raise ValueError("a record of %d bytes" % len(rec))
    if rec[0] != 0xFA:
        raise ValueError("selector 0x%02x" % rec[0])
    if rec[17:20] != b"\0\0\0":
        raise ValueError("alignment bytes set")
    policy, ngroup = struct.unpack_from("<iI", rec, 20)
    head = "guid=%s policy=%d" % (guid_text(rec[1:17]), policy)
    if ngroup == 0:
        if rec[28:].strip(b"\0"):
            raise ValueError("bytes after an empty group list")
        return head + " remove"
    at, groups = 28, []
    for _ in range(ngroup):
        if at + 4 > len(rec):
            raise ValueError("group past the record's end")
        (npath,) = struct.unpack_from("<I", rec, at)
        at += 4
        if npath == 0 or at + 20 * npath > len(rec):
            raise ValueError("a group of %d paths" % npath)
        paths = []
        for _ in range(npath):
            h, c, i, l, g = struct.unpack_from("<iiiii", rec, at)
            if g != 0:
                raise ValueError("group_num %d sent" % g)
            paths.append("%d:%d:%d:%d" % (h, c, i, l))
            at += 20
        groups.append(",".join(paths))
    if rec[at:].strip(b"\0"):
        raise ValueError("bytes after the groups")
    if len(rec) != max(at, 52):
        raise ValueError("length %d for %d bytes of groups" % (len(rec), at))
    return head + " groups=" + ";".join(groups)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    data = open(sys.argv[1], "rb").read().decode("utf-8", "surrogateescape")
    for no, line in enumerate(data.split("\n")[:-1], 1):
        f = kbv_journal.split(line)
        if len(f) < 9 or f[3] != "cmd" or f[4] != "14":
            continue
        try:
            sent, _ = kbv_journal.unhex(f[8])
            print("result=%s %s" % (f[6], decode(sent)))
        except (kbv_journal.Bad, ValueError) as e:
            print("line %d: %s" % (no, e), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
