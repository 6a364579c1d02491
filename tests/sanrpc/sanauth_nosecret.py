#!/usr/bin/env python3
"""No secret reaches a trace, a log or a trace ring image: after the sanauth_e2e runs, every file they
left (trace lines, trace ring images, outputs, the identity manager's log, the trace library's files)
is searched for each machine secret of the runs and for every MAC secret and RC4 key derived from
them, as raw bytes and in hexadecimal. The keys are derived by sanauth_ref from the randoms of each
authentication exchange in the runs' captures, for each secret the runs used.

  sanauth_nosecret.py ARTIFACT_FOLDER
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rudp_stream  # noqa: E402
import sanauth_ref  # noqa: E402

SECRET_FILES = ("table", "secret", "wrong.secret")  # where the secrets are, by design


def secrets_of(folder):
    out = set()
    for name in ("secret", "wrong.secret"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            out.add(bytes.fromhex(open(path).read().strip()))
    return out


def keys_of(capture, secrets):
    """Every MAC secret and RC4 key of the capture's sessions, for each secret."""
    found = set()
    sessions = 0
    for conn in rudp_stream.connections(capture).values():
        calls, _ = sanauth_ref.split_records(conn["c"].stream())
        replies, _ = sanauth_ref.split_records(conn["s"].stream())
        if not calls or not replies:
            continue
        try:
            _proc, cipher, _name, client_random, _addr = sanauth_ref.sanauth_call(calls[0])
        except AssertionError:
            continue  # no exchange on this connection
        reply = sanauth_ref.sanauth_reply(replies[0])
        if reply is None:
            continue  # the exchange failed: nothing was derived from it
        server_random = reply[1]
        sessions += 1
        for m in secrets:
            k = sanauth_ref.Keys(m, server_random, client_random, cipher)
            found |= {k.mac_c2s, k.mac_s2c, k.rc4_c2s, k.rc4_s2c}
    return found, sessions


def needles(values):
    out = {}
    for v in values:
        out[v] = "raw"
        out[v.hex().encode()] = "hex"
        out[v.hex().upper().encode()] = "HEX"
    return out


def main():
    top = sys.argv[1]
    runs = sorted(d for d in os.listdir(top) if os.path.isdir(os.path.join(top, d)))
    assert runs, "no runs in %s" % top
    values, sessions, searched, rings, traces = set(), 0, 0, 0, 0
    files = []
    for run in runs:
        folder = os.path.join(top, run)
        secrets = secrets_of(folder)
        assert secrets, "no secrets in %s" % folder
        values |= secrets
        capture = os.path.join(folder, "capture")
        if os.path.exists(capture):
            keys, n = keys_of(capture, secrets)
            values |= keys
            sessions += n
        for base, _dirs, names in os.walk(folder):
            for name in names:
                if base == folder and (name in SECRET_FILES or name == "capture"):
                    continue
                files.append(os.path.join(base, name))
    assert sessions >= 2, "only %d keyed sessions found in the captures" % sessions
    look = needles(values)
    bad = []
    for path in files:
        data = open(path, "rb").read()
        searched += 1
        rings += path.endswith(".ring") and len(data) == 102456
        traces += path.endswith(".trace") and b"SANAUTH" in data
        for needle, form in look.items():
            if needle in data:
                bad.append("%s holds a secret value (%s)" % (path, form))
    assert rings >= 4 and traces >= 4, ("too few ring images or traces to be a check", rings, traces)
    assert not bad, "\n".join(bad)
    print("%d files searched (%d ring images, %d traces) for %d values of %d sessions: none found" %
          (searched, rings, traces, len(values), sessions))


if __name__ == "__main__":
    main()
