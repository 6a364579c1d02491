#!/usr/bin/env python3
"""Crafts response FIFO records from their documented layout and reads management FIFO lines.

  ipc_records.py write FIFO result3 REQNUM WORD        size 20, type 3, reqnum, result, end
  ipc_records.py write FIFO result6 REQNUM SIZE HEX    size 100, type 6, reqnum, result_size, 80 bytes, end
  ipc_records.py write FIFO sizeword WORD TOTAL        a size word followed by zeros, TOTAL bytes in all
  ipc_records.py write FIFO extend REQNUM SECONDS      size 20, type 5
  ipc_records.py write FIFO short3 REQNUM              size 12, type 3 (too short to hold a result)
  ipc_records.py read FIFO COUNT                       COUNT NUL-ended lines, printed with repr()
"""
import os
import struct
import sys

END = 0xFF000000  # last byte 0xFF


def record(kind, args):
    if kind == "result3":
        return struct.pack("<IIIiI", 20, 3, int(args[0]), int(args[1]), END)
    if kind == "result6":
        data = bytes.fromhex(args[2]) if len(args) > 2 else b""
        return struct.pack("<IIII", 100, 6, int(args[0]), int(args[1])) + data.ljust(80, b"\0") + \
            struct.pack("<I", END)
    if kind == "sizeword":
        return struct.pack("<I", int(args[0])).ljust(int(args[1]), b"\0")
    if kind == "extend":
        return struct.pack("<IIIII", 20, 5, int(args[0]), int(args[1]), END)
    if kind == "short3":
        return struct.pack("<III", 12, 3, int(args[0]))
    raise SystemExit("unknown record kind " + kind)


def main():
    op, path = sys.argv[1], sys.argv[2]
    if op == "write":
        rec = record(sys.argv[3], sys.argv[4:])
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        assert os.write(fd, rec) == len(rec)
        os.close(fd)
        return
    count = int(sys.argv[3])
    fd = os.open(path, os.O_RDONLY)
    buf = b""
    while buf.count(b"\0") < count:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf += chunk
    os.close(fd)
    for line in buf.split(b"\0")[:count]:
        print(repr(line + b"\0"))


if __name__ == "__main__":
    main()
