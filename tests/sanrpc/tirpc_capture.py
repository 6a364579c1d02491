#!/usr/bin/env python3
"""sanrpc-echo exchanges through udp-lossy-proxy --capture, without loss and with 5 % loss: the
streams are rebuilt from the capture by rudp_stream (the packet table only) and every call and
reply is decoded by libtirpc (tirpc_decode).

  tirpc_capture.py SANRPC_ECHO UDP_LOSSY_PROXY TIRPC_DECODE
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rudp_stream  # noqa: E402

ECHO, PROXY, DECODE = sys.argv[1:4]
ECHO_PROGRAM = 0x2045434F
FIRST_XID = 0x53535353


def private_address(n):
    """A loopback address of 127.64.0.0/10 of this process, as the test roots make them."""
    a = 0x7F400000 | (os.getpid() & 0xFFFF) << 6 | (40 + n)
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


def started(proc, pattern):
    line = proc.stdout.readline()
    m = re.match(pattern, line)
    assert m, "unexpected first line: %r" % line
    return int(m.group(1))


# Each run is one call process, one connection: its arguments, then what every reply must decode as,
# and the status sanrpc-echo prints.
RUNS = [
    (["--proc", "0", "--count", "3"], ECHO_PROGRAM, 0, 3, "SUCCESS results=0", 0),
    (["--proc", "1", "--bytes", "20000", "--count", "3", "--inflight", "2"], ECHO_PROGRAM, 1, 3, "SUCCESS opaque", 0),
    (["--proc", "1", "--bytes", "5"], ECHO_PROGRAM, 1, 1, "SUCCESS opaque", 0),
    (["--proc", "5", "--word", "1"], ECHO_PROGRAM, 5, 1, "PROG_UNAVAIL", 1),
    (["--proc", "5", "--word", "2"], ECHO_PROGRAM, 5, 1, "PROG_UNAVAIL", 1),
    (["--proc", "5", "--word", "3"], ECHO_PROGRAM, 5, 1, "PROC_UNAVAIL", 3),
    (["--proc", "5", "--word", "4"], ECHO_PROGRAM, 5, 1, "GARBAGE_ARGS", 4),
    (["--proc", "5", "--word", "5"], ECHO_PROGRAM, 5, 1, "SYSTEM_ERR", 5),
    (["--proc", "5", "--word", "1000"], ECHO_PROGRAM, 5, 1, "AUTH_ERROR", 1000),
    (["--proc", "9"], ECHO_PROGRAM, 9, 1, "PROC_UNAVAIL", 3),
    (["--proc", "0", "--program", str(0x20999999)], 0x20999999, 0, 1, "PROG_UNAVAIL", 1),
]


def exchange(addr, loss, capture):
    server = subprocess.Popen([ECHO, "serve", "--listen", addr + ":0", "--time-limit", "120"],
                              stdout=subprocess.PIPE, text=True)
    port = started(server, r"listening [\d.]+:(\d+)")
    proxy_args = [PROXY, "--listen", addr + ":0", "--target", "%s:%d" % (addr, port), "--capture", capture,
                  "--time-limit", "120", "--seed", "11"]
    if loss:
        proxy_args += ["--loss", str(loss)]
    proxy = subprocess.Popen(proxy_args, stdout=subprocess.PIPE, text=True)
    via = started(proxy, r"proxy listening [\d.]+:(\d+) ")
    outputs = []
    try:
        for args, _prog, _proc, count, _want, status in RUNS:
            r = subprocess.run([ECHO, "call", "--to", "%s:%d" % (addr, via), "--time-limit", "60"] + args,
                               stdout=subprocess.PIPE, text=True, timeout=90)
            assert r.returncode == 0, (args, r.returncode, r.stdout)
            m = re.search(r"rpc status (-?\d+) calls (\d+) of (\d+)", r.stdout)
            assert m and int(m.group(1)) == status and int(m.group(2)) == count, (args, r.stdout)
            sent = re.search(r"sent sha256 (\w+) bytes (\d+)", r.stdout).groups()
            got = re.search(r"received sha256 (\w+) bytes (\d+)", r.stdout).groups()
            outputs.append((sent, got))
    finally:
        proxy.send_signal(signal.SIGTERM)
        proxy.wait(timeout=30)
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=30) == 0, "the server did not stop cleanly"
    return outputs


def decode(records):
    frames = b"".join(d + struct.pack(">I", len(r)) + r for d, r in records)
    r = subprocess.run([DECODE], input=frames, stdout=subprocess.PIPE, timeout=60)
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0, lines
    assert len(lines) == len(records), (len(lines), len(records))
    return lines


def field(line, name):
    m = re.search(r"\b%s=(\S+)" % name, line)
    return m.group(1) if m else None


def check(capture, outputs):
    conns = list(rudp_stream.connections(capture).values())
    assert len(conns) == len(RUNS), "%d connections for %d runs" % (len(conns), len(RUNS))
    for (args, prog, proc, count, want, _status), conn, (sent, got) in zip(RUNS, conns, outputs):
        calls = rudp_stream.records(conn["c"].stream())
        replies = rudp_stream.records(conn["s"].stream())
        assert len(calls) == count and len(replies) == count, (args, len(calls), len(replies))
        call_lines = decode([(b"C", c) for c in calls])
        reply_lines = decode([(b"R", r) for r in replies])
        for i, (c, r) in enumerate(zip(call_lines, reply_lines)):
            xid = "%08x" % (FIRST_XID + i)
            assert c.startswith("call ") and field(c, "xid") == xid, (args, c)
            assert field(c, "rpcvers") == "2" and field(c, "prog") == str(prog), c
            assert field(c, "vers") == "1" and field(c, "proc") == str(proc), c
            assert field(c, "cred") == "0/0" and field(c, "verf") == "0/0", c
            assert r.startswith("reply ") and field(r, "xid") == xid, (args, r)
            if want == "AUTH_ERROR":
                assert "denied AUTH_ERROR why=5" in r, r
                continue
            assert "accepted" in r and field(r, "verf") == "0/0", r
            stat, _, detail = want.partition(" ")
            assert field(r, "stat") == stat, (args, r)
            if detail == "results=0":
                assert field(r, "results") == "0", r
            if detail == "opaque":
                assert field(r, "opaque") == field(c, "opaque") and field(r, "sha256") == field(c, "sha256"), (c, r)
                assert int(field(c, "opaque")) == int(sent[1]) // count, (c, sent)
        if want == "SUCCESS opaque":
            assert sent == got, (args, sent, got)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for n, loss in enumerate([0, 0.05]):
            capture = os.path.join(tmp, "capture%d" % n)
            outputs = exchange(private_address(n), loss, capture)
            check(capture, outputs)
            print("loss %.2f: %d connections decoded" % (loss, len(RUNS)))


if __name__ == "__main__":
    main()
