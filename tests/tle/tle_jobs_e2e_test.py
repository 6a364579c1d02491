#!/usr/bin/env python3
"""The job queue of a running tapecore through the management commands: tapecore on a private root
(tle_server.py) with a simulated changer beside its disk, tools/vtl-setup attaching the repository and
assigning the changer and one drive; tapecore is killed and the repository's job area written by the
independent fixture tests/tle/fixtures/tle_job_area.py (a held export, a move waiting for a mail slot
whose cartridge the library lacks, and an export that was active when the server died); tapecore is
started again and vtl-setup --reattach attaches the stored repository. Then tools/tlecmd: codes 51 and
52 list the two queued jobs with their fields (the active one was dropped with a "jobdeleted" notice),
103 resumes and holds the export, 53 cancels the move, 80 lists no active export;
tests/checkers/tle_repo_check.py --jobs reads what is left in the job area.

  tle_jobs_e2e_test.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import Tapecore, tlecmd, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
CHECK = os.path.join(SRC, "tests", "checkers", "tle_repo_check.py")
AREA = os.path.join(SRC, "tests", "tle", "fixtures", "tle_job_area.py")
TIMEOUT = 60
REP, PLIB = 5, 300
UNITS = """  <changer name="lib" vendor="ACME" product="SIMLIB" revision="0100" serial="LIB0000001"
           first-slot="4096" slots="10" first-ie="16" ie="2" first-drive="256"
           guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="d0"/>
    <cartridge barcode="R00001" slot="0"/>
  </changer>
  <tape name="d0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRVSER0000XYZ"
        guid="00112233445566778899aabbccdd0002">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
"""
# Held from ready (its virtual tape is in no vault, so once resumed it stays ready), waiting for a
# mail slot with a cartridge the library lacks, and active when the server died.
JOBS = [
    {"slot": 0, "id": 7, "status": 9, "pre": 1, "type": 3, "tape": 900, "plib": PLIB, "pdrive": 0xFFFFFFFF,
     "pslot": 0xFFFFFFFF, "vbarcode": "V900", "pbarcode": "R00001", "desc": "Held export"},
    {"slot": 1, "id": 8, "status": 7, "type": 10, "tape": 901, "plib": PLIB, "pbarcode": "NOPE01",
     "desc": "Moving Tape To IESlot"},
    {"slot": 2, "id": 9, "status": 2, "type": 4, "tape": 902, "plib": PLIB, "pbarcode": "R00001"},
]
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)
    return cond


def stored_jobs(srv):
    r = subprocess.run([sys.executable, CHECK, "--jobs", srv.backing], stdout=subprocess.PIPE, text=True,
                       timeout=TIMEOUT)
    expect(r.returncode == 0, "the checker found faults:\n" + r.stdout)
    s = json.loads(r.stdout.splitlines()[-1])
    return [(j["id"], j["status"], j["pre"]) for j in s.get("job_records", [])]


def mgtd_lines(srv, word):
    if not os.path.exists(srv.mgtd_log):
        return []
    with open(srv.mgtd_log, errors="replace") as f:
        return [line.strip() for line in f if line.startswith(word + " ")]


def job(srv, n):
    rc, f = tlecmd(srv, "TLE_GET_JOB_INFO", "RepID=%d" % REP, "iJobNo=%d" % n)
    return rc, {k[len("Job."):]: v for k, v in f.items() if k.startswith("Job.")}


def main():
    srv = Tapecore(BUILD, disk_mib=2048)
    try:
        srv.add_units(UNITS)
        args = [SETUP, "--build", BUILD, "--drive", "7", "--phys-lib", "lib", "--phys-drive", "d0,lib",
                "--phys-vid", str(PLIB)]
        srv.start()
        r = srv.run(args)
        if not expect(r.returncode == 0, "vtl-setup answered %d: %s" % (r.returncode, r.stderr)):
            return
        srv.server.kill()
        srv.server.wait()
        srv.server = None
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(JOBS, f)
        subprocess.run([sys.executable, AREA, srv.backing, f.name], check=True, timeout=TIMEOUT)
        os.unlink(f.name)

        srv.start()
        r = srv.run(args + ["--reattach"])
        if not expect(r.returncode == 0, "vtl-setup --reattach answered %d: %s" % (r.returncode, r.stderr)):
            return
        expect(wait_for(lambda: "jobdeleted 9 %d" % REP in mgtd_lines(srv, "jobdeleted"), TIMEOUT),
               "the active job dropped at the load: %s" % mgtd_lines(srv, "jobdeleted"))
        rc, f = tlecmd(srv, "TLE_GET_NO_JOBSINQ", "RepID=%d" % REP)
        expect(rc == 0 and f.get("iJobsInQueue") == "2", "code 51: %s" % f)
        rc, held = job(srv, 0)
        expect(rc == 0 and held.get("ulJobID") == "7" and held.get("ulJobStatus") == "9"
               and held.get("ulJobType") == "3" and held.get("sPBarCode") == "R00001"
               and held.get("sVBarCode") == "V900" and held.get("TapeVID") == "900"
               and held.get("PLibVID") == str(PLIB) and held.get("sJobDesc") == "Held export", "code 52, job 0: %s" % held)
        rc, mv = job(srv, 1)
        expect(rc == 0 and mv.get("ulJobID") == "8" and mv.get("ulJobStatus") == "7" and mv.get("ulJobType") == "10",
               "code 52, job 1: %s" % mv)
        rc, f = job(srv, 2)
        expect(rc != 0, "code 52 past the queue: %s" % f)

        # Resume gives the held export its state back (ready); a hold of an unknown job or to another
        # state is refused; the hold is stored.
        rc, f = tlecmd(srv, "TLE_CHANGE_JOB_STATUS", "RepID=%d" % REP, "iJobID=7", "iStatus=10")
        expect(rc == 0 and f.get("result") == "0", "code 103 resume: %s" % f)
        expect(job(srv, 0)[1].get("ulJobStatus") == "1", "resumed: %s" % job(srv, 0)[1])
        rc, f = tlecmd(srv, "TLE_CHANGE_JOB_STATUS", "RepID=%d" % REP, "iJobID=7", "iStatus=5")
        expect(f.get("result") == "103", "code 103 to state 5: %s" % f)
        rc, f = tlecmd(srv, "TLE_CHANGE_JOB_STATUS", "RepID=%d" % REP, "iJobID=7", "iStatus=9")
        expect(rc == 0 and f.get("result") == "0", "code 103 hold: %s" % f)
        expect(job(srv, 0)[1].get("ulJobStatus") == "9", "held again: %s" % job(srv, 0)[1])

        # The cancel frees the move's slot at once; its node waits for the daemon's next cycle.
        rc, f = tlecmd(srv, "TLE_CANCEL_JOB", "RepID=%d" % REP, "iJobID=8")
        expect(rc == 0 and f.get("result") == "0", "code 53: %s" % f)
        expect(job(srv, 1)[1].get("ulJobStatus") in ("8", None), "cancelled: %s" % job(srv, 1)[1])
        rc, f = tlecmd(srv, "TLE_CANCEL_JOB", "RepID=%d" % REP, "iJobID=99")
        expect(f.get("result") == "103", "code 53 of no job: %s" % f)
        rc, f = tlecmd(srv, "TLE_GET_LIST_OF_TAPES_BEING_EXPORTED")
        expect(rc == 0 and f.get("iTapesReturned") == "0", "code 80: %s" % f)
        expect(stored_jobs(srv) == [(7, 9, 1)], "the job area: %s" % stored_jobs(srv))
        expect(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
