#!/usr/bin/env python3
"""Checks the crypto module (through qlncrypto_probe) against the openssl command line: RC4 key
streams, MD5 and SHA-1 of files, MD5-crypt and the primality of the 512-bit prime."""

import os
import random
import subprocess
import sys
import tempfile

PROBE, OPENSSL = sys.argv[1], sys.argv[2]
failures = []


def run(*args, data=None):
    return subprocess.run(list(map(str, args)), check=True, capture_output=True, input=data).stdout


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got}, want {want}")


rnd = random.Random(4711)
with tempfile.TemporaryDirectory() as tmp:
    # RC4: openssl enciphers zeros with 16-byte keys (it pads shorter ones), which the protocol uses.
    zeros = os.path.join(tmp, "zeros")
    with open(zeros, "wb") as f:
        f.write(bytes(1040))
    for key in [bytes(range(1, 17))] + [rnd.randbytes(16) for _ in range(3)]:
        ref = run(OPENSSL, "enc", "-rc4", "-K", key.hex(), "-nosalt", "-provider", "legacy", "-provider",
                  "default", "-in", zeros).hex()
        check(f"rc4 {key.hex()}", run(PROBE, "rc4", key.hex(), 1040).decode().strip(), ref)

    # Digests over files around the block boundaries.
    for n in (0, 1, 55, 56, 63, 64, 65, 127, 128, 1000, 100000):
        path = os.path.join(tmp, f"data{n}")
        with open(path, "wb") as f:
            f.write(rnd.randbytes(n))
        for alg in ("md5", "sha1"):
            ref = run(OPENSSL, "dgst", "-" + alg, "-r", path).decode().split()[0]
            check(f"{alg} of {n} bytes", run(PROBE, alg, path).decode().strip(), ref)

# MD5-crypt: openssl has its own implementation, independent of libcrypt.
for pw, salt in (("password", "saltsalt"), ("", "ab"), ("a much longer pass phrase than eight", "x.y/Z09"),
                 ("pw", "")):
    ref = run(OPENSSL, "passwd", "-1", "-salt", salt, pw).decode().strip()
    check(f"md5-crypt {pw!r} {salt!r}", run(PROBE, "hash", pw, "$1$" + salt + "$").decode().strip(), ref)

p512 = run(PROBE, "primes").decode().split()[0]
check("DH_p512 prime", run(OPENSSL, "prime", "-hex", p512).decode().strip().endswith("is prime"), True)

for f in failures:
    print("FAIL", f)
print("openssl:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
