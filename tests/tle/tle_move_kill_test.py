#!/usr/bin/env python3
"""Library moves cut short by SIGKILL: tapecore on a private root (tle_server.py) with a type-0
library of 10 slots, 2 IE slots and two drives and three tapes, each holding a known file (one
variable block and a file mark). Each round sends one MOVE MEDIUM that is possible from where the
tapes are (a load from a slot into an empty drive, an unload from a drive into an empty slot, or a
transfer between slots) through command 73 and kills tapecore with SIGKILL: 0 to 50 ms after the
library thread traced the move's start (in a third of those rounds counted from the command's
sending instead), every fourth round only after the move's answer. tapecore starts again and the
management side's part is replayed (the I/O-core devices, the attach, the drives' settings). Then
every barcode is in exactly one place (slot, drive or vault) in the repository checker's reading of
the backing file, the library's tape count (its record and command 15) equals the tapes it holds,
and each tape in a drive answers TEST UNIT READY and reads back its file. KILL_TEST_SEED repeats a
run (the seed is printed first).

  tle_move_kill_test.py BUILD_DIR [ROUNDS]

The rounds stop early when the time budget (KILL_TEST_BUDGET seconds, default 240) is spent, so a
loaded machine runs fewer rounds, never past the test's time-out. Exits 0 when every round held.
"""
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import ManagementSide, Tapecore, wait_for  # noqa: E402

BUILD = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 24
BUDGET = float(os.environ.get("KILL_TEST_BUDGET", "240"))
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SRC, "tests", "checkers", "tle_repo_check.py")

REP, CLIENT, HOST = 5, 1, 7
LIB, DRIVES, TAPES = 100, (101, 102), (200, 201, 202)
BARCODES = ("KIL000", "KIL001", "KIL002")
REP_BLOCKS = 2048001
TAPE_BYTES = 400 << 20
SLOTS, FIRST_SLOT, FIRST_DRIVE = 10, 1000, 500
SUPPORT = ("kill test device support\n"
           "0[KILLIB] [CHANGER] [0100] 2 10 2 0 %d %d 10\n"
           "[DRIVES]\n"
           "0[KILDRV] [TAPE] [0100] 0 100\n"
           "[COMPATIBILITY]\n"
           "0 0" % (FIRST_SLOT, FIRST_DRIVE))
FILE_BYTES = 65536
TUR, REWIND = "000000000000", "010000000000"


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def known_file(tape):
    """The file each tape holds: bytes that name the tape."""
    seed = random.Random(tape)
    return bytes(seed.getrandbits(8) for _ in range(FILE_BYTES))


def kcq(sense_hex):
    b = bytes.fromhex(sense_hex)
    return "%x/%02x/%02x" % (b[2] & 0xF, b[12], b[13]) if len(b) > 13 else "?"


