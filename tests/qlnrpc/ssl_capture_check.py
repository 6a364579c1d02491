#!/usr/bin/env python3
"""Checks a captured secure-channel connection from its bytes and the session's master secret alone.

Inputs: the bytes the client sent and the bytes it received, in order, and a file holding the master
secret in hex. The checker reassembles the RPC records (RFC 5531 record marking), takes the handshake's
flights out of the first two calls and replies, the randoms from the ClientHello and the ServerHello, and
derives the keys itself (sslref.py). It checks:
  - the client's Finished against its own computation over the ClientHello (and ClientKeyExchange)
    payloads, the server's Finished over the payloads of the server's first-flight records; both MACs
    with sequence 0, content type 22 and length 56;
  - a ServerKeyExchange's prime against the published group of its size;
  - then, with one RC4 state per direction running on from the Finished record, every later fragment:
    deciphered, its trailer checked with sequences 1, 2, 3 ..., the records it forms well-formed RPC
    calls and replies.
Prints "fragments c2s N" and "fragments s2c M" (fragments after the handshake), or the first fault on
standard error with exit status 1.
"""
import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "qlncrypto"))
import qlnref  # noqa: E402
import recstream_decode  # noqa: E402
import sslref  # noqa: E402

SECURE_PROG = 0x20534352


class Fault(Exception):
    pass


def fragments(wire):
    """(header, body, last) for each fragment."""
    out, pos = [], 0
    while pos < len(wire):
        if pos + 4 > len(wire):
            raise Fault("capture ends inside a fragment header")
        header = wire[pos:pos + 4]
        (mark,) = struct.unpack(">I", header)
        length = mark & 0x7FFFFFFF
        body = wire[pos + 4:pos + 4 + length]
        if len(body) != length:
            raise Fault("capture ends inside a fragment")
        out.append((header, body, bool(mark & 0x80000000)))
        pos += 4 + length
    return out


def take_plain_records(frags, count):
    """The first count records, unhooked; answers them and the fragments left."""
    records, cur, i = [], b"", 0
    while len(records) < count:
        if i >= len(frags):
            raise Fault("fewer than %d plain records" % count)
        _, body, last = frags[i]
        cur += body
        i += 1
        if last:
            records.append(cur)
            cur = b""
    return records, frags[i:]


def u32(b, off):
    if off + 4 > len(b):
        raise Fault("record too short")
    return struct.unpack(">I", b[off:off + 4])[0]


def counted(b, off):
    n = u32(b, off)
    if off + 4 + n > len(b):
        raise Fault("counted bytes run past the record")
    return b[off + 4:off + 4 + n]


def call_flight(rec, proc):
    if u32(rec, 4) != 0 or u32(rec, 8) != 2 or u32(rec, 12) != SECURE_PROG or u32(rec, 20) != proc:
        raise Fault("record is not a call of secure-channel procedure %d" % proc)
    return counted(rec, 40)


def reply_flight(rec):
    if u32(rec, 4) != 1 or u32(rec, 8) != 0 or u32(rec, 20) != 0:
        raise Fault("record is not a successful reply")
    return counted(rec, 24)


def ssl_records(flight):
    out, pos = [], 0
    while pos < len(flight):
        if pos + 5 > len(flight) or flight[pos + 1:pos + 3] != b"\x03\x00":
            raise Fault("malformed SSL record")
        (n,) = struct.unpack(">H", flight[pos + 3:pos + 5])
        if pos + 5 + n > len(flight):
            raise Fault("SSL record runs past its flight")
        out.append((flight[pos], flight[pos + 5:pos + 5 + n]))
        pos += 5 + n
    return out


def messages(payload):
    out, pos = [], 0
    while pos < len(payload):
        n = int.from_bytes(payload[pos + 1:pos + 4], "big")
        out.append((payload[pos], payload[pos + 4:pos + 4 + n]))
        pos += 4 + n
    return out


def check_finished(record, cipher, mac_key, messages_hashed, sender, master, who):
    ctype, enc = record
    if ctype != 22 or len(enc) != 56:
        raise Fault("%s Finished record: type %d, %d bytes" % (who, ctype, len(enc)))
    plain = cipher.apply(enc)
    msg, trailer = plain[:40], plain[40:]
    if recstream_decode.ssl3_mac(mac_key, 0, 22, 56, msg) != trailer:
        raise Fault("%s Finished: MAC (sequence 0, type 22, length 56) does not match" % who)
    if msg[:4] != b"\x14\x00\x00\x24":
        raise Fault("%s Finished: not a 36-byte Finished message" % who)
    if msg[4:] != sslref.finished(messages_hashed, sender, master):
        raise Fault("%s Finished does not match the captured handshake" % who)


