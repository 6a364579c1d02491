#!/usr/bin/env python3
"""A server killed in the middle of an export loses no queued work: tapecore on a private root
(tle_server.py) with a simulated changer of one drive; two vault tapes (written by a host through the
SG_IO bridge and moved to the IE element) are queued for export by tools/tlecmd code 42. The drive's
WRITEs are slowed (a fault answering early warning after a delay, which the copy counts as done);
tapecore is killed with SIGKILL while the first job copies, started again on the same root, and
tools/vtl-setup --reattach makes the devices again and attaches the stored repository. The dropped
job is reported deleted, the queued one runs once P3's inventory has put the first cartridge home,
and the first tape exported again completes; both cartridges decode (tests/checkers/tape_media.py)
to the files the host wrote.

  tle_export_e2e_kill_test.py BUILD_DIR
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import Tapecore, setup_lines, tlecmd, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
MEDIA = os.path.join(SRC, "tests", "checkers", "tape_media.py")
SAN_TAPE = os.path.join(BUILD, "tools", "san-tape", "san-tape")
TIMEOUT = 120
HOST = 7
REP, PLIB = 5, 300
UNITS = """  <changer name="plib" vendor="ACME" product="SIMLIB" revision="0100" serial="LIB0000001"
           first-slot="4096" slots="10" first-ie="16" ie="2" first-drive="256"
           guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="pd0"/>
    <cartridge barcode="KIL001" slot="0"/><cartridge barcode="KIL002" slot="1"/>
  </changer>
  <tape name="pd0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRVSER0000XYZ"
        guid="00112233445566778899aabbccdd0002">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
