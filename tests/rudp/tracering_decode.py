#!/usr/bin/env python3
"""Independent decoder of the transport trace ring image.

Reads the image GetTraceBuffer copies out (host byte order, little-endian here), checks its header,
walks the 25 buffers oldest first by each event's Size (rounded to 4) up to the zero end mark, and
prints each event as the formatter would: "%8u %5u <text>".

  tracering_decode.py IMAGE [--base STAMP]    print the events
  tracering_decode.py --probe PROBE           run the probe, decode its images, compare with its lines
"""
import os
import struct
import subprocess
import sys
import tempfile

IMAGE_SIZE = 56 + 25 * 4096
WRAP = 4096 * 1000000
STATES = ["Listening  ", "SYN SENT   ", "SYN RCVD   ", "Established", "FIN-WAIT-1 ", "FIN-WAIT-2 ",
          "Close Wait ", "Closing    ", "Last ACK   ", "Time Wait  ", "Closed     "]
PLACES = {1: "Free Buf", 2: "Api Connect", 3: "Api Cancel Connect", 4: "Api Send", 5: "Api Disconnect",
          6: "Client Recv Pkt", 7: "Server Recv Pkt", 8: "Send Complete"}
FLAGS = [(0x01, " SAK"), (0x02, " M_F"), (0x04, " DAT"), (0x08, " SYN"), (0x10, " RST"), (0x20, " ACK")]


class BadImage(Exception):
    pass


def parse_header(img):
    if len(img) != IMAGE_SIZE:
        raise BadImage("image is %d bytes" % len(img))
    pattern = img[:32]
    if pattern != b"SAN RUDP TRACE BUFFER" + bytes(11):
        raise BadImage("pattern %r" % pattern)
    offset, cur, nbuf, bufsize, flo, fhi = struct.unpack_from("<6I", img, 32)
    if (nbuf, bufsize, flo, fhi) != (25, 4096, 0, 0) or cur >= 25 or offset >= 4096 or offset % 4:
        raise BadImage("header %r" % ((offset, cur, nbuf, bufsize, flo, fhi),))
    return offset, cur


def buffer_events(img, index):
    base = 56 + index * 4096
    off = 0
    events = []
    while True:
        if off + 4 > 4096:
            raise BadImage("buffer %d runs past its end" % index)
        (size,) = struct.unpack_from("<I", img, base + off)
        if size == 0:
            return events, off
        rounded = (size + 3) & ~3
        if size < 16 or off + rounded + 4 > 4096:
            raise BadImage("buffer %d: event of %d bytes at %d" % (index, size, off))
        ident, stamp, line = struct.unpack_from("<3I", img, base + off + 4)
        payload = img[base + off + 16:base + off + size]
        events.append((ident, stamp, line, payload))
        off += rounded


def flag_names(header_word):
    flags = header_word[1]  # version, flags, channel: network order as in the packet
    text = "".join(name for bit, name in FLAGS if flags & bit)
    if flags & 0x40:
        text += " FIN"
    return text


def event_text(ident, p):
    def w(i):
        return struct.unpack_from("<I", p, 4 * i)[0]

    def be(i):
        return struct.unpack_from(">I", p, 4 * i)[0]

    if ident == 0:
        return "Tracepoint"
    if ident == 1:
        return p.split(b"\0", 1)[0].decode("latin-1")
    if ident == 2:
        return "%s %s->%s" % ("Client" if w(0) else "Server", STATES[w(1)], STATES[w(2)])
    if ident == 3:
        a = w(0)
        return "->%d.%d.%d.%d:%d SEQ %d ACK %d%s" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, w(1),
                                                      be(3), be(4), flag_names(p[8:12]))
    if ident == 4:
        return "Send Complete %d" % w(0)
    if ident == 5:
        who = {0: "NEW", 1: "Server", 2: "Client"}[w(0)]
        return "%s<- SEQ %d ACK %d%s %d" % (who, be(2), be(3), flag_names(p[4:8]), w(4))
    if ident == 6:
        return "UNA %d CUR %d NXT %d WND %d, MORE %d" % tuple(w(i) for i in range(5))
    if ident in (7, 8):
        return "%s %s %08X" % ("ENTER_CRITSEC" if ident == 7 else "LEAVE_CRITSEC", PLACES[w(0)], w(1))
    raise BadImage("unknown event type %d" % ident)


def decode(img, base=None, cut=511):
    """The lines, each cut where the formatter's 512-byte line buffer ends (510 with a linefeed)."""
    offset, cur = parse_header(img)
    lines = []
    for k in range(1, 26):
        index = (cur + k) % 25  # the buffer after the current one holds the oldest events
        events, end = buffer_events(img, index)
        if index == cur and end != offset:
            raise BadImage("current buffer ends at %d, header says %d" % (end, offset))
        for ident, stamp, line, payload in events:
            if base is None:
                base = stamp
            text = "%8d %5d %s" % ((stamp - base) % WRAP, line, event_text(ident, payload))
            lines.append(text[:cut])
    return lines


def run_probe(probe):
    for mode in ("small", "wrap"):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([probe, mode, d], check=True)
            with open(os.path.join(d, "ring.img"), "rb") as f:
                img = f.read()
            with open(os.path.join(d, "lines.txt"), encoding="latin-1") as f:
                written = f.read().splitlines()
            with open(os.path.join(d, "base.txt")) as f:
                base = int(f.read())
        decoded = decode(img, base, cut=510)  # the probe asks for linefeeds
        if not decoded:
            print("%s: nothing decoded" % mode)
            return 1
        if mode == "small" and len(decoded) != len(written):
            print("small: %d events decoded, %d written" % (len(decoded), len(written)))
            return 1
        if mode == "wrap" and len(decoded) >= len(written):
            print("wrap: the ring did not wrap (%d of %d)" % (len(decoded), len(written)))
            return 1
        tail = written[len(written) - len(decoded):]
        for got, want in zip(decoded, tail):
            if got != want:
                print("%s: decoded %r\n      written %r" % (mode, got, want))
                return 1
        print("%s: %d events agree (%d written)" % (mode, len(decoded), len(written)))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--probe":
        return run_probe(argv[2])
    if len(argv) in (2, 4):
        base = int(argv[3]) if len(argv) == 4 and argv[2] == "--base" else None
        with open(argv[1], "rb") as f:
            for line in decode(f.read(), base):
                print(line)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
