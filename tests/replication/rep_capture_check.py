#!/usr/bin/env python3
"""Reads the replication calls of a udp-lossy-proxy capture from outside: rudp_stream rebuilds the
streams of the one connection, libtirpc (tirpc_decode) decodes every record, and each call of the
replication program and its reply are read word by word from their layout. Prints one line per call,

  call PROC vers V cred FLAVOUR args W... [data N] reply STAT results W...

with signed words; of procedure 13 only the three argument words, then the bytes of data that follow.
Exit status 1 when a record does not decode, a call has no reply or the connection is not alone.

  rep_capture_check.py CAPTURE RUDP_STREAM_DIR TIRPC_DECODE
"""
import re
import struct
import subprocess
import sys

SANREP = 542265427


def words(b):
    return list(struct.unpack(">%di" % (len(b) // 4), b[:len(b) // 4 * 4]))


def call_parts(rec):
    xid, _mtype, _rpcvers, prog, vers, proc, cflav, clen = struct.unpack(">8I", rec[:32])
    at = 32 + (clen + 3) // 4 * 4
    _vflav, vlen = struct.unpack(">2I", rec[at:at + 8])
    at += 8 + (vlen + 3) // 4 * 4
    return xid, prog, vers, proc, cflav, rec[at:]


def reply_parts(rec):
    xid, _mtype, stat = struct.unpack(">3I", rec[:12])
    if stat != 0:
        return xid, None
    _vflav, vlen = struct.unpack(">2I", rec[12:20])
    at = 20 + (vlen + 3) // 4 * 4
    return xid, rec[at + 4:]


def sanrep_calls(capture, stream_dir, decode):
    """Every call of the replication program with its reply, in order, checked by libtirpc: yields
    (proc, vers, cred flavour, argument bytes, reply status, result bytes). Exits on a fault."""
    if stream_dir not in sys.path:
        sys.path.insert(0, stream_dir)
    import rudp_stream

    conns = list(rudp_stream.connections(capture).values())
    if len(conns) != 1:
        sys.exit("connections: %d" % len(conns))
    calls = rudp_stream.records(conns[0]["c"].stream())
    replies = rudp_stream.records(conns[0]["s"].stream())
    frames = b"".join(d + struct.pack(">I", len(r)) + r for d, rs in ((b"C", calls), (b"R", replies)) for r in rs)
    r = subprocess.run([decode], input=frames, stdout=subprocess.PIPE, timeout=300)
    lines = r.stdout.decode().splitlines()
    if r.returncode != 0 or len(lines) != len(calls) + len(replies):
        sys.exit("libtirpc: %r" % lines[:20])
    answers = {}
    for rec, line in zip(replies, lines[len(calls):]):
        xid, results = reply_parts(rec)
        m = re.search(r"stat=(\w+)", line)
        answers[xid] = (m.group(1) if m else line, results)
    for rec, line in zip(calls, lines):
        xid, prog, vers, proc, cflav, args = call_parts(rec)
        if prog != SANREP:
            continue
        if "prog=%d vers=%d proc=%d cred=%d/" % (prog, vers, proc, cflav) not in line:
            sys.exit("libtirpc reads the call otherwise: %s" % line)
        if xid not in answers:
            sys.exit("call %d has no reply" % proc)
        stat, results = answers[xid]
        yield proc, vers, cflav, args, stat, results


def main():
    capture, stream_dir, decode = sys.argv[1:4]
    for proc, vers, cflav, args, stat, results in sanrep_calls(capture, stream_dir, decode):
        text = "call %d vers %d cred %d args" % (proc, vers, cflav)
        if proc == 13:
            text += "".join(" %d" % w for w in words(args[:12])) + " data %d" % (len(args) - 12)
        else:
            text += "".join(" %d" % w for w in words(args))
        text += " reply %s results" % stat + "".join(" %d" % w for w in words(results or b""))
        print(text)


if __name__ == "__main__":
    main()