"""
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)
    return cond


def ok(args, env):
    r = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    expect(r.returncode == 0, "%s: exit %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r


def cartridge_files(srv, barcode):
    media = os.path.join(srv.root, "var", "san", "tape", "media", barcode + ".media")
    r = subprocess.run([sys.executable, MEDIA, media], stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
    if not expect(r.returncode == 0, "tape_media.py %s: %s" % (barcode, r.stdout)):
        return []
    files, cur = [], b""
    for line in r.stdout.splitlines():
        m = re.match(r"block (\d+) ", line)
        if m:
            cur += subprocess.run([sys.executable, MEDIA, media, "--block", m.group(1)], stdout=subprocess.PIPE,
                                  check=True, timeout=TIMEOUT).stdout
        elif line.startswith("filemark"):
            files.append(cur)
            cur = b""
    return files


def main():
    srv = Tapecore(BUILD, disk_mib=3072)
    tmp = tempfile.mkdtemp(prefix="tlexk-")
    try:
        srv.add_units(UNITS)
        args = [SETUP, "--build", BUILD, "--host", "%d,3" % HOST, "--lib-type", "0", "--slots", "4", "--ie", "1",
                "--drive", "3", "--tape-bytes", str(208 << 20), "--tape", "KIL001", "--tape", "KIL002",
                "--phys-lib", "plib", "--phys-drive", "pd0,plib", "--phys-vid", str(PLIB)]
        srv.start()
        r = srv.run(args)
        if not expect(r.returncode == 0, "vtl-setup: %d %s" % (r.returncode, r.stderr)):
            return
        devs = setup_lines(r.stdout)
        lib = next(v for k, v, _ in devs if k == "library")
        drive = next(v for k, v, _ in devs if k == "drive")
        tapes = [v for k, v, _ in devs if k == "tape"]
        node, nst = srv.root + "/dev/sg-vlib", srv.root + "/dev/nst0"
        env = dict(srv.env, BVSGBRIDGE="%s=%d,client=%d;%s=st:%d,client=%d" % (node, lib, HOST, nst, drive, HOST),
                   BUILD_DIR=BUILD)
        want = [os.urandom(8 * 65536 + 999), os.urandom(6 * 65536 + 17)]

        def vault_count():
            rc, f = tlecmd(srv, "TLE_GET_VAULT_INFO", "RepID=%d" % REP)
            return int(f.get("VaultInfo.iNoTapesInVault", -1)) if rc == 0 else -1
        for n, data in enumerate(want):
            fp = os.path.join(tmp, "f%d" % n)
            with open(fp, "wb") as f:
                f.write(data)
            ok([RUN, "mtx", "-f", node, "load", str(n + 1), "0"], env)
            ok([RUN, "mt", "-f", nst, "rewind"], env)
            ok([RUN, "dd", "if=" + fp, "of=" + nst, "bs=65536"], env)
            ok([RUN, "mt", "-f", nst, "rewind"], env)
            ok([RUN, "mtx", "-f", node, "unload", str(n + 1), "0"], env)
            ok([RUN, "mtx", "-f", node, "transfer", str(n + 1), "5"], env)
            if not expect(wait_for(lambda: vault_count() == n + 1, 60), "tape %d in the vault" % n):
                return

        def lists(vids, barcodes):
            vt, pt = tempfile.mktemp(dir=tmp), tempfile.mktemp(dir=tmp)
            with open(vt, "wb") as f:
                f.write(b"".join(struct.pack("<I", v) for v in vids))
            with open(pt, "wb") as f:
                f.write(b"".join(struct.pack("<i13s3x", -1, b.encode()) for b in barcodes))
            return ["iNoTapes=%d" % len(vids), "pVTapeList=in=" + vt, "pPTapeList=in=" + pt]

        def mgtd():
            with open(srv.mgtd_log, errors="replace") as fl:
                return fl.read()

        # Every WRITE of the drive waits a second and ends at early warning (counted as written).
        ok([SAN_TAPE, "fault", "pd0", "add", "kind=sense,key=0,asc=0,ascq=2,opcode=0a,delay-ms=1000,count=1000"],
           srv.env)
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % PLIB, "iExportMode=1", "sJobDesc=kill",
                       *lists(tapes, ["KIL001", "KIL002"]))
        expect(rc == 0, "code 42: %s" % f)
        if not expect(wait_for(lambda: "wrting data beyond EW" in srv.trace(), 60), "the first job copies"):
            return
        srv.server.kill()
        srv.server.wait()
        srv.server = None
        ok([SAN_TAPE, "fault", "pd0", "clear"], srv.env)
        srv.start()
        r = srv.run(args + ["--reattach"])
        if not expect(r.returncode == 0, "vtl-setup --reattach: %d %s" % (r.returncode, r.stderr)):
            return
        expect(wait_for(lambda: "jobdeleted 1 %d" % REP in mgtd(), 60), "the dropped job: %s" % mgtd()[-800:])
        expect(wait_for(lambda: re.search(r"jobcompleted 2 %d 3 " % REP, mgtd()) is not None, 180),
               "the queued job completed: %s" % mgtd()[-800:])
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % PLIB, "iExportMode=1", "sJobDesc=again",
                       *lists(tapes[:1], ["KIL001"]))
        expect(rc == 0, "code 42 of the first tape again: %s" % f)
        expect(wait_for(lambda: re.search(r"jobcompleted 3 %d 3 " % REP, mgtd()) is not None, 180),
               "the first tape exported again: %s" % mgtd()[-800:])
        for n, bc in enumerate(("KIL001", "KIL002")):
            got = cartridge_files(srv, bc)
            expect(got == [want[n]], "%s decodes to %s" % (bc, [len(x) for x in got]))

        # A cancel while a job copies stops it between blocks: state 4 and the cancelled notice.
        ok([SAN_TAPE, "fault", "pd0", "add", "kind=sense,key=0,asc=0,ascq=2,opcode=0a,delay-ms=1000,count=1000"],
           srv.env)
        seen = srv.trace().count("wrting data beyond EW")
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % PLIB, "iExportMode=1", "sJobDesc=cancel",
                       *lists(tapes[1:], ["KIL002"]))
        expect(rc == 0, "code 42 to cancel: %s" % f)
        expect(wait_for(lambda: srv.trace().count("wrting data beyond EW") > seen, 60), "the job to cancel copies")
        rc, f = tlecmd(srv, "TLE_CANCEL_JOB", "RepID=%d" % REP, "iJobID=4")
        expect(rc == 0, "code 53: %s" % f)
        expect(wait_for(lambda: re.search(r"jobcompleted 4 %d 4 " % REP, mgtd()) is not None, 60),
               "the cancelled job: %s" % mgtd()[-800:])
        expect(wait_for(lambda: "Job 4 - Export Operation cancelled." in mgtd(), 30), "the cancelled notice")
        ok([SAN_TAPE, "fault", "pd0", "clear"], srv.env)

        # Moves: with a delay of a day the tape stays in the vault, marked; with the mail-slot bit the
        # cartridge ends in an IE element and the tape leaves the vault at once.
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % PLIB, "iExportMode=2", "sJobDesc=move",
                       "uiDeleteDelayInDays=1", *lists(tapes[:1], ["KIL001"]))
        expect(rc == 0, "code 42 move with a delay: %s" % f)
        expect(wait_for(lambda: re.search(r"jobcompleted 5 %d 3 " % REP, mgtd()) is not None, 120), "the delayed move")
        expect(wait_for(lambda: "delayeddelete %d" % tapes[0] in mgtd(), 30), "delayeddelete: %s" % mgtd()[-600:])
        expect(vault_count() == 2, "the delayed tape stays in the vault: %d" % vault_count())
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % PLIB, "iExportMode=%d" % (0x80000002 - (1 << 32)),
                       "sJobDesc=to ie", *lists(tapes[1:], ["KIL002"]))
        expect(rc == 0, "code 42 move to the mail slot: %s" % f)
        expect(wait_for(lambda: re.search(r"jobcompleted 6 %d 3 " % REP, mgtd()) is not None, 120), "the IE move")
        expect(wait_for(lambda: vault_count() == 1, 30), "the moved tape left the vault: %d" % vault_count())

        def ie_holds():
            r = subprocess.run([SAN_TAPE, "status", "plib"], env=srv.env, stdout=subprocess.PIPE, text=True,
                               timeout=TIMEOUT)
            return re.search(r"\bie 1[67] full KIL002", r.stdout) is not None
        expect(wait_for(ie_holds, 60), "KIL002 in an IE element")
        expect(wait_for(lambda: "has been moved to mail slot" in mgtd(), 30), "the mail-slot notice")
        expect(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()
        shutil.rmtree(tmp, ignore_errors=True)


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
