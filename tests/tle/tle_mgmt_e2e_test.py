#!/usr/bin/env python3
"""The emulation's management entry from another process, end to end: tapecore on a private root
(tle_server.py), every emulation command and function code sent by tools/tlecmd.

Function code 104 attaches a new repository on a sparse backing file, command 121 lets it continue,
command 120 reports it ready; command 2 loads a support file (read back through command 11); 102 adds a
type-0 library of 10 slots, 103 two drives, 107 three tapes, which command 15 counts; TEST UNIT READY
through command 73 takes the library's 6/28h/00h and each drive's power-on reset, through function
code 101 a drive's 2/3Ah/00h (sense read by sg_decode_sense); MOVE MEDIUM slot 0 to the first drive,
which command 25 then reports holding the tape; INQUIRY with allocation 96 (read by sg_inq --inhex,
PDT 1); the throughput test (108) with 64 KiB read back and with 2 MiB not; command 64 to 20 slots, read
by the repository checker; a client under uid 65534 refused (-13) for 105 with the repository still
attached; command 62 with 2 compression cards refused (183, event 40116); 105 detaches. A second tapecore
attaches the same file and finds 20 slots and the tapes where they were (checker again); with 3 cards,
compression off and coalescing on (command 88, mode 1), command 62 switches hardware compression on
(87: coalescing off) and off again (iMode 0 in the record, coalescing on again).
Events are read by tests/evlog/evlog_read.py.

  tle_mgmt_e2e_test.py BUILD_DIR

Exits 0 when every step held, 1 on the first that did not, 77 when all held but the uid-65534 step
could not run (not root).
"""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import ManagementSide, Tapecore, wait_for  # noqa: E402

BUILD = sys.argv[1]
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SRC, "tests", "checkers", "tle_repo_check.py")
EVLOG = os.path.join(SRC, "tests", "evlog", "evlog_read.py")

