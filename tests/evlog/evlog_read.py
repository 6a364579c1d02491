#!/usr/bin/env python3
"""Independent reader of the event-log file, written from its documented line format.

Prints one line per record: pid|type|category|id|hex(source)|hex(text)|n|hex(param)...
Exits 1 with a message on the first malformed line.
"""
import sys

UNESC = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\":
            i += 1
            if i >= len(s) or s[i] not in UNESC:
                raise ValueError("bad escape")
            out.append(UNESC[s[i]])
        else:
            out.append(c)
        i += 1
    return "".join(out)


def records(path):
    with open(path, "rb") as f:
        data = f.read().decode("utf-8", "surrogateescape")
    if data and not data.endswith("\n"):
        raise ValueError("torn last line")
    for lineno, line in enumerate(data.split("\n")[:-1], 1):
        f = line.split("\t")
        try:
            if len(f) < 9 or f[0] != "EV1" or f[4] not in ("C", "E", "W", "I"):
                raise ValueError("bad fields")
            sec, usec = f[1].split(".")
            int(sec), int(usec)
            n = int(f[8])
            if not 0 <= n <= 8 or len(f) != 9 + n:
                raise ValueError("bad count")
            yield (int(f[2]), f[4], int(f[5]), int(f[6]), unescape(f[3]), unescape(f[7]),
                   [unescape(p) for p in f[9:]])
        except ValueError as e:
            sys.exit("line %d: %s" % (lineno, e))


def hx(s):
    return s.encode("utf-8", "surrogateescape").hex()


for pid, typ, cat, ident, src, text, params in records(sys.argv[1]):
    print("|".join([str(pid), typ, str(cat), str(ident), hx(src), hx(text), str(len(params))] +
                   [hx(p) for p in params]))
