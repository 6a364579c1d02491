#!/usr/bin/env python3
"""Decodes every golden library answer with independent readers.

INQUIRY data goes to sg_inq --inhex (a medium changer with the library's vendor, product and
revision), vital product data to sg_vpd --inhex, REQUEST SENSE data and every expected sense to
sg_decode_sense, mode data to tests/scsi/scsi_decode.py (ms6-changer, ms10-changer: page 1Dh must
give the library's element map). The vectors must also be what the generator writes today.

usage: check_lib_pages.py      exits 1 on the list of faults
"""
import filecmp
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SENSE = os.path.join(HERE, "..", "sense")
sys.path.insert(0, os.path.join(HERE, "..", "..", "scsi"))
import scsi_decode  # noqa: E402

COMPLAINTS = ("error:", "invalid", "bad ", "too short", "malformed", "unable", "problem", "should be", "??")
CUT_NOTES = ("truncat", "less than", "expected at least", "only fetched", "too short")

KEYS = {0: "No Sense", 4: "Hardware Error", 5: "Illegal Request", 6: "Unit Attention", 7: "Data Protect"}
ASCS = {(0x24, 0): "Invalid field in cdb", (0x20, 0): "Invalid command operation code", (0, 0): "No additional sense information", (0, 0x6A): "ASC=00, ASCQ=6a",
        (0, 0x77): "ASC=00, ASCQ=77", (0x27, 0x82): "ASC=27, vendor specific qualification ASCQ=82"}
LITERAL = {(3, "vpd_d0")}
# K240 and K230 answer a short allocation with the header alone; K240 has two transports.
HEADER_ALONE = (3, 9)
TRANSPORTS = {3: 2}


def run(args, data):
    with tempfile.NamedTemporaryFile("w", suffix=".hex", delete=False) as f:
        f.write(" ".join("%02x" % b for b in data) + "\n")
    try:
        p = subprocess.run([a.replace("@", f.name) for a in args], capture_output=True, text=True, errors="replace", timeout=30)
        return p.returncode, p.stdout + p.stderr
    finally:
        os.unlink(f.name)


def sense_text(data):
    p = subprocess.run(["sg_decode_sense"] + ["%02x" % b for b in data], capture_output=True, text=True, errors="replace", timeout=30)
    return p.returncode, p.stdout + p.stderr


def complains(text, cut=False):
    low = text.lower().replace("invalid field in cdb", "").replace("invalid command operation code", "")
    return [c for c in COMPLAINTS if c in low and not (cut and c in CUT_NOTES)]


def alloc_of(cdb):
    """LOG SENSE's allocation length."""
    return cdb[7] << 8 | cdb[8]


def pad(s, n):
    return (s + " " * n)[:n]


def check_inq(dev, data, alloc, faults):
    if len(data) < 36:
        return
    rc, out = run(["sg_inq", "--inhex=@"], data)
    if rc or complains(out):
        faults.append("sg_inq: %s" % out.strip())
    product = dev["product"]
    if "HARLAN" in dev["vendor"] and "KT0640" in product:
        product = "K170-TL"
    elif "HARLAN" in dev["vendor"] and ("KT0610" in product or "KT0620" in product):
        product = "K150-TL"
    for want in ("Peripheral device type: medium changer", "Vendor identification: " + pad(dev["vendor"], 8),
                 "Product identification: " + pad(product, 16), "Product revision level: " + dev["rev"][:4 if dev["type"] == 7 else 8]):
        if want not in out:
            faults.append("sg_inq lacks %r: %s" % (want, out))
    # Sony keeps the 56-byte length with 44 bytes built.
    built = 44 if dev["type"] == 7 else 56
    if data[4] + 5 != len(data) and not (data[4] + 5 > len(data) and len(data) in (alloc, built)):
        faults.append("additional length %d for %d bytes" % (data[4], len(data)))


def check_vpd(dev, name, data, alloc, faults):
    if data[0] != 0x08:
        faults.append("peripheral byte %02x" % data[0])
    if len(data) < 4:
        return
    declared = (data[2] << 8 | data[3]) + 4
    literal = (dev["type"], name.rsplit("_", 1)[0]) in LITERAL and declared < len(data)
    if declared != len(data) and not literal and not (declared > len(data) and len(data) == alloc):
        faults.append("page length %d for %d bytes" % (declared - 4, len(data)))
    if declared > len(data):
        return
    rc, out = run(["sg_vpd", "--inhex=@"], data)
    if rc or complains(out):
        faults.append("sg_vpd: %s" % out.strip())
    serial = dev["serial"][:10 if dev["type"] == 7 else 11]
    if dev["type"] in (3, 9):
        serial = dev["serial"][:12].rjust(12, "0")
    if data[1] == 0x80 and "Unit serial number: " + serial not in out:
        faults.append("sg_vpd serial: %s" % out.strip())
    if data[1] == 0x83 and dev["type"] == 9:
        if "designator type: MD5 logical unit identifier" not in out:
            faults.append("sg_vpd MD5 designator: %s" % out.strip())
    elif data[1] == 0x83 and ("vendor id: " + pad(dev["vendor"], 8)) not in out:
        faults.append("sg_vpd vendor: %s" % out.strip())
    if data[1] == 0x83 and dev["type"] == 6 and ("designator type: NAA" not in out or
                                                 "0x50000000%08x" % dev["vid"] not in out):
        faults.append("sg_vpd NAA designator: %s" % out.strip())
    if data[1] == 0xEF and data[4:13] != b"HAR ZV   ":
        faults.append("identity text %r" % data[4:13])


