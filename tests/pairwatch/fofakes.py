#!/usr/bin/env python3
"""The fakes of the monitor's outside programs, in private namespaces: the log line of every run, the
rules file, IPaddr on a real device, gping against loopback, fopkg's packages, and refused arguments.

Usage: fofakes.py PAIRWATCH FAKE_SELFMON MGR_FAKE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
import pwhome  # noqa: E402

failures = []
NAMES = ("IPaddr", "gping", "fopkg", "rebootf", "logger", "forceTakeOver", "preTakeOver", "postTakeOver",
         "preReturnBack", "postReturnBack")


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def run(h, name, *args, cwd=None):
    return subprocess.run([h.home + "/bin/" + name] + list(args), env=h.env, cwd=cwd or h.top,
                          capture_output=True, text=True, timeout=30).returncode


def addresses(dev):
    return subprocess.run(["ip", "-brief", "addr", "show", "dev", dev], capture_output=True, text=True).stdout


def main():
    isolate.enter()
    pwhome.tools_from_argv()
    h = pwhome.Home()
    try:
        # Every fake logs one line a run: its name, argument vector and working directory.
        for name in NAMES:
            if name not in ("IPaddr", "gping", "fopkg"):
                run(h, name, "one", "two words")
        log = h.fakelog()
        expect([r["name"] for r in log] == [n for n in NAMES if n not in ("IPaddr", "gping", "fopkg")],
               "one line a run: %r" % [r["name"] for r in log])
        expect(all(r["argv"][1:] == ["one", "two words"] and r["cwd"] == h.top and r["pid"] > 0 for r in log),
               "argv, cwd and pid logged")
        expect(os.path.isfile(h.home + "/bin/brevanio"), "the management fake installed as brevanio")

        # Rules: IPaddr fails twice, then passes; fopkg's check answers what the rules say.
        h.write(h.home + "/etc/fofakes.rules",
                "# name pattern exit times\nIPaddr *start 1 2\nfopkg *check 3\ndevice lo prefix 32\n")
        got = [run(h, "IPaddr", "10.9.9.9", "start") for _ in range(3)]
        expect(got == [1, 1, 0], "IPaddr failing twice then passing: %r" % got)
        expect("10.9.9.9/32" in addresses("lo"), "the address is on the device: %r" % addresses("lo"))
        expect(run(h, "IPaddr", "10.9.9.9", "start") == 0, "an address already there counts as started")
        expect(run(h, "IPaddr", "10.9.9.9", "status") == 0, "status of a started address")
        expect(run(h, "IPaddr", "10.9.9.9", "stop") == 0 and "10.9.9.9" not in addresses("lo"),
               "stop removes it")
        expect(run(h, "IPaddr", "10.9.9.9", "status") == 1, "status of a stopped address")
        expect(run(h, "IPaddr", "10.9.9.9", "stop") == 0, "an absent address counts as stopped")
        expect(run(h, "fopkg", h.top, "check") == 3, "fopkg check from the rules")

        # forceTakeOver's fence: the request on one FIFO, the answer on the other.
        fifo, reply = h.top + "/fence", h.top + "/fence.reply"
        os.mkfifo(fifo)
        os.mkfifo(reply)
        with open(h.home + "/etc/fofakes.rules", "a") as f:
            f.write("fence %s %s\n" % (fifo, reply))
        fence = subprocess.Popen([h.home + "/bin/forceTakeOver"], env=h.env, cwd=h.top)
        with open(fifo) as f:
            asked = f.readline()
        with open(reply, "w") as f:
            f.write("done\n")
        expect(asked == "fence primary\n" and fence.wait(timeout=30) == 0, "the fence asked and answered: %r"
               % asked)

        # gping: any address that answers one ping.
        expect(run(h, "gping", "h127.0.0.1") == 0, "gping 127.0.0.1")
        expect(run(h, "gping", "10.77.0.1", "g127.0.0.1", "", "", "", "") == 0, "gping: any one answers")
        expect(run(h, "gping", "10.77.0.1") == 1, "gping: an address nobody holds")

        # fopkg: pack, then unpack elsewhere.
        src, dst = h.top + "/src", h.top + "/dst"
        os.makedirs(src)
        os.makedirs(dst)
        files = {"brevan.conf": b"<Tessel/>\n", "brevan.dat": b"\x00\x01dyn", "brevan.ssv": bytes(range(256))}
        for n, data in files.items():
            with open(os.path.join(src, n), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(src, n), 0o644)
        expect(run(h, "fopkg", src, "pack") == 0, "fopkg pack")
        listing = subprocess.run(["tar", "-tzf", src + "/fo.gz"], capture_output=True, text=True).stdout.split()
        expect(sorted(listing) == sorted(files), "tar -tzf lists the three: %r" % listing)
        expect(os.stat(src + "/fo.gz").st_mode & 0o777 == 0o600, "the package is 0600")
        expect(run(h, "fopkg", src, "packfo") == 0 and os.path.isfile(src + "/fostg.gz"), "fopkg packfo")
        subprocess.run(["cp", src + "/fo.gz", dst], check=True)
        expect(run(h, "fopkg", dst, "unpack") == 0, "fopkg unpack")
        for n, data in files.items():
            p = os.path.join(dst, n)
            ok = os.path.isfile(p) and open(p, "rb").read() == data and os.stat(p).st_mode & 0o777 == 0o600
            expect(ok, "%s unpacked byte-equal, 0600" % n)
        expect(run(h, "fopkg", dst, "unpacklatest") == 0, "fopkg unpacklatest")

        # Bad arguments: logged, exit 2, nothing done.
        before = addresses("lo")
        bad = [("IPaddr", "-x", "start"), ("IPaddr", "1.2.3.4;id", "start"), ("IPaddr", "1.2.3.4", "begin"),
               ("IPaddr", "256.1.1.1", "start"), ("gping", "1.2.3.4;id"), ("gping", "-x"),
               ("fopkg", "-x", "pack"), ("fopkg", h.top + "/missing", "pack"), ("fopkg", src, "pack;id")]
        for args in bad:
            expect(run(h, *args) == 2, "refused: %r" % (args,))
        refused = [r for r in h.fakelog() if "refused" in r]
        expect(len(refused) == len(bad), "each refusal logged")
        expect(addresses("lo") == before, "nothing done")
    finally:
        h.close()
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