class Steps(ManagementSide):
    def __init__(self, srv, work):
        super().__init__(srv, lambda what: check(False, what), REP, CLIENT, HOST, REP_BLOCKS, TAPES, TAPE_BYTES,
                         (LIB,) + DRIVES)
        self.work = work

    def scsi_args(self, vid, cdb, data_in=0, out=None, data_out=None):
        args = [73, "VID=%d" % vid, "uiCDBLen=%d" % (len(cdb) // 2), "CDB=" + cdb]
        if data_in:
            args += ["uiDataLen=%d" % data_in, "isDataOut=0", "DataPtr=out=%s,%d" % (out, data_in)]
        if data_out:
            args += ["uiDataLen=%d" % os.path.getsize(data_out), "isDataOut=1", "DataPtr=in=" + data_out]
        return args

    def scsi(self, vid, cdb, want=0, **kw):
        return self.tle(*self.scsi_args(vid, cdb, **kw), want=want)

    def ready(self, vid, want_ready=True):
        """TEST UNIT READY until no unit attention is pending; the last answer's status and sense."""
        for _ in range(8):
            f = self.scsi(vid, TUR, want=None)
            if f["result"] != 2 or not kcq(f.get("SenseData", "")).startswith("6/"):
                break
        if want_ready:
            check(f["result"] == 0, "%d does not get ready: %d %s" % (vid, f["result"], kcq(f.get("SenseData", ""))))
        return f

    def checker(self):
        r = subprocess.run([sys.executable, CHECK, self.srv.backing], stdout=subprocess.PIPE, text=True)
        check(r.returncode == 0, "the repository checker found faults:\n" + r.stdout)
        return json.loads(r.stdout.splitlines()[-1])


def move_cdb(src, dst):
    return "a5000000%04x%04x00000000" % (src, dst)


def replay(s):
    """The management side after a restart: the devices, the attach, and the drives' settings again
    (each rewrites its drive's record)."""
    s.devices()
    s.attach(create=0)
    for d in DRIVES:
        s.tle("TLE_SET_VIRTUALDRIVE_WWNN", "VID=%d" % d, "uiWWNN=%d" % (0x500A000000000000 + d))


def write_files(s):
    """Each tape gets its file through the first drive, and goes back to its slot."""
    s.ready(LIB)
    for d in DRIVES:
        s.ready(d, want_ready=False)
    for i, t in enumerate(TAPES):
        s.scsi(LIB, move_cdb(FIRST_SLOT + i, FIRST_DRIVE))
        s.ready(DRIVES[0])
        path = os.path.join(s.work, "file-%d" % t)
        with open(path, "wb") as f:
            f.write(known_file(t))
        s.scsi(DRIVES[0], "0a00%06x00" % FILE_BYTES, data_out=path)
        s.scsi(DRIVES[0], "100000000100")
        s.scsi(DRIVES[0], REWIND)
        s.scsi(LIB, move_cdb(FIRST_DRIVE, FIRST_SLOT + i))


def places(st):
    """Where the repository puts each barcode: {vid: [places]}, and the library's counts."""
    lib = next(l for l in st["libraries"] if l["vid"] == LIB)
    return {int(k): v for k, v in st["named"].items()}, lib


def choose(rng, st):
    """A possible move from the recorded placement: (what, source element, destination element)."""
    named, lib = places(st)
    in_slots = [k for k, v in enumerate(lib["contents"]) if v is not None]
    empty_slots = [k for k, v in enumerate(lib["contents"]) if v is None]
    loaded = [d["vid"] for d in st["drive_records"] if d["status"] in (2, 3, 5) and d["vid"] in DRIVES]
    empty_drives = [d for d in DRIVES if d not in loaded]
    options = []
    if in_slots and empty_drives:
        options.append(("load", FIRST_SLOT + rng.choice(in_slots), FIRST_DRIVE + DRIVES.index(rng.choice(empty_drives))))
    if loaded and empty_slots:
        options.append(("unload", FIRST_DRIVE + DRIVES.index(rng.choice(loaded)), FIRST_SLOT + rng.choice(empty_slots)))
    if in_slots and empty_slots:
        options.append(("transfer", FIRST_SLOT + rng.choice(in_slots), FIRST_SLOT + rng.choice(empty_slots)))
    return rng.choice(options)


def assert_whole(s, round_no):
    st = s.checker()
    named, lib = places(st)
    where = {bc: named.get(t, []) for t, bc in zip(TAPES, BARCODES)}
    check(all(len(v) == 1 for v in where.values()), "round %d: places %s" % (round_no, where))
    check(not st["twice"], "round %d: named twice %s" % (round_no, st["twice"]))
    in_vault = [t for t in TAPES if named.get(t) == ["vault"]]
    check(lib["tapes"] == lib["held"] == len(TAPES) - len(in_vault),
          "round %d: library record counts %d, holds %d" % (round_no, lib["tapes"], lib["held"]))
    f = s.tle(15, "RepID=%d" % REP, "iLibNo=%d" % LIB)
    check(f["LibInfo.iNoTapes"] == str(lib["held"]), "round %d: command 15 %s" % (round_no, f["LibInfo.iNoTapes"]))
    s.ready(LIB)
    for d in DRIVES:
        f = s.tle(25, "VID=%d" % d)
        tape = int(f["DriveInfo.TapeVID"])
        rec = [r for r in st["drive_records"] if r["vid"] == d][0]
        if rec["status"] not in (2, 3, 5):
            check(tape == 0, "round %d: drive %d empty on the device, %d in memory" % (round_no, d, tape))
            continue
        check(tape == rec["tape"], "round %d: drive %d holds %d, its record %d" % (round_no, d, tape, rec["tape"]))
        s.ready(d)
        s.scsi(d, REWIND)
        out = os.path.join(s.work, "read-%d" % d)
        s.scsi(d, "0800%06x00" % FILE_BYTES, data_in=FILE_BYTES, out=out)
        with open(out, "rb") as fh:
            got = fh.read()
        check(got == known_file(tape), "round %d: drive %d reads %d bytes, not tape %d's file" %
              (round_no, d, len(got), tape))
    return st


def main():
    seed = int(os.environ.get("KILL_TEST_SEED", str(int(time.time()))))
    rng = random.Random(seed)
    print("seed %d" % seed)
    srv = Tapecore(BUILD, disk_mib=4096)
    work = os.path.join(srv.root, "work")
    os.makedirs(work)
    s = Steps(srv, work)
    start = time.time()
    rounds = moved = 0
    try:
        srv.start()
        s.devices()
        s.attach(create=1)
        support = os.path.join(work, "tledev.txt")
        with open(support, "w") as f:
            f.write(SUPPORT)
        s.tle(2, "iFileSize=%d" % len(SUPPORT), "Buff=in=" + support)
        s.tle("-f", 102, "iRepID=%d" % REP, "iLibVID=%d" % LIB, "iLibType=0")
        for d in DRIVES:
            s.tle("-f", 103, "iLibVID=%d" % LIB, "iDriveVID=%d" % d)
        for t, bc in zip(TAPES, BARCODES):
            s.tle("-f", 107, "VLibVID=%d" % LIB, "TapeVID=%d" % t, "Tape.sBarCode=" + bc,
                  "Tape.ullMaxCapacityB=%d" % TAPE_BYTES, "Tape.ullAllocatedSizeB=%d" % TAPE_BYTES)
        write_files(s)
        st = assert_whole(s, 0)
        for rounds in range(1, ROUNDS + 1):
            if time.time() - start > BUDGET:
                rounds -= 1
                break
            what, src, dst = choose(rng, st)
            after_good = rounds % 4 == 0
            from_spawn = rng.random() < 1 / 3
            delay = rng.uniform(0, 0.05 if rng.random() < 0.5 else 0.003)  # half the rounds in the first 3 ms
            print("round %d: %s %d -> %d, kill %s" % (rounds, what, src, dst,
                                                       "after the answer" if after_good else "at %.0f ms" % (delay * 1000)))
            seen = len(srv.trace())
            cmd = subprocess.Popen([srv.tool("tools/tlecmd/tlecmd")] + [str(a) for a in s.scsi_args(LIB, move_cdb(src, dst))],
                                   env=srv.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if after_good:
                out, _ = cmd.communicate(timeout=120)
                check("result 0" in out, "round %d: the move answered %s" % (rounds, out))
            else:
                # The delay counts from the library thread's start of the move, as its trace shows it
                # (polled every millisecond), or in a third of the rounds from the command's sending.
                mark = "MOVE MEDIUM : Src %d Dest %d" % (src, dst)
                end = time.time() + (0 if from_spawn else 10)
                while time.time() < end:
                    if mark in srv.trace()[seen:] or cmd.poll() is not None:
                        break
                    time.sleep(0.001)
                time.sleep(delay)
            srv.server.kill()
            srv.server.wait()
            srv.server = None
            try:
                cmd.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                cmd.kill()
                cmd.communicate()
            srv.start()
            replay(s)
            before = places(st)[0]
            st = assert_whole(s, rounds)
            moved += places(st)[0] != before
        check(srv.stop() == 0, "tapecore did not stop with status 0")
    except (Fail, RuntimeError, subprocess.TimeoutExpired) as e:
        print("FAIL (seed %d): %s" % (seed, e))
        print("--- trace (end)\n" + "\n".join(srv.trace().splitlines()[-40:]))
        return 1
    finally:
        srv.close()
    print("%d rounds held in %.0f s, %d of them with the tape moved" % (rounds, time.time() - start, moved))
    if rounds < 1:
        print("FAIL: no round ran in the time budget")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
