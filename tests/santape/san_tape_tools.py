#!/usr/bin/env python3
"""Unmodified host tools (mtx, loaderinfo, tapeinfo, scsitape, sg3-utils) against the simulated tape
hardware, through the SG_IO bridge's node: road: the simulator runs inside each tool's process on a
private system root, and no server runs.

usage: san_tape_tools.py BUILD_DIR [direct]

The SAN: a changer of 10 slots (first 4096), 2 import/export elements (16) and 3 drives (256), seven
cartridges in slots and one in the first IE element. Every tool runs with a time-out and its exit
status checked; the state is compared with tools/san-tape status; data with cmp and with
tests/checkers/tape_media.py; every distinct sense of the bridge's log with sg_decode_sense. With
"direct", tapecore runs on the same root (tests/tle/tle_server.py) with type-0 devices made over the
changer and a drive by tools/vdiskctl (one-block segments, host client 7): mtx over the host channel and
over node: see the same elements and READ ELEMENT STATUS bytes, and a move through either road shows
in the other. Prints "N passed, M failed"."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1])
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
MEDIA = os.path.join(SRC, "tests", "checkers", "tape_media.py")
SAN_TAPE = os.path.join(BUILD, "tools", "san-tape", "san-tape")
SAN_TREE = os.path.join(BUILD, "tools", "san-tree", "san-tree")
TIMEOUT = 60
TOOLS = ["mtx", "sg_raw", "loaderinfo", "tapeinfo", "scsitape", "sg_turs", "sg_inq", "sg_vpd", "sg_modes",
         "sg_read_block_limits", "sg_decode_sense"]
HOST = 7
LIB_GUID = "00112233445566778899aabbccdd0001"
DRV_GUID = "00112233445566778899aabbccdd0002"
SLOTS = {1: "A00001", 2: "A00002", 3: "A00003", 5: "A00005", 6: "A00006", 7: "A00007", 8: "A00008"}

SAN = """<?xml version="1.0"?>
<san>
  <changer name="lib" vendor="ADIC" product="SIMLIB" revision="0100" serial="LIB0000001" transport="0"
           first-slot="4096" slots="10" first-ie="16" ie="2" first-drive="256" guid="%(lib)s">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="d0"/>
    <drive unit="d1"/>
    <drive unit="d2"/>
%(slots)s    <cartridge barcode="E00001" ie="0"/>
  </changer>
  <tape name="d0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000001" max-block="1048576"
        guid="%(drv)s">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
  <tape name="d1" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000002">
    <path adapter="1" channel="0" id="4" lun="0"/>
  </tape>
  <tape name="d2" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000003">
    <path adapter="1" channel="0" id="5" lun="0"/>
  </tape>
