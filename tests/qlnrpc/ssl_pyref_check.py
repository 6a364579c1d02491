#!/usr/bin/env python3
"""Checks the secure channel's derivations (through qlnrpc_ssl_probe) against sslref.py and the RC4 of
recstream_decode.py: master secret, key block, both Finished pairs, both proofs, the machine secret and
the machine-name hash, for fixed inputs over both group sizes."""

import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recstream_decode  # noqa: E402
import sslref  # noqa: E402

PROBE = sys.argv[1]
failures = []
rnd = random.Random(20534352)

cases = [
    (64, b"abJnggxhB/yWI", "standby-server-with-a-rather-long-name-1"),
    (128, b"$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/", "m1"),
    (128, b"$1$saltsalt$" + b"x" * 107, "a" * 31),
]
for pre_len, crypt_hash, name in cases:
    pre = rnd.randbytes(pre_len)
    cr, sr, msr, mcr = (rnd.randbytes(32) for _ in range(4))
    cmsgs = rnd.randbytes(rnd.randrange(40, 200))
    smsgs = rnd.randbytes(rnd.randrange(40, 400))
    out = subprocess.run([PROBE, f"pre={pre.hex()}", f"cr={cr.hex()}", f"sr={sr.hex()}", f"cmsgs={cmsgs.hex()}",
                          f"smsgs={smsgs.hex()}", f"hash={crypt_hash.decode()}", f"msr={msr.hex()}",
                          f"mcr={mcr.hex()}", f"name={name}"], check=True, capture_output=True, text=True).stdout
    got = dict(line.split() for line in out.splitlines())

    master = sslref.master_secret(pre, cr, sr)
    keys = sslref.key_block(master, cr, sr)
    cproof, sproof = sslref.proofs(crypt_hash, master, cr, sr)
    want = {
        "master": master,
        "client_mac_key": keys["client_mac"],
        "server_mac_key": keys["server_mac"],
        "client_key_stream": recstream_decode.RC4(keys["client_key"]).apply(bytes(32)),
        "server_key_stream": recstream_decode.RC4(keys["server_key"]).apply(bytes(32)),
        "client_finished": sslref.finished(cmsgs, sslref.SENDER_CLIENT, master),
        "server_finished": sslref.finished(smsgs, sslref.SENDER_SERVER, master),
        "client_proof": cproof,
        "server_proof": sproof,
        "machine_secret": sslref.machine_secret(master, msr, mcr),
        "unicode_name": sslref.unicode_name(name),
        "name_hash": sslref.hash_machine_name(name),
    }
    for key, value in want.items():
        if got.get(key) != value.hex():
            failures.append(f"premaster of {pre_len}, {key}: got {got.get(key)}, want {value.hex()}")

# A name that differs only after its 31st character hashes the same.
if sslref.hash_machine_name("x" * 31 + "tail-one") != sslref.hash_machine_name("x" * 31 + "tail-two"):
    failures.append("the reference hashes characters beyond the 31st")

for f in failures:
    print(f)
print("ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