def check_stream(frags, cipher, mac_key, direction):
    """Every fragment after the handshake; answers their count."""
    seq, cur = 1, b""
    for n, (header, body, last) in enumerate(frags):
        if len(body) < 16:
            raise Fault("%s fragment %d: shorter than its trailer" % (direction, n))
        plain = cipher.apply(body)
        data, trailer = plain[:-16], plain[-16:]
        if recstream_decode.mac(mac_key, seq, header, data) != trailer:
            raise Fault("%s fragment %d: trailer does not match at sequence %d" % (direction, n, seq))
        seq += 1
        cur += data
        if last:
            want = 0 if direction == "c2s" else 1
            if len(cur) < 8 or u32(cur, 4) != want:
                raise Fault("%s: a deciphered record is not an RPC %s" % (direction, ("call", "reply")[want]))
            cur = b""
    if cur:
        raise Fault("%s: capture ends inside a record" % direction)
    return len(frags)


def check(c2s, s2c, master):
    out_frags, in_frags = fragments(c2s), fragments(s2c)
    calls, out_rest = take_plain_records(out_frags, 2)
    replies, in_rest = take_plain_records(in_frags, 2)

    hello = ssl_records(call_flight(calls[0], 1))
    if len(hello) != 1 or hello[0][0] != 22:
        raise Fault("first flight of the client is not one handshake record")
    (htype, hbody), = messages(hello[0][1])
    if htype != 1:
        raise Fault("no ClientHello")
    client_random, sid_len = hbody[2:34], hbody[34]
    client_hashed = hello[0][1]

    first = ssl_records(reply_flight(replies[0]))
    server_hashed = b""
    server_random, keyx = None, None
    for ctype, payload in first:
        server_hashed += payload
        for mtype, body in messages(payload):
            if mtype == 2:
                server_random = body[2:34]
            elif mtype == 12:
                keyx = body
    if server_random is None:
        raise Fault("no ServerHello")
    if keyx is not None:
        (p_len,) = struct.unpack(">H", keyx[:2])
        groups = {64: qlnref.P512, 128: qlnref.P1024}
        if p_len not in groups or int.from_bytes(keyx[2:2 + p_len], "big") != groups[p_len]:
            raise Fault("ServerKeyExchange: the prime is not the published group of its size")

    second = ssl_records(call_flight(calls[1], 2))
    if keyx is not None:
        if len(second) != 3:
            raise Fault("full handshake: the client's second flight is not three records")
        client_hashed += second[0][1]
        second = second[1:]
    elif sid_len != 20 or len(second) != 2:
        raise Fault("resumed session: a 20-byte session id and two records expected")
    if second[0] != (20, b"\x01"):
        raise Fault("the client's ChangeCipherSpec is not one byte 1")

    keys = sslref.key_block(master, client_random, server_random)
    c_rc4 = recstream_decode.RC4(keys["client_key"])
    s_rc4 = recstream_decode.RC4(keys["server_key"])
    check_finished(second[1], c_rc4, keys["client_mac"], client_hashed, sslref.SENDER_CLIENT, master, "client")
    reply2 = ssl_records(reply_flight(replies[1]))
    if len(reply2) != 2 or reply2[0] != (20, b"\x01"):
        raise Fault("the server's second flight is not ChangeCipherSpec and Finished")
    check_finished(reply2[1], s_rc4, keys["server_mac"], server_hashed, sslref.SENDER_SERVER, master, "server")

    return (check_stream(out_rest, c_rc4, keys["client_mac"], "c2s"),
            check_stream(in_rest, s_rc4, keys["server_mac"], "s2c"))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--c2s", required=True)
    p.add_argument("--s2c", required=True)
    p.add_argument("--master-file", required=True)
    a = p.parse_args()
    with open(a.c2s, "rb") as f:
        c2s = f.read()
    with open(a.s2c, "rb") as f:
        s2c = f.read()
    with open(a.master_file) as f:
        master = bytes.fromhex(f.read().strip())
    try:
        n_out, n_in = check(c2s, s2c, master)
    except (Fault, ValueError, IndexError) as e:
        print("ssl_capture_check: %s" % e, file=sys.stderr)
        return 1
    print("fragments c2s %d" % n_out)
    print("fragments s2c %d" % n_in)
    return 0


if __name__ == "__main__":
    sys.exit(main())
