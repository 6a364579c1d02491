#!/usr/bin/env python3
"""Decodes every golden drive answer with independent readers.

INQUIRY data goes to sg_inq --inhex, vital product data to sg_vpd --inhex, log pages to sg_logs --in,
REQUEST SENSE data and every expected sense to sg_decode_sense, mode data, block limits and density
support to tests/scsi/scsi_decode.py. Each must decode without complaint, with the identity the
drive was given and lengths that agree with the bytes. The vectors must also be what the generator
writes today.

usage: check_drive_pages.py      exits 1 on the first list of faults
"""
import filecmp
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SENSE = os.path.join(HERE, "..", "sense")
sys.path.insert(0, os.path.join(HERE, "..", "..", "scsi"))
import scsi_decode  # noqa: E402

COMPLAINTS = ("error:", "invalid", "bad ", "too short", "truncat", "malformed", "unable", "problem", "less than",
              "expected at least", "should be", "??")
# What a cut answer makes the readers say.
CUT_NOTES = ("truncat", "less than", "expected at least", "too short")
# The last-n-error-events parameter is documented with control 60h (LP clear); sg_logs notes it.
KNOWN_NOTES = ("[data counter?? (LP bit should be set)]",)
# Texts of decoded fields that contain a complaint word.
FIELD_TEXTS = ("Invalid cleaning tape", "Tape directory invalid at unload", "Dual port interface error:",
               "Hard error:")
# sg_logs decodes no vendor page without being told the vendor: it says so and dumps the bytes.
VENDOR_NOTE = "Unable to decode"

# Declared lengths kept literal although the bytes run on (decoders take the declared length).
LITERAL = {("lto", "inq_std", "ultk_td1"), ("gen", "inq_std", "quantum")}

# Mode data lengths worked out from the bytes where a stated length did not count them.
COMPUTED = [("drive_t03_harlan_ultk210_td1.txt", "ms6_3f", 0x6B), ("drive_t03_harlan_ultk210_td1.txt", "ms10_3f", 0x6E),
            ("drive_t07_harlan_ultk210_td3.txt", "ms6_3f", 0x6B), ("drive_t12.txt", "ms6_11", 0x15),
            ("drive_t16.txt", "ms6_23", 0xAF)]

FAMILY = {t: f for f, ts in {"gen": (0, 1, 2, 4, 5, 6, 15, 19), "lto": (3, 7), "k310": (8, 13, 21),
                             "k320": (14, 22), "sony": (9, 10, 11, 12), "k210": (16, 17, 20, 23)}.items()
          for t in ts}

_cache = {}


def run(args, data):
    key = (tuple(args), data)
    if key not in _cache:
        with tempfile.NamedTemporaryFile("w", suffix=".hex", delete=False) as f:
            f.write(" ".join("%02x" % b for b in data) + "\n")
        try:
            p = subprocess.run([a.replace("@", f.name) for a in args], capture_output=True, text=True, timeout=30)
            _cache[key] = (p.returncode, p.stdout + p.stderr)
        finally:
            os.unlink(f.name)
    return _cache[key]


