#!/usr/bin/env python3
"""Writes SIZE_MIB MiB of seeded data that LZO1X-1 shrinks to about half: each 4 KiB holds 2 KiB from
the generator and 2 KiB of one repeated byte.

  rep_pattern.py OUT SIZE_MIB SEED
"""
import random
import sys


def main(argv):
    out, mib, seed = argv[1], int(argv[2]), int(argv[3])
    rng = random.Random(seed)
    with open(out, "wb") as f:
        for i in range(mib * 256):
            f.write(rng.randbytes(2048) + bytes([(seed + i) & 0xFF]) * 2048)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
