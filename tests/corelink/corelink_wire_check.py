#!/usr/bin/env python3
"""An independent client of the command IPC, written from the wire format in corelink.h.

Starts the peer program as a server on a private system root, sends good and malformed frames
over the socket and checks the answers, the socket's and its folder's modes, and removal at stop.
Usage: corelink_wire_check.py PATH/TO/corelink_peer
"""
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile

REQ_MAGIC, ANS_MAGIC, VERSION = 0x434C5251, 0x434C414E, 1
CARRIED = 1
CMD_MIXED = 221
# CLT_MIXED, native x86-64 layout: six int32, five pointers, uint32, int32.
MIXED_FMT = "=6i5QIi"
MIXED_SIZE = struct.calcsize(MIXED_FMT)
ENTRY_SIZE = 16  # CLT_ENTRY: uint32 id, char[12] name

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def seg(slot, data):
    return struct.pack("=IIQ", slot, 0, len(data)) + data


def request(code, segs, magic=REQ_MAGIC, version=VERSION, pipe=b""):
    body = b"".join(segs)
    head = struct.pack("=IIIiIIQ", magic, version, 0, code, len(segs), 0, len(body))
    return head + pipe.ljust(40, b"\0") + body


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        try:
            chunk = s.recv(n - len(out))
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return None
        out += chunk
    return out


def call(path, frame):
    """Sends one frame; (result, {slot: bytes}) or None when the server closed without answering."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(frame)
    s.shutdown(socket.SHUT_WR)
    head = recv_exact(s, 24)
    if head is None:
        s.close()
        return None
    magic, version, result, nseg, blen = struct.unpack("=IIiIQ", head)
    check(magic == ANS_MAGIC and version == VERSION, "answer magic and version")
    body = recv_exact(s, blen) if blen else b""
    s.close()
    segs, at = {}, 0
    for _ in range(nseg):
        slot, reserved, n = struct.unpack_from("=IIQ", body, at)
        at += 16
        segs[slot] = body[at:at + n]
        at += n
    check(at == blen, "answer body length matches its segments")
    return result, segs


def main():
    peer = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="bvroot.") as root:
        env = dict(os.environ, BVROOT=root)
        srv = subprocess.Popen([peer, "serve"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            check(srv.stdout.readline().strip() == b"ready", "server ready")
            path = root + "/var/run/corelink/mgtcmd.sock"
            st = os.lstat(path)
            check(stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600, "socket is 0600")
            st = os.lstat(os.path.dirname(path))
            check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700, "socket folder is 0700")

            # Flat record: code 5 flips the bytes and answers -22.
            rec = bytes(range(16))
            ans = call(path, request(5, [seg(0, rec)]))
            check(ans is not None and ans[0] == -22, "code 5 answers -22")
            check(ans and ans[1].get(0) == bytes(b ^ 0xFF for b in rec), "code 5 record comes back flipped")

            # Code 100 with every field kind.
            data_in = bytes(range(100))
            inout = bytes(2 * i for i in range(32))
            mixed = struct.pack(MIXED_FMT, 100, 64, 0, 32, 3, 0, CARRIED, CARRIED, CARRIED, 0, 0, 0, 0)
            env100 = struct.pack("=iiQ", CMD_MIXED, 0, CARRIED)
            frame = request(100, [seg(0, env100), seg(1, mixed), seg(2, data_in), seg(4, inout)],
                            pipe=b".qstapedesk1")
            ans = call(path, frame)
            check(ans is not None and ans[0] == 0, "code 100 answers 0")
            if ans:
                segs = ans[1]
                check(sorted(segs) == [0, 1, 3, 4, 5], "answer carries record, sub-record, out, inout, list")
                check(segs.get(0) == struct.pack("=iiQ", CMD_MIXED, 0, 0), "envelope back with pCmd 0")
                f = struct.unpack(MIXED_FMT, segs.get(1, bytes(MIXED_SIZE)))
                check(f[2] == 32 and f[5] == 5, "out count and list count set by the handler")
                check(f[6:11] == (0, 0, 0, 0, 0), "no server address in the answer")
                check(f[11] == sum(data_in) and f[12] == 1, "handler saw the in data, null list and context")
                check(segs.get(3) == bytes(0xA0 + i for i in range(32)), "out: only the bytes counted")
                check(segs.get(4) == bytes(b + 1 for b in inout), "inout changed by the handler")
                lst = segs.get(5, b"")
                check(len(lst) == 3 * ENTRY_SIZE, "list bounded by the caller's room")
                ids = [struct.unpack_from("=I", lst, i * ENTRY_SIZE)[0] for i in range(len(lst) // ENTRY_SIZE)]
                check(ids == [100, 101, 102], "list entries")

            # Malformed frames: each connection is closed unanswered; the server goes on.
            bad = [
                request(5, [seg(0, rec)], version=2),
                request(100, [seg(0, env100[:8])]),
                request(100, [seg(0, env100), seg(1, mixed), seg(2, data_in[:50]), seg(4, inout)]),
                request(5, [seg(1, rec)]),
            ]
            for i, frame in enumerate(bad):
                check(call(path, frame) is None, "malformed frame %d closed without an answer" % i)
            ans = call(path, request(5, [seg(0, rec)]))
            check(ans is not None and ans[0] == -22, "good call after malformed frames")
        finally:
            srv.stdin.close()
            rc = srv.wait(timeout=30)
        check(rc == 0, "server stopped cleanly")
        check(not os.path.exists(root + "/var/run/corelink/mgtcmd.sock"), "socket removed at stop")
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("wire format checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
