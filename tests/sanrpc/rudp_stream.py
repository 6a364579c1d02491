#!/usr/bin/env python3
"""Rebuilds the byte streams of reliable-UDP connections from a udp-lossy-proxy capture, written from
the packet table alone, and cuts them into RPC records.

Packet: a 16-byte header of big-endian fields: version u8 (1), flags u8, channel u16, seq u32, ack
u32, window u16, length u16; data follows when DAT (0x04) is set. Flags: 0x08 SYN, 0x10 RST, 0x20 ACK,
0x40 FIN. Sequence numbers count packets: the SYN takes one, each data packet one, the FIN one; a
packet with SYN and DAT holds its data at seq + 1. The channel is chosen by the connecting side and
echoed by the other.

Capture: "UDPCAP1\\n", then records of direction ('c' towards the server, 's' back), client address
(4 bytes) and port (2 bytes) in network order, length (4 bytes, big-endian), datagram.

Records: a 4-byte big-endian mark (bit 31 last fragment, bits 0-30 the length) and that many bytes.

  rudp_stream.py CAPTURE   prints each connection's streams and records
"""
import struct
import sys

DAT, SYN, RST, FIN = 0x04, 0x08, 0x10, 0x40
HDR = struct.Struct(">BBHIIHH")


class StreamError(Exception):
    pass


def read_capture(path):
    """Yields (direction, client, datagram) in the order the proxy forwarded them."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"UDPCAP1\n"):
        raise StreamError("not a capture")
    at = 8
    while at < len(data):
        if at + 11 > len(data):
            raise StreamError("truncated capture record")
        direction = chr(data[at])
        client = (data[at + 1:at + 5], struct.unpack(">H", data[at + 5:at + 7])[0])
        n = struct.unpack(">I", data[at + 7:at + 11])[0]
        yield direction, client, data[at + 11:at + 11 + n]
        at += 11 + n


class Direction:
    """One direction of one connection: its SYN number, data by packet number, its FIN number."""

    def __init__(self):
        self.isn = None
        self.data = {}  # index from the first data number -> bytes
        self.fin = None
        self.duplicates = 0

    def add(self, flags, seq, payload):
        if flags & RST:
            return
        if flags & SYN:
            if self.isn is not None and self.isn != seq:
                raise StreamError("two SYN numbers %d and %d" % (self.isn, seq))
            self.isn = seq
        if self.isn is None:
            raise StreamError("a packet before the SYN")
        number = (seq + (1 if flags & SYN else 0)) & 0xFFFFFFFF
        if flags & DAT:
            index = (number - self.isn - 1) & 0xFFFFFFFF
            if index in self.data:
                if self.data[index] != payload:
                    raise StreamError("packet %d sent twice with different data" % index)
                self.duplicates += 1
            else:
                self.data[index] = payload
            number = (number + 1) & 0xFFFFFFFF
        if flags & FIN:
            fin = (number - self.isn - 1) & 0xFFFFFFFF
            if self.fin is not None and self.fin != fin:
                raise StreamError("two FIN numbers")
            self.fin = fin

    def stream(self):
        count = len(self.data)
        if count and max(self.data) != count - 1:
            missing = sorted(set(range(max(self.data) + 1)) - set(self.data))
            raise StreamError("packets missing: %s" % missing[:10])
        if self.fin is not None and self.fin != count:
            raise StreamError("FIN numbered %d after %d data packets" % (self.fin, count))
        return b"".join(self.data[i] for i in range(count))


def connections(path):
    """{(client address, client port, channel): {'c': Direction, 's': Direction}} in first-seen order."""
    conns = {}
    for direction, client, dgram in read_capture(path):
        if len(dgram) < 16:
            continue
        version, flags, channel, seq, _ack, _window, _length = HDR.unpack_from(dgram)
        if version != 1:
            continue
        key = (client[0], client[1], channel)
        conn = conns.setdefault(key, {"c": Direction(), "s": Direction()})
        conn[direction].add(flags, seq, dgram[16:] if flags & DAT else b"")
    return conns


def records(stream):
    """The records of a stream, each without its mark; every mark must be a last fragment."""
    out = []
    at = 0
    while at < len(stream):
        if at + 4 > len(stream):
            raise StreamError("a mark cut short at byte %d" % at)
        mark = struct.unpack(">I", stream[at:at + 4])[0]
        if not mark & 0x80000000:
            raise StreamError("a mark without the last-fragment bit at byte %d" % at)
        n = mark & 0x7FFFFFFF
        if at + 4 + n > len(stream):
            raise StreamError("a record of %d bytes cut short at byte %d" % (n, at))
        out.append(stream[at + 4:at + 4 + n])
        at += 4 + n
    return out


def main():
    for key, conn in connections(sys.argv[1]).items():
        addr = ".".join(str(b) for b in key[0])
        for d in "cs":
            s = conn[d].stream()
            print("%s:%d channel %d %s bytes %d records %d duplicates %d" %
                  (addr, key[1], key[2], "calls" if d == "c" else "replies", len(s), len(records(s)),
                   conn[d].duplicates))


if __name__ == "__main__":
    main()
