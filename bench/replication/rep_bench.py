#!/usr/bin/env python3
"""Replication throughput between two tapecore instances on one machine, against what bounds it.

Sets up server A (127.0.0.2, the primary P) and server B (127.0.0.3, the replica R) as
tests/replication/two_instances.sh does, with a device of --mib MiB (256) filled from a seeded generator
with data LZO1X-1 shrinks to about half (tests/replication/rep_pattern.py), every chunk changed, and
measures in one run:
  1. raw LZO1X-1 compression of the same bytes (bench/replication/lzo_speed: 64 KiB blocks) on one
     thread and on as many threads as a server's delta workers (REP_WORKERS, 4);
  2. the transport's bulk throughput from 127.0.0.2 to 127.0.0.3 without hashing (rudp-xfer --no-digest,
     64 KiB lists, 4 in flight, the run's window);
  3. replication, uncompressed and compressed: announced bytes over the time from code 26 until
     "replica_fin" appears in A's management log (polled every 10 ms), cross-checked with event 1058's KB
     and by cmp of the two images.
The transport and the two runs alternate --rounds times (3); each round's figures and ratios are printed,
then the medians and the goals: compressed run >= 0.5 x (1) with the workers' threads, uncompressed
>= 0.8 x (2). Exits 1 when a run fails (the goals are reported, not enforced).

--cmdsout N sets A's blocks in flight (replication-cmdsout; 4 unless given) to show how the window bounds
a run.

  rep_bench.py BUILD_DIR [--mib N] [--rounds N] [--cmdsout N] [--keep]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests", "mgmt"))
sys.path.insert(0, os.path.join(SRC, "tests", "replication"))
import mgt_records  # noqa: E402

GD = "6a0b1c2d3e4f50617283940a1b2c3d4e"  # data disk
GC = "7a0b1c2d3e4f50617283940a1b2c3d4e"  # control disk
ADDR = {"A": "127.0.0.2", "B": "127.0.0.3"}
NAME = "primaryA"
SECRET = bytes((0x41 + i * 13) & 0xFF for i in range(48)).hex()
FIRST = 2048  # the device's first block on the data disk


class Bench:
    def __init__(self, build, mib, work):
        self.build, self.mib, self.work = build, mib, work
        self.sectors = mib * 2048
        self.procs = []

    def tool(self, *parts):
        return os.path.join(self.build, *parts)

    def root(self, n):
        return os.path.join(self.work, n)

    def fail(self, what):
        for n in "AB":
            t = os.path.join(self.root(n), "var/log/brevan/tapecore.trace")
            if os.path.exists(t):
                print("--- trace %s" % n)
                print("".join(open(t, errors="replace").readlines()[-20:]))
        sys.exit("FAIL: " + what)

    def spawn(self, argv, env=None, out=subprocess.DEVNULL):
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def env(self, n, **more):
        e = dict(os.environ, BVROOT=self.root(n))
        e.update(more)
        return e

    def run(self, n, *argv):
        r = subprocess.run(argv, env=self.env(n), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if r.returncode != 0:
            self.fail("%s on %s: %s" % (" ".join(argv[:3]), n, r.stdout.decode(errors="replace")))
        return r.stdout.decode()

    def mgt(self, n, code, rec):
        return self.run(n, self.tool("tools/mgtcmd/mgtcmd"), str(code), rec.hex())

    def vdisk(self, n, *args):
        self.run(n, self.tool("tools/vdiskctl/vdiskctl"), *[str(a) for a in args])

    def wait_for(self, what, pred, seconds, step=0.05):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if pred():
                return
            time.sleep(step)
        self.fail(what)

    # ---- the setting ----

    def make_root(self, n):
        r = self.root(n)
        for d in ("etc", "tmp", "var/log/brevan", "var/run"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        with open(os.path.join(r, "etc/san.xml"), "w") as f:
            f.write('''<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="100" fetch_wake_ms="100" workers="2"/>
  <disk name="data" backing="/var/san/data.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC000000%s" capacity="%dM" guid="%s">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="ctl" backing="/var/san/ctl.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC000001%s" capacity="4M" guid="%s">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
''' % (n, self.mib + 2, GD, n, GC))
        subprocess.run([self.tool("tools/san-tree/san-tree"), "--root", r], check=True)

    def start_idmgr(self):
        table = os.path.join(self.work, "idmgr.table")
        fd = os.open(table, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, ("%s 7 %s\n" % (NAME, SECRET)).encode())
        os.close(fd)
        out = os.path.join(self.work, "idmgr.out")
        for _ in range(240):  # the port is the machine's: another run may hold it
            with open(out, "w") as o:
                p = self.spawn([self.tool("tools/fake-idmgr/fake-idmgr"), "--table", table, "--time-limit", "1800"],
                               out=o)
            until = time.monotonic() + 10
            while time.monotonic() < until and p.poll() is None and "listening" not in open(out).read():
                time.sleep(0.05)
            if p.poll() is None:
                return
            time.sleep(0.5)
        self.fail("fake-idmgr did not start")

    def start(self, n):
        r = self.root(n)
        log = os.path.join(r, "var/log/brevan/fake-mgtd.log")
        open(log, "w").close()
        self.spawn([self.tool("tools/fake-mgtd/fake-mgtd"), "--log", log, "--rep-table", os.path.join(r, "tmp/rep.table")],
                   env=self.env(n))
        trace = os.path.join(r, "var/log/brevan/tapecore.trace")
        open(trace, "w").close()
        self.spawn([self.tool("zavivu-user/server/tapecore")], env=self.env(n, BVBINDADDR=ADDR[n]))
        self.wait_for("server %s did not start" % n,
                      lambda: "Completed Initialize TLE, ZAVivu Modules" in open(trace, errors="replace").read(), 20)

    def setup(self, pattern):
        for n in "AB":
            self.make_root(n)
        self.start_idmgr()
        self.start("A")
        self.start("B")
        last = FIRST + self.sectors - 1
        self.vdisk("B", "add-vdisk", 1, GD, FIRST, last)
        self.vdisk("B", "add-umap", 1, GC, 0, 4095)
        self.vdisk("B", "add-client", 1, 7, "0x402")
        self.mgt("B", 20, mgt_records.encode_to_replica(1, 1))
        # P's bytes go straight into its backing file: every chunk is sent anyway.
        with open(pattern, "rb") as src, open(os.path.join(self.root("A"), "var/san/data.img"), "r+b") as dst:
            dst.seek(FIRST * 512)
            shutil.copyfileobj(src, dst, 1 << 20)
        self.vdisk("A", "add-vdisk", 1, GD, FIRST, last)
        self.vdisk("A", "add-umap", 1, GC, 0, 4095)
        self.mgt("A", 22, mgt_records.encode_add_replica(1, 1, "replica-b"))

    # ---- measures ----

    def events_1058(self):
        path = os.path.join(self.root("A"), "var/log/brevan/events.log")
        if not os.path.exists(path):
            return []
        out = subprocess.run(["python3", os.path.join(SRC, "tests/evlog/evlog_read.py"), path],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
        kb = []
        for line in out.splitlines():
            f = line.split("|")
            if len(f) > 8 and f[3] == "1058":
                kb.append(int(bytes.fromhex(f[8]).decode()))
        return kb

    def replicate(self, compress, stamp):
        self.mgt("A", 24, mgt_records.encode_compress(1, compress, 0))
        self.mgt("A", 61, mgt_records.encode_new_primary(0x401A, 1, stamp, 0, 0, 0))
        log = os.path.join(self.root("A"), "var/log/brevan/fake-mgtd.log")
        before = open(log).read().count("replica_fin 1 ")
        rec = mgt_records.encode_replication(1, ADDR["B"], 11577, NAME, SECRET, 1)
        t0 = time.monotonic()
        self.mgt("A", 26, rec)
        until = t0 + 1800
        while True:
            text = open(log).read()
            if text.count("replica_fin 1 ") > before:
                break
            if time.monotonic() > until:
                self.fail("the run did not end")
            time.sleep(0.01)
        seconds = time.monotonic() - t0
        last = re.findall(r"^replica_fin 1 (-?\d+)$", text, re.M)[-1]
        if last != "0":
            self.fail("the run ended with %s" % last)
        kb = self.events_1058()[-1]
        if kb * 1024 != self.sectors * 512:
            self.fail("event 1058 says %d KB, %d sectors were announced" % (kb, self.sectors))
        a = os.path.join(self.root("A"), "var/san/data.img")
        b = os.path.join(self.root("B"), "var/san/data.img")
        with open(a, "rb") as fa, open(b, "rb") as fb:
            fa.seek(FIRST * 512)
            fb.seek(FIRST * 512)
            for _ in range(self.mib):
                if fa.read(1 << 20) != fb.read(1 << 20):
                    self.fail("the images differ after the run")
        return self.sectors * 512 / 1e6 / seconds, seconds

    def transport(self, pattern):
        out = os.path.join(self.work, "recv.out")
        with open(out, "w") as o:
            recv = self.spawn([self.tool("tools/rudp-xfer/rudp-xfer"), "recv", "--listen", ADDR["B"] + ":0",
                               "--no-digest", "--time-limit", "600"], out=o)
        self.wait_for("rudp-xfer recv", lambda: "listening" in open(out).read(), 10)
        port = re.search(r"listening [\d.]+:(\d+)", open(out).read()).group(1)
        r = subprocess.run([self.tool("tools/rudp-xfer/rudp-xfer"), "send", "--to", "%s:%s" % (ADDR["B"], port),
                            "--file", pattern, "--list-size", "65536", "--inflight", "4", "--no-digest",
                            "--time-limit", "600"],
                           env=dict(os.environ, BVBINDADDR=ADDR["A"]), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=900)
        if r.returncode != 0:
            self.fail("rudp-xfer send: %s" % r.stdout.decode())
        # The sender's own time, from its first send to its last completion: not its start-up.
        seconds = float(re.search(r"moved \d+ bytes in ([\d.]+) s", r.stdout.decode()).group(1))
        recv.wait(timeout=60)
        self.procs.remove(recv)
        sent = re.search(r"(\d+) bytes sha256 (\w+)", r.stdout.decode())
        got = re.search(r"(\d+) bytes sha256 (\w+)", open(out).read())
        if not sent or not got or sent.groups() != got.groups():
            self.fail("rudp-xfer: sent %s, received %s" % (r.stdout.decode(), open(out).read()))
        return int(sent.group(1)) / 1e6 / seconds

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()


WORKERS = 4  # REP_WORKERS: the delta workers of each server


def lzo(build, pattern, threads):
    out = subprocess.run([os.path.join(build, "bench/replication/lzo_speed"), pattern, "--threads", str(threads)],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    m = re.search(r"MBps ([\d.]+) ratio ([\d.]+)", out)
    return float(m.group(1)), float(m.group(2))


def median(xs):
    return sorted(xs)[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cmdsout", type=int, default=0)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="rep-bench.")
    b = Bench(build, a.mib, work)
    try:
        pattern = os.path.join(work, "pattern.bin")
        subprocess.run(["python3", os.path.join(SRC, "tests/replication/rep_pattern.py"), pattern, str(a.mib), "11"],
                       check=True)
        lzo1, ratio = lzo(build, pattern, 1)
        lzon, _ = lzo(build, pattern, WORKERS)
        b.setup(pattern)
        if a.cmdsout:
            with open(os.path.join(b.root("A"), "tmp/.zavivucntl"), "w") as fifo:
                fifo.write("replication-cmdsout %d\n" % a.cmdsout)
            time.sleep(0.5)  # the control thread takes the line on its own
        stamp = int(time.time())
        xfers, raws, packeds = [], [], []
        print("device %d MiB, data LZO1X-1 ratio %.3f, blocks in flight %s" % (a.mib, ratio, a.cmdsout or "4 (default)"))
        print("LZO1X-1, 64 KiB blocks: %.1f MB/s of input on one thread, %.1f MB/s on %d" % (lzo1, lzon, WORKERS))
        for r in range(max(1, a.rounds)):
            xfer = b.transport(pattern)
            raw, raw_s = b.replicate(0, stamp + 2 * r + 1)
            packed, packed_s = b.replicate(1, stamp + 2 * r + 2)
            xfers.append(xfer)
            raws.append(raw)
            packeds.append(packed)
            print("round %d: transport %.1f MB/s; uncompressed %.1f MB/s (%.2f s, %.2f x transport); "
                  "compressed %.1f MB/s (%.2f s, %.2f x LZO on %d threads, %.2f x on one)"
                  % (r + 1, xfer, raw, raw_s, raw / xfer, packed, packed_s, packed / lzon, WORKERS, packed / lzo1))
        xfer, raw, packed = median(xfers), median(raws), median(packeds)
        print("medians of %d rounds: transport 127.0.0.2 -> 127.0.0.3, 64 KiB lists, 4 in flight, no hashing: "
              "%.1f MB/s" % (len(xfers), xfer))
        print("   replication uncompressed: %.1f MB/s, compressed: %.1f MB/s" % (raw, packed))
        goals = [("compressed >= 0.5 x LZO on %d threads" % WORKERS, packed, 0.5 * lzon),
                 ("uncompressed >= 0.8 x transport", raw, 0.8 * xfer)]
        for what, got, want in goals:
            print("goal %s: %.1f against %.1f MB/s: %s" % (what, got, want, "met" if got >= want else "missed"))
        print("PASS")
    finally:
        b.stop()
        if a.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
