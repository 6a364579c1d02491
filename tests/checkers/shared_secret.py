#!/usr/bin/env python3
"""Independent reader of the shared-secret file (brevan.scl), written from its documented layout: no
header, records of 81 bytes one after another; bytes 0 to 32 the server name (NUL-terminated, at most 32
characters, NUL-padded), bytes 33 to 80 the 48-byte machine secret.

    shared_secret.py FILE

Prints one line per record, "name <hex of the name field> secret <sha256 of the secret>" (the secret
itself is never printed), and "tail N" when the file ends with N bytes of a partial record. Exits 1 when a
name field is not NUL-terminated or has bytes after its terminator that are not NUL.
"""
import hashlib
import struct
import sys

RECORD = 81
NAME = 33


def main():
    data = open(sys.argv[1], "rb").read()
    whole = len(data) // RECORD
    bad = False
    for i in range(whole):
        name, secret = struct.unpack_from("%ds48s" % NAME, data, i * RECORD)
        text, nul, rest = name.partition(b"\0")
        if not nul or rest.strip(b"\0"):
            bad = True
        print("name %s secret %s" % (text.hex(), hashlib.sha256(secret).hexdigest()))
    if len(data) % RECORD:
        print("tail %d" % (len(data) % RECORD))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
