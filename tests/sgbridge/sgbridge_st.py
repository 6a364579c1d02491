#!/usr/bin/env python3
"""Unmodified tape tools (mt-st's mt, dd, GNU tar, mtx) against tapecore's emulated drives through the
bridge's tape nodes (the st interface), over the host channel or the iSCSI target.

usage: sgbridge_st.py BUILD_DIR channel|iscsi

tapecore runs on a private root (tests/tle/tle_server.py) set up by tools/vtl-setup: a library with
two drives and two tapes. The changer and the first drive are sg nodes as well (mtx, sg_raw READ
POSITION), the drives tape nodes (/dev/nst0 and /dev/nst1, and the rewinding /dev/st0 on drive 0).
Every tool runs through tools/sgbridge/run with a time-out. After every move of the mt table the
file and block numbers and status bits mt status shows are checked against what the Linux st driver
documents, and the block number against READ POSITION through the sg road. Prints "N passed, M failed".
"""
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "tle"))
from tle_server import Tapecore, free_port, setup_lines, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
ROAD = sys.argv[2]
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
HOST = 7
TARGET = "iqn.2024-01.test.tapecore:st"
INITIATOR = "iqn.2024-01.test.host:st"
TOOL_TIMEOUT = 120
# The drives' early warning lies 176 MiB before the end: 32 MiB before it are quick to fill.
TAPE_BYTES = 208 << 20
FILL_BYTES = 40 << 20
BLOCK = 65536
# mt-st's exit status when the driver refuses an operation (EIO, EINVAL...).
MT_FAILED = 2

passed, failed = 0, 0


def check(cond, what):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print("FAIL: " + what)
    return cond


