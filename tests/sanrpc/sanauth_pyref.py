#!/usr/bin/env python3
"""The session values of the layer (sanauth_probe) against the independent reference (sanauth_ref):
key blocks, MAC secrets, RC4 keys and their first key-stream bytes, and MACs of byte runs, for fixed
master secrets and randoms and each cipher type; the client-to-server key stream also against
openssl's RC4.

  sanauth_pyref.py SANAUTH_PROBE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sanauth_ref  # noqa: E402

PROBE = sys.argv[1]


def lines_of(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode == 0, (cmd[:1], r.returncode)
    return r.stdout.splitlines()


def openssl_stream(key, n):
    r = subprocess.run(["openssl", "enc", "-rc4", "-provider", "legacy", "-provider", "default", "-K", key.hex(),
                        "-nosalt"], input=bytes(n), stdout=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, "openssl enc -rc4 failed"
    return r.stdout


def main():
    cases = [
        (bytes(range(48)), bytes(range(100, 132)), bytes(range(200, 232)), 7),
        (bytes([0xA5] * 48), bytes(32), bytes([0xFF] * 32), 5),
        (bytes(range(1, 97, 2)), bytes(range(32)), bytes(range(32, 64)), 0),
    ]
    # Runs around a MAC field: a call of the 16-byte form, one longer than the 128 covered bytes, the
    # 20-byte form, a reply, and a run covering only the bytes before the field.
    call = bytes(range(60))
    long_call = bytes((i * 7) & 255 for i in range(400))
    reply = bytes((i * 13 + 1) & 255 for i in range(44))
    runs = [(call, 36, 44), (long_call, 36, 128), (long_call, 40, 100), (reply, 24, 28), (call, 36, 36)]
    run_args = []
    for msg, k, n in runs:
        run_args += [msg.hex(), str(k), str(n)]
    checked = 0
    for m, s, c, cipher in cases:
        args = [m.hex(), s.hex(), c.hex(), str(cipher)] + run_args
        got = lines_of([PROBE] + args)
        want = sanauth_ref.values(args)
        flat = [l for l in got if not l.startswith("mac-list ")]
        assert flat == want, "\n".join("%s | %s" % p for p in zip(flat, want) if p[0] != p[1])
        for line in got:
            if line.startswith("mac-list "):
                assert line.replace("mac-list", "mac") in want, line
        keys = sanauth_ref.Keys(m, s, c, cipher)
        stream = openssl_stream(keys.rc4_c2s, 32)
        assert "stream-c2s %s" % stream.hex() in got, ("openssl", stream.hex())
        checked += len(got)
    print("%d values equal to the reference and openssl's RC4" % checked)


if __name__ == "__main__":
    main()