def sense_text(data):
    p = subprocess.run(["sg_decode_sense"] + ["%02x" % b for b in data], capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout + p.stderr


def complains(text, cut=False):
    for n in KNOWN_NOTES + FIELD_TEXTS + (VENDOR_NOTE,):
        text = text.replace(n, "")
    low = text.lower()
    return [c for c in COMPLAINTS if c in low and not (cut and c in CUT_NOTES)]


def pad(s, n):
    return (s + " " * n)[:n]


def serial_field(fam, serial):
    if fam == "k310":
        return pad(serial, 12)
    if fam == "k320":
        return serial.rjust(12, "0")[:12]
    return pad(serial, 10)


class Dev:
    def __init__(self, f):
        self.type, self.vendor, self.product, self.rev, self.serial = int(f[1]), f[2], f[3], f[4], f[5]
        self.fam = FAMILY[self.type]

    def variant(self):
        if self.vendor.startswith("QUANTUM"):
            return "quantum"
        if self.vendor.startswith("HARLAN") and self.product.startswith("ULTK210") and "TD1" in self.product:
            return "ultk_td1"
        return ""


def check_inq(dev, name, data, faults):
    if len(data) < 36:
        return
    rc, out = run(["sg_inq", "--inhex=@"], data)
    if rc or complains(out):
        faults.append("sg_inq: %s" % out.strip())
    for want in ("Peripheral device type: tape", "Vendor identification: " + pad(dev.vendor, 8),
                 "Product identification: " + pad(dev.product, 16)):
        if want not in out:
            faults.append("sg_inq lacks %r" % want)
    rev_len = 4 if dev.fam in ("k310", "k320", "sony") else 8
    if pad(dev.rev, rev_len).strip() not in out:
        faults.append("sg_inq lacks revision %r" % dev.rev)
    declared = data[4] + 5
    literal = (dev.fam, "inq_std", dev.variant()) in LITERAL
    if declared != len(data) and not (declared < len(data) and literal) and not (declared > len(data) and name == "inq_std_36"):
        faults.append("additional length %d for %d bytes" % (data[4], len(data)))


def check_vpd(dev, name, data, faults):
    if data[0] & 0x1F != 1:
        faults.append("peripheral device type %d" % (data[0] & 0x1F))
    rc, out = run(["sg_vpd", "--inhex=@"], data)
    if rc or complains(out):
        faults.append("sg_vpd: %s" % out.strip())
    declared = (data[2] << 8 | data[3]) + 4
    if declared != len(data) and (dev.fam, name, "") not in LITERAL:
        faults.append("page length %d for %d bytes" % (declared - 4, len(data)))
    if name == "vpd_80":
        want = serial_field(dev.fam, dev.serial).strip()
        if "Unit serial number: " + want not in out:
            faults.append("sg_vpd serial: %s" % out.strip())
    if name == "vpd_83" and "vendor id: " + pad(dev.vendor, 8) not in out:
        faults.append("sg_vpd vendor: %s" % out.strip())
    if name == "page_ef" and data[4:13] != b"HAR ZV   ":
        faults.append("identity text %r" % data[4:13])


def check_logs(dev, name, data, kind, cdb, faults):
    if not data:
        return
    if data[0] & 0x3F != cdb[2] & 0x3F:
        faults.append("page code %02x" % data[0])
    if len(data) >= 4:
        declared = (data[2] << 8 | data[3]) + 4
        if declared != len(data) and not (kind == "logs-cut" and declared > len(data)):
            faults.append("page length %d for %d bytes" % (declared - 4, len(data)))
    if len(data) < 4:
        return
    rc, out = run(["sg_logs", "--in=@"], data)
    if rc or complains(out, cut=kind == "logs-cut"):
        faults.append("sg_logs: %s" % out.strip())


def check_rs(dev, data, faults):
    rc, out = sense_text(data)
    if rc or complains(out) or "No Sense" not in out:
        faults.append("sg_decode_sense: %s" % out.strip())


def check_sense(path, faults):
    data = bytes.fromhex(open(path).read())
    rc, out = sense_text(data)
    key = {2: "Not Ready", 5: "Illegal Request"}.get(data[2] & 0x0F, "?")
    asc = {(0x24, 0): "Invalid field in cdb", (0x20, 0): "Invalid command operation code",
           (0x04, 0): "Logical unit not ready, cause not reportable"}.get(
        (data[12], data[13]), "?")
    if rc or asc == "?" or complains(out.replace(asc, "")) or key not in out or asc not in out:
        faults.append("%s: %s" % (os.path.basename(path), out.strip()))
    if data[15] & 0x80 and "Error in Command: byte 2" not in out:
        faults.append("%s: field pointer: %s" % (os.path.basename(path), out.strip()))


def check_mode(name, data, kind, faults, mdls):
    ten = kind.startswith("ms10")
    try:
        out = scsi_decode.mode_sense(data, ten, tape=True, cut=kind.endswith("-cut"))
    except (ValueError, IndexError) as e:
        faults.append("scsi_decode %s: %s" % (kind, e))
        return
    mdls[name] = int(out[0].split("=")[1])


def main():
    faults_all = []
    with tempfile.TemporaryDirectory() as tmp:
        out, sense = os.path.join(tmp, "v"), os.path.join(tmp, "s")
        subprocess.run([sys.executable, os.path.join(HERE, "gen_drive_pages.py"), out, sense], check=True)
        mine = sorted(f for f in os.listdir(HERE) if f.endswith(".txt"))
        if mine != sorted(os.listdir(out)):
            faults_all.append("vector files differ from the generator's")
        for f in mine:
            if f in os.listdir(out) and not filecmp.cmp(os.path.join(HERE, f), os.path.join(out, f), shallow=False):
                faults_all.append("%s differs from the generator's" % f)
        for f in os.listdir(sense):
            if not os.path.exists(os.path.join(SENSE, f)) or \
                    not filecmp.cmp(os.path.join(SENSE, f), os.path.join(sense, f), shallow=False):
                faults_all.append("sense %s differs from the generator's" % f)
    checked = 0
    mdl_of = {}
    for f in sorted(x for x in os.listdir(HERE) if x.endswith(".txt")):
        lines = [l.rstrip("\n").split("\t") for l in open(os.path.join(HERE, f))]
        dev = Dev(lines[0])
        mdls = {}
        for c in lines[1:]:
            if c[0] != "case" or c[5] != "0":
                continue
            name, kind, data, cdb = c[1], c[6], bytes.fromhex(c[7]) if c[7] != "-" else b"", bytes.fromhex(c[3])
            faults = []
            if kind == "inq":
                check_inq(dev, name, data, faults)
            elif kind == "vpd":
                check_vpd(dev, name, data, faults)
            elif kind in ("logs", "logs-cut"):
                check_logs(dev, name, data, kind, cdb, faults)
            elif kind == "rs":
                check_rs(dev, data, faults)
            elif kind.startswith("ms") and data:
                check_mode(name + "/" + c[2], data, kind, faults, mdls)
            elif kind == "rbl":
                try:
                    scsi_decode.block_limits(data)
                except ValueError as e:
                    faults.append("rbl: %s" % e)
            elif kind == "rds":
                try:
                    r = scsi_decode.density_support(data)
                    if "d0.org=" in r or "d0.name=" in r:
                        faults.append("rds: no organisation or name")
                except (ValueError, UnicodeDecodeError) as e:
                    faults.append("rds: %s" % e)
            checked += 1
            faults_all += ["%s %s [%s]: %s" % (f, name, c[2], x) for x in faults]
        mdl_of[f] = mdls
    for f, case, want in COMPUTED:
        got = {v for k, v in mdl_of.get(f, {}).items() if k.split("/")[0] == case}
        if got != {want}:
            faults_all.append("%s %s: mode data length %s, want %02xh" % (f, case, sorted(got), want))
    for s in sorted(os.listdir(SENSE)):
        if s.startswith("drive_"):
            check_sense(os.path.join(SENSE, s), faults_all)
            checked += 1
    for x in faults_all[:60]:
        print(x if "-v" in sys.argv else x.split("\n")[0][:200])
    print("checked %d answers, %d faults" % (checked, len(faults_all)))
    return 1 if faults_all else 0


if __name__ == "__main__":
    sys.exit(main())
