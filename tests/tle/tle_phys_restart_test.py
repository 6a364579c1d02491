#!/usr/bin/env python3
"""A repository keeps its physical library and drives across a crash: tapecore on a private root
(tle_server.py) with a simulated changer of 10 slots, 2 IE elements and 3 drives beside its disk;
tools/vtl-setup makes type-0 devices over the changer and two of its drives and assigns them (codes
5 and 6); mtx over the SG_IO bridge's node: road (another process, no server in between) moves a
cartridge into a drive; tapecore is killed with SIGKILL and started again on the same root, and
vtl-setup --reattach makes the devices again and attaches the stored repository. Then codes 43 and
44 list the library and drives again, the repository checker reads their records, the attach's own
inventory leaves the cartridge where it is and the "tle_invt" inventory brings it home, as mtx
status and tools/san-tape status (each in its own process) show.

  tle_phys_restart_test.py BUILD_DIR
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import Tapecore, setup_lines, tlecmd, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
CHECK = os.path.join(SRC, "tests", "checkers", "tle_repo_check.py")
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
SAN_TAPE = os.path.join(BUILD, "tools", "san-tape", "san-tape")
EVLOG = os.path.join(SRC, "tests", "evlog", "evlog_read.py")
TIMEOUT = 60
PLIB, PDRIVE = 300, 301
UNITS = """  <changer name="lib" vendor="ACME" product="SIMLIB" revision="0100" serial="LIB0000001"
           first-slot="4096" slots="10" first-ie="16" ie="2" first-drive="256"
           guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="d0"/><drive unit="d1"/><drive unit="d2"/>
    <cartridge barcode="R00001" slot="0"/><cartridge barcode="R00004" slot="3"/>
  </changer>
""" + "".join("""  <tape name="d%d" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRVSER000%dXYZ"
        guid="00112233445566778899aabbccdd000%d">
    <path adapter="1" channel="0" id="%d" lun="0"/>
  </tape>