class Host:
    def __init__(self, srv, conf, paths):
        self.env = dict(srv.env, BVSGBRIDGE=conf, BUILD_DIR=BUILD)
        if os.environ.get("SGB_LOG"):
            self.env["BVSGBRIDGE_LOG"] = os.environ["SGB_LOG"]
        self.p = paths

    def run(self, args, **kw):
        kw.setdefault("timeout", TOOL_TIMEOUT)
        return subprocess.run([RUN] + args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

    def ok(self, args, **kw):
        r = self.run(args, **kw)
        check(r.returncode == 0, "%s: exit %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
        return r

    def status(self, dev="nst0"):
        """mt status: (file, block, set of status bits, block size)."""
        r = self.run(["mt", "-f", self.p[dev], "status"])
        out = r.stdout.decode(errors="replace")
        check(r.returncode == 0, "mt status: %d %s%s" % (r.returncode, out, r.stderr.decode(errors="replace")))
        m = re.search(r"File number=(-?\d+), block number=(-?\d+)", out)
        bits = re.search(r"General status bits on \([0-9a-f]+\):\s*\n(.*)", out)
        size = re.search(r"Tape block size (\d+) bytes", out)
        return (int(m.group(1)) if m else None, int(m.group(2)) if m else None,
                set(bits.group(1).split()) if bits else set(), int(size.group(1)) if size else None, out)

    def read_position(self):
        """READ POSITION's first block location through the sg road on drive 0."""
        r = self.run(["sg_raw", "-r", "20", self.p["drv0"], "34", "00", "00", "00", "00", "00", "00", "00", "00",
                      "00"])
        text = r.stdout.decode() + r.stderr.decode()
        data = []
        for line in text.splitlines():
            m = re.match(r"^\s+[0-9a-f]{2}\s+((?:[0-9a-f]{2}\s+)+)", line)
            if m:
                data += [int(x, 16) for x in m.group(1).split()]
        if not check(len(data) >= 8, "sg_raw READ POSITION: %s" % text):
            return None
        return int.from_bytes(bytes(data[4:8]), "big")


# After a load the drive decides where the tape is: the node follows its READ POSITION.
FLAGS = ("BOT", "EOF", "EOD", "EOT", "WR_PROT", "ONLINE", "DR_OPEN")

# The tape the table runs on: file 0 of 3 blocks, file 1 of 2, file 2 of 1, each closed by a mark
# (written by dd through the no-rewind node). Objects: A A A | B B | C |, end of data at 9.
# Each row: mt arguments, exit status, then the file, block and status bits mt status shows, and
# READ POSITION's block (None: not checked).
TABLE = [
    (["rewind"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["fsf", "2"], 0, 2, 0, {"EOF", "ONLINE"}, 7),
    (["bsfm", "1"], 0, 2, 0, {"EOF", "ONLINE"}, 7),
    (["bsf", "1"], 0, 1, -1, {"ONLINE"}, 6),
    (["fsfm", "1"], 0, 1, -1, {"ONLINE"}, 6),
    (["fsf"], 0, 2, 0, {"EOF", "ONLINE"}, 7),
    (["fsr", "1"], 0, 2, 1, {"ONLINE"}, 8),
    (["fsr", "1"], MT_FAILED, 3, 0, {"EOF", "ONLINE"}, 9),
    (["fsr", "1"], MT_FAILED, 3, 0, {"EOD", "ONLINE"}, 9),
    (["bsr", "1"], MT_FAILED, 2, -1, {"ONLINE"}, 8),
    (["bsr", "1"], 0, 2, -1, {"ONLINE"}, 7),
    (["eod"], 0, 3, 0, {"EOD", "ONLINE"}, 9),
    (["seod"], 0, 3, 0, {"EOD", "ONLINE"}, 9),
    (["seek", "4"], 0, -1, -1, {"ONLINE"}, 4),
    (["bsf", "2"], MT_FAILED, 0, 0, {"BOT", "ONLINE"}, 0),
    (["fsf", "5"], MT_FAILED, 3, -1, {"EOD", "ONLINE"}, 9),
    (["rewind"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["fsf", "3"], 0, 3, 0, {"EOF", "ONLINE"}, 9),
    (["weof", "2"], 0, 5, 0, {"ONLINE"}, 11),
    (["bsf", "1"], 0, 4, -1, {"ONLINE"}, 10),
    (["eod"], 0, 5, 0, {"EOD", "ONLINE"}, 11),
    (["rewind"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["lock"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["unlock"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["compression", "1"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["compression", "0"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    # The drives accept a retension (LOAD with RETEN) and a MODE SELECT of another density code.
    (["retension"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["setdensity", "0x99"], 0, None, None, None, None),
    (["setpartition", "1"], MT_FAILED, None, None, None, None),
    (["mkpartition", "1"], MT_FAILED, None, None, None, None),
    (["fss", "1"], MT_FAILED, 0, 0, {"BOT", "ONLINE"}, 0),
    (["bss", "1"], MT_FAILED, 0, 0, {"BOT", "ONLINE"}, 0),
    (["drvbuffer", "1"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["stsetoptions", "two-fms"], MT_FAILED, 0, 0, {"BOT", "ONLINE"}, 0),
    (["asf", "2"], 0, 2, 0, {"EOF", "ONLINE"}, 7),
    (["wset", "1"], MT_FAILED, 2, 0, {"EOF", "ONLINE"}, 7),
    (["eject"], 0, -1, -1, {"DR_OPEN"}, None),
    # An unload rewinds first, so the load finds the tape at its beginning.
    (["load"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["rewind"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["offline"], 0, -1, -1, {"DR_OPEN"}, None),
    # Without a tape the blocking open fails.
    (["rewoffl"], 1, -1, -1, {"DR_OPEN"}, None),
    (["load"], 0, 0, 0, {"BOT", "ONLINE"}, 0),
    (["nonsense-op"], 1, None, None, None, None),
]


def mt_table(host):
    for args, code, fileno, blkno, bits, pos in TABLE:
        r = host.run(["mt", "-f", host.p["nst0"]] + args)
        what = "mt " + " ".join(args)
        check(r.returncode == code, "%s: exit %d, want %d %s" % (what, r.returncode, code,
                                                                 r.stderr.decode(errors="replace")))
        if fileno is None:
            continue
        f, b, have, _, out = host.status()
        check((f, b) == (fileno, blkno), "%s: file %s block %s, want %d %d\n%s" % (what, f, b, fileno, blkno, out))
        check(have & set(FLAGS) == bits, "%s: status bits %s, want %s" % (what, sorted(have), sorted(bits)))
        rp = host.read_position() if pos is not None else None
        check(rp == pos, "%s: READ POSITION block %s, want %s" % (what, rp, pos))
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    r = host.run(["mt", "-f", host.p["nst0"], "tell"])
    check(r.returncode == 0 and b"At block 0." in r.stdout, "mt tell: %s" % r.stdout)
    host.ok(["mt", "-f", host.p["nst0"], "fsf", "1"])
    r = host.run(["mt", "-f", host.p["nst0"], "tell"])
    check(r.returncode == 0 and b"At block 4." in r.stdout, "mt tell after fsf: %s" % r.stdout)


def lock_holds_the_cartridge(host):
    """mt lock (PREVENT MEDIUM REMOVAL on the drive) makes the changer's move out of it fail; mt unlock
    lets it through."""
    lib = host.p["lib"]
    st = host.ok(["mtx", "-f", lib, "status"]).stdout.decode()
    m = re.search(r"Data Transfer Element 0:Full \(Storage Element (\d+) Loaded\)", st)
    if not check(m is not None, "drive 0 is not full: %s" % st):
        return
    slot = m.group(1)
    host.ok(["mt", "-f", host.p["nst0"], "lock"])
    r = host.run(["mtx", "-f", lib, "unload", slot, "0"])
    check(r.returncode != 0, "mtx unload of a locked drive: exit 0")
    st = host.ok(["mtx", "-f", lib, "status"]).stdout.decode()
    check("Data Transfer Element 0:Full" in st, "the locked drive was emptied: %s" % st)
    host.ok(["mt", "-f", host.p["nst0"], "unlock"])
    host.ok(["mtx", "-f", lib, "unload", slot, "0"])
    host.ok(["mtx", "-f", lib, "load", slot, "0"])


def block_sizes(host):
    for size in (512, 0):
        host.ok(["mt", "-f", host.p["nst0"], "setblk", str(size)])
        check(host.status()[3] == size, "setblk %d: %s" % (size, host.status()[4]))


def write_files(host, tmp):
    """The table's tape: three files of 3, 2 and 1 blocks."""
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    for n in (3, 2, 1):
        host.ok(["dd", "if=/dev/zero", "of=" + host.p["nst0"], "bs=%d" % BLOCK, "count=%d" % n])
    f, b, bits, _, out = host.status()
    check((f, b) == (3, 0), "after three files: %s" % out)


def dd_round_trip(host, tmp):
    data = os.path.join(tmp, "random")
    with open(data, "wb") as f:
        f.write(os.urandom(40 * BLOCK + 1234))
    for size, bs in ((0, "64k"), (512, "512")):
        host.ok(["mt", "-f", host.p["nst0"], "setblk", str(size)])
        host.ok(["mt", "-f", host.p["nst0"], "rewind"])
        host.ok(["dd", "if=" + data, "of=" + host.p["nst0"], "bs=" + bs, "conv=sync" if size else "conv=notrunc"])
        host.ok(["mt", "-f", host.p["nst0"], "rewind"])
        back = os.path.join(tmp, "back")
        host.ok(["dd", "if=" + host.p["nst0"], "of=" + back, "bs=" + bs])
        got = open(back, "rb").read()
        want = open(data, "rb").read()
        if size:
            want += b"\0" * (-len(want) % size)
        check(got == want, "dd bs=%s: %d bytes back of %d" % (bs, len(got), len(want)))
    host.ok(["mt", "-f", host.p["nst0"], "setblk", "0"])
    # A read smaller than the block: the driver's ENOMEM ("Cannot allocate memory").
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    host.ok(["dd", "if=" + data, "of=" + host.p["nst0"], "bs=64k", "count=1"])
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    r = host.run(["dd", "if=" + host.p["nst0"], "of=/dev/null", "bs=1k", "count=1"])
    check(r.returncode != 0 and b"Cannot allocate memory" in r.stderr, "dd bs=1k: %d %s" % (r.returncode, r.stderr))
    # The rewinding node is back at the start after its close.
    host.ok(["dd", "if=" + data, "of=" + host.p["st0"], "bs=64k", "count=2"])
    f, b, bits, _, out = host.status()
    check((f, b) == (0, 0) and "BOT" in bits, "after the rewinding node: %s" % out)


def tar_round_trip(host, tmp):
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "sub"))
    for i in range(20):
        with open(os.path.join(tree, "sub" if i % 2 else "", "f%d" % i), "wb") as f:
            f.write(os.urandom(1000 * i * i + 7))
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    host.ok(["tar", "-C", tmp, "-cf", host.p["nst0"], "tree"])
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    out = os.path.join(tmp, "out")
    os.makedirs(out)
    host.ok(["tar", "-C", out, "-xf", host.p["nst0"]])
    cmp = filecmp.dircmp(tree, os.path.join(out, "tree"))
    same = not cmp.diff_files and not cmp.left_only and not cmp.right_only and not cmp.subdirs["sub"].diff_files
    check(same, "tar tree differs: %s %s %s" % (cmp.diff_files, cmp.left_only, cmp.right_only))


CHANGE = """#!/bin/sh
# tar's volume script: the drive's tape back to its slot, the other tape in.
set -e
lib=$1
cur=$(mtx -f "$lib" status | sed -n 's/^Data Transfer Element 0:Full (Storage Element \\([0-9]*\\) Loaded).*/\\1/p')
mtx -f "$lib" unload "$cur" 0 >&2
mtx -f "$lib" load $((3 - cur)) 0 >&2
"""


def multi_volume(host, tmp):
    """A multi-volume archive across the two tapes, the changer driven by tar's volume script."""
    tree = os.path.join(tmp, "big")
    os.makedirs(tree)
    for i in range(6):
        with open(os.path.join(tree, "f%d" % i), "wb") as f:
            f.write(os.urandom(300 * 1024 + i))
    script = os.path.join(tmp, "change.sh")
    with open(script, "w") as f:
        f.write(CHANGE)
    os.chmod(script, 0o755)
    change = "%s %s" % (script, host.p["lib"])
    host.ok(["mtx", "-f", host.p["lib"], "unload", "2", "1"])
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    host.ok(["tar", "-C", tmp, "-c", "-M", "-L", "1024", "-F", change, "-f", host.p["nst0"], "big"])
    st = host.ok(["mtx", "-f", host.p["lib"], "status"]).stdout.decode()
    check("Data Transfer Element 0:Full (Storage Element 2 Loaded)" in st, "after the second volume:\n" + st)
    host.ok(["sh", "-c", change])
    out = os.path.join(tmp, "mv")
    os.makedirs(out)
    host.ok(["tar", "-C", out, "-x", "-M", "-F", change, "-f", host.p["nst0"]])
    same = all(open(os.path.join(tree, n), "rb").read() == open(os.path.join(out, "big", n), "rb").read()
               for n in os.listdir(tree))
    check(same, "multi-volume tree differs")
    fill_to_the_end(host, tmp, change)


def fill_to_the_end(host, tmp, change):
    """No -L: the tape fills until the early warning, which reaches tar as ENOSPC, and tar goes on
    on the other tape."""
    tree = os.path.join(tmp, "fill")
    os.makedirs(tree)
    with open(os.path.join(tree, "data"), "wb") as f:
        for _ in range(FILL_BYTES >> 20):
            f.write(os.urandom(1 << 20))
    host.ok(["mt", "-f", host.p["nst0"], "compression", "0"])
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    host.ok(["tar", "-C", tmp, "-c", "-M", "-F", change, "-f", host.p["nst0"], "fill"], timeout=600)
    f, b, bits, _, out = host.status()
    check(f == 1 and "EOT" not in bits, "after the second volume: %s" % out)
    host.ok(["sh", "-c", change])
    host.ok(["mt", "-f", host.p["nst0"], "rewind"])
    r = host.ok(["tar", "-x", "-O", "-M", "-F", change, "-f", host.p["nst0"]], timeout=600)
    check(r.stdout == open(os.path.join(tree, "data"), "rb").read(), "the filled archive: %d bytes back" % len(r.stdout))


def readme_example(srv, vids, tmp):
    """The README's example, as written there (VIDs put right when the setup made others)."""
    text = open(os.path.join(SRC, "README.md")).read()
    at = text.index("through the bridge's tape nodes")
    lines = [l.strip() for l in text[at:].split("\n\n", 2)[1].splitlines()]
    check(lines and lines[0].startswith("export BVSGBRIDGE="), "README example: %s" % lines)
    script = "\n".join(lines).replace(" DIR", " " + os.path.join(tmp, "tree"))
    for want, have in zip(("=5,", "=st:6,", "=st:7,"), vids):
        script = script.replace(want, want[:-2] + "%d," % have)
    r = subprocess.run(["bash", "-e", "-c", script], cwd=SRC, env=dict(srv.env, BUILD_DIR=BUILD), timeout=TOOL_TIMEOUT,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = r.stdout.decode(errors="replace")
    check(r.returncode == 0 and "File number=0, block number=0" in out and "tree/f1" in out,
          "README example: %d\n%s%s" % (r.returncode, out, r.stderr.decode(errors="replace")))


def fork_child(host):
    """A program that forks and execs while a tape node is open: the child runs and ends."""
    script = ("import os,sys\nfd=os.open(sys.argv[1],os.O_RDONLY)\npid=os.fork()\n"
              "if pid==0:\n    os.execvp('true',['true'])\n_,st=os.waitpid(pid,0)\nos.close(fd)\n"
              "sys.exit(os.waitstatus_to_exitcode(st))\n")
    p = subprocess.Popen([RUN, "python3", "-c", script, host.p["nst0"]], env=host.env, start_new_session=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        _, err = p.communicate(timeout=30)
        check(p.returncode == 0, "fork and exec with a tape node open: exit %d %s" % (p.returncode, err))
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        check(False, "fork and exec with a tape node open: the child hangs")


def main():
    srv = Tapecore(BUILD, disk_mib=3072)
    tmp = tempfile.mkdtemp(prefix="sgbst-")
    try:
        srv.start()
        r = srv.run([SETUP, "--build", BUILD, "--host", "%d,3" % HOST, "--lib-type", "0", "--slots", "4", "--ie", "1",
                     "--drive", "3", "--drive", "3", "--tape-bytes", str(TAPE_BYTES), "--tape", "STA001", "--tape",
                     "STA002"])
        if not check(r.returncode == 0, "vtl-setup: %d %s" % (r.returncode, r.stderr)):
            return
        devs = setup_lines(r.stdout)
        lib = next(v for k, v, _ in devs if k == "library")
        drives = [v for k, v, _ in devs if k == "drive"]
        root = srv.root
        p = {"lib": root + "/dev/sg-lib", "drv0": root + "/dev/sg-drv0", "nst0": root + "/dev/nst0",
             "st0": root + "/dev/st0", "nst1": root + "/dev/nst1"}
        # name: (vid, tape node kind)
        ent = [("lib", lib, ""), ("drv0", drives[0], ""), ("nst0", drives[0], "st:"), ("st0", drives[0], "st:"),
               ("nst1", drives[1], "st:")]
        opts = {"st0": ",rewind"}
        if ROAD == "channel":
            conf = ";".join("%s=%s%d,client=%d%s" % (p[n], kind, vid, HOST, opts.get(n, "")) for n, vid, kind in ent)
        else:
            port = free_port()
            tool = os.path.join(BUILD, "tools", "iscsi-conf", "iscsi-conf")
            luns = {lib: 0, drives[0]: 1, drives[1]: 2}
            for args in (["portal", "127.0.0.1", str(port)], ["target", TARGET, str(HOST)],
                         ["initiator", str(HOST), "2", INITIATOR, "-"]) + tuple(
                             ["assign-dev", TARGET, str(v), str(l), "2"] for v, l in luns.items()) + (
                                 ["allow", INITIATOR, TARGET, "2"],):
                rr = srv.run([tool] + args)
                check(rr.returncode == 0, "iscsi-conf %s: %s" % (" ".join(args), rr.stderr))
            if not check(wait_for(lambda: ("iscsi: listening on 127.0.0.1:%d" % port) in srv.trace(), 10),
                         "the target does not listen"):
                return
            conf = ";".join("%s=%siscsi://127.0.0.1:%d/%s/%d,initiator=%s%s" % (
                p[n], kind, port, TARGET, luns[vid], INITIATOR, opts.get(n, "")) for n, vid, kind in ent)
        host = Host(srv, conf, p)
        for dev in ("lib", "drv0"):
            for _ in range(4):
                if host.run(["sg_turs", p[dev]]).returncode != 6:
                    break
        # No tape yet: the blocking open fails, mt status (which opens without blocking) says DR_OPEN.
        r = host.run(["dd", "if=" + p["nst1"], "of=/dev/null", "count=1"])
        check(r.returncode != 0 and b"No medium found" in r.stderr, "dd on an empty drive: %s" % r.stderr)
        f, b, bits, _, out = host.status("nst1")
        check("DR_OPEN" in bits and "ONLINE" not in bits, "empty drive: %s" % out)
        host.ok(["mtx", "-f", p["lib"], "load", "1", "0"])
        host.ok(["mtx", "-f", p["lib"], "load", "2", "1"])
        f, b, bits, _, out = host.status()
        check((f, b) == (0, 0) and {"BOT", "ONLINE"} <= bits, "loaded: %s" % out)
        fork_child(host)
        write_files(host, tmp)
        mt_table(host)
        block_sizes(host)
        dd_round_trip(host, tmp)
        tar_round_trip(host, tmp)
        lock_holds_the_cartridge(host)
        # The second drive: erase, then offline.
        host.ok(["dd", "if=/dev/zero", "of=" + p["nst1"], "bs=64k", "count=2"])
        host.ok(["mt", "-f", p["nst1"], "rewind"])
        host.ok(["mt", "-f", p["nst1"], "erase"])
        r = host.run(["dd", "if=" + p["nst1"], "of=/dev/null", "bs=64k"])
        check(r.returncode == 0 and b"0+0 records in" in r.stderr, "read after erase: %s" % r.stderr)
        host.ok(["mt", "-f", p["nst1"], "offline"])
        f, b, bits, _, out = host.status("nst1")
        check("ONLINE" not in bits, "after offline: %s" % out)
        multi_volume(host, tmp)
        if ROAD == "channel":
            host.ok(["mtx", "-f", p["lib"], "unload", "1", "0"])
            readme_example(srv, [lib] + drives, tmp)
        check(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
