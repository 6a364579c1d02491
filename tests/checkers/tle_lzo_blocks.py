#!/usr/bin/python3
"""Restores tape blocks stored LZO1X-compressed on a backing image with python3-lzo.

usage: tle_lzo_blocks.py IMAGE OFFSET:STORED:LOGICAL:MD5 ...

OFFSET is the block's byte offset in IMAGE, STORED the compressed length, LOGICAL the block's
size and MD5 the digest of the data written. Prints one line per block: "ok", or what differs.
Exits 1 when any block does not restore.
"""
import hashlib
import sys

import lzo


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bad = 0
    with open(argv[1], "rb") as img:
        for block in argv[2:]:
            off, stored, logical, md5 = block.split(":")
            img.seek(int(off))
            raw = img.read(int(stored))
            try:
                data = lzo.decompress(raw, False, int(logical))
            except lzo.error as e:
                print("block at %s: %s" % (off, e))
                bad += 1
                continue
            got = hashlib.md5(data).hexdigest()
            if len(data) != int(logical) or got != md5:
                print("block at %s: %d bytes, md5 %s" % (off, len(data), got))
                bad += 1
            else:
                print("ok")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
