#!/usr/bin/env python3
"""Checks the crypto module (through qlncrypto_probe) against qlnref.py: the MAC and its sequence, the
random pool on the fixed entropy stream, RC4, Diffie-Hellman for both groups and the two primes."""

import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qlnref  # noqa: E402

PROBE = sys.argv[1]
failures = []


def probe(*args):
    return subprocess.run([PROBE, *map(str, args)], check=True, capture_output=True, text=True).stdout.split()


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got}, want {want}")


rnd = random.Random(1729)

# MAC: a run of fragments of assorted lengths, from sequence 0 and from just below the wrap.
for start in (0, 2**64 - 2):
    key = rnd.randbytes(16)
    msgs = [rnd.randbytes(n) for n in (0, 1, 4, 12, 63, 64, 65, 3996)]
    out = probe("mac", key.hex(), start.to_bytes(8, "big").hex(), *[m.hex() for m in msgs])
    want = [qlnref.ssl3_mac(key, (start + i) % 2**64, 23, len(m), m).hex() for i, m in enumerate(msgs)]
    check(f"mac from {start:#x}", out[:-1], want)
    check(f"sequence after {start:#x}", out[-1], ((start + len(msgs)) % 2**64).to_bytes(8, "big").hex())

# Random pool on the fixed stream.
pool = qlnref.Pool()
want = [(pool.get_random() if i % 2 == 0 else pool.get_random32()).hex() for i in range(12)]
check("pool", probe("pool", 12), want)

# RC4 over a random key of each length the module is asked to take.
for n in (1, 5, 16, 32):
    key = rnd.randbytes(n)
    check(f"rc4 key of {n}", probe("rc4", key.hex(), 1100), [qlnref.rc4(key, 1100).hex()])

# The primes: as published, and prime.
p512, p1024 = probe("primes")
check("DH_p512", int(p512, 16), qlnref.P512)
check("DH_p1024", int(p1024, 16), qlnref.P1024)
for name, p in (("p512", qlnref.P512), ("p1024", qlnref.P1024)):
    check(f"{name} is prime", qlnref.miller_rabin(p), True)

# Diffie-Hellman on fresh key pairs and on random public values.
for bits, (p, n) in qlnref.GROUPS.items():
    for _ in range(3):
        priv, pub = probe("dhpair", bits)
        x = int(priv, 16)
        check(f"dh{bits} public", pub, pow(2, x, p).to_bytes(n, "big").hex())
        y = pow(2, rnd.randrange(2, p - 1), p)
        sec = probe("dhsecret", bits, y.to_bytes(n, "big").hex(), priv)
        check(f"dh{bits} secret", sec, [pow(y, x, p).to_bytes(n, "big").hex()])

for f in failures:
    print("FAIL", f)
print("pyref:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
