#!/usr/bin/env python3
"""The driver of bench/tle/export_bench.sh: export of a 1 GiB vault tape to a stand-alone drive.

usage: export_bench.py BUILD_DIR

tapecore runs on a private root (tests/tle/tle_server.py) set up by tools/vtl-setup: a virtual library
with one drive and three tapes, and a simulated stand-alone physical drive. A host (the SG_IO bridge
over the host channel) writes each tape with dd: 4096 blocks of 256 KiB of random data (stored
uncompressed), the same with a key at export, and a pattern that compresses 2:1 (stored compressed,
expanded by the kernel stand-in on the export's reads); each goes to the vault through the IE
element. Each export (code 41, a fresh 2 GiB cartridge in the drive, the backing file's cache dropped)
is timed from its submission to its "jobcompleted" notice. dd then copies the first tape's data area
from the backing file to a file on the same file system (bs=256K conv=fdatasync, the input's cache
dropped first); the rows print MB/s and the ratio to dd, the target being 0.7 for the first.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "tle"))
from tle_server import Tapecore, setup_lines, tlecmd, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
SAN_TAPE = os.path.join(BUILD, "tools", "san-tape", "san-tape")
BLOCK, BLOCKS = 256 * 1024, int(os.environ.get("EXPORT_BENCH_BLOCKS", "4096"))
DATA = BLOCK * BLOCKS
TAPE_BYTES = DATA + (400 << 20)
HOST = 7
REP, PDRIVE = 5, 300
KEY = "00112233445566778899aabbccddeeff"
UNITS = """  <tape name="lone" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRVSER0009XYZ"
        guid="00112233445566778899aabbccdd0009">
    <path adapter="1" channel="0" id="9" lun="0"/>
  </tape>
"""


def die(msg):
    print("export_bench: " + msg, file=sys.stderr)
    sys.exit(1)


def run(env, args, **kw):
    r = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800, **kw)
    if r.returncode != 0:
        die("%s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def drop_cache(path):
    subprocess.run(["dd", "if=" + path, "iflag=nocache", "count=0", "status=none"], check=True)


def main():
    srv = Tapecore(BUILD, disk_mib=2048 + 3 * (TAPE_BYTES >> 20) + 512)
    tmp = tempfile.mkdtemp(prefix="expbench-", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        srv.add_units(UNITS)
        srv.start()
        out = srv.run([SETUP, "--build", BUILD, "--host", "%d,3" % HOST, "--lib-type", "0", "--slots", "4", "--ie", "1",
                       "--drive", "3", "--tape-bytes", str(TAPE_BYTES), "--tape", "BEN001", "--tape", "BEN002",
                       "--tape", "BEN003", "--phys-drive", "lone", "--phys-vid", str(PDRIVE)])
        if out.returncode != 0:
            die("vtl-setup: %s" % out.stderr)
        devs = setup_lines(out.stdout)
        lib = next(v for k, v, _ in devs if k == "library")
        drive = next(v for k, v, _ in devs if k == "drive")
        tapes = [(v, a) for k, v, a in devs if k == "tape"]
        pdrive = next(v for k, v, _ in devs if k == "phys_drive")
        libnode, nst = srv.root + "/dev/sg-vlib", srv.root + "/dev/nst0"
        env = dict(srv.env, BVSGBRIDGE="%s=%d,client=%d;%s=st:%d,client=%d" % (libnode, lib, HOST, nst, drive, HOST),
                   BUILD_DIR=BUILD)
        rnd = os.path.join(tmp, "random")
        with open(rnd, "wb") as f:
            for _ in range(BLOCKS):
                f.write(os.urandom(BLOCK))
        half = os.path.join(tmp, "half")
        with open(half, "wb") as f:
            for i in range(BLOCKS):
                f.write((os.urandom(BLOCK // 2) + bytes(BLOCK // 2)))
        vault = 0
        for n, (vid, _) in enumerate(tapes):
            src = half if n == 2 else rnd
            run(env, [RUN, "mtx", "-f", libnode, "load", str(n + 1), "0"])
            run(env, [RUN, "mt", "-f", nst, "rewind"])
            run(env, [RUN, "dd", "if=" + src, "of=" + nst, "bs=256k", "status=none"])
            run(env, [RUN, "mt", "-f", nst, "rewind"])
            run(env, [RUN, "mtx", "-f", libnode, "unload", str(n + 1), "0"])
            run(env, [RUN, "mtx", "-f", libnode, "transfer", str(n + 1), "5"])
            vault += 1

            def count():
                rc, f = tlecmd(srv, "TLE_GET_VAULT_INFO", "RepID=%d" % REP)
                return int(f.get("VaultInfo.iNoTapesInVault", -1)) if rc == 0 else -1
            if not wait_for(lambda: count() == vault, 60):
                die("tape %d did not reach the vault" % vid)

        def completions():
            with open(srv.mgtd_log, errors="replace") as fl:
                return [ln for ln in fl if "jobcompleted" in ln]
        rows = []
        for n, ((vid, _), label, key) in enumerate(zip(tapes, ("plain", "with a key", "stored compressed 2:1"),
                                                       ("0" * 32, KEY, "0" * 32))):
            run(srv.env, [SAN_TAPE, "insert", "lone", "0", "CART%02d" % n, "2G"])
            drop_cache(srv.backing)
            before = len(completions())
            t0 = time.monotonic()
            rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_DRIVE", "PDriveVID=%d" % pdrive, "TapeVID=%d" % vid,
                           "iExportMode=1", "sJobDesc=bench", "ucExportKey=" + key)
            if rc != 0:
                die("code 41: %s" % f)
            if not wait_for(lambda: len(completions()) > before, 1800):
                die("the export of tape %d did not complete" % vid)
            secs = time.monotonic() - t0
            line = completions()[-1].split()
            state = line[line.index("jobcompleted") + 3]
            if state != "3":
                die("export of tape %d ended in state %s" % (vid, state))
            rows.append((label, DATA / secs / 1e6))
            media = os.path.join(srv.root, "var", "san", "tape", "media", "CART%02d.media" % n)
            run(srv.env, [SAN_TAPE, "remove", "lone", "0"])
            if os.path.exists(media):
                os.unlink(media)
        # dd of the first tape's data area: its device starts at its first block, its data 160 MiB in.
        first = int(tapes[0][1]["first"])
        skip = first * 512 + 327680 * 512
        out = os.path.join(srv.root, "dd.out")
        drop_cache(srv.backing)
        t0 = time.monotonic()
        subprocess.run(["dd", "if=" + srv.backing, "of=" + out, "bs=256K", "count=%d" % BLOCKS,
                        "skip=%d" % skip, "iflag=skip_bytes", "conv=fdatasync", "status=none"], check=True)
        dd_rate = DATA / (time.monotonic() - t0) / 1e6
        os.unlink(out)
        print("dd 1 GiB of the tape's data area, bs=256K conv=fdatasync: %.1f MB/s" % dd_rate)
        for label, rate in rows:
            print("export %-24s %.1f MB/s, %.2fx dd" % (label + ":", rate, rate / dd_rate))
        ok = rows[0][1] >= 0.7 * dd_rate
        print("target export >= 0.7x dd: %s" % ("met" if ok else "missed"))
        srv.stop()
    finally:
        srv.close()
        subprocess.run(["rm", "-rf", tmp])


main()
