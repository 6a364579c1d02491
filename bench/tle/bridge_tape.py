#!/usr/bin/env python3
"""The driver of bench/tle/bridge_tape.sh: a tape stream from another process through the SG_IO bridge,
over the host channel and over the iSCSI target, against dd on the same backing file.

usage: bridge_tape.py BUILD_DIR

tapecore runs on a private root (tests/tle/tle_server.py with the kernel stand-in's default settings)
set up by tools/vtl-setup with a stand-alone drive of type 7 holding a 4 GiB tape. bench/tle/bridge_tape_io
runs under the bridge: REWIND, 4096 WRITE(6) of 256 KiB variable blocks, WRITE FILEMARKS 1 and an
fdatasync of the backing file (the write's time), the file's cache dropped, REWIND, 4096 READ(6) checked
against the pattern (the read's time). An untimed pass over the channel goes first, so that every timed
write overwrites blocks the backing file already has. dd then writes the same 1 GiB in 256 KiB blocks
into a region of the backing file after the tape with conv=fdatasync (the reference, as
bench/tle/tape_stream has it), again with oflag=dsync (each block on disk before the next), and reads it
back from a dropped cache.
"""
import os
import re
import subprocess
import sys
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "tle"))
from tle_server import Tapecore, free_port  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
IO = os.path.join(BUILD, "bench", "tle", "bridge_tape_io")
CONF = os.path.join(BUILD, "tools", "iscsi-conf", "iscsi-conf")
BLOCK, BLOCKS = 256 * 1024, 4096
DATA = BLOCK * BLOCKS
TAPE_BYTES = 4 << 30
DISK_MIB = 1024 + 4096 + 1024 + 512
HOST = 7
TARGET = "iqn.2024-01.bench.tapecore:tape"
INITIATOR = "iqn.2024-01.bench.host:stream"


def die(msg):
    print("bridge_tape: " + msg, file=sys.stderr)
    sys.exit(1)


def run(env, args):
    r = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
    if r.returncode != 0:
        die("%s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def drop_cache(path):
    subprocess.run(["dd", "if=" + path, "iflag=nocache", "count=0"], stderr=subprocess.DEVNULL, check=True)


def dd_seconds(args):
    t0 = time.monotonic()
    subprocess.run(["dd"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - t0


def take_attentions(env, dev):
    for _ in range(8):
        r = subprocess.run([RUN, "sg_turs", dev], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 6:
            return
    die("unit attentions on %s do not end" % dev)


def stream(env, dev, backing):
    out = run(env, [RUN, IO, dev, str(BLOCKS), str(BLOCK), backing])
    m = re.search(r"write_s=([\d.]+) read_s=([\d.]+)", out)
    if not m:
        die("bridge_tape_io printed " + out)
    return float(m.group(1)), float(m.group(2))


def main():
    srv = Tapecore(BUILD, disk_mib=DISK_MIB, kernel="")
    try:
        srv.start()
        args = [SETUP, "--build", BUILD, "--host", "%d,3" % HOST, "--tape-bytes", str(TAPE_BYTES)]
        args += ["--standalone", "7,150,250,BENCH1"]
        devs = {}
        for line in run(srv.env, args).splitlines():
            first, *rest = line.split()
            kind, vid = first.split("=")
            devs.setdefault(kind, []).append(dict([("vid", int(vid))] + [a.split("=", 1) for a in rest]))
        root, backing = srv.root, srv.backing
        drv = root + "/dev/sg-tape"
        env = dict(srv.env, BUILD_DIR=BUILD)
        drive = devs["standalone"][0]["vid"]
        env["BVSGBRIDGE"] = "%s=%d,client=%d" % (drv, drive, HOST)
        # vtl-setup puts the stand-alone drive's tape after the repository (no library tapes here).
        rep = devs["repository"][0]
        tape_end = (int(rep["first"]) + int(rep["blocks"])) * 512 + TAPE_BYTES
        take_attentions(env, drv)

        port = free_port()
        for a in (["portal", "127.0.0.1", str(port)], ["target", TARGET, str(HOST)],
                  ["initiator", str(HOST), "2", INITIATOR, "-"], ["assign-dev", TARGET, str(drive), "0", "2"],
                  ["allow", INITIATOR, TARGET, "2"]):
            run(srv.env, [CONF] + a)
        end = time.time() + 10
        while "iscsi: listening on 127.0.0.1:%d" % port not in srv.trace():
            if time.time() > end:
                die("the iSCSI target does not listen")
            time.sleep(0.05)
        ienv = dict(env, BVSGBRIDGE="%s=iscsi://127.0.0.1:%d/%s/0,initiator=%s" % (drv, port, TARGET, INITIATOR))

        stream(env, drv, backing)  # untimed
        figures = [(road, stream(e, drv, backing)) for road, e in (("host channel", env), ("iSCSI target", ienv))]

        at = os.path.getsize(backing) - DATA - (256 << 20)
        if at < tape_end:
            die("the dd region at %d overlaps the tape (to %d)" % (at, tape_end))
        where = ["of=" + backing, "bs=256K", "count=%d" % BLOCKS, "seek=%d" % (at // BLOCK)]
        dd_seconds(["if=/dev/zero"] + where + ["conv=notrunc,fdatasync"])  # untimed
        ddw = dd_seconds(["if=/dev/zero"] + where + ["conv=notrunc,fdatasync"])
        dsync = dd_seconds(["if=/dev/zero"] + where + ["conv=notrunc", "oflag=dsync"])
        drop_cache(backing)
        ddr = dd_seconds(["if=" + backing, "of=/dev/null", "bs=256K", "count=%d" % BLOCKS, "skip=%d" % (at // BLOCK)])
        if srv.stop() != 0:
            die("tapecore did not stop cleanly")

        def mbs(s):
            return DATA / 1e6 / s

        print("a stand-alone drive of type 7, tape of 4 GiB; 4096 blocks of 256 KiB (1 GiB) each way; backing file of"
              " %d MiB" % DISK_MIB)
        print("%-36s %10s %6s %10s %6s" % ("", "write MB/s", "ratio", "read MB/s", "ratio"))
        missed = []
        for road, (w, r) in figures:
            rw, rr = mbs(w) / mbs(ddw), mbs(r) / mbs(ddr)
            print("%-36s %10.0f %6.2f %10.0f %6.2f" % ("bridge over the " + road, mbs(w), rw, mbs(r), rr))
            missed += ["%s %s %.2f" % (road, d, x) for d, x in (("write", rw), ("read", rr)) if x < 0.8]
        print("%-36s %10.0f %6s %10.0f" % ("dd conv=fdatasync (reference)", mbs(ddw), "", mbs(ddr)))
        print("%-36s %10.0f" % ("dd oflag=dsync", mbs(dsync)))
        print("target 0.8 of dd: " + ("met" if not missed else "missed (" + ", ".join(missed) + ")"))
    finally:
        srv.close()


if __name__ == "__main__":
    main()
