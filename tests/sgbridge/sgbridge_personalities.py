#!/usr/bin/env python3
"""Every drive and library personality met by unmodified host tools (sg3-utils, mtx, tapeinfo,
loaderinfo, scsitape) through the SG_IO bridge, over the host channel and the iSCSI target.

usage: sgbridge_personalities.py BUILD_DIR [DRIVE_TYPE ...]

One private root (tests/tle/tle_server.py) per drive type (a library holds compatible drives only),
set up by tools/vtl-setup: a library of the next type in turn (so that every library type is met
more than once) with one drive of that type and two tapes of its medium. Every device is reached on
both roads at once, under two paths: the first tape goes through the host channel, the second over
iSCSI. Per drive: the inquiry and vital product data decoders, sg_logs -a empty and
loaded, sg_modes -a, sg_opcodes, tapeinfo, a 1 MiB write, rewind and read through scsitape compared
byte for byte, and the 5-byte INQUIRY of sg_raw. Per changer: the same decoders, mtx status, load and
unload, loaderinfo. A tool must end with status 0 and print no decoder complaint. Prints
"N passed, M failed".
"""
import os
import re
import subprocess
import sys

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "tle"))
from tle_server import Tapecore, free_port, setup_lines, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
HOST = 7
TARGET = "iqn.2024-01.test.tapecore:personalities"
INITIATOR = "iqn.2024-01.test.host:personalities"
TOOL_TIMEOUT = 120
LIB_TYPES = [0, 1, 2, 3, 6, 7, 8, 9]
DRIVE_TYPES = [0, 1, 2, 15, 3, 7, 4, 5, 19, 6, 8, 13, 21, 14, 22, 9, 10, 11, 12, 16, 17, 20, 23]
# Tapes large enough that 1 MiB lies far before the early warning.
TAPE_BYTES = 1 << 30
# What a decoder prints when the device's answer breaks it.
COMPLAINTS = ("bad NAA", "not in supported list", "Descriptor Length too short", "field in cdb illegal",
              "unexpected NAA", "too short", "malformed", "truncat")
# sg_logs dumps a vendor page it cannot decode, and says where it stopped: no complaint.
VENDOR_DUMP = "use '-H' to see the rest"
# The K320's second relative target port designator is associated with the target device, as that
# drive gives it; sg_inq notes it (and dumps its bytes) but decodes the page.
K320_PORT_NOTE = r"<< expected binary code_set, target port association, length 4>>|^00 00 00 02$"
# An empty drive refuses its tape capacity page (no tape, no capacity): the one refusal sg_logs -a
# meets that is not about the page's length.
NO_TAPE_31 = r"^log_sense: field in cdb illegal \[page=0x31,0x0\]$"
# The tools report each block they write, and sg_raw its data, on standard error.
WRITING = (r"^Writing \d+ blocks$",)
RAW = (r"^\s*$", r"SCSI Status: Good", r"Received \d+ bytes of data:", r"^ [0-9a-f]{2} {5}")

# SGB_VERBOSE=1 prints every tool's output.
VERBOSE = os.environ.get("SGB_VERBOSE") == "1"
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
    def __init__(self, srv, conf):
        self.env = dict(srv.env, BVSGBRIDGE=conf, BUILD_DIR=BUILD)

    def tool(self, args, stdin=None, allow_err=(), allow_status=(0,)):
        """Runs one tool under the bridge; its standard output and error. Checks its exit status, that
        standard error holds only lines allow_err matches and that no decoder complained."""
        r = subprocess.run([RUN] + args, env=self.env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TOOL_TIMEOUT)
        out, err = r.stdout, r.stderr.decode(errors="replace")
        what = " ".join(args)
        if VERBOSE:
            print("$ %s -> %d\n%s%s" % (what, r.returncode, "" if args[0] == "scsitape" else out.decode(errors="replace"),
                                         err))
        check(r.returncode in allow_status, "%s: exit %d\n%s" % (what, r.returncode, err))
        extra = [l for l in err.splitlines() if l.strip() and not any(re.search(p, l) for p in allow_err)]
        check(not extra, "%s: standard error:\n%s" % (what, "\n".join(extra)))
        text = "" if args[0] == "scsitape" else out.decode(errors="replace")
        # Tape alert flags print as "<name>: 0|1", some names saying "failed".
        bad = [l for l in (text + "\n" + "\n".join(extra)).splitlines() if VENDOR_DUMP not in l and
               (any(c.lower() in l.lower() for c in COMPLAINTS) or
                ("failed" in l.lower() and not re.search(r": [01]$", l)))]
        check(not bad, "%s: %s" % (what, "\n".join(bad)))
        self.err = err
        return out

    def text(self, args, **kw):
        return self.tool(args, **kw).decode(errors="replace")

    def attentions(self, dev):
        """sg_turs until no unit attention is left; the last status."""
        for _ in range(8):
            r = subprocess.run([RUN, "sg_turs", dev], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=TOOL_TIMEOUT)
            if r.returncode != 6:
                return r.returncode
        return 6


def identity(host, dev):
    """The decoders every device must satisfy."""
    host.text(["sg_inq", dev])
    for page in ("0x00", "0x80", "0x83"):
        host.text(["sg_inq", "-p", page, dev], allow_err=(K320_PORT_NOTE,))
    host.text(["sg_vpd", "-p", "sn", dev])
    host.text(["sg_vpd", "-p", "di", dev])
    host.text(["sg_modes", "-a", dev])
    # A device that lists no commands answers REPORT SUPPORTED OPERATION CODES as an opcode it does not
    # implement: sg_opcodes says so and ends with its "invalid opcode" status.
    host.text(["sg_opcodes", dev], allow_status=(0, 9),
              allow_err=(r"^\s*$", r"Invalid opcode", r"RSOC command not supported", r"Report supported operation "
                         r"codes: invalid opcode", r"not supported"))
    check("Illegal request, type: sense key, apart from Invalid opcode" not in host.err,
          "%s sg_opcodes: %s" % (dev, host.err))
    host.tool(["sg_raw", "-r", "1024", dev, "12", "00", "00", "00", "05", "00"], allow_err=RAW)
    check("Received 5 bytes" in host.err, "%s: INQUIRY of 5 bytes: %s" % (dev, host.err))


