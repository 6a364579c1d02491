#!/usr/bin/env python3
"""Decodes a captured record stream whose fragments are enciphered and signed.

Each fragment is a clear 4-byte big-endian header (bit 31: last fragment of its record; bits 0-30: L, the
bytes that follow), then L enciphered bytes: the data, then an M-byte MAC trailer. The MAC is
MD5(K + 0x5C*48 + MD5(K + 0x36*48 + S + 23 + N + H + D)) with S the 8-byte big-endian sequence number
(one per fragment), N the low 16 bits of 4 + (L - M) as two bytes, H the header and D the data.

Prints one line per record: "record <n> <length> <hex of its data>". A trailer that does not match is
reported on standard error and the exit status is 1.
"""
import argparse
import hashlib
import struct
import sys


class Counter:
    """Test cipher: each byte ^= key ^ (counter & 0xFF), counter counting every byte."""

    def __init__(self, key, start):
        self.key, self.counter = key, start

    def apply(self, data):
        out = bytearray(data)
        for i in range(len(out)):
            out[i] ^= self.key ^ (self.counter & 0xFF)
            self.counter += 1
        return bytes(out)


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def apply(self, data):
        out = bytearray(data)
        s = self.s
        for n in range(len(out)):
            self.i = (self.i + 1) & 0xFF
            self.j = (self.j + s[self.i]) & 0xFF
            s[self.i], s[self.j] = s[self.j], s[self.i]
            out[n] ^= s[(s[self.i] + s[self.j]) & 0xFF]
        return bytes(out)


class NoCipher:
    def apply(self, data):
        return data


def ssl3_mac(key, seq, content_type, length, message):
    """The SSL 3.0 MAC with MD5: MD5(K + 0x5C*48 + MD5(K + 0x36*48 + S + T + N + message))."""
    inner = hashlib.md5(key + b"\x36" * 48 + struct.pack(">Q", seq) + bytes([content_type]) +
                        struct.pack(">H", length & 0xFFFF) + message).digest()
    return hashlib.md5(key + b"\x5c" * 48 + inner).digest()


def mac(key, seq, header, data):
    """A fragment's trailer: type 23 over the header and the data, N = 4 + the data's length."""
    return ssl3_mac(key, seq, 23, 4 + len(data), header + data)


def decode(wire, cipher, mac_key, seq, mac_size):
    records, current, frag = [], b"", 0
    pos = 0
    while pos < len(wire):
        if pos + 4 > len(wire):
            raise ValueError("truncated header at byte %d" % pos)
        header = wire[pos:pos + 4]
        (mark,) = struct.unpack(">I", header)
        length = mark & 0x7FFFFFFF
        body = wire[pos + 4:pos + 4 + length]
        if len(body) != length or length < mac_size:
            raise ValueError("fragment %d: bad length %d" % (frag, length))
        plain = cipher.apply(body)
        data, trailer = plain[:length - mac_size], plain[length - mac_size:]
        if mac_key is not None and mac(mac_key, seq, header, data) != trailer:
            raise ValueError("fragment %d: trailer does not match" % frag)
        seq += 1
        current += data
        if mark & 0x80000000:
            records.append(current)
            current = b""
        pos += 4 + length
        frag += 1
    if current:
        raise ValueError("capture ends inside a record")
    return records


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("capture")
    p.add_argument("--cipher", choices=["none", "counter", "rc4"], default="none")
    p.add_argument("--key", default="0", help="counter: key byte; rc4: hex key")
    p.add_argument("--counter", type=int, default=0, help="counter cipher start")
    p.add_argument("--mac-key", help="hex MAC key; without it no trailer is checked")
    p.add_argument("--seq", type=int, default=1, help="sequence number of the first fragment")
    p.add_argument("--mac-size", type=int, default=16)
    a = p.parse_args()

    if a.cipher == "counter":
        cipher = Counter(int(a.key, 0), a.counter)
    elif a.cipher == "rc4":
        cipher = RC4(bytes.fromhex(a.key))
    else:
        cipher = NoCipher()
    mac_key = bytes.fromhex(a.mac_key) if a.mac_key else None
    mac_size = a.mac_size if mac_key is not None else 0
    with open(a.capture, "rb") as f:
        wire = f.read()
    try:
        records = decode(wire, cipher, mac_key, a.seq, mac_size)
    except ValueError as e:
        print("recstream_decode: %s" % e, file=sys.stderr)
        return 1
    for n, r in enumerate(records):
        print("record %d %d %s" % (n, len(r), r.hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