def check_sense_bytes(data, kcq, faults, what):
    rc, out = sense_text(data)
    key, asc, ascq = kcq
    if rc or complains(out) or KEYS[key] not in out or ASCS[(asc, ascq)].lower() not in out.lower():
        faults.append("%s: sg_decode_sense: %s" % (what, out.strip()))


def main():
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        out, sense = os.path.join(tmp, "v"), os.path.join(tmp, "s")
        os.makedirs(out)
        os.makedirs(sense)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_lib_pages.py"), out, sense], check=True)
        mine = sorted(f for f in os.listdir(HERE) if f.endswith(".txt"))
        if mine != sorted(os.listdir(out)):
            faults.append("vector files differ from the generator's")
        for f in mine:
            if f in os.listdir(out) and not filecmp.cmp(os.path.join(HERE, f), os.path.join(out, f), shallow=False):
                faults.append("%s differs from the generator's" % f)
        for f in os.listdir(sense):
            if not filecmp.cmp(os.path.join(SENSE, f), os.path.join(sense, f), shallow=False):
                faults.append("sense %s differs from the generator's" % f)
            data = bytes.fromhex(open(os.path.join(sense, f)).read())
            check_sense_bytes(data, (data[2] & 0x0F, data[12], data[13]), faults, f)
    checked = 0
    for f in mine:
        dev, ranges = {}, ""
        for line in open(os.path.join(HERE, f)):
            x = line.rstrip("\n").split("\t")
            if x[0] == "device":
                dev = dict(type=int(x[1]), vendor=x[2], product=x[3], rev=x[4], serial=x[5], vid=int(x[6]))
            elif x[0] == "map":
                m = [int(v) for v in x[1:]]
                ranges = "1:%d:%d,2:%d:%d,3:%d:%d,4:%d:%d" % ((m[0], TRANSPORTS.get(dev["type"], 1)) + tuple(m[1:]))
            elif x[0] == "case":
                name, cdb, buflen, status, decoder, payload = x[1], bytes.fromhex(x[2]), int(x[3]), int(x[4]), x[5], x[6]
                before = len(faults)
                if status == 2:
                    if not os.path.exists(os.path.join(SENSE, payload[6:])):
                        faults.append("no sense file %s" % payload)
                    continue
                data = b"" if payload == "-" else bytes.fromhex(payload)
                if decoder == "inq":
                    check_inq(dev, data, (cdb[3] << 8) | cdb[4], faults)
                elif decoder == "vpd":
                    check_vpd(dev, name, data, (cdb[3] << 8) | cdb[4], faults)
                elif decoder == "logs" and len(data) < 4:
                    # Below the 4-byte header there is nothing to decode: only the length is checked.
                    if len(data) != alloc_of(cdb):
                        faults.append("log page cut to %d bytes" % len(data))
                elif decoder == "logs":
                    # A page cut by the allocation keeps its full length field.
                    full = (data[2] << 8 | data[3]) + 4 == len(data)
                    rc, text = run(["sg_logs", "--in=@"], data)
                    # Tape alert flags print as "<name>: <0|1>"; names such as "Hard error" are not
                    # complaints, and every flag must be 0.
                    flags = [ln for ln in text.splitlines() if re.match(r"^\s+\S.*: [01]$", ln)]
                    rest = "\n".join(ln for ln in text.splitlines() if ln not in flags)
                    if any(not ln.endswith(": 0") for ln in flags) or (data[0] == 0x2E and full and
                                                                       len(data) > 4 and len(flags) != 64):
                        faults.append("tape alert flags: %d of them, %s" % (len(flags), flags))
                    if rc or complains(rest, cut=not full):
                        faults.append("sg_logs: %s" % text.strip())
                    if (data[2] << 8 | data[3]) + 4 < len(data) or (not full and len(data) != alloc_of(cdb)):
                        faults.append("log page length for %d bytes" % len(data))
                    if data[0] == 0x2E and len(data) > 4 and "Read warning" not in text:
                        faults.append("sg_logs tape alert: %s" % text.strip())
                    if data[0] == 0x00 and len(data) == 6 and "0x2e" not in text.lower():
                        faults.append("sg_logs page list: %s" % text.strip())
                elif decoder == "sense":
                    if len(data) >= 18:
                        check_sense_bytes(data, (0, 0, 0), faults, name)
                elif decoder in ("ms6", "ms10"):
                    ten = decoder == "ms10"
                    alloc = (cdb[7] << 8 | cdb[8]) if ten else cdb[4]
                    hdr = 8 if ten else 4
                    if dev["type"] in HEADER_ALONE and len(data) == hdr and alloc > hdr:
                        mdl = (data[0] << 8 | data[1]) if ten else data[0]
                        if mdl + (2 if ten else 1) <= alloc:
                            faults.append("header alone though %d bytes fit %d" % (mdl, alloc))
                        data = data[:hdr]
                        alloc = hdr
                    try:
                        scsi_decode.changer_mode_sense(data, ten, {"alloc": str(alloc), "ranges": ranges,
                                                                   "transports": str(TRANSPORTS.get(dev["type"], 1))})
                    except (ValueError, IndexError) as e:
                        faults.append("scsi_decode: %s" % e)
                for i in range(before, len(faults)):
                    faults[i] = "%s %s: %s" % (f, name, faults[i])
                checked += 1
    if checked < 300:
        faults.append("only %d answers checked" % checked)
    if faults:
        print("\n".join(faults[:60]))
        sys.exit(1)
    print("checked %d answers" % checked)


if __name__ == "__main__":
    main()
