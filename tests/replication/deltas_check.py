#!/usr/bin/env python3
"""Checks the data a primary sent in a captured replication run, from outside the system: every
procedure-13 call of the capture (decoded by rep_capture_check: rudp_stream and libtirpc) is read from
its layout (start, count, compressed length, then the data); a compressed one is an LZO1X stream
followed by the MD5 of the original, decompressed with python3-lzo and its digest checked with
hashlib. The announced delta (procedure 12's first word) must be covered by the writes once each,
every sector with the primary's bytes, read from its backing file at the device's first block.

  deltas_check.py CAPTURE RUDP_STREAM_DIR TIRPC_DECODE BACKING FIRST_BLOCK
Prints "announced N sectors, M calls, K compressed, all equal"; exits 1 on the first fault.
"""
import hashlib
import os
import struct
import sys

import lzo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rep_capture_check  # noqa: E402

BLOCK = 512


def main(argv):
    capture, stream_dir, decode, backing, first = argv[1], argv[2], argv[3], argv[4], int(argv[5])
    announced = None
    covered = set()
    calls = compressed = 0
    with open(backing, "rb") as disk:
        for proc, _vers, _cred, args, stat, results in rep_capture_check.sanrep_calls(capture, stream_dir, decode):
            if proc == 12:
                announced = struct.unpack(">I", args[:4])[0]
            if proc != 13:
                continue
            calls += 1
            if stat != "SUCCESS" or struct.unpack(">i", results[:4])[0] != 0:
                sys.exit("write %d refused" % calls)
            start, count, clen = struct.unpack(">3I", args[:12])
            data = args[12:]
            if clen:
                compressed += 1
                if clen < 16 or clen > len(data):
                    sys.exit("write at %d: compressed length %d of %d bytes" % (start, clen, len(data)))
                stream, digest = data[:clen - 16], data[clen - 16:clen]
                try:
                    data = lzo.decompress(stream, False, count * BLOCK)
                except lzo.error as e:
                    sys.exit("write at %d does not decompress: %s" % (start, e))
                if hashlib.md5(data).digest() != digest:
                    sys.exit("write at %d: digest differs" % start)
            if len(data) != count * BLOCK:
                sys.exit("write at %d: %d bytes for %d sectors" % (start, len(data), count))
            sectors = set(range(start, start + count))
            if covered & sectors:
                sys.exit("write at %d: sectors sent twice" % start)
            covered |= sectors
            disk.seek((first + start) * BLOCK)
            if disk.read(count * BLOCK) != data:
                sys.exit("write at %d: not the primary's bytes" % start)
    if announced is None:
        sys.exit("no procedure 12")
    if len(covered) != announced:
        sys.exit("announced %d sectors, sent %d" % (announced, len(covered)))
    print("announced %d sectors, %d calls, %d compressed, all equal" % (announced, calls, compressed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
