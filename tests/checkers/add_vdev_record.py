#!/usr/bin/env python3
"""Independent reader of the add-resource records (management code 2) in the recording core's journal.

Usage: add_vdev_record.py JOURNAL

The journal is read with kbv_journal.py's reader. Each code-2 record is decoded at the offsets the
management records document (little-endian):

  0 szInqStr (45 bytes, zero-padded, unterminated when full)   45 guid (16 bytes)   61 alignment (3)
  64 vdev_id   68 iType   72 size (64-bit, sectors)   80 blkSize   84 inqOffset   88 rdevCount
  92 rdevCount entries of 32 bytes: pdev_guid (16), startblk (64-bit), endblk (64-bit)
  then what follows the entries (a Stillglass's {source VID, time stamp}, or zero room)

and checked: the length holds the entries, inqOffset is -1, the alignment bytes are zero, every entry
either is empty (all zero) or has startblk <= endblk below 2^32. The blocks the entries hold are
printed beside the size (the server refuses a plain virtual disk whose two differ).

Prints one line per code-2 record:
  add len=N vid=V type=T size=S blocks=E blk=B rdev=R inq=<text, C-escaped> guid=<hex> entries=<g:start-end,...|-> tail=<hex|->
and exits 1 naming the first fault.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kbv_journal  # noqa: E402

HEAD = 92
ENTRY = 32


class Bad(Exception):
    pass


def text(field):
    raw = field.split(b"\0", 1)[0]
    if any(field[len(raw):]):
        raise Bad("bytes after the inquiry text's terminator")
    return raw.decode("latin-1").encode("unicode_escape").decode("ascii")


def decode(rec):
    if len(rec) < HEAD:
        raise Bad("%d bytes, shorter than the header" % len(rec))
    inq, guid, pad = rec[0:45], rec[45:61], rec[61:64]
    vid, itype, size, blk, inq_off, count = struct.unpack_from("<iiQIiI", rec, 64)
    if any(pad):
        raise Bad("vid %d: alignment bytes not zero" % vid)
    if inq_off != -1:
        raise Bad("vid %d: inqOffset %d" % (vid, inq_off))
    if len(rec) < HEAD + ENTRY * count:
        raise Bad("vid %d: %d bytes for %d entries" % (vid, len(rec), count))
    entries, total = [], 0
    for i in range(count):
        e = rec[HEAD + ENTRY * i:HEAD + ENTRY * (i + 1)]
        start, end = struct.unpack_from("<QQ", e, 16)
        if not any(e):
            entries.append("0")
            continue
        if start > end or end >= 1 << 32:
            raise Bad("vid %d: entry %d runs %d..%d" % (vid, i, start, end))
        entries.append("%s:%d-%d" % (e[:16].hex(), start, end))
        total += end - start + 1
    tail = rec[HEAD + ENTRY * count:]
    return "add len=%d vid=%d type=%d size=%d blocks=%d blk=%d rdev=%d inq=%s guid=%s entries=%s tail=%s" % (
        len(rec), vid, itype, size, total, blk, count, text(inq), guid.hex(), ",".join(entries) or "-",
        tail.hex() or "-")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    data = open(sys.argv[1], "rb").read().decode("utf-8", "surrogateescape")
    for no, line in enumerate(data.split("\n")[:-1], 1):
        fields = kbv_journal.split(line)
        try:
            kbv_journal.record(fields)
            if fields[3] != "cmd" or kbv_journal.num(fields[4], "code") != 2:
                continue
            sent, withheld = kbv_journal.unhex(fields[8])
            if sent is None or withheld:
                raise Bad("a code-2 record without all its bytes")
            print(decode(sent))
        except (Bad, kbv_journal.Bad) as e:
            print("line %d: %s" % (no, e), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
