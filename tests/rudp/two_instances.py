#!/usr/bin/env python3
"""Two transport instances on one machine, each bound to its own loopback address on one port.

Node A listens on 127.0.0.2, node B on 127.0.0.3, both on the port A was given. A third listener with
no bind address must be refused (-98) instead of silently taking their traffic. Then A's and B's
addresses each send to the other, and every receiver must report the sender's SHA-256 and end within a
second of its sender."""
import os
import re
import subprocess
import sys
import time

XFER = sys.argv[1]
LIMIT = ["--time-limit", "30"]


def start_recv(addr, port):
    p = subprocess.Popen([XFER, "recv", "--listen", f"{addr}:{port}"] + LIMIT,
                         stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    return p, line


def digest(text, what):
    m = re.search(what + r" (\d+) bytes sha256 ([0-9a-f]{64})", text)
    assert m, text
    return m.group(1), m.group(2)


def main():
    a, line = start_recv("127.0.0.2", 0)
    m = re.match(r"listening 127\.0\.0\.2:(\d+)", line)
    assert m, line
    port = int(m.group(1))
    b, line = start_recv("127.0.0.3", port)
    assert line.startswith(f"listening 127.0.0.3:{port}"), line

    c = subprocess.run([XFER, "recv", "--listen", f"0.0.0.0:{port}"] + LIMIT, capture_output=True, text=True,
                       timeout=30)
    assert "listen failed -98" in c.stdout, c.stdout + c.stderr
    assert c.returncode == 1

    for sender_addr, target, node in (("127.0.0.2", "127.0.0.3", b), ("127.0.0.3", "127.0.0.2", a)):
        env = dict(os.environ, BVBINDADDR=sender_addr)
        s = subprocess.run([XFER, "send", "--to", f"{target}:{port}", "--bytes", str(3 << 20),
                            "--list-size", "65536", "--inflight", "4"] + LIMIT,
                           env=env, capture_output=True, text=True, timeout=40)
        assert s.returncode == 0, s.stdout + s.stderr
        ended = time.monotonic()
        out, _ = node.communicate(timeout=30)
        assert time.monotonic() - ended < 1.0, "receiver did not stop within a second"
        assert node.returncode == 0, out
        assert digest(out, "received") == digest(s.stdout, "sent"), (out, s.stdout)
        assert digest(out, "received")[0] == str(3 << 20)
    print("two instances: ok")


if __name__ == "__main__":
    main()
