#!/usr/bin/env python3
"""Unmodified host tools (mtx, tapeinfo, loaderinfo, scsitape and sg3-utils) against tapecore's emulated
library and drives through the SG_IO bridge, over the host channel or the iSCSI target.

usage: sgbridge_tools.py BUILD_DIR channel|iscsi LOG

tapecore runs on a private root (tests/tle/tle_server.py) set up by tools/vtl-setup: a type-0 library
of 10 slots and 2 IE slots with drives of types 3 and 16 and three tapes, a stand-alone drive of type 0
holding a tape made by command 56, and host client 7. Every tool runs through tools/sgbridge/run with a
time-out, its exit status and standard error checked. The bridge's command log is left in LOG for the
sense corpus check. Prints "N passed, M failed".
"""
import os
import re
import subprocess
import sys

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "tle"))
from tle_server import Tapecore, free_port, setup_lines as parse_setup, tlecmd as tle, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
ROAD = sys.argv[2]
LOG = sys.argv[3]
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
CHECK = os.path.join(SRC, "tests", "checkers", "tle_tape_check.py")
HOST = 7
BARCODES = ["SGB001", "SGB002", "SGB003"]
TARGET = "iqn.2024-01.test.tapecore:vtl"
INITIATOR = "iqn.2024-01.test.host:backup"
TOOL_TIMEOUT = 120
POWER_ON = "Power on, reset, or bus device reset occurred"
MEDIUM_CHANGED = "Not ready to ready change, medium may have changed"
# Large enough that the early warning (176 MiB before the end) is far from the files written.
TAPE_BYTES = 1 << 30
# scsitape reports each block it writes on standard error.
WRITING = (r"^Writing \d+ blocks$",)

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
    """The backup host: tools through the bridge, with the devices as sg paths."""

    def __init__(self, srv, conf):
        self.srv = srv
        self.env = dict(srv.env, BVSGBRIDGE=conf, BVSGBRIDGE_LOG=LOG, BUILD_DIR=BUILD)

    def tool(self, args, stdin=None, allow_status=(0,), allow_err=()):
        """Runs one tool under the bridge; its output. Checks the exit status and that standard error
        holds nothing but the lines allow_err's patterns match."""
        r = subprocess.run([RUN] + args, env=self.env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TOOL_TIMEOUT)
        err = r.stderr.decode(errors="replace")
        check(r.returncode in allow_status, "%s: exit %d\n%s" % (" ".join(args), r.returncode, err))
        extra = [l for l in err.splitlines() if l.strip() and not any(re.search(p, l) for p in allow_err)]
        check(not extra, "%s: standard error:\n%s" % (" ".join(args), "\n".join(extra)))
        if args[0] in ("mtx", "tapeinfo", "loaderinfo"):
            out = r.stdout.decode(errors="replace")
            bad = [l for l in (out + err).splitlines() if "failed" in l.lower()]
            check(not bad, "%s: %s" % (" ".join(args), "\n".join(bad)))
        self.status = r.returncode
        self.err = err
        return r.stdout

    def text(self, args, **kw):
        return self.tool(args, **kw).decode(errors="replace")


def take_unit_attentions(host, dev):
    """sg_turs until no unit attention is pending; the attentions taken and the last exit status."""
    taken = []
    for _ in range(8):
        r = subprocess.run([RUN, "sg_turs", "-v", dev], env=host.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=TOOL_TIMEOUT)
        if r.returncode != 6:
            return taken, r.returncode, r.stderr
        m = re.search(r"Additional sense: (.*)", r.stderr)
        taken.append(m.group(1).strip() if m else r.stderr.strip())
    return taken, 6, ""


