"""Reads a file of 108-byte machine records (little-endian): machine id (4), handle (20), secret (48),
name (32, NUL-padded), extra (4). Prints "<name> secret <n>" a record, n the secret's length when it is
not all zero, and fails on a file that is not a whole number of records. Never prints secret bytes."""
import struct
import sys

RECORD = struct.Struct("<i20s48s32si")

data = open(sys.argv[1], "rb").read()
if len(data) % RECORD.size:
    sys.exit("not a whole number of %d-byte records: %d bytes" % (RECORD.size, len(data)))
for off in range(0, len(data), RECORD.size):
    mid, handle, secret, name, extra = RECORD.unpack_from(data, off)
    if mid <= 0:
        sys.exit("record at %d: machine id %d" % (off, mid))
    print("%s secret %d" % (name.split(b"\0")[0].decode(), len(secret) if any(secret) else 0))