REP, CLIENT, HOST = 5, 1, 7
LIB, DRIVES, TAPES = 100, (101, 102), (200, 201, 202)
BARCODES = ("E2E000", "E2E001", "E2E002")
REP_BLOCKS = 2048001
TAPE_BYTES = 400 << 20  # room for data beyond the tape's own areas
FIRST_SLOT, FIRST_DRIVE = 1000, 500
SUPPORT = ("e2e device support\n"
           "0[E2ELIB] [CHANGER] [0100] 2 10 2 0 %d %d 10\n"
           "[DRIVES]\n"
           "0[E2EDRV] [TAPE] [0100] 0 100\n"
           "[COMPATIBILITY]\n"
           "0 0" % (FIRST_SLOT, FIRST_DRIVE))


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Steps(ManagementSide):
    def __init__(self, srv):
        super().__init__(srv, lambda what: check(False, what), REP, CLIENT, HOST, REP_BLOCKS, TAPES, TAPE_BYTES,
                         (LIB,) + DRIVES)

    def scsi(self, vid, cdb, want, data_in=0, out=None):
        """Command 73 with the CDB (hex); its fields."""
        args = [73, "VID=%d" % vid, "uiCDBLen=%d" % (len(cdb) // 2), "CDB=" + cdb]
        if data_in:
            args += ["uiDataLen=%d" % data_in, "isDataOut=0", "DataPtr=out=%s,%d" % (out, data_in)]
        return self.tle(*args, want=want)

    def checker(self):
        r = subprocess.run([sys.executable, CHECK, self.srv.backing], stdout=subprocess.PIPE, text=True)
        check(r.returncode == 0, "the repository checker found faults:\n" + r.stdout)
        return json.loads(r.stdout.splitlines()[-1])

    def events(self, ident):
        """The event records of the id as evlog_read.py decodes them: (type, text, params)."""
        r = subprocess.run([sys.executable, EVLOG, self.srv.events_path], stdout=subprocess.PIPE, text=True)
        check(r.returncode == 0, "evlog_read.py: " + r.stdout)
        out = []
        for line in r.stdout.splitlines():
            f = line.split("|")
            if int(f[3]) == ident:
                out.append((f[1], bytes.fromhex(f[5]).decode(), [bytes.fromhex(p).decode() for p in f[7:]]))
        return out


def kcq(sense_hex):
    s = bytes.fromhex(sense_hex)
    return "%x/%02x/%02x" % (s[2] & 15, s[12], s[13])


def decode_sense(sense_hex):
    r = subprocess.run(["sg_decode_sense", "--nospace", sense_hex], stdout=subprocess.PIPE, text=True)
    return r.stdout


def library_in_slots(st, contents):
    lb = [x for x in st["libraries"] if x["vid"] == LIB]
    check(len(lb) == 1, "the checker finds no library %d: %s" % (LIB, st["libraries"]))
    check(lb[0]["contents"] == contents, "slots %s, not %s" % (lb[0]["contents"], contents))
    return lb[0]


def first_server(srv, s, work):
    s.devices()
    s.attach(create=1)
    st = os.stat(srv.backing)
    check(st.st_blocks * 512 < st.st_size // 2, "the backing file is not sparse")

    support = os.path.join(work, "tledev.txt")
    with open(support, "w") as f:
        f.write(SUPPORT)
    s.tle(2, "iFileSize=%d" % len(SUPPORT), "Buff=in=" + support)
    models = os.path.join(work, "libmodels")
    s.tle(11, "iStartLibNo=0", "iEndLibNo=0", "pLibInfo=out=" + models)
    m = open(models, "rb").read()
    check(len(m) == 200 and m[4:10] == b"E2ELIB" and struct.unpack_from("<3i", m, 40) == (10, 2, 2),
          "command 11 does not give back the file's library model: %s" % m[:72].hex())

    s.tle("-f", 102, "iRepID=%d" % REP, "iLibVID=%d" % LIB, "iLibType=0")
    for d in DRIVES:
        s.tle("-f", 103, "iLibVID=%d" % LIB, "iDriveVID=%d" % d)
    for t, bc in zip(TAPES, BARCODES):
        s.tle("-f", 107, "VLibVID=%d" % LIB, "TapeVID=%d" % t, "Tape.sBarCode=" + bc,
              "Tape.ullMaxCapacityB=%d" % TAPE_BYTES, "Tape.ullAllocatedSizeB=%d" % TAPE_BYTES)
    f = s.tle(15, "RepID=%d" % REP, "iLibNo=%d" % LIB)
    check(f["LibInfo.iNoTapes"] == "3" and f["LibInfo.iNoSlots"] == "10" and f["LibInfo.iNoIESlots"] == "2",
          "command 15: %s" % f)

    # The pending unit attentions, each reported once, to TEST UNIT READY through command 73.
    tur = "000000000000"
    f = s.scsi(LIB, tur, want=2)
    check(kcq(f["SenseData"]) == "6/28/00", "the library's first TUR: %s" % f["SenseData"])
    check("Not ready to ready change" in decode_sense(f["SenseData"]), decode_sense(f["SenseData"]))
    s.scsi(LIB, tur, want=0)
    for d in DRIVES:
        f = s.scsi(d, tur, want=2)
        check(kcq(f["SenseData"]) == "6/29/00", "drive %d's first TUR: %s" % (d, f["SenseData"]))
        check("Power on" in decode_sense(f["SenseData"]), decode_sense(f["SenseData"]))
    # Function code 101 as the console sends it: the empty drive's refusal, 20 sense bytes back.
    f = s.tle("-f", "TLE_IOCTL_SCSI_CMD", "Req.VID=%d" % DRIVES[1], "Req.CDB=@CDB", "Req.CDBLen=6", "CDB=" + tur,
              "Req.pSenseData=@SenseData", "Req.uiSenseDataLen=32", want=2)
    check(kcq(f["SenseData"]) == "2/3a/00" and f["SenseData"][40:] == "0" * 24, "101's sense: %s" % f["SenseData"])
    check("Medium not present" in decode_sense(f["SenseData"][:40]), decode_sense(f["SenseData"][:40]))

    move = "a5000000%04x%04x00000000" % (FIRST_SLOT, FIRST_DRIVE)
    s.scsi(LIB, move, want=0)
    f = s.tle(25, "VID=%d" % DRIVES[0])
    check(f["DriveInfo.TapeVID"] == str(TAPES[0]) and f["DriveInfo.iDriveStatus"] == "2", "command 25: %s" % f)

    inq = os.path.join(work, "inquiry")
    s.scsi(DRIVES[0], "120000006000", want=0, data_in=96, out=inq)
    r = subprocess.run(["sg_inq", "--inhex=" + inq, "--raw"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    check(r.returncode == 0 and "PDT=1" in r.stdout and "tape" in r.stdout, "sg_inq:\n" + r.stdout)
    d = open(inq, "rb").read()
    n = min(96, d[4] + 5)  # what the drive completed; any rest of the allocation stays zero
    check(len(d) in (n, 96) and not any(d[n:]), "INQUIRY data of %d bytes, %d completed" % (len(d), n))

    f = s.scsi(DRIVES[0], tur, want=2)
    check(kcq(f["SenseData"]) == "6/28/00", "the loaded drive's TUR: %s" % f["SenseData"])
    passed = srv.trace().count("Data Integrity Test Passed")
    f = s.tle("-f", "TLE_IOCTL_PERF", "VID=%d" % DRIVES[0], "iDisp_Direct=1", "iKBToTest=64")
    check(f["ullTotalBytes"] == "65536", "108 with 64 KiB: %s" % f)
    check(srv.trace().count("Data Integrity Test Passed") == passed + 1, "no read-back reported")
    f = s.tle("-f", "TLE_IOCTL_PERF", "VID=%d" % DRIVES[0], "iDisp_Direct=1", "iMBToTest=2")
    check(f["ullTotalBytes"] == "2097152", "108 with 2 MiB: %s" % f)
    check(srv.trace().count("Data Integrity Test Passed") == passed + 1, "2 MiB were read back")
    for line in ("TLE_INFO: Performance Test for Device %d, sizeof Perf 40, iMBToTest=2" % DRIVES[0],
                 "TLE_INFO: 32 blocks to xfer", "TLE_INFO: done scsi cmd of 2097152 size",
                 "TLE_INFO: Done IOCTLPerformance"):
        check(line in srv.trace(), "the trace lacks: " + line)

    before = library_in_slots(s.checker(), [None] + list(TAPES[1:]) + [None] * 7)
    s.tle(64, "VLibVID=%d" % LIB, "iNoSlots=20")
    st = s.checker()
    after = library_in_slots(st, [None] + list(TAPES[1:]) + [None] * 17)
    check(after["first"] != before["first"], "the library's entry still names its old run")
    check(st["bits"] == 22 + len(DRIVES), "bitmap bits %d: one run of 22 for the library, one a drive" % st["bits"])

    # Another uid, with the socket's folder and the socket opened for it: the peer check refuses.
    root_ok = os.geteuid() == 0
    if root_ok:
        sock = os.path.join(srv.root, "var/run/corelink/mgtcmd.sock")
        opened = [(srv.root, 0o711), (os.path.join(srv.root, "var"), 0o711),
                  (os.path.join(srv.root, "var/run"), 0o711), (os.path.dirname(sock), 0o777), (sock, 0o777)]
        modes = [(p, stat.S_IMODE(os.stat(p).st_mode)) for p, _ in opened]
        for p, m in opened:
            os.chmod(p, m)
        nobody = os.path.join(srv.root, "tlecmd")
        shutil.copy(srv.tool("tools/tlecmd/tlecmd"), nobody)
        os.chmod(nobody, 0o755)

        def as_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        r = subprocess.run([nobody, "-f", "TLE_IOCTL_DETACH_REP", "iRepID=%d" % REP], env=srv.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=as_nobody)
        for p, m in modes:
            os.chmod(p, m)
        check(r.stdout.endswith("result -13\ntlecmd: TLE_IOCTL_DETACH_REP answered -13 (EACCES)\n"),
              "uid 65534's detach: %s" % r.stdout)
        check(s.status() == 0, "the repository is no longer attached")
    else:
        print("SKIPPED: the uid-65534 refusal needs root")

    s.tle(62, "RepID=%d" % REP, "iCompressionState=1", "iMode=2", want=183)
    ev = s.events(40116)
    check(ev == [("E", "Cannot enable HW compression", ["No Hardware Compression card present"])],
          "event 40116: %s" % ev)
    s.tle("-f", "TLE_IOCTL_DETACH_REP", "iRepID=%d" % REP)
    check(s.status() != 0, "the repository is still attached")
    return root_ok


def second_server(srv, s):
    s.devices()
    s.attach(create=0)
    f = s.tle(15, "RepID=%d" % REP, "iLibNo=%d" % LIB)
    check(f["LibInfo.iNoSlots"] == "20" and f["LibInfo.DriveList"] == "%d,%d" % DRIVES, "command 15: %s" % f)
    f = s.tle(25, "VID=%d" % DRIVES[0])
    check(f["DriveInfo.TapeVID"] == str(TAPES[0]), "the drive lost its tape: %s" % f)
    st = s.checker()
    library_in_slots(st, [None] + list(TAPES[1:]) + [None] * 17)
    check([d["tape"] for d in st["drive_records"] if d["vid"] == DRIVES[0]] == [TAPES[0]],
          "drive records %s" % st["drive_records"])

    # Coalescing is configured only while compression is off (the default software compression).
    s.tle(62, "RepID=%d" % REP, "iCompressionState=0", "iMode=2")
    s.tle(88, "uiCoalesceMode=1", "ulMaxCoalesceBuffB=1048576")
    check(s.tle(87)["bCurState"] == "1", "mode 1 does not switch coalescing on")
    s.tle(62, "RepID=%d" % REP, "iCompressionState=1", "iMode=2")
    f = s.tle(87)
    check(f["bCurState"] == "0", "coalescing is on with compression: %s" % f)
    f = s.tle(62, "RepID=%d" % REP, "iCompressionState=0", "iMode=2")
    check(f["iMode"] == "0", "compression off leaves iMode %s in the record" % f["iMode"])
    check(s.tle(87)["bCurState"] == "1", "compression off does not switch coalescing (mode 1) on again")
    ev = s.events(40119)
    off = ("I", "Setting Disable Compression Mode", ["Hardware", "Disabled", str(REP)])
    check(ev == [off, ("I", "Setting Enable Compression Mode", ["Hardware", "Enabled", str(REP)]), off],
          "event 40119: %s" % ev)
    libs = s.events(40053)
    check(len(libs) == 2 and all(e[2] == [str(LIB), "E2ELIB", "CHANGER"] for e in libs), "event 40053: %s" % libs)
    drives = s.events(40054)
    check(sorted(e[2][0] for e in drives) == sorted([str(d) for d in DRIVES] * 2), "event 40054: %s" % drives)


def main():
    srv = Tapecore(BUILD, disk_mib=4096)
    work = os.path.join(srv.root, "work")
    os.makedirs(work)
    s = Steps(srv)
    try:
        srv.write_san('compression_cards="2"')
        srv.start()
        root_ok = first_server(srv, s, work)
        check(srv.stop() == 0, "the first tapecore did not stop with status 0")
        srv.write_san('compression_cards="3"')
        srv.start()
        second_server(srv, s)
        check(srv.stop() == 0, "the second tapecore did not stop with status 0")
    except (Fail, RuntimeError, subprocess.TimeoutExpired) as e:
        print("FAIL: %s" % e)
        print("--- trace (end)\n" + "\n".join(srv.trace().splitlines()[-40:]))
        return 1
    finally:
        srv.close()
    print("every step held")
    return 0 if root_ok else 77

if __name__ == "__main__":
    sys.exit(main())
