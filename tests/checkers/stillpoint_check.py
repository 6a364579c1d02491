#!/usr/bin/env python3
"""Independent reader of the snapshot driver's store and of the configuration node's journal.

Usage: stillpoint_check.py STORE JOURNAL

Decodes, field by field at their documented offsets (little-endian words), every enumeration answer
(request 50, one 84-byte record or the 21504-byte form of 256) and every minor-map request (52, 16
bytes) in the journal, and checks each enumeration answer against the Stillpoints the store holds:
the record found must be the first Stillpoint of the source after the given time stamp (oldest
first), with the store's usage, values, flags, text and GUID; time stamp 0 only when there is none.
The store is read as it stands when the checker runs, so it checks the answers given since the store
last changed.

Prints one line per decoded record:
  enum <source> <after> <found> <usage> <v16> <glass> <priority> <rollback> <text hex> <guid hex> <v80>
  map <source> <map> <minor> <time stamp>
and exits 1 with a message on the first disagreement.
"""
import struct
import sys

UNESC = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}


def unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\":
            i += 1
            out.append(UNESC[s[i]])
        else:
            out.append(s[i])
        i += 1
    return "".join(out)


def store(path):
    points = {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w or w[0] != "sp":
                continue
            src, ts, usage, v16, glass, guid, prio, rb, text, v80 = (
                int(w[1]), int(w[2]), int(w[3]), int(w[4]), int(w[5]), w[6], int(w[7]), int(w[8]), w[9], int(w[10]))
            points.setdefault(src, []).append(
                dict(ts=ts, usage=usage, v16=v16, glass=glass, guid=guid, priority=prio, rollback=rb, text=text,
                     v80=v80))
    for v in points.values():
        v.sort(key=lambda p: p["ts"])
    return points


def decode_enum(rec):
    src, after, found, usage, v16, glass, prio, rb = struct.unpack_from("<8I", rec, 0)
    text = rec[32:64].hex()
    guid = rec[64:80].hex()
    (v80,) = struct.unpack_from("<I", rec, 80)
    return dict(src=src, after=after, ts=found, usage=usage, v16=v16, glass=glass, priority=prio, rollback=rb,
                text=text, guid=guid, v80=v80)


def check(rec, points, fail):
    want = [p for p in points.get(rec["src"], []) if p["ts"] > rec["after"]]
    if not want:
        if rec["ts"] != 0:
            fail("source %d after %d: found %d, the store has none" % (rec["src"], rec["after"], rec["ts"]))
        return
    p = want[0]
    for k in ("ts", "usage", "v16", "glass", "priority", "rollback", "text", "v80"):
        if rec[k] != p[k]:
            fail("source %d after %d: %s is %r, the store says %r" % (rec["src"], rec["after"], k, rec[k], p[k]))
    if p["glass"] and rec["guid"] != p["guid"]:
        fail("source %d at %d: GUID %s, the store says %s" % (rec["src"], p["ts"], rec["guid"], p["guid"]))


def main():
    points = store(sys.argv[1])
    out = []

    def fail(msg):
        print(msg, file=sys.stderr)
        sys.exit(1)

    with open(sys.argv[2]) as f:
        for line in f:
            w = [unescape(x) for x in line.rstrip("\n").split("\t")]
            if len(w) < 11 or w[0] != "KJ1" or w[3] != "ioctl":
                continue
            nr, length, result, sent, answered = int(w[5]), int(w[7]), int(w[8]), w[9], w[10]
            if result != 0:
                continue
            if nr == 50 and answered != "-":
                data = bytes.fromhex(answered)
                if len(data) != length or length not in (84, 21504):
                    fail("enumeration answer of %d bytes" % len(data))
                for i in range(0, length, 84):
                    rec = decode_enum(data[i:i + 84])
                    if length == 21504:
                        if rec["ts"] == 0:
                            break
                        prev = 0 if i == 0 else decode_enum(data[i - 84:i])["ts"]
                        if rec["after"] != prev:
                            fail("record %d starts after %d, not %d" % (i // 84, rec["after"], prev))
                    check(rec, points, fail)
                    out.append("enum %d %d %d %d %d %d %d %d %s %s %d" % (
                        rec["src"], rec["after"], rec["ts"], rec["usage"], rec["v16"], rec["glass"],
                        rec["priority"], rec["rollback"], rec["text"], rec["guid"] if rec["glass"] else "-",
                        rec["v80"]))
            elif nr == 52:
                data = bytes.fromhex(sent)
                if len(data) != 16:
                    fail("minor-map request of %d bytes" % len(data))
                out.append("map %d %d %d %d" % struct.unpack("<4I", data))
    print("\n".join(out))


main()
