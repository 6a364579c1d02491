#!/usr/bin/env python3
"""Independent reader of the test equipment's journals (the configuration node's and the recording
core's), written from the format their headers document:

  KJ1 <tab> <seconds>.<6 digits> <tab> <pid> <tab> <kind> <tab> fields...
  open   <flags> <result>
  ioctl  <word 0x%08x, as sent> <nr> <W|R|RW|-> <len> <result> <sent> <answered>
  cmd|tle <code> <len> <result> <fifo> <sent> <answered> <sub> <sub sent> <sub answered>

Fields escape backslash, tab, line feed and carriage return as \\\\, \\t, \\n, \\r. Byte fields are hex,
two digits a byte, "[withheld N]" standing for N bytes not recorded, "-" for none. The request word
folds direction (bits 30-31), the length's low 14 bits (16-29), its next 8 bits (8-15) and the number.

Prints one canonical line per record (withheld bytes as 00), or exits 1 naming the first fault.
    kbv_journal.py JOURNAL
"""
import re
import sys

UNESC = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}
DIRS = {"-": 0, "W": 1, "R": 2, "RW": 3}
COUNTS = {"open": 6, "ioctl": 11, "cmd": 13, "tle": 13}


class Bad(Exception):
    pass


def split(line):
    fields, cur, i = [], "", 0
    while i < len(line):
        c = line[i]
        if c == "\t":
            fields.append(cur)
            cur = ""
        elif c == "\\" and i + 1 < len(line):
            i += 1
            cur += UNESC.get(line[i], line[i])
        else:
            cur += c
        i += 1
    fields.append(cur)
    return fields


def unhex(field):
    """(bytes, withheld) of a byte field; None for '-'."""
    if field == "-":
        return None, 0
    out, withheld = bytearray(), 0
    for m in re.finditer(r"\[withheld (\d+)\]|([0-9a-f]{2})|(.)", field):
        if m.group(1):
            n = int(m.group(1))
            out += bytes(n)
            withheld += n
        elif m.group(2):
            out.append(int(m.group(2), 16))
        else:
            raise Bad("bad byte field %r" % field[:40])
    return bytes(out), withheld


def num(text, what):
    if not re.fullmatch(r"-?\d+", text):
        raise Bad("%s is not a number: %r" % (what, text))
    return int(text)


def show(b):
    return "-" if b is None else b.hex()


def record(f):
    if len(f) < 4 or f[0] != "KJ1":
        raise Bad("not a KJ1 record")
    if not re.fullmatch(r"\d+\.\d{6}", f[1]):
        raise Bad("bad time %r" % f[1])
    sec, usec = f[1].split(".")
    t = int(sec) * 1000000 + int(usec)
    pid = num(f[2], "pid")
    kind = f[3]
    if COUNTS.get(kind) != len(f):
        raise Bad("kind %r with %d fields" % (kind, len(f)))
    head = "%s t=%d pid=%d" % (kind, t, pid)
    if kind == "open":
        return "%s flags=%d result=%d" % (head, num(f[4], "flags"), num(f[5], "result"))
    if kind == "ioctl":
        if not re.fullmatch(r"0x[0-9a-f]{8,16}", f[4]):
            raise Bad("bad request word %r" % f[4])
        word = int(f[4], 16)
        nr, d, ln = num(f[5], "nr"), DIRS.get(f[6]), num(f[7], "len")
        if d is None:
            raise Bad("bad direction %r" % f[6])
        folded = ((word >> 16) & 0x3FFF) | (((word >> 8) & 0xFF) << 14)
        if nr != word & 0xFF or d != word >> 30 or ln != folded:
            raise Bad("fields disagree with the word %s" % f[4])
        sent, withheld = unhex(f[9])
        answered, _ = unhex(f[10])
        for b in (sent, answered):
            if b is not None and len(b) != ln:
                raise Bad("%d bytes for a length of %d" % (len(b), ln))
        if answered is not None and not d & 2:
            raise Bad("an answer for a write-only request")
        return "%s word=0x%08x nr=%d dir=%d len=%d result=%d sent=%s withheld=%d answered=%s" % (
            head, word, nr, d, ln, num(f[8], "result"), show(sent), withheld, show(answered))
    code, ln, result = num(f[4], "code"), num(f[5], "len"), num(f[6], "result")
    sent, withheld = unhex(f[8])
    answered, _ = unhex(f[9])
    for b in (sent, answered):
        if b is not None and len(b) != ln:
            raise Bad("%d bytes for a length of %d" % (len(b), ln))
    sub = -1 if f[10] == "-" else num(f[10], "sub")
    sub_sent, _ = unhex(f[11])
    sub_answered, _ = unhex(f[12])
    fifo = "" if f[7] == "-" else f[7]
    return "%s code=%d len=%d result=%d fifo=%s sent=%s withheld=%d answered=%s sub=%d sub_sent=%s sub_answered=%s" % (
        head, code, ln, result, fifo, show(sent), withheld, show(answered), sub, show(sub_sent), show(sub_answered))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    data = open(sys.argv[1], "rb").read().decode("utf-8", "surrogateescape")
    if data and not data.endswith("\n"):
        print("line %d: record without its line feed" % (data.count("\n") + 1), file=sys.stderr)
        return 1
    for no, line in enumerate(data.split("\n")[:-1], 1):
        try:
            print(record(split(line)))
        except Bad as e:
            print("line %d: %s" % (no, e), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