</san>
""" % {"slots": "".join('    <cartridge barcode="%s" slot="%d"/>\n' % (b, n - 1) for n, b in sorted(SLOTS.items())),
       "lib": LIB_GUID, "drv": DRV_GUID}
CHANGER_UNITS = SAN[SAN.index("  <changer"):SAN.index("</san>")]

passed, failed = 0, 0


def check(cond, what):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print("FAIL: " + what)
    return cond


class Env:
    def __init__(self, root, log, first_sg=0):
        self.root = root
        self.lib = os.path.join(root, "host", "lib")
        self.drv = os.path.join(root, "host", "drv")
        conf = "%s=node:/dev/sg%d;%s=node:/dev/sg%d" % (self.lib, first_sg, self.drv, first_sg + 1)
        self.env = dict(os.environ, BVROOT=root, BVSGBRIDGE=conf, BVSGBRIDGE_LOG=log, BUILD_DIR=BUILD)

    def tool(self, args, stdin=None, ok=(0,)):
        r = subprocess.run([RUN] + args, env=self.env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
        check(r.returncode in ok, "%s: exit %d\n%s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
        self.err = r.stderr.decode(errors="replace")
        self.status = r.returncode
        return r.stdout

    def text(self, args, **kw):
        return self.tool(args, **kw).decode(errors="replace")

    def san_tape(self, *args):
        r = subprocess.run([SAN_TAPE] + list(args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=TIMEOUT)
        check(r.returncode == 0, "san-tape %s: exit %d %s" % (" ".join(args), r.returncode, r.stderr))
        return r.stdout


def elements(san_tape_out):
    """{(kind, address): barcode or None} from san-tape status."""
    out = {}
    for line in san_tape_out.splitlines():
        m = re.match(r"\s+(transport|slot|ie|drive) (\d+) (full|empty)(?: (\S+))?", line)
        if m:
            out[(m.group(1), int(m.group(2)))] = m.group(4) if m.group(3) == "full" else None
    return out


def mtx_elements(mtx_out):
    """The same map from mtx status (mtx numbers slots from 1 and IE elements after the slots)."""
    out = {}
    for line in mtx_out.splitlines():
        m = re.match(r"Data Transfer Element (\d+):(Full|Empty)(?:.*VolumeTag = (\S+))?", line.strip())
        if m:
            out[("drive", 256 + int(m.group(1)))] = m.group(3) if m.group(2) == "Full" else None
            continue
        m = re.match(r"Storage Element (\d+)( IMPORT/EXPORT)?:(Full|Empty)(?:.*VolumeTag=(\S+))?", line.strip())
        if m:
            n = int(m.group(1))
            key = ("ie", 16 + n - 11) if m.group(2) else ("slot", 4096 + n - 1)
            out[key] = m.group(4) if m.group(3) == "Full" else None
    return out


def agree(e, what):
    st = elements(e.san_tape("status", "lib"))
    mt = mtx_elements(e.text(["mtx", "-f", e.lib, "status"]))
    st = {k: v for k, v in st.items() if k[0] != "transport"}
    check(st == mt, "%s: mtx and san-tape differ\nmtx %s\nsan-tape %s" % (what, sorted(mt.items()),
                                                                         sorted(st.items())))
    return mt


RES_ALL = ["b8", "10", "00", "00", "00", "64", "01", "00", "10", "00", "00", "00"]


def res_bytes(e, dev):
    """READ ELEMENT STATUS of every element with volume tags and identifiers, as sg_raw shows it."""
    out = e.text(["sg_raw", "-r", "4096", dev] + RES_ALL)
    return [l for l in (out + e.err).splitlines() if re.match(r"\s+[0-9a-f]{2}\s", l)]


def direct(missing_ok):
    """Row 4: the same simulator behind tapecore's direct devices."""
    sys.path.insert(0, os.path.join(SRC, "tests", "tle"))
    from tle_server import Tapecore  # noqa: E402
    srv = Tapecore(BUILD, disk_mib=64)
    try:
        path = os.path.join(srv.root, "etc", "san.xml")
        with open(path) as f:
            san = f.read()
        with open(path, "w") as f:
            f.write(san.replace("</san>", CHANGER_UNITS + "</san>"))
        subprocess.run([SAN_TREE, "--root", srv.root], check=True, timeout=TIMEOUT)
        srv.start()
        for vid, guid in ((40, LIB_GUID), (41, DRV_GUID)):
            for args in (["add-vdisk", str(vid), guid, "0", "0", "0"], ["add-client", str(vid), str(HOST), "3"]):
                r = srv.run(["tools/vdiskctl/vdiskctl"] + args)
                check(r.returncode == 0, "vdiskctl %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        # The server's disk comes first in the description: sg0; the changer sg1, its first drive sg2.
        node = Env(srv.root, os.path.join(srv.root, "bridge.log"), first_sg=1)
        chan = Env(srv.root, os.path.join(srv.root, "bridge-channel.log"))
        chan.lib, chan.drv = os.path.join(srv.root, "host", "vlib"), os.path.join(srv.root, "host", "vdrv")
        chan.env["BVSGBRIDGE"] = "%s=40,client=%d;%s=41,client=%d" % (chan.lib, HOST, chan.drv, HOST)
        a = node.text(["mtx", "-f", node.lib, "status"])
        b = chan.text(["mtx", "-f", chan.lib, "status"])
        check(mtx_elements(a) == mtx_elements(b) and mtx_elements(a), "mtx over node: and the channel:\n%s\n%s" % (a, b))
        check(res_bytes(node, node.lib) == res_bytes(chan, chan.lib), "READ ELEMENT STATUS bytes differ by road")
        chan.text(["mtx", "-f", chan.lib, "load", "1", "0"])
        check(mtx_elements(node.text(["mtx", "-f", node.lib, "status"])).get(("drive", 256)) == "A00001",
              "a load through tapecore shows over node:")
        out = chan.text(["sg_inq", chan.drv])
        check("LTO-4 DRIVE" in out, "the drive's INQUIRY through tapecore:\n" + out)
        node.text(["mtx", "-f", node.lib, "unload", "1", "0"])
        check(mtx_elements(chan.text(["mtx", "-f", chan.lib, "status"])).get(("slot", 4096)) == "A00001",
              "an unload over node: shows through tapecore")
    finally:
        srv.stop()
        srv.close()


def main():
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        print("FAIL: missing tools: " + " ".join(missing))
        return 1
    if len(sys.argv) > 2 and sys.argv[2] == "direct":
        direct(False)
        print("%d passed, %d failed" % (passed, failed))
        return 1 if failed else 0
    root = tempfile.mkdtemp(prefix="santape.")
    log = os.path.join(root, "bridge.log")
    try:
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "san.xml"), "w") as f:
            f.write(SAN)
        r = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(SRC, "platform", "san", "san.xsd"),
                            os.path.join(root, "etc", "san.xml")], capture_output=True, text=True)
        check(r.returncode == 0, "xmllint: " + r.stderr)
        subprocess.run([SAN_TREE, "--root", root], check=True, timeout=TIMEOUT)
        e = Env(root, log)

        # 1. The library.
        out = e.text(["mtx", "-f", e.lib, "status"])
        check("3 Drives, 12 Slots ( 2 Import/Export )" in out, "mtx status header:\n" + out)
        mt = agree(e, "at the start")
        for n, b in SLOTS.items():
            check(mt.get(("slot", 4095 + n)) == b, "slot %d holds %s" % (n, b))
        check(mt.get(("ie", 16)) == "E00001", "IE element 16 holds E00001")
        for args, what in ((["load", "2", "0"], "load"), (["unload", "2", "0"], "unload"),
                           (["transfer", "3", "4"], "transfer")):
            e.text(["mtx", "-f", e.lib] + args)
            agree(e, "after mtx " + " ".join(args))
        check(mtx_elements(e.text(["mtx", "-f", e.lib, "status"])).get(("slot", 4099)) == "A00003",
              "the transfer put A00003 in slot 4")
        e.text(["loaderinfo", "-f", e.lib])
        out = e.text(["sg_modes", "-6", "-p", "0x1d", e.lib])
        # Storage from 4096 (1000h), 10 of them; IE from 16, 2; drives from 256, 3.
        check("Element address assignment" in out and "10 00  00 0a 00 10 00 02 01 00" in out and
              "00 03" in out, "page 1Dh:\n" + out)

        # The operator's tool: another host's move, the IE station, a shared fault, offline.
        e.san_tape("move", "lib", "4100", "4105")
        check(mtx_elements(e.text(["mtx", "-f", e.lib, "status"])).get(("slot", 4105)) == "A00005",
              "san-tape move shows in mtx status")
        e.san_tape("insert", "lib", "17", "X00001", "16M")
        check(mtx_elements(e.text(["mtx", "-f", e.lib, "status"])).get(("ie", 17)) == "X00001",
              "an inserted cartridge shows in IE element 17")
        e.san_tape("door", "lib", "open")
        e.tool(["mtx", "-f", e.lib, "transfer", "12", "9"], ok=(1,))
        e.san_tape("door", "lib", "close")
        e.text(["mtx", "-f", e.lib, "transfer", "12", "9"])
        agree(e, "after the IE station's moves")
        e.san_tape("fault", "lib", "add", "kind=not-ready,count=1")
        e.tool(["sg_turs", e.lib], ok=(2,))
        e.tool(["sg_turs", e.lib])
        e.san_tape("offline", "lib", "on")
        e.tool(["sg_turs", e.lib], ok=(2,))
        e.text(["sg_inq", e.lib])
        e.san_tape("offline", "lib", "off")
        e.tool(["sg_turs", e.lib])

        # 2. A drive loaded with mtx.
        e.text(["mtx", "-f", e.lib, "load", "1", "0"])
        seen = []
        for _ in range(6):
            r = subprocess.run([RUN, "sg_turs", "-v", e.drv], env=e.env, capture_output=True, text=True,
                               timeout=TIMEOUT)
            if r.returncode == 0:
                break
            m = re.search(r"Additional sense: (.*)", r.stderr) or re.search(r"(Not ready.*|.*changed.*)", r.stderr)
            seen.append(m.group(1).strip() if m else r.stderr.strip())
        check(r.returncode == 0, "sg_turs never ready: %s" % seen)
        check(len(seen) == 2 and "becoming ready" in seen[0].lower() and "changed" in seen[1].lower(),
              "sg_turs answers before ready: %s" % seen)
        a, b = os.path.join(root, "A"), os.path.join(root, "B")
        with open(a, "wb") as f:
            f.write(os.urandom(1048576 + 1234))
        with open(b, "wb") as f:
            f.write(os.urandom(300000))
        st = lambda *args, **kw: e.tool(["scsitape", "-f", e.drv] + list(args), **kw)
        st("setblk", "0")
        st("rewind")
        with open(a, "rb") as f:
            st("write", "0", "0", stdin=f)
        st("mark", "1")
        with open(b, "rb") as f:
            st("write", "0", "0", stdin=f)
        st("mark", "1")
        st("rewind")
        ra = st("read", "0", "0")
        rb = st("read", "0", "0")
        for data, path in ((ra, a), (rb, b)):
            back = path + ".back"
            with open(back, "wb") as f:
                f.write(data)
            check(subprocess.run(["cmp", path, back]).returncode == 0, "cmp %s" % path)
        st("rewind")
        st("fsf", "1")
        check(st("read", "0", "0") == open(b, "rb").read(), "fsf 1 then read gives the second file")
        files = os.path.join(root, "files")
        os.makedirs(files)
        r = subprocess.run([sys.executable, MEDIA, os.path.join(root, "var", "san", "tape", "media", "A00001.media"),
                            "--files", files], capture_output=True, text=True)
        check(r.returncode == 0, "tape_media.py: " + r.stdout)
        for i, path in enumerate((a, b)):
            check(subprocess.run(["cmp", path, os.path.join(files, "file%d" % i)]).returncode == 0,
                  "decoder's file %d" % i)
        out = e.text(["tapeinfo", "-f", e.drv])
        check("Product ID: 'LTO-4 DRIVE" in out and "MaxBlock: 1048576" in out, "tapeinfo:\n" + out)
        out = e.text(["sg_inq", e.drv])
        check("TAPECO" in out and "LTO-4 DRIVE" in out, "sg_inq:\n" + out)
        out = e.text(["sg_vpd", "-p", "0x80", e.drv])
        check("DRV0000001" in out, "sg_vpd 80h:\n" + out)
        out = e.text(["sg_read_block_limits", e.drv])
        out += e.err  # it reports on standard error
        check(re.search(r"Maximum block size: 1048576", out), "sg_read_block_limits:\n" + out)

        # 3. Every distinct sense the tools met decodes to a named condition.
        senses = set()
        if os.path.exists(log):
            for line in open(log):
                for m in re.finditer(r"sense[= ]([0-9a-fA-F ]{36,})", line):
                    senses.add(m.group(1).replace(" ", "").lower()[:36])
        check(senses, "the bridge logged no sense")
        for s in sorted(senses):
            r = subprocess.run(["sg_decode_sense", "-n", s], capture_output=True, text=True)
            key_ok = r.returncode == 0 and re.search(r"Sense key: \w", r.stdout)
            if int(s[26:28], 16) >= 0x80:
                # The changer's door (53h/81h) and offline (04h/8Dh) answers are vendor qualifiers.
                ok = key_ok and "vendor specific qualification" in r.stdout
            else:
                ok = key_ok and "Additional sense: " in r.stdout
            check(ok, "sense %s: %s" % (s, r.stdout))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
