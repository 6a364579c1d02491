#!/usr/bin/env python3
"""Reads and writes the replica status block of a device's control area in a backing file, from its
description: one block at byte 2048 of the control area (block 4 of 512-byte blocks); words at 0
signature 0x85F0105F, 4 state, 8 tv_sec, 12 tv_usec, in the byte order the signature gives (written
little-endian); the rest of the block zero. The block is moved with dd.

  repstatus_check.py read BACKING CONTROL_START_BLOCK
      prints {"order": "little"|"big"|"none", "state": .., "tv_sec": .., "tv_usec": .., "rest_zero": ..}
  repstatus_check.py write-msb BACKING CONTROL_START_BLOCK STATE TV_SEC TV_USEC
  repstatus_check.py write-raw BACKING CONTROL_START_BLOCK HEX     (a block of these bytes, zero-padded)
"""
import json
import struct
import subprocess
import sys

SIG = 0x85F0105F
BLOCK = 512


def block_no(start):
    return int(start) + 2048 // BLOCK


def read_block(path, start):
    return subprocess.run(["dd", "if=" + path, "bs=%d" % BLOCK, "skip=%d" % block_no(start), "count=1",
                           "status=none"], check=True, capture_output=True).stdout


def write_block(path, start, data):
    data = data.ljust(BLOCK, b"\0")
    subprocess.run(["dd", "of=" + path, "bs=%d" % BLOCK, "seek=%d" % block_no(start), "count=1",
                    "conv=notrunc", "status=none"], input=data, check=True)


def main(argv):
    cmd, path, start = argv[1], argv[2], argv[3]
    if cmd == "read":
        b = read_block(path, start)
        out = {"order": "none"}
        for order, fmt in (("little", "<IiII"), ("big", ">IiII")):
            sig, state, sec, usec = struct.unpack(fmt, b[:16])
            if sig == SIG:
                out = {"order": order, "state": state, "tv_sec": sec, "tv_usec": usec,
                       "rest_zero": not any(b[16:])}
                break
        print(json.dumps(out))
    elif cmd == "write-msb":
        write_block(path, start, struct.pack(">IiII", SIG, int(argv[4]), int(argv[5]), int(argv[6])))
    elif cmd == "write-raw":
        write_block(path, start, bytes.fromhex(argv[4]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