def drive_steps(host, lib, dev, slot, element, road, root):
    """One drive on one road: empty, then loaded from slot (1-based) by the changer lib."""
    identity(host, dev)
    host.text(["sg_logs", "-a", dev], allow_err=(NO_TAPE_31,), allow_status=(0, 5))
    host.text(["tapeinfo", "-f", dev])
    host.text(["mtx", "-f", lib, "load", str(slot), str(element)])
    host.attentions(dev)
    host.text(["sg_logs", "-a", dev])
    host.text(["tapeinfo", "-f", dev])
    data = os.urandom(1 << 20)
    path = os.path.join(root, "data-%s" % road)
    with open(path, "wb") as f:
        f.write(data)
    st = lambda *a, **kw: host.tool(["scsitape", "-f", dev] + list(a), **kw)
    st("setblk", "0")
    st("rewind")
    with open(path, "rb") as f:
        st("write", "0", "0", stdin=f, allow_err=WRITING)
    st("mark", "1")
    st("rewind")
    check(st("read", "0", "0") == data, "%s: 1 MiB read back differs" % dev)
    st("rewind")
    host.text(["mtx", "-f", lib, "unload", str(slot), str(element)])
    status = host.text(["mtx", "-f", lib, "status"])
    check(re.search(r"Storage Element %d:Full" % slot, status), "%s: slot %d after the unload:\n%s" % (lib, slot, status))


def one_library(ltype, dtypes):
    srv = Tapecore(BUILD, disk_mib=4096 + 2048 * len(dtypes))
    print("library type %d, drive types %s" % (ltype, dtypes))
    try:
        srv.start()
        args = [SETUP, "--build", BUILD, "--host", "%d,3" % HOST, "--lib-type", str(ltype), "--slots",
                str(2 * len(dtypes) + 2), "--ie", "2", "--tape-bytes", str(TAPE_BYTES)]
        for t in dtypes:
            args += ["--drive", str(t)]
        for i in range(2 * len(dtypes)):
            args += ["--tape", "P%dT%02d" % (ltype, i)]
        r = srv.run(args)
        if not check(r.returncode == 0, "library type %d, drives %s: vtl-setup %d %s" % (ltype, dtypes, r.returncode,
                                                                                         r.stderr)):
            return
        devs = setup_lines(r.stdout)
        lib = next(v for k, v, _ in devs if k == "library")
        drives = [v for k, v, _ in devs if k == "drive"]
        tapes = sorted((int(a["slot"]), v) for k, v, a in devs if k == "tape")
        vids = [lib] + drives
        names = ["lib"] + ["drv%d" % i for i in range(len(drives))]
        port = free_port()
        conf_tool = os.path.join(BUILD, "tools", "iscsi-conf", "iscsi-conf")
        steps = [["portal", "127.0.0.1", str(port)], ["target", TARGET, str(HOST)],
                 ["initiator", str(HOST), "2", INITIATOR, "-"]]
        steps += [["assign-dev", TARGET, str(v), str(i), "2"] for i, v in enumerate(vids)]
        steps += [["allow", INITIATOR, TARGET, "2"]]
        for a in steps:
            rr = srv.run([conf_tool] + a)
            check(rr.returncode == 0, "iscsi-conf %s: %s" % (" ".join(a), rr.stderr))
        if not check(wait_for(lambda: ("iscsi: listening on 127.0.0.1:%d" % port) in srv.trace(), 10),
                     "the target does not listen"):
            return
        url = "iscsi://127.0.0.1:%d/%s" % (port, TARGET)
        path = lambda road, n: os.path.join(srv.root, "dev", "sg-%s-%s" % (road, n))
        conf = ";".join("%s=%d,client=%d" % (path("ch", n), v, HOST) for n, v in zip(names, vids))
        conf += ";" + ";".join("%s=%s/%d,initiator=%s" % (path("is", n), url, i, INITIATOR)
                               for i, n in enumerate(names))
        host = Host(srv, conf)
        for road in ("ch", "is"):
            for n in names:
                host.attentions(path(road, n))
        for road in ("ch", "is"):
            changer = path(road, "lib")
            identity(host, changer)
            host.text(["loaderinfo", "-f", changer])
            status = host.text(["mtx", "-f", changer, "status"])
            check("%d Drives" % len(drives) in status, "%s: mtx status:\n%s" % (changer, status))
            for i, t in enumerate(dtypes):
                # The drive's own tapes: the first on the host channel, the second over iSCSI.
                slot = [s for s, v in tapes][2 * i + (0 if road == "ch" else 1)] + 1
                drive_steps(host, changer, path(road, "drv%d" % i), slot, i, road, srv.root)
        check(srv.stop() == 0, "library type %d: tapecore did not stop cleanly" % ltype)
    finally:
        srv.close()


def main():
    wanted = [int(a) for a in sys.argv[2:]] or DRIVE_TYPES
    for n, dtype in enumerate(DRIVE_TYPES):
        if dtype in wanted:
            one_library(LIB_TYPES[n % len(LIB_TYPES)], [dtype])


if __name__ == "__main__":
    try:
        main()
    except Exception:  # a failed step is counted, not thrown past the count
        import traceback
        traceback.print_exc()
        failed += 1
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
