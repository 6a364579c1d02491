#!/usr/bin/env python3
"""Independent reader of the emulation job log <home>/log/tle/tlejob.log: a sequence of 164-byte
records without header, every number a 32-bit little-endian word, times in seconds since 1970:

   0 mark (1)        4 start time        8 end time        12 job id         16 repository VID
  20 job type       24 job status       28 MB moved        32 elapsed s
  36 virtual barcode, 12 bytes, no terminator               48 physical barcode, 12 bytes
  60 virtual tape VID   64 physical library VID   68 physical drive VID   72 virtual library VID
  76 virtual slot       80 physical slot          84 job description, 80 bytes

Prints one line per record, "key=value" separated by blanks (texts up to their first NUL, as
Python's repr), or exits 1 when the file is not a whole number of records or a mark is not 1.
    tle_joblog.py LOG
"""
import struct
import sys

SIZE = 164
WORDS = ["mark", "start", "end", "job", "rep", "type", "status", "mb", "elapsed"]
TAIL = ["tape", "plib", "pdrive", "vlib", "vslot", "pslot"]


def text(b):
    return repr(b.split(b"\0", 1)[0].decode("latin-1"))


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) % SIZE:
        print("%d bytes: not a whole number of %d-byte records" % (len(data), SIZE))
        return 1
    for i in range(0, len(data), SIZE):
        rec = data[i:i + SIZE]
        head = struct.unpack_from("<9I", rec, 0)
        vbar, pbar = rec[36:48], rec[48:60]
        tail = struct.unpack_from("<6I", rec, 60)
        desc = rec[84:164]
        if head[0] != 1:
            print("record at %d: mark %d" % (i, head[0]))
            return 1
        fields = ["%s=%d" % kv for kv in zip(WORDS, head)]
        fields += ["vbar=%s" % text(vbar), "pbar=%s" % text(pbar)]
        fields += ["%s=%d" % kv for kv in zip(TAIL, tail)]
        fields += ["desc=%s" % text(desc)]
        print(" ".join(fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
