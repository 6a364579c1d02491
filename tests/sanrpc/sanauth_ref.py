#!/usr/bin/env python3
"""An independent reference of the SAN RPC machine session, written from its description alone:
hashlib's MD5 and SHA-1, an RC4 of its own, and the SSL 3.0 MD5 MAC.

  blocks     block_i = MD5(M || SHA-1(label_i || M || S || C)), labels "A", "BB", "CCC", "DDDD"
  MAC keys   block 1 client to server, block 2 server to client
  RC4 keys   K = block 3 || block 4; MD5(K[0..n) || S || C) client to server, MD5(K[n..2n) || S || C)
             server to client, n the cipher type
  MAC        MD5(secret || 48 x 0x5C || MD5(secret || 48 x 0x36 || seq (8 bytes, big-endian) || 0x17 ||
             n (2 bytes) || covered bytes)), the sequence growing by one per MAC of a direction
  covered    the first k bytes of a message (record mark included) and the n - k bytes after its 16-byte
             MAC field: calls k = 36 (or 40 with n written at 36), n = min(length - 16, 128); replies
             k = 24, n = min(length - 16, 128)
  cipher     RC4 over every byte of a direction's stream, marks included, the key stream continuing
             from message to message; it starts with the first byte after the authentication reply

  sanauth_ref.py M S C TYPE [MESSAGE K N]...   prints what sanauth_probe prints, from the reference
"""
import hashlib
import struct
import sys

LABELS = [b"A", b"BB", b"CCC", b"DDDD"]
SANAUTH = 542327125
MACHINE = 11577


def md5(b):
    return hashlib.md5(b).digest()


def sha1(b):
    return hashlib.sha1(b).digest()


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 255
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def crypt(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(data)
        for k in range(len(out)):
            i = (i + 1) & 255
            j = (j + s[i]) & 255
            s[i], s[j] = s[j], s[i]
            out[k] ^= s[(s[i] + s[j]) & 255]
        self.i, self.j = i, j
        return bytes(out)


def key_blocks(m, s, c):
    return [md5(m + sha1(label + m + s + c)) for label in LABELS]


def rc4_keys(material, n, s, c):
    return md5(material[:n] + s + c), md5(material[n:2 * n] + s + c)


class Keys:
    """One connection's keys, with the MAC number and the key stream of each direction."""

    def __init__(self, m, s, c, cipher):
        self.blocks = key_blocks(m, s, c)
        self.mac_c2s, self.mac_s2c = self.blocks[0], self.blocks[1]
        self.rc4_c2s, self.rc4_s2c = rc4_keys(self.blocks[2] + self.blocks[3], cipher, s, c)
        self.seq = {"c": 0, "s": 0}
        self.stream = {"c": RC4(self.rc4_c2s), "s": RC4(self.rc4_s2c)}


def mac(secret, seq, covered):
    inner = md5(secret + b"\x36" * 48 + struct.pack(">QBH", seq, 0x17, len(covered)) + covered)
    return md5(secret + b"\x5c" * 48 + inner)


def mac_around(secret, seq, message, k, n):
    return mac(secret, seq, message[:k] + message[k + 16:n + 16])


def call_mac_ok(keys, message):
    """Checks a signed call (mark included) with the next client-to-server number."""
    form = struct.unpack(">I", message[32:36])[0]
    if form == 20:
        n, k, got = struct.unpack(">I", message[36:40])[0], 40, message[40:56]
    else:
        n, k, got = min(len(message) - 16, 128), 36, message[36:52]
    want = mac_around(keys.mac_c2s, keys.seq["c"], message, k, n)
    keys.seq["c"] += 1
    return want == got


def reply_mac_ok(keys, message):
    """Checks a signed reply (mark included) with the next server-to-client number."""
    want = mac_around(keys.mac_s2c, keys.seq["s"], message, 24, min(len(message) - 16, 128))
    keys.seq["s"] += 1
    return want == message[24:40]


def split_records(stream):
    """[(record with its mark)], and the bytes left over."""
    out, at = [], 0
    while at + 4 <= len(stream):
        n = struct.unpack(">I", stream[at:at + 4])[0] & 0x7FFFFFFF
        if at + 4 + n > len(stream):
            break
        out.append(stream[at:at + 4 + n])
        at += 4 + n
    return out, stream[at:]


def sanauth_call(record):
    """(procedure, cipher type, name, client random, address) of an authentication call (with mark)."""
    xid, direction, rpcvers, prog, vers, proc = struct.unpack(">6I", record[4:28])
    assert direction == 0 and rpcvers == 2 and prog == SANAUTH, (direction, rpcvers, prog)
    at = 28
    flavor, length = struct.unpack(">II", record[at:at + 8])
    at += 8 + length
    _vf, vlen = struct.unpack(">II", record[at:at + 8])
    at += 8 + vlen
    cipher = 0
    if proc == 2:
        cipher = struct.unpack(">I", record[at:at + 4])[0]
        at += 4
    assert struct.unpack(">I", record[at:at + 4])[0] == 64
    name = record[at + 4:at + 68][1::2].rstrip(b"\0").decode()
    at += 68
    assert struct.unpack(">I", record[at:at + 4])[0] == 32
    client_random = record[at + 4:at + 36]
    address = record[at + 36:at + 40]
    return proc, cipher, name, client_random, address


def sanauth_reply(record):
    """(XID, server random) of a successful authentication reply (with mark), unsigned and in clear;
    None for any other reply."""
    if len(record) != 68:
        return None
    xid, direction, stat, vflavor, vlen, accept, status, length = struct.unpack(">8I", record[4:36])
    if (direction, stat, vflavor, vlen, accept, status, length) != (1, 0, 0, 0, 0, 0, 32):
        return None
    return xid, record[36:68]


def values(args):
    """The probe's lines for M S C TYPE [MESSAGE K N]..., from the reference."""
    m, s, c = (bytes.fromhex(a) for a in args[0:3])
    cipher = int(args[3])
    keys = Keys(m, s, c, cipher)
    out = ["block%d %s" % (i + 1, b.hex()) for i, b in enumerate(keys.blocks)]
    out += ["mac-c2s %s" % keys.mac_c2s.hex(), "mac-s2c %s" % keys.mac_s2c.hex(),
            "rc4-c2s %s" % keys.rc4_c2s.hex(), "rc4-s2c %s" % keys.rc4_s2c.hex(),
            "stream-c2s %s" % RC4(keys.rc4_c2s).crypt(bytes(32)).hex(),
            "stream-s2c %s" % RC4(keys.rc4_s2c).crypt(bytes(32)).hex()]
    runs = args[4:]
    for i in range(0, len(runs), 3):
        message, k, n = bytes.fromhex(runs[i]), int(runs[i + 1]), int(runs[i + 2])
        out.append("mac %d %s" % (i // 3, mac_around(keys.mac_c2s, i // 3, message, k, n).hex()))
    return out


if __name__ == "__main__":
    print("\n".join(values(sys.argv[1:])))
