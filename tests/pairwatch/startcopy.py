#!/usr/bin/env python3
"""The monitor's start without a copy of the primary's configuration, in private namespaces, against a
partner fake at port 11580 of 127.0.0.2 with this server registered by scl-register: the first copy
made (the package unpacked into a 0700 folder, 13002, the daemon running), and a primary that refuses
the copy five times (five 13302 with "5", 13308, exit 1, no daemon).

Usage: startcopy.py PAIRWATCH FAKE_SELFMON MGR_FAKE FAKE_PARTNER SCL_REGISTER
"""
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
import pwhome  # noqa: E402
from pwhome import alive, read  # noqa: E402

ADDR = "127.0.0.2"
DES_HASH = "abJnggxhB/yWI"  # crypt("password", "ab")
failures = []


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


class Partner:
    def __init__(self, h, fake, faults=()):
        self.state = h.top + "/partner"
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        users = h.top + "/users"
        with open(users, "w") as f:
            f.write("admin:%s\n" % DES_HASH)
        os.chmod(users, 0o600)
        args = [fake, "--host", ADDR, "--port", "11580", "--state", self.state, "--users", users,
                "--name", pwhome.PRIMARY]
        for fault in faults:
            args += ["--fault", fault]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=h.env)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise SystemExit("the partner fake did not start: %r" % line)

    def put(self, name, data):
        tmp = self.state + "/." + name
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, self.state + "/" + name)

    def calls(self, proc):
        return [l for l in read(self.state + "/calls.log").splitlines() if " proc %d " % proc in l]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def setup(h, fake, register, faults=()):
    p = Partner(h, fake, faults)
    pw = h.top + "/pw"
    with open(pw, "w") as f:
        f.write("password\n")
    os.chmod(pw, 0o600)
    r = subprocess.run([register, "--host", ADDR, "--server-name", pwhome.PRIMARY, "--machine", pwhome.NODE,
                        "--user", "admin", "--password-file", pw], capture_output=True, text=True, env=h.env,
                       timeout=30)
    expect(r.returncode == 0 and r.stdout == "result 0\n", "registered: %r %r" % (r.stdout, r.stderr))
    src = h.top + "/pkg"
    os.makedirs(src)
    for name in ("brevan.conf", "brevan.dat", "brevan.ssv"):
        with open(src + "/" + name, "w") as f:
            f.write("<%s of the primary>\n" % name)
    subprocess.run([h.home + "/bin/fopkg", src, "pack"], check=True, env=h.env)
    p.put("static.conf", open(src + "/fo.gz", "rb").read())
    return p


def main():
    isolate.enter()
    pwhome.tools_from_argv()
    fake, register = sys.argv[4:6]
    conf = pwhome.tessel(interfaces=(("10.0.0.10", ADDR, 0),))

    h = pwhome.Home(conf=conf, primary_copy=False)
    p = None
    try:
        p = setup(h, fake, register)
        rc, out, err = h.run([])
        expect(rc == 0, "a start with a copy made returns 0 (%d, %r)" % (rc, err))
        folder = h.home + "/etc/" + pwhome.PRIMARY
        expect(stat.S_IMODE(os.lstat(folder).st_mode) == 0o700, "the primary's folder is 0700")
        expect(stat.S_IMODE(os.lstat(folder + "/fo.gz").st_mode) == 0o600, "fo.gz is 0600")
        expect(read(folder + "/brevan.conf") == "<brevan.conf of the primary>\n", "brevan.conf unpacked")
        expect(len(p.calls(302)) == 1, "one procedure 302")
        expect([e[2] for e in h.events()].count(13002) == 1, "13002 recorded once")
        pid = h.daemon_pid()
        expect(pid > 0 and alive(pid), "the daemon runs")
        rc, _, _ = h.run(["-k"])
        expect(rc == 0, "-k stops it")
    finally:
        if p:
            p.stop()
        h.close()

    h = pwhome.Home(conf=conf, primary_copy=False)
    p = None
    try:
        p = setup(h, fake, register, faults=("status:302=5*5",))
        rc, out, err = h.run([])
        expect(rc == 1, "a start whose copy fails five times exits 1 (%d)" % rc)
        ev = h.events()
        failed = [e for e in ev if e[2] == 13302]
        expect(len(failed) == 5 and all(e[4] == ["5"] for e in failed), "five 13302 with 5: %r" % failed)
        expect([e[2] for e in ev].count(13308) == 1, "13308 recorded")
        expect(len(p.calls(302)) == 5, "five procedure 302 calls")
        expect(h.daemon_pid() <= 0, "no daemon")
    finally:
        if p:
            p.stop()
        h.close()

    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
