#!/usr/bin/env python3
"""Authenticated sanrpc-echo exchanges through udp-lossy-proxy --capture, checked from outside: the
streams are rebuilt by rudp_stream, the secret comes from the identity manager's table and both random
values from the authentication call and reply (sent in clear), sanauth_ref derives the keys, deciphers
both streams and checks every call's and reply's MAC with its number, and libtirpc (tirpc_decode)
decodes every deciphered record. The enciphered stream must not hold the echoed bytes.

  sanauth_capture.py SANRPC_ECHO FAKE_IDMGR UDP_LOSSY_PROXY TIRPC_DECODE
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rudp_stream  # noqa: E402
import sanauth_ref  # noqa: E402

ECHO, IDMGR, PROXY, DECODE = sys.argv[1:5]
ECHO_PROGRAM = 0x2045434F
FIRST_XID = 0x53535353
SECRET = bytes((i * 29 + 7) & 255 for i in range(48))
CALLER = 4242

# One connection each: arguments, enciphered, calls made, the procedure.
RUNS = [
    (["--proc", "1", "--bytes", "20000", "--count", "3", "--inflight", "2"], True, 3, 1),
    (["--proc", "3", "--bytes", "6000", "--count", "2"], True, 2, 3),
    (["--proc", "1", "--bytes", "3000", "--count", "2"], False, 2, 1),
]


def private_address(n):
    a = 0x7F400000 | (os.getpid() & 0xFFFF) << 6 | (48 + n)
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


def first_line(proc, pattern):
    line = proc.stdout.readline()
    m = re.match(pattern, line)
    assert m, "unexpected first line: %r" % line
    return m


def start_idmgr(table):
    """The identity manager's fake takes the fixed 127.0.0.1:11579: an instance of another build tree
    that still holds the port is waited for, a while."""
    until = time.time() + 60
    while True:
        p = subprocess.Popen([IDMGR, "--table", table, "--time-limit", "120"], stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        if re.match(r"listening 127\.0\.0\.1:11579 ", line):
            return p
        p.wait()
        assert time.time() < until, "UDP 127.0.0.1:11579 stayed taken: %r" % line
        time.sleep(0.2)


def private_file(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def echo_pattern(n):  # what sanrpc-echo call sends
    return bytes((i * 7 + (i >> 10)) & 255 for i in range(n))


def answer_pattern(n):  # what its server answers procedure 3 with
    return bytes((i * 131 + (i >> 12)) & 255 for i in range(n))


def exchange(tmp, addr, capture):
    table, secret = os.path.join(tmp, "table"), os.path.join(tmp, "secret")
    private_file(table, "# machines\nprimaryA %d %s\nother 7 %s\n" % (CALLER, SECRET.hex(), bytes(48).hex()))
    private_file(secret, SECRET.hex() + "\n")
    idmgr = start_idmgr(table)
    server = subprocess.Popen([ECHO, "serve", "--listen", addr + ":0", "--time-limit", "120"],
                              stdout=subprocess.PIPE, text=True)
    port = int(first_line(server, r"listening [\d.]+:(\d+)").group(1))
    proxy = subprocess.Popen([PROXY, "--listen", addr + ":0", "--target", "%s:%d" % (addr, port), "--capture",
                              capture, "--time-limit", "120", "--seed", "3"], stdout=subprocess.PIPE, text=True)
    via = int(first_line(proxy, r"proxy listening [\d.]+:(\d+) ").group(1))
    try:
        for args, cipher, count, _proc in RUNS:
            cmd = [ECHO, "call", "--to", "%s:%d" % (addr, via), "--time-limit", "60", "--name", "primaryA",
                   "--secret-file", secret] + args + (["--cipher"] if cipher else [])
            r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, timeout=90)
            assert r.returncode == 0, (args, r.returncode, r.stdout)
            assert "rpc status 0 calls %d of %d" % (count, count) in r.stdout, r.stdout
            assert "session keyed" in r.stdout, r.stdout
            if args[1] == "1":
                sent = re.search(r"sent sha256 (\w+)", r.stdout).group(1)
                assert sent == re.search(r"received sha256 (\w+)", r.stdout).group(1), r.stdout
    finally:
        for p in (proxy, server, idmgr):
            p.send_signal(signal.SIGTERM)
        outs = [p.communicate(timeout=30)[0] for p in (proxy, server, idmgr)]
    served = [l for l in outs[1].splitlines() if l.startswith("request ")]
    assert len(served) == sum(r[2] for r in RUNS), served
    assert all(l.endswith("auth=11577 caller=%d" % CALLER) for l in served), served
    assert server.returncode == 0 and idmgr.returncode == 0


def decode(frames):
    data = b"".join(d + struct.pack(">I", len(r) - 4) + r[4:] for d, r in frames)
    r = subprocess.run([DECODE], input=data, stdout=subprocess.PIPE, timeout=60)
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0 and len(lines) == len(frames), lines
    return lines


def field(line, name):
    m = re.search(r"\b%s=(\S+)" % name, line)
    return m.group(1) if m else None


def check(capture):
    conns = list(rudp_stream.connections(capture).values())
    assert len(conns) == len(RUNS), "%d connections for %d runs" % (len(conns), len(RUNS))
    macs = 0
    for (args, cipher, count, proc), conn in zip(RUNS, conns):
        raw_calls, raw_replies = conn["c"].stream(), conn["s"].stream()
        auth_calls, rest_calls = sanauth_ref.split_records(raw_calls)
        auth_replies, rest_replies = sanauth_ref.split_records(raw_replies)
        # The exchange goes first and in clear.
        aproc, ctype, name, client_random, address = sanauth_ref.sanauth_call(auth_calls[0])
        assert (aproc, ctype, name) == ((2, 7) if cipher else (1, 0)) + ("primaryA",), (aproc, ctype, name)
        assert address == bytes(int(x) for x in ADDR.split(".")), address
        reply = sanauth_ref.sanauth_reply(auth_replies[0])
        assert reply, "not a successful authentication reply: %s" % auth_replies[0][:40].hex()
        axid, server_random = reply
        assert axid == struct.unpack(">I", auth_calls[0][4:8])[0] == FIRST_XID + 1
        keys = sanauth_ref.Keys(SECRET, server_random, client_random, ctype)
        after_calls = raw_calls[len(auth_calls[0]):]
        after_replies = raw_replies[len(auth_replies[0]):]
        if cipher:
            after_calls = keys.stream["c"].crypt(after_calls)
            after_replies = keys.stream["s"].crypt(after_replies)
        calls, left_c = sanauth_ref.split_records(after_calls)
        replies, left_r = sanauth_ref.split_records(after_replies)
        assert not left_c and not left_r and len(calls) == len(replies) == count, (args, len(calls), len(replies))
        for c in calls:
            assert struct.unpack(">II", c[28:36]) == (11577, 16), c[:40].hex()
            assert sanauth_ref.call_mac_ok(keys, c), ("call MAC", args)
        for r in replies:
            assert sanauth_ref.reply_mac_ok(keys, r), ("reply MAC", args)
        macs += len(calls) + len(replies)
        lines = decode([(b"C", auth_calls[0]), (b"R", auth_replies[0])] + [(b"C", c) for c in calls] +
                       [(b"R", r) for r in replies])
        assert field(lines[0], "prog") == str(sanauth_ref.SANAUTH) and field(lines[0], "cred") == "0/0", lines[0]
        assert field(lines[1], "verf") == "0/0" and field(lines[1], "stat") == "SUCCESS", lines[1]
        call_lines, reply_lines = lines[2:2 + count], lines[2 + count:]
        xids = [FIRST_XID] + [FIRST_XID + 2 + i for i in range(count - 1)]
        for i, (cl, rl) in enumerate(zip(call_lines, reply_lines)):
            assert field(cl, "xid") == "%08x" % xids[i] and field(cl, "prog") == str(ECHO_PROGRAM), cl
            assert field(cl, "proc") == str(proc) and field(cl, "cred") == "11577/16", cl
            assert rl.startswith("reply ") and field(rl, "verf") == "11577/16" and field(rl, "stat") == "SUCCESS", rl
            if proc == 1:
                assert field(rl, "sha256") == field(cl, "sha256") and field(cl, "opaque") == args[3], (cl, rl)
        # The payload travels enciphered only when asked to.
        n = int(args[3])
        sample = (echo_pattern(n) if proc == 1 else answer_pattern(n))[1000:1064]
        clear, wire = (after_calls, raw_calls) if proc == 1 else (after_replies, raw_replies)
        assert sample in clear, "the pattern is not in the deciphered stream"
        assert (sample in wire) != cipher, ("the pattern on the wire", args)
    return macs


ADDR = private_address(0)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "capture")
        exchange(tmp, ADDR, capture)
        macs = check(capture)
        print("%d connections: %d MACs checked, every record decoded" % (len(RUNS), macs))


if __name__ == "__main__":
    main()
