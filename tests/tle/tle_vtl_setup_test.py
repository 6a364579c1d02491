#!/usr/bin/env python3
"""tools/vtl-setup on a fresh tapecore: a type-0 library of 10 slots and 2 IE slots with two drives
(of two drive models) and three tapes, which the repository checker (tests/checkers/tle_repo_check.py,
reading the backing file) and the emulation's own answers (commands 15 and 25 through tlecmd) agree
with; a stand-alone drive with its tape, or the clear refusal while command 56 is not built; and
the failures: bad usage, a repository too small, a step that the server refuses.

  tle_vtl_setup_test.py BUILD_DIR
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import Tapecore, setup_lines as parse, tlecmd as tle  # noqa: E402

BUILD = sys.argv[1]
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
CHECK = os.path.join(SRC, "tests", "checkers", "tle_repo_check.py")
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def setup(srv, *args):
    return srv.run([SETUP, "--build", BUILD] + list(args))


def library_case():
    srv = Tapecore(BUILD, disk_mib=2048)
    try:
        srv.start()
        r = setup(srv, "--host", "7,3", "--lib-type", "0", "--slots", "10", "--ie", "2", "--drive", "7",
                  "--drive", "17", "--tape", "E2E001", "--tape", "E2E002", "--tape", "E2E003")
        expect(r.returncode == 0, "vtl-setup answered %d: %s" % (r.returncode, r.stderr))
        if r.returncode:
            return
        devs = parse(r.stdout)
        kinds = [k for k, _, _ in devs]
        expect(kinds == ["repository", "library", "drive", "drive", "tape", "tape", "tape"], "lines: %s" % kinds)
        lib = next(v for k, v, _ in devs if k == "library")
        drives = [v for k, v, _ in devs if k == "drive"]
        tapes = {int(a["slot"]): v for k, v, a in devs if k == "tape"}
        expect(drives == [lib + 1, lib + 2], "drive VIDs %s" % drives)

        chk = subprocess.run([sys.executable, CHECK, srv.backing], stdout=subprocess.PIPE, text=True)
        expect(chk.returncode == 0, "the checker found faults:\n" + chk.stdout)
        s = json.loads(chk.stdout.splitlines()[-1])
        expect(len(s["libraries"]) == 1, "libraries %s" % s["libraries"])
        lb = s["libraries"][0]
        expect(lb["vid"] == lib and lb["slots"] == 10 and lb["drives"] == 2, "library record %s" % lb)
        expect(lb["contents"] == [tapes.get(i) for i in range(10)], "slots %s, printed %s" % (lb["contents"], tapes))
        expect(sorted(s["entries"]) == sorted([[1, lib]] + [[2, d] for d in drives]), "entries %s" % s["entries"])
        # The library's run holds its record, its IE slot block and one block a slot; one block a drive.
        expect(s["bits"] == 10 + 2 + 2, "bitmap bits %d" % s["bits"])

        rc, f = tle(srv, "TLE_GET_VIRTUALLIB_INFO", "RepID=5", "iLibNo=%d" % lib)
        expect(rc == 0 and f.get("LibInfo.iNoSlots") == "10" and f.get("LibInfo.iNoIESlots") == "2"
               and f.get("LibInfo.iNoTapes") == "3" and f.get("LibInfo.DriveList") == "%d,%d" % tuple(drives),
               "command 15: %s" % f)
        for d, t in zip(drives, (7, 17)):
            rc, f = tle(srv, "TLE_GET_VDRIVE_INFO", "VID=%d" % d)
            expect(rc == 0 and f.get("DriveInfo.sProductID") == "DRIVE-TYPE-%d" % t, "command 25 on %d: %s" % (d, f))

        # The same again on this root: the first step is refused and named.
        r = setup(srv, "--drive", "7")
        expect(r.returncode == 1 and r.stderr.startswith("vtl-setup: vdiskctl add-vdisk 5 "),
               "a second run: %d %s" % (r.returncode, r.stderr))
        expect(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()


def standalone_case():
    srv = Tapecore(BUILD, disk_mib=2048)
    try:
        srv.start()
        # Command 56 on no drive: 138 while its handler is not built.
        built = tle(srv, "TLE_CREAT_VTAPE_IN_SA_DRIVE", "VID=0")[1].get("result") != "138"
        r = setup(srv, "--standalone", "7,150,250,SATAPE01")
        if built:
            expect(r.returncode == 0 and "standalone=150 type=7 tape=250 barcode=SATAPE01" in r.stdout,
                   "stand-alone drive: %d %s%s" % (r.returncode, r.stdout, r.stderr))
        else:
            expect(r.returncode == 1 and "command 56 is not built" in r.stderr,
                   "stand-alone drive without command 56: %d %s" % (r.returncode, r.stderr))
        srv.stop()
    finally:
        srv.close()


def usage_cases():
    srv = Tapecore(BUILD, disk_mib=16)
    try:
        for args, status, text in [
            (["--slots"], 2, "vtl-setup: --slots needs a value\nTry 'vtl-setup --help'"),
            (["--tape", "THIRTEENCHARS"], 2, "--tape: 'THIRTEENCHARS' is not a barcode"),
            (["--frobnicate", "1"], 2, "vtl-setup: unknown option --frobnicate\n"),
            (["--rep-blocks", "100"], 1, "at least 2048001 blocks"),
            (["--tape", "T1"], 1, "give --drive"),
            (["--drive", "7"], 1, "holds 32768 blocks; the devices need 2048001"),
            (["--phys-lib", "a b"], 2, "--phys-lib: 'a b' is not a unit name"),
            (["--phys-drive", "d0,lib"], 1, "--phys-drive d0,lib: no --phys-lib lib"),
            (["--phys-lib", "nosuch"], 1, "no changer or tape unit nosuch with a GUID in the SAN description"),
        ]:
            r = setup(srv, *args)
            expect(r.returncode == status and text in r.stderr, "%s: %d %s" % (args, r.returncode, r.stderr))
    finally:
        srv.close()


usage_cases()
library_case()
standalone_case()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
