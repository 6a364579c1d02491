#!/usr/bin/env python3
"""The partner fake's primary role on a quorum disk shared with a second system root, in private
namespaces with a dummy device for its address: a request on the disk answered by release (5, the delay,
3, the address dropped), confirm (5 only) or ignore; "ready" on standard input and in <state>/control;
a received status 1 with ip_reacquire serving again; and a restart on a disk that says 3 leaving the
address alone. The disk is read under the other root; the journal gives the order and the times.

Usage: primary_role.py SAN_TREE STORDEV FAKE_PARTNER QLNRPC_CALL
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
from quorum_pair import GUID, QuorumPair  # noqa: E402

ADDR, VIP, DEV = "127.0.0.2", "127.0.0.50", "d1"
DES_HASH = "abJnggxhB/yWI"  # crypt("password", "ab")
HEALTH_BYTES, STATUS_AT, IP_REACQUIRE_AT = 1036, 8, 37
failures = []


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def wait_for(cond, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def has_address():
    out = subprocess.run(["ip", "-brief", "addr", "show", "dev", DEV], capture_output=True, text=True).stdout
    return (VIP + "/") in out


class Fake:
    def __init__(self, top, pair, fake, on_request, delay_ms=300):
        self.state = top + "/state"
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        self.users = top + "/users"
        with open(self.users, "w") as f:
            f.write("admin:%s\n" % DES_HASH)
        os.chmod(self.users, 0o600)
        args = [fake, "--host", ADDR, "--port", "11580", "--state", self.state, "--users", self.users, "--name",
                "prim", "--primary-role", "--quorum-guid", GUID, "--on-request", on_request, "--release-delay-ms",
                str(delay_ms), "--vip", VIP, "--vip-dev", DEV]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=pair.env(1))
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise SystemExit("the partner fake did not start: %r" % line)

    def role(self):
        """(monotonic seconds, text) of every transition journaled."""
        out = []
        for line in open(self.state + "/calls.log").read().splitlines():
            f = line.split(" ", 2)
            if len(f) == 3 and f[1] == "role":
                out.append((float(f[0]), f[2]))
        return out

    def texts(self):
        return [t for _, t in self.role()]

    def status(self):
        data = open(self.state + "/health", "rb").read()
        return data[STATUS_AT] if len(data) == HEALTH_BYTES else -1

    def say(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def send_status(top, call, fake, status, reacquire):
    image = bytearray(open(fake.state + "/health", "rb").read())
    image[STATUS_AT] = status
    image[IP_REACQUIRE_AT] = reacquire
    path, pw = top + "/sent", top + "/pw"
    with open(path, "wb") as f:
        f.write(image)
    with open(pw, "w") as f:
        f.write("password\n")
    os.chmod(pw, 0o600)
    r = subprocess.run([call, "--server", ADDR, "--port", "11580", "--user", "admin", "--password-file", pw,
                        "--proc", "301", "--host", "sec", "--health-file", path], capture_output=True, text=True,
                       timeout=30)
    return r.stdout + r.stderr


def main():
    isolate.enter()
    san_tree, stordev, fake_bin, call = sys.argv[1:5]
    # A dummy device, or one end of a veth pair where the kernel has no dummy driver.
    if subprocess.run(["ip", "link", "add", DEV, "type", "dummy"], capture_output=True).returncode != 0:
        subprocess.run(["ip", "link", "add", DEV, "type", "veth", "peer", "name", DEV + "p"], check=True)
        subprocess.run(["ip", "link", "set", DEV + "p", "up"], check=True)
    subprocess.run(["ip", "link", "set", DEV, "up"], check=True)

    with tempfile.TemporaryDirectory(prefix="primary-role.") as top:
        pair = QuorumPair(top + "/roots", san_tree, stordev)
        pair.set_state(0, 1)
        fake = Fake(top, pair, fake_bin, "release")
        try:
            expect(wait_for(has_address), "serving at start: the address is on the device")
            expect(fake.status() == 1, "health status 1 at start")
            pair.set_state(0, 4)  # the secondary's request, under its own root
            expect(wait_for(lambda: pair.state(0) == 3), "the disk goes to 3 (read under the other root)")
            expect(wait_for(lambda: not has_address()), "the address is dropped")
            # The fake notes the removal once `ip` has ended, a moment after the address went.
            wait_for(lambda: "address del %s/32 dev %s" % (VIP, DEV) in fake.texts())
            role = fake.role()
            texts = [t for _, t in role]
            want = ["request by quorum: release", "quorum 5", "health status 5", "quorum 3", "health status 3",
                    "released", "address del %s/32 dev %s" % (VIP, DEV)]
            got = [t for t in texts if t in want]
            expect(got == want, "release in order: %r" % texts)
            when = dict((t, s) for s, t in role)
            expect(when["quorum 3"] - when["quorum 5"] >= 0.3, "3 at least the delay after 5")
            pair.set_state(0, 3)  # the secondary's own down mark while it holds the role
            fake.say("ready")
            expect(wait_for(lambda: fake.status() == 2), "ready on standard input: health status 2")
            expect(fake.texts().count("request by quorum: release") == 1, "one request answered once: %r" % fake.texts())
            out = send_status(top, call, fake, 1, 1)
            expect("result 0" in out, "301 accepted: %r" % out)
            expect(wait_for(has_address), "status 1 with ip_reacquire: the address is back")
            expect(fake.status() == 1 and "serving" in fake.texts(), "serving again")
            with open(fake.state + "/control", "w") as f:
                f.write("ready\n")
            expect(wait_for(lambda: fake.status() == 2), "ready in the control file: health status 2")
            expect(wait_for(lambda: not os.path.exists(fake.state + "/control")), "the control file is taken")
        finally:
            fake.stop()

        # A restart on a disk that records the primary as down: the address stays away.
        subprocess.run(["ip", "addr", "flush", "dev", DEV], check=True)
        pair.set_state(0, 3)
        fake = Fake(top, pair, fake_bin, "release")
        try:
            expect(wait_for(lambda: "address withheld (quorum 3)" in fake.texts()), "address withheld at 3")
            expect(not has_address(), "no address on the device")
        finally:
            fake.stop()

        for word, final in (("confirm", 5), ("ignore", 4)):
            os.unlink(top + "/state/calls.log")
            subprocess.run(["ip", "addr", "flush", "dev", DEV], check=True)
            pair.set_state(0, 1)
            fake = Fake(top, pair, fake_bin, word)
            try:
                pair.set_state(0, 4)
                expect(wait_for(lambda: "request by quorum: %s" % word in fake.texts()), "%s: request seen" % word)
                expect(wait_for(lambda: pair.state(0) == final), "%s: the disk says %d" % (word, final))
                expect("released" not in fake.texts() and has_address(), "%s: nothing released" % word)
            finally:
                fake.stop()

    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