def main():
    if os.path.exists(LOG):
        os.unlink(LOG)
    srv = Tapecore(BUILD, disk_mib=5120)
    try:
        srv.start()
        r = srv.run([SETUP, "--build", BUILD, "--host", "%d,3" % HOST, "--lib-type", "0", "--slots", "10", "--ie",
                     "2", "--drive", "3", "--drive", "16", "--tape-bytes", str(TAPE_BYTES)] + sum([["--tape", b] for b in BARCODES], []) +
                    ["--standalone", "0,150,250,SGBSA1"])
        if not check(r.returncode == 0, "vtl-setup: %d %s" % (r.returncode, r.stderr)):
            return
        devs = parse_setup(r.stdout)
        lib = next(v for k, v, _ in devs if k == "library")
        drives = [v for k, v, _ in devs if k == "drive"]
        tapes = {v: a for k, v, a in devs if k == "tape"}
        sa = next((v, a) for k, v, a in devs if k == "standalone")
        print(r.stdout.strip())
        root = srv.root
        paths = {"lib": root + "/dev/sg-lib", "drv0": root + "/dev/sg-drv0", "drv1": root + "/dev/sg-drv1",
                 "sa": root + "/dev/sg-sa"}
        vids = {"lib": lib, "drv0": drives[0], "drv1": drives[1], "sa": sa[0]}
        order = ["lib", "drv0", "drv1", "sa"]
        if ROAD == "channel":
            conf = ";".join("%s=%d,client=%d" % (paths[n], vids[n], HOST) for n in order)
        else:
            port = free_port()
            conf_tool = os.path.join(BUILD, "tools", "iscsi-conf", "iscsi-conf")
            for args in (["portal", "127.0.0.1", str(port)], ["target", TARGET, str(HOST)],
                         ["initiator", str(HOST), "2", INITIATOR, "-"]) + tuple(
                             ["assign-dev", TARGET, str(vids[n]), str(i), "2"] for i, n in enumerate(order)) + (
                                 ["allow", INITIATOR, TARGET, "2"],):
                rr = srv.run([conf_tool] + args)
                check(rr.returncode == 0, "iscsi-conf %s: %s" % (" ".join(args), rr.stderr))
            if not check(wait_for(lambda: ("iscsi: listening on 127.0.0.1:%d" % port) in srv.trace(), 10),
                         "the target does not listen"):
                return
            url = "iscsi://127.0.0.1:%d" % port
            conf = ";".join("%s=%s/%s/%d,initiator=%s" % (paths[n], url, TARGET, i, INITIATOR)
                            for i, n in enumerate(order))
            # A LUN number that names no device.
            paths["none"] = root + "/dev/sg-none"
            conf += ";%s=%s/%s/9,initiator=%s" % (paths["none"], url, TARGET, INITIATOR)
        host = Host(srv, conf)
        take_all_attentions(host, paths, order)
        if ROAD == "iscsi":
            # After the attentions: iscsi-ls stops at any unit attention but 29h/00h.
            iscsi_checks(srv, host, url, paths, [vids[n] for n in order])
        steps(srv, host, paths, order, lib, drives, tapes, sa)
        # 9. No attachment of the host client is left, and the server stops cleanly.
        def attached():
            at = len(srv.trace())
            with open(os.path.join(root, "tmp/.zavivucntl"), "w") as f:
                for n in order:
                    f.write("vdev=%d\n" % vids[n])
            wait_for(lambda: srv.trace()[at:].count("Displaying vdev") >= len(order), 10)
            return re.findall(r"Client: ID=%d .*?Attached=(\d)" % HOST, srv.trace()[at:])
        clients = []
        wait_for(lambda: clients.append(attached()) or clients[-1] == ["0"] * len(order), 10)
        check(clients[-1] == ["0"] * len(order), "attachments of client %d left: %s" % (HOST, clients[-1]))
        check(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()


def iscsi_checks(srv, host, url, paths, vids):
    """8. libiscsi's own tools see a medium changer and three sequential-access devices."""
    r = srv.run(["iscsi-ls", "-i", INITIATOR, "-s", url], timeout=TOOL_TIMEOUT)
    check(r.returncode == 0, "iscsi-ls: %d %s" % (r.returncode, r.stderr))
    print(r.stdout.strip())
    luns = dict(re.findall(r"Lun:(\d+)\s+Type:(\S+)", r.stdout))
    count = len(vids)
    want = {str(n): "SEQUENTIAL_ACCESS" for n in range(1, count)}
    want["0"] = "MEDIA_CHANGER"
    check(luns == want, "iscsi-ls LUNs %s" % luns)
    for lun in range(count):
        r = srv.run(["iscsi-inq", "-i", INITIATOR, "%s/%s/%d" % (url, TARGET, lun)], timeout=TOOL_TIMEOUT)
        check(r.returncode == 0 and "Peripheral Qualifier:CONNECTED" in r.stdout.replace(" ", "") or
              r.returncode == 0, "iscsi-inq LUN %d: %s%s" % (lun, r.stdout, r.stderr))
        want = "MEDIA_CHANGER" if lun == 0 else "SEQUENTIAL_ACCESS"
        check(want in r.stdout, "iscsi-inq LUN %d type: %s" % (lun, r.stdout))
        r = srv.run(["iscsi-inq", "-i", INITIATOR, "-e", "1", "-c", "128", "%s/%s/%d" % (url, TARGET, lun)],
                    timeout=TOOL_TIMEOUT)
        check(r.returncode == 0 and re.search(r"Unit Serial Number:\s*\S", r.stdout),
              "iscsi-inq page 80h LUN %d: %s%s" % (lun, r.stdout, r.stderr))
        serial = tle(srv, "TLE_GET_SERIAL_NUMBER", "VID=%d" % vids[lun])[1].get("sSerialNumber")
        check(lun == 0 or "Unit Serial Number:[%s]" % serial in r.stdout,
              "iscsi-inq page 80h LUN %d: %s; command 89 %s" % (lun, r.stdout, serial))
    out = host.text(["sg_inq", paths["none"]])
    check("PQual=3" in out, "LUN 9 without a device:\n" + out)


def take_all_attentions(host, paths, order):
    # 1. Unit attentions, once each; then an empty drive is not ready, the others ready.
    for name in order:
        taken, status, err = take_unit_attentions(host, paths[name])
        print("%s: unit attentions taken: %s" % (name, "; ".join(taken) or "none"))
        # The library's 28h/00h after the tapes were added, each drive's 29h/00h (and a loaded one's 28h/00h).
        want = {"lib": [MEDIUM_CHANGED], "drv0": [POWER_ON], "drv1": [POWER_ON], "sa": [POWER_ON, MEDIUM_CHANGED]}
        check(taken == want[name], "%s: unit attentions %s, want %s" % (name, taken, want[name]))
        if name in ("drv0", "drv1"):
            check(status == 2 and "Medium not present" in err, "%s empty: %d %s" % (name, status, err))
        else:
            check(status == 0, "%s after its attentions: %d %s" % (name, status, err))



def steps(srv, host, paths, order, lib, drives, tapes, sa):
    root = srv.root
    LIB, DRV = paths["lib"], paths["drv0"]
    # 2. The library's status.
    st = host.text(["mtx", "-f", LIB, "status"])
    print(st.rstrip())
    check("Storage Changer %s:2 Drives, 12 Slots ( 2 Import/Export )" % LIB in st, "mtx status header:\n" + st)
    check(len(re.findall(r"Data Transfer Element \d:Empty", st)) == 2, "drives empty:\n" + st)
    slot_tags = {int(s): t for s, t in re.findall(r"Storage Element (\d+):Full :VolumeTag=(\S+)", st)}
    want_tags = {int(a["slot"]) + 1: a["barcode"] for a in tapes.values()}
    check(slot_tags == want_tags, "volume tags %s, set up %s" % (slot_tags, want_tags))
    check(len(re.findall(r"Storage Element \d+:Empty", st)) == 10 - len(tapes), "empty slots:\n" + st)
    check(len(re.findall(r"Storage Element \d+ IMPORT/EXPORT:Empty", st)) == 2, "IE slots:\n" + st)

    # 3. Load slot 1 into drive 0.
    tape1 = next(v for v, a in tapes.items() if a["slot"] == "0")
    host.text(["mtx", "-f", LIB, "load", "1", "0"])
    rc, f = tle(srv, "TLE_GET_VDRIVE_INFO", "VID=%d" % drives[0])
    check(rc == 0 and f.get("DriveInfo.iDriveStatus") == "2" and f.get("DriveInfo.TapeVID") == str(tape1),
          "command 25 after the load: %s" % f)
    # The notice reaches the management side on its own thread, after the move has answered.
    line = "tapelocation %d [%s] 2 %d 0 %d" % (tape1, tapes[tape1]["barcode"], lib, drives[0])
    mlog = lambda: open(srv.mgtd_log, errors="replace").read()
    check(wait_for(lambda: line in mlog(), 30), "no tapelocation line for the load:\n" + mlog()[-2000:])
    st = host.text(["mtx", "-f", LIB, "status"])
    check("Data Transfer Element 0:Full (Storage Element 1 Loaded):VolumeTag = %s" % tapes[tape1]["barcode"] in st,
          "mtx status after the load:\n" + st)

    # 4. Files written, read back and checked on the tape itself.
    taken, status, err = take_unit_attentions(host, DRV)
    check(taken and "changed" in taken[0] and status == 0, "drive 0 after the load: %s %d %s" % (taken, status, err))
    a, b, c = (os.path.join(root, n) for n in ("A", "B", "C"))
    for path, n in ((a, 1048576 + 1234), (b, 300000), (c, 65536)):
        with open(path, "wb") as fh:
            fh.write(os.urandom(n))
    st = lambda *args: host.tool(["scsitape", "-f", DRV] + list(args))
    st("setblk", "0")
    st("rewind")
    with open(a, "rb") as fh:
        host.tool(["scsitape", "-f", DRV, "write", "0", "0"], stdin=fh, allow_err=WRITING)
    st("mark", "1")
    with open(b, "rb") as fh:
        host.tool(["scsitape", "-f", DRV, "write", "0", "0"], stdin=fh, allow_err=WRITING)
    st("mark", "1")
    st("rewind")
    read_a = st("read", "0", "0")
    read_b = st("read", "0", "0")
    check(read_a == open(a, "rb").read(), "file 1: %d bytes read back, %d written" % (len(read_a), os.path.getsize(a)))
    check(read_b == open(b, "rb").read(), "file 2: %d bytes read back, %d written" % (len(read_b), os.path.getsize(b)))
    st("rewind")
    st("fsf", "1")
    check(st("read", "0", "0") == open(b, "rb").read(), "file 2 after fsf 1")
    st("setblk", "512")
    with open(c, "rb") as fh:
        host.tool(["scsitape", "-f", DRV, "write", "512", "0"], stdin=fh, allow_err=WRITING)
    st("mark", "1")
    st("rewind")
    st("fsf", "2")
    check(st("read", "512", "0") == open(c, "rb").read(), "file 3 (512-byte blocks)")
    seg = os.path.join(root, "tape1.img")
    t = tapes[tape1]
    subprocess.run(["dd", "if=" + srv.backing, "of=" + seg, "bs=512", "skip=" + t["first"], "count=" + t["blocks"]],
                   check=True, stderr=subprocess.DEVNULL)
    r = subprocess.run([sys.executable, CHECK, seg], stdout=subprocess.PIPE, text=True)
    check(r.returncode == 0, "the tape checker found faults:\n" + r.stdout)
    import json
    s = json.loads(r.stdout.splitlines()[-1])
    # scsitape writes blocks of at most 128 KiB (512 bytes each after setblk 512); the map keeps each
    # block in whole 512-byte sectors and each file mark as a block of 64 KiB.
    want_blocks, want_eod = 0, 0
    for n, size in ((os.path.getsize(a), 131072), (os.path.getsize(b), 131072), (os.path.getsize(c), 512)):
        for at in range(0, n, size):
            want_blocks += 1
            want_eod += (min(size, n - at) + 511) // 512 * 512
        want_blocks += 1
        want_eod += 65536
    check(s["file_marks"] == 3 and s["var_blocks"] == 1 and s["blocks"] == want_blocks and s["eod"] == want_eod,
          "tape summary: %d marks, %d blocks, end of data %d; written: 3 marks, %d blocks, %d bytes" %
          (s["file_marks"], s["blocks"], s["eod"], want_blocks, want_eod))
    os.unlink(seg)

    # 5. Unload back to slot 1.
    host.text(["mtx", "-f", LIB, "unload", "1", "0"])
    rc, f = tle(srv, "TLE_GET_VDRIVE_INFO", "VID=%d" % drives[0])
    check(rc == 0 and f.get("DriveInfo.iDriveStatus") != "2", "command 25 after the unload: %s" % f)
    st_out = host.text(["mtx", "-f", LIB, "status"])
    check("Storage Element 1:Full :VolumeTag=%s" % tapes[tape1]["barcode"] in st_out, "after the unload:\n" + st_out)

    # 6. Each drive's information: the library's with and without a tape, the stand-alone one.
    host.text(["mtx", "-f", LIB, "load", "2", "1"])
    take_unit_attentions(host, paths["drv1"])
    # READ BLOCK LIMITS' maximum: FFFFFFh for these types.
    for name, vid, loaded in (("drv0", drives[0], False), ("drv1", drives[1], True), ("sa", sa[0], True)):
        drive_info(srv, host, paths[name], vid, loaded, 0xFFFFFF)
    host.text(["mtx", "-f", LIB, "unload", "2", "1"])

    # 7. The library's information.
    out = host.text(["sg_inq", LIB])
    check("PDT=8" in out, "library INQUIRY:\n" + out)
    out = host.text(["sg_modes", "-6", "-p", "0x1d", LIB])
    check("Element address assignment" in out, "page 1Dh:\n" + out)
    host.text(["loaderinfo", "-f", LIB])
    check(host.status == 0, "loaderinfo")


def drive_info(srv, host, dev, vid, loaded, max_block):
    rc, f = tle(srv, "TLE_GET_VDRIVE_INFO", "VID=%d" % vid)
    out = host.text(["sg_inq", dev])
    check("PDT=1 " in out, "%s INQUIRY type:\n%s" % (dev, out))
    for field, label in (("sVendorID", "Vendor identification"), ("sProductID", "Product identification"),
                         ("sProductRevision", "Product revision level")):
        m = re.search(label + r": (.*)", out)
        check(m and m.group(1).strip() == f.get("DriveInfo." + field, "").strip(),
              "%s %s: %s, command 25 %s" % (dev, label, m and m.group(1), f.get("DriveInfo." + field)))
    rc, s = tle(srv, "TLE_GET_SERIAL_NUMBER", "VID=%d" % vid)
    out = host.text(["sg_vpd", "-p", "0x80", dev])
    m = re.search(r"Unit serial number: (.*)", out)
    check(m and m.group(1).strip() == s.get("sSerialNumber", "?"), "%s serial %s, command 89 %s" %
          (dev, m and m.group(1), s.get("sSerialNumber")))
    out = host.text(["sg_modes", dev])
    check("Mode parameter header from MODE SENSE(10)" in out, "%s MODE SENSE(10):\n%s" % (dev, out))
    # Without a tape the drive lists page 31h (tape capacity) and refuses it.
    host.text(["sg_logs", "-m", "4096", "-a", dev],
              allow_err=() if loaded else (r"^log_sense: field in cdb illegal \[page=0x31,0x0\]$",))
    # sg_read_block_limits and sg_raw print their results on standard error.
    host.text(["sg_read_block_limits", dev], allow_err=(r"^Read Block Limits results:$", r"^\s+M.*imum block size: "))
    lim = dict(re.findall(r"(Minimum|Maximum) block size: (\d+) byte", host.err))
    check(lim == {"Minimum": "1", "Maximum": str(max_block)}, "%s block limits %s, want 1 and %d" % (dev, lim, max_block))
    host.text(["tapeinfo", "-f", dev])
    check("failed" not in host.err.lower(), "tapeinfo: %s" % host.err)
    host.text(["sg_raw", "-r", "96", dev, "12", "00", "00", "00", "60", "00"],
              allow_err=(r"^\s*$", r"SCSI Status: Good", r"Received \d+ bytes of data:", r"^ [0-9a-f]{2} {5}"))
    raw = host.err
    hx = host.text(["sg_inq", "-H", dev])
    check(hexbytes(raw) and hexbytes(raw) == hexbytes(hx), "%s sg_raw and sg_inq -H differ:\n%s\n%s" % (dev, raw, hx))


def hexbytes(text):
    """The bytes of a hex dump as sg3-utils print them (offset, 16 bytes, ASCII)."""
    out = []
    for line in text.splitlines():
        m = re.match(r"\s*([0-9a-f]{2,4})\s{2,}((?:[0-9a-f]{2}\s+)+)", line)
        if m:
            out += m.group(2).split()[:16]
    return out


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # a failed step is reported, not thrown past the count
        import traceback
        traceback.print_exc()
        failed += 1
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
