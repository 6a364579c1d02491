#!/usr/bin/env python3
"""The emulation's control lines through the control FIFO of a running tapecore (tle_server.py) that
tools/vtl-setup set up: repository 3, library 4 of 20 slots with drives 5 and 6, tapes FIFO01 to
FIFO04 in slots 0 to 3, and a tape whose key and key name are set (through tools/tlecmd). Each line is
written with printf; the trace is polled for its output, and a line after it with an answer of its
own (a library that does not exist) shows that the line's output is complete before anything is
looked for that must not be there.

  tle_tuning_fifo_test.py BUILD_DIR
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import Tapecore, wait_for  # noqa: E402

BUILD = sys.argv[1]
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
KEY_NAME = "FIFO-KEY-NAME-1"
KEY = "4b45594259544553" * 2  # "KEYBYTES" twice: would show in the trace as text
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


class Fifo:
    def __init__(self, srv):
        self.srv = srv
        self.path = os.path.join(srv.root, "tmp/.zavivucntl")
        self.marks = 1000

    def send(self, line):
        subprocess.run(["sh", "-c", 'printf "%s\\n" "$0" > "$1"', line, self.path], check=True, timeout=30)

    def run(self, line, want=(), absent=()):
        """Writes the line and a marker line after it; the trace between them."""
        start = len(self.srv.trace())
        self.marks += 1
        marker = "Unable to find Lib %d" % self.marks
        self.send(line)
        self.send("dl=%d" % self.marks)
        done = wait_for(lambda: marker in self.srv.trace()[start:], 30)
        out = self.srv.trace()[start:]
        out = out[:out.find(marker)] if done else out
        expect(done, "%s: no answer in the trace" % line)
        for w in want:
            expect(w in out, "%s: [%s] missing in\n%s" % (line, w, out))
        for a in absent:
            expect(a not in out, "%s: [%s] unexpected in\n%s" % (line, a, out))
        return out


def main():
    srv = Tapecore(BUILD, disk_mib=2048)
    try:
        srv.start()
        args = [SETUP, "--build", BUILD, "--rep", "3", "--lib", "4", "--slots", "20", "--ie", "2",
                "--drive", "7", "--drive", "7", "--tape-vid", "200"]
        for i in range(1, 5):
            args += ["--tape", "FIFO%02d" % i]
        r = srv.run(args)
        expect(r.returncode == 0, "vtl-setup answered %d: %s" % (r.returncode, r.stderr))
        if r.returncode:
            return
        r = srv.run(["tools/tlecmd/tlecmd", "TLE_ADD_VIRTUAL_TAPE", "VLibVID=4", "TapeVID=210",
                     "Tape.sBarCode=KEYTAPE1", "Tape.bTapeOnDemand=1", "Tape.ullMaxCapacityB=185489408",
                     "Tape.bTapeCachingPolicy=1", "Tape.bKeySet=1", "Tape.ucKeyName=" + KEY_NAME.encode().hex(),
                     "Tape.ucKeyBuf=" + KEY])
        expect(r.returncode == 0, "the keyed tape: %s%s" % (r.stdout, r.stderr))

        f = Fifo(srv)
        # A barcode dumps its tape; one that only begins it finds nothing.
        f.run("dtb=FIFO02", ["Displaying Tape Info BC FIFO02", "VID - 201 [FIFO02]", "      Parent Library : 4"])
        f.run("dtb=FIFO0", [" in any libraries"], ["VID - 20"])
        f.run("comp=1", ["Displaying Compression Info", "F=False, T=True, E=Enable, D=Disable",
                         "Rep V=3 Comp=", "Dr V=5 Comp=", "Dr V=6 Comp="])
        f.run("compressionoff=5", ["TLE_INFO: Disabling compression for Drive: 5",
                                   "TLE_INFO: Compression disabled for drive: 5"],
              ["Displaying Compression Info", "F=False"])
        expect(wait_for(lambda: "compression 5 off" in open(srv.mgtd_log, errors="replace").read(), 30),
               "the management side was not told of drive 5's compression")
        f.run("comp", ["Dr V=5 Comp=D"])
        f.run("ds=3,4", ["Displaying Slot Info slot=3 lib=4", "Slot 3\n", "Slot Status 1\n", "VID 203\n"])
        f.run("ds=0x10 4", ["Displaying Slot Info slot=16 lib=4", "Slot 16\n", "Slot Status 0\n"])
        f.run("ds=20,4", ["Invalid Slot Number 20"], ["Slot Status"])
        f.run("maxwrite=0", ["TLE_INFO: Max concurrent WRITE cmnds 0", "Invalid MaxConcurrentWrites 0"])
        f.run("maxwrite=8", ["TLE_INFO: Max concurrent WRITE cmnds 8"], ["Invalid"])
        f.run("incexp=2", ["gbIncrementalExport = 1"])
        # The caching state dump is the physical-device subsystem's placeholder: the flag is left.
        f.run("tapecach=2", [], ["Tape Caching.."])
        f.run("dstructsize", ["TLE_INFO: VLIB 444, VDRIVE 460, VTAPE 312, VAULT_ENTRY 216"])
        f.run("nosuchcommand", ["Unknown command."])
        f.run("dt=9999", ["Cannot locate Tape 9999 in any libraries/drives/vault"], ["Unknown command."])

        # Key material appears in no dump, the whole-state dump's included.
        dumps = ""
        dumps += f.run("dt=210", ["VID - 210 [KEYTAPE1]", "      Key Name : set", "      Key : set"])
        dumps += f.run("dtb=KEYTAPE1", ["VID - 210 [KEYTAPE1]"])
        dumps += f.run("dl=4", ["VID - 4, [", "      Number of Slots : 20", "      Key Name : not set"])
        dumps += f.run("dd=5", ["VID - 5, [", "      Compression Enabled : 0", "      Pending Writes : 0"])
        dumps += f.run("dv", ["Tapes in Vault : 0", "End of Tapes In Vault Information"])
        dumps += f.run("tledsum", ["*" * 54, "Repository-ID - 3, ClientID - 1", "      Drives 2, Slots 20, Tapes 5",
                                   "00:200[FIFO01] 01:201[FIFO02] 02:202[FIFO03] 03:203[FIFO04] ",
                                   "Stand Alone Drives:"])
        dumps += f.run("dsum", ["Repository-ID - 3, ClientID - 1"])
        for secret in (KEY_NAME, "KEYBYTES"):
            expect(secret not in dumps, "%s shown in a dump" % secret)

        expect(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
