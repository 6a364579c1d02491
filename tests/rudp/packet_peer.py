#!/usr/bin/env python3
"""A packet peer of the reliable-UDP transport, written from the header table alone.

Header (16 bytes, big-endian): version u8 (1), flags u8, channel u16, seq u32, ack u32, window u16,
length u16 (header plus what follows). Flags: 0x02 M_F, 0x04 DAT, 0x08 SYN, 0x10 RST, 0x20 ACK,
0x40 FIN. Data follows when DAT is set, else options (MSS: 2, 4, u16).

It drives rudp-xfer nodes with crafted datagrams and checks every header they send back."""
import re
import socket
import struct
import subprocess
import sys

XFER = sys.argv[1]
MF, DAT, SYN, RST, ACK, FIN = 0x02, 0x04, 0x08, 0x10, 0x20, 0x40
HDR = struct.Struct(">BBHIIHH")


class Peer:
    def __init__(self, addr="127.0.0.2"):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((addr, 0))
        self.s.settimeout(2.0)

    def send(self, to, flags, channel, seq, ack, window=64, body=b""):
        self.s.sendto(HDR.pack(1, flags, channel, seq, ack, window, 16 + len(body)) + body, to)

    def recv(self, timeout=2.0):
        self.s.settimeout(timeout)
        try:
            data, frm = self.s.recvfrom(65536)
        except socket.timeout:
            return None
        assert len(data) >= 16, data
        v, flags, channel, seq, ack, window, length = HDR.unpack_from(data)
        assert v == 1
        assert length == len(data), (length, len(data))  # the length field is what was sent
        return dict(flags=flags, channel=channel, seq=seq, ack=ack, window=window, body=data[16:], frm=frm)


def start(args, env=None):
    p = subprocess.Popen([XFER] + args + ["--time-limit", "30"], stdout=subprocess.PIPE, text=True, env=env)
    return p


def listening(p):
    line = p.stdout.readline()
    m = re.match(r"listening ([\d.]+):(\d+)", line)
    assert m, line
    return int(m.group(2))


def stats(out):
    m = re.search(r"stats rcv (\d+) sent (\d+) reject (\d+)", out)
    assert m, out
    return int(m.group(3))


def accepting_side():
    node = start(["recv", "--listen", "127.0.0.2:0"])
    port = listening(node)
    to = ("127.0.0.2", port)
    p = Peer()
    # Malformed datagrams are only counted.
    p.s.sendto(b"\x01" * 15, to)
    p.s.sendto(HDR.pack(2, SYN, 9, 1, 0, 64, 16), to)
    assert p.recv(0.2) is None

    # A stray ACK for no connection: RST with seq = its ack.
    p.send(to, ACK, 9, 500, 4242)
    r = p.recv()
    assert r["flags"] == RST and r["seq"] == 4242 and r["channel"] == 9, r

    # The SYN-ACK of the accepting side.
    isn = 7000
    p.send(to, SYN, 0x55, isn, 0, 64)
    r = p.recv()
    assert r["flags"] == SYN | ACK and r["ack"] == isn + 1 and r["channel"] == 0x55, r
    assert r["window"] == 1024 and r["body"] == b"", r
    srv = r["seq"]
    nxt = isn + 1
    p.send(to, ACK, 0x55, nxt, srv + 1)
    assert p.recv(0.2) is None

    # Acceptability: a bare ACK may sit at RecvNext + window (the +1 for packets without data), data not.
    p.send(to, ACK, 0x55, nxt + 1024, srv + 1)
    assert p.recv(0.2) is None
    p.send(to, ACK, 0x55, nxt + 1025, srv + 1)
    r = p.recv()
    assert r["flags"] == ACK and r["ack"] == nxt, r
    p.send(to, DAT | ACK, 0x55, nxt + 1024, srv + 1, body=b"x")
    r = p.recv()
    assert r["flags"] == ACK and r["ack"] == nxt, r

    # A missing packet: each later one brings a duplicate acknowledgement at once.
    for k in (1, 2, 3):
        p.send(to, DAT | ACK, 0x55, nxt + k, srv + 1, body=b"later")
        r = p.recv()
        assert r["flags"] == ACK and r["ack"] == nxt and r["seq"] == srv + 1, r
    p.send(to, DAT | ACK, 0x55, nxt, srv + 1, body=b"first")
    r = p.recv()
    assert r["ack"] == nxt + 4, r
    nxt += 4
    # The more-flag asks for an acknowledgement now, not after eight packets.
    p.send(to, DAT | ACK | MF, 0x55, nxt, srv + 1, body=b"more")
    r = p.recv()
    assert r["ack"] == nxt + 1, r
    nxt += 1

    # Close: our FIN is answered with the node's FIN at once.
    p.send(to, FIN | ACK, 0x55, nxt, srv + 1)
    r = p.recv()
    assert r["flags"] & FIN and r["ack"] == nxt + 1, r
    p.send(to, ACK, 0x55, nxt + 1, r["seq"] + 1)
    out, _ = node.communicate(timeout=30)
    assert node.returncode == 0, out
    assert "received 24 bytes" in out, out
    assert stats(out) == 2, out


def connecting_side(mss, expect):
    srv = Peer()
    env = None
    node = start(["send", "--to", "127.0.0.2:%d" % srv.s.getsockname()[1], "--bytes", "12000",
                  "--list-size", "12000"], env)
    r = srv.recv()
    assert r["flags"] == SYN and r["body"] == b"", r
    client = r["frm"]
    chan, cisn = r["channel"], r["seq"]

    # A SYN to the client port, which has no listener: RST+ACK with ack = seq + 1.
    other = Peer()
    other.send(client, SYN, 3, 99, 0)
    x = other.recv()
    assert x["flags"] == RST | ACK and x["ack"] == 100, x

    isn = 50000
    srv.send(client, SYN | ACK, chan, isn, cisn + 1, 1024, body=struct.pack(">BBH", 2, 4, mss))
    got, pieces, expect_seq = 0, [], cisn + 1
    while True:
        r = srv.recv()
        assert r is not None
        if r["flags"] & DAT:
            assert r["seq"] == expect_seq, r
            pieces.append(len(r["body"]))
            expect_seq += 1
            got += len(r["body"])
            srv.send(client, ACK, chan, isn + 1, expect_seq, 1024)
        if r["flags"] & FIN:
            srv.send(client, FIN | ACK, chan, isn + 1, r["seq"] + 1, 1024)
            break
    out, _ = node.communicate(timeout=30)
    assert node.returncode == 0, out
    assert pieces == expect, (mss, pieces)


def local_address():
    node = start(["recv", "--listen", "0.0.0.0:0"])
    port = listening(node)
    p = Peer("127.0.0.1")
    p.send(("127.0.0.5", port), SYN, 0x77, 10, 0)
    r = p.recv()
    assert r["flags"] == SYN | ACK and r["frm"][0] == "127.0.0.5", r  # replies leave from that address
    p.send(("127.0.0.5", port), RST | ACK, 0x77, 11, r["seq"] + 1)
    node.kill()
    node.communicate()


if __name__ == "__main__":
    accepting_side()
    connecting_side(512, [8940, 3060])  # 512 is ignored
    connecting_side(4000, [4000, 4000, 4000])  # honoured before any data went out
    local_address()
    print("packet peer: ok")