""" % (i, i, i + 2, i + 3) for i in range(3))
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)
    return cond


def tool(srv, args, env=None):
    r = subprocess.run(args, env=env or srv.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=TIMEOUT)
    expect(r.returncode == 0, "%s: exit %d %s" % (" ".join(args), r.returncode, r.stderr))
    return r.stdout


def where(srv, node_env):
    """{(kind, address): barcode or None} from san-tape status, and the drive and slot of mtx status."""
    st = {}
    for line in tool(srv, [SAN_TAPE, "status", "lib"]).splitlines():
        m = re.match(r"\s+(slot|drive) (\d+) (full|empty)(?: (\S+))?", line)
        if m:
            st[(m.group(1), int(m.group(2)))] = m.group(4) if m.group(3) == "full" else None
    mt = {}
    for line in tool(srv, [RUN, "mtx", "-f", node_env["LIB"], "status"], node_env).splitlines():
        line = line.strip()
        m = re.match(r"Data Transfer Element (\d+):(Full|Empty)(?:.*VolumeTag = (\S+))?", line)
        if m:
            mt[("drive", 256 + int(m.group(1)))] = m.group(3) if m.group(2) == "Full" else None
        m = re.match(r"Storage Element (\d+):(Full|Empty)(?:.*VolumeTag=(\S+))?", line)
        if m:
            mt[("slot", 4096 + int(m.group(1)) - 1)] = m.group(3) if m.group(2) == "Full" else None
    expect(st == mt, "san-tape and mtx differ:\n%s\n%s" % (sorted(st.items()), sorted(mt.items())))
    return st


def events(srv, ident):
    """The parameters of each event ident in the event file, read by tests/evlog/evlog_read.py."""
    if not os.path.exists(srv.events_path):
        return []
    r = subprocess.run([sys.executable, EVLOG, srv.events_path], stdout=subprocess.PIPE, text=True,
                       timeout=TIMEOUT)
    expect(r.returncode == 0, "the event reader refused the file: %s" % r.stdout)
    out = []
    for line in r.stdout.splitlines():
        f = line.split("|")
        if int(f[3]) == ident:
            out.append([bytes.fromhex(p).decode(errors="replace") for p in f[7:]])
    return out


def inventories(srv):
    return len(events(srv, 40052))


def main():
    srv = Tapecore(BUILD, disk_mib=2048)
    try:
        srv.add_units(UNITS)
        # The server's disk is sg0, the changer sg1.
        lib_node = os.path.join(srv.root, "host", "lib")
        node_env = dict(srv.env, BVSGBRIDGE="%s=node:/dev/sg1" % lib_node,
                        BVSGBRIDGE_LOG=os.path.join(srv.root, "bridge.log"), BUILD_DIR=BUILD, LIB=lib_node)
        args = [SETUP, "--build", BUILD, "--drive", "7", "--phys-lib", "lib", "--phys-drive", "d0,lib",
                "--phys-drive", "d1,lib", "--phys-vid", str(PLIB)]
        srv.start()
        r = srv.run(args)
        if not expect(r.returncode == 0, "vtl-setup answered %d: %s" % (r.returncode, r.stderr)):
            return
        phys = [(k, v, a) for k, v, a in setup_lines(r.stdout) if k.startswith("phys_")]
        expect(phys == [("phys_library", PLIB, {"unit": "lib"}),
                        ("phys_drive", PDRIVE, {"unit": "d0", "library": str(PLIB)}),
                        ("phys_drive", PDRIVE + 1, {"unit": "d1", "library": str(PLIB)})], "lines %s" % phys)

        tool(srv, [RUN, "mtx", "-f", lib_node, "load", "4", "0"], node_env)
        expect(where(srv, node_env).get(("drive", 256)) == "R00004", "mtx load shows in the drive")

        srv.server.kill()
        srv.server.wait()
        srv.server = None
        srv.start()
        r = srv.run(args + ["--reattach"])
        if not expect(r.returncode == 0, "vtl-setup --reattach answered %d: %s" % (r.returncode, r.stderr)):
            return
        expect([k for k, _, _ in setup_lines(r.stdout)] == ["repository", "phys_library", "phys_drive", "phys_drive"],
               "reattach lines: %s" % r.stdout)

        rc, f = tlecmd(srv, "TLE_GET_PHYS_LIB_INFO", "PLibVID=%d" % PLIB)
        expect(rc == 0 and f.get("LibInfo.VID") == str(PLIB) and f.get("LibInfo.iNoSlots") == "10"
               and f.get("LibInfo.iDrivesInLib") == "2" and f.get("LibInfo.DriveList") == "%d,%d" % (PDRIVE, PDRIVE + 1)
               and f.get("LibInfo.sSerialNumber") == "LIB0000001" and f.get("LibInfo.iNoIESlots") == "2",
               "code 43: %s" % f)
        for i, vid in enumerate((PDRIVE, PDRIVE + 1)):
            rc, f = tlecmd(srv, "TLE_GET_PHYS_DRIVE_INFO", "PDriveVID=%d" % vid)
            expect(rc == 0 and f.get("DriveInfo.VID") == str(vid) and f.get("DriveInfo.sProductID", "").rstrip() == "LTO-4 DRIVE"
                   and f.get("DriveInfo.sSerialNumber") == "DRVSER000%d" % i, "code 44 on %d: %s" % (vid, f))

        chk = subprocess.run([sys.executable, CHECK, srv.backing], stdout=subprocess.PIPE, text=True)
        if expect(chk.returncode == 0, "the checker found faults:\n" + chk.stdout):
            s = json.loads(chk.stdout.splitlines()[-1])
            for e in ([4, PLIB], [5, PDRIVE], [5, PDRIVE + 1]):
                expect(e in s["entries"], "entry %s in %s" % (e, s["entries"]))

        # The attach's inventory (a library rebuilt with status 0) leaves the cartridge in the drive; the
        # "tle_invt" inventory started when the attach completed brings it home.
        expect(wait_for(lambda: inventories(srv) >= 3, 60), "three inventories ran: %d" % inventories(srv))
        expect(wait_for(lambda: where(srv, node_env).get(("slot", 4099)) == "R00004", 30),
               "the cartridge back in its slot: %s" % where(srv, node_env))
        expect(where(srv, node_env).get(("drive", 256)) is None, "the drive empty")

        # A move the changer refuses (3B0Dh, destination full: another host filled the slot the drive's
        # cartridge came from) reaches the management side as a library failure notice.
        rc, f = tlecmd(srv, "TLE_MOVE_TAPEFROMSLOTTODRIVE", "LibVID=%d" % PLIB, "DriveVID=%d" % PDRIVE, "iSlotNo=3")
        expect(rc == 0, "code 27: %s" % f)
        tool(srv, [SAN_TAPE, "insert", "lib", "16", "X00001", "16M"])
        tool(srv, [SAN_TAPE, "move", "lib", "16", "4099"])
        rc, f = tlecmd(srv, "TLE_MOVE_TAPEFROMDRIVETOSLOT", "LibVID=%d" % PLIB, "DriveVID=%d" % PDRIVE, "iSlotNo=3")
        expect(rc != 0, "code 28 onto a full slot: %s" % f)
        # The notice reaches the fake management daemon through its FIFO after the answer: wait for it.
        def notices():
            with open(srv.mgtd_log, errors="replace") as fl:
                return [line for line in fl if "tapelibraryfailure" in line]
        wait_for(lambda: notices(), 30)
        expect(len(notices()) == 1, "the failure notice: %s" % notices())
        moves = events(srv, 40043)
        expect(moves == [[str(PLIB), "256", "4099", "05:0x3b0d Destination element full"]], "event 40043: %s" % moves)
        expect(where(srv, node_env).get(("drive", 256)) == "R00004", "the cartridge stays in the drive")
        expect(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
