#!/usr/bin/env python3
"""Writes the expected answers of the emulated drives' information and mode commands.

The answers are worked out here from the documented layouts of each drive family, independently of
the server's code, and written as one vector file per device (drive type and identity) into this
folder, plus one hex file per distinct check-condition sense into tests/tle/sense/.

usage: gen_drive_pages.py [OUTDIR [SENSEDIR]]   (default: beside this script, ../sense)

Vector file lines (tab separated):
  device  <type>  <vendor>  <product>  <revision>  <serial>  <library serial>  <WWNN, 8 bytes hex>
  state   <name>  <drive status> <media> <capacity> <EOD> <EW> <head> <header sectors> <write protected>
          <replication> <tape compression> <drive compression> <block size> <fixed>
  case    <name>  <state>  <CDB hex>  <host buffer length>  <status>  <decoder>  <data hex | sense:FILE>
"""
import os
import sys

MiB = 1 << 20
GiB = 1 << 30

# Drive type: (media type, native capacity in GiB, family).
TYPES = {
    0: (1, 35, "gen"), 1: (1, 35, "gen"), 2: (3, 110, "gen"), 15: (15, 160, "gen"),
    4: (4, 20, "gen"), 5: (5, 20, "gen"), 19: (5, 40, "gen"), 6: (6, 200, "gen"),
    3: (2, 100, "lto"), 7: (7, 200, "lto"),
    8: (12, 20, "k310"), 13: (13, 10, "k310"), 21: (17, 30, "k310"),
    14: (14, 300, "k320"), 22: (18, 500, "k320"),
    9: (8, 35, "sony"), 10: (9, 50, "sony"), 11: (10, 100, "sony"), 12: (11, 500, "sony"),
    16: (2, 100, "k210"), 17: (7, 200, "k210"), 20: (16, 400, "k210"), 23: (19, 800, "k210"),
}

IDENT_TEXT = b"HAR ZV   "
HDR512 = 4096


class St:
    def __init__(self, name, status, tape=None):
        self.name, self.status = name, status
        self.media = self.cap = self.eod = self.ew = self.head = 0
        self.hdr, self.wp, self.repl, self.tcomp, self.dcomp, self.bs, self.fixed = HDR512, 0, 0, 1, 1, 0, 0
        if tape:
            for k, v in tape.items():
                setattr(self, k, v)

    @property
    def tape(self):
        return self.status == 2

    def line(self):
        return "\t".join(str(x) for x in (
            "state", self.name, self.status, self.media, self.cap, self.eod, self.ew, self.head, self.hdr,
            self.wp, self.repl, self.tcomp, self.dcomp, self.bs, self.fixed))


def states_for(dtype, extra=()):
    media, gib, _ = TYPES[dtype]
    cap = gib * GiB
    ew = cap - 64 * MiB
    base = dict(media=media, cap=cap, ew=ew)
    out = [
        St("notape", 1, dict(dcomp=1)),
        St("bot", 2, dict(base)),
        St("mid", 2, dict(base, eod=cap // 2, head=cap // 4, bs=65536, fixed=1)),
        St("wp", 2, dict(base, eod=cap // 4, head=0, wp=1)),
        St("nocomp", 2, dict(base, eod=ew + MiB, head=ew + MiB, tcomp=0, dcomp=0)),
    ]
    for name, cap2 in extra:
        out.append(St(name, 2, dict(base, cap=cap2, ew=cap2 - 64 * MiB, eod=cap2 // 8, head=cap2 // 8)))
    return out


class Dev:
    def __init__(self, name, dtype, vendor="ZVTEST", product=None, rev="1.23", serial=None, libserial="",
                 wwnn="5000c5a0b1c2d3e4", extra_states=()):
        self.name, self.type = name, dtype
        self.media, self.gib, self.fam = TYPES[dtype]
        self.vendor, self.product = vendor, product or "TAPE T%02d" % dtype
        self.rev, self.serial = rev, serial or "SN%08d" % (dtype * 1111)
        self.libserial, self.wwnn = libserial, bytes.fromhex(wwnn)
        self.states = states_for(dtype, extra_states)

    def ultk(self):
        return self.vendor.startswith("HARLAN") and self.product.startswith("ULTK210")


def pad(s, n):
    b = s.encode()[:n]
    return b + b" " * (n - len(b))


def be(v, n):
    return (v & ((1 << (8 * n)) - 1)).to_bytes(n, "big")


def u16(c):
    return (c[0] << 8) | c[1]


class Check(Exception):
    def __init__(self, key, asc, ascq, sksv=None):
        super().__init__("%x/%x/%x" % (key, asc, ascq))
        self.key, self.asc, self.ascq, self.sksv = key, asc, ascq, sksv


class Status(Exception):
    def __init__(self, status):
        super().__init__(str(status))
        self.status = status


def bad():
    raise Check(5, 0x24, 0)


def sense_bytes(c):
    s = bytearray(30)
    s[0], s[2], s[7], s[12], s[13] = 0xF0, c.key, 0x16, c.asc, c.ascq
    if c.sksv:
        s[15:18] = c.sksv
    return bytes(s)


def param(code, ctl, value):
    return be(code, 2) + bytes([ctl, len(value)]) + value


def log_page(code, body, length=None):
    return bytes([code, 0]) + be(len(body) if length is None else length, 2) + body


# ---- INQUIRY --------------------------------------------------------------------------------------

def std_inquiry(d, rev_len=8):
    b = bytearray(56)
    b[0:8] = bytes([0x01, 0x80, 0x03, 0x12, 0x33, 0, 0, 0x38])
    b[8:16], b[16:32] = pad(d.vendor, 8), pad(d.product, 16)
    b[32:32 + rev_len] = pad(d.rev, rev_len)
    return b


def serial_n(d, n):
    return pad(d.serial, n)


def k320_serial(d):
    s = d.serial.encode()[:12]
    return b"0" * (12 - len(s)) + s


def vid_desc(d, serial, extra=b""):
    body = pad(d.vendor, 8) + pad(d.product, 16) + serial + extra
    return bytes([0x02, 0x01, 0x00, len(body)]) + body


def naa(d, byte1):
    """The NAA designator of the drive's WWNN; none while the drive has no WWNN (eight zero bytes
    are no NAA name a host accepts)."""
    if not any(d.wwnn):
        return b""
    return bytes([0x01, byte1, 0, 8]) + d.wwnn


def vpd(code, body, length=None):
    return bytes([0x01, code, 0]) + bytes([len(body) if length is None else length]) + body


def gen_inquiry(d, st, cdb):
    evpd, page = cdb[1] & 1, cdb[2]
    if not evpd:
        if page:
            bad()
        b = std_inquiry(d)
        if d.vendor.startswith("QUANTUM") and (d.product.startswith("SuperDLT1") or d.product.startswith("SDLT320")):
            b += bytearray(40)
            b[2], b[3], b[4] = 0x02, 0x12, 0x3D
            b[36:39] = bytes([0xA1, 0x2E, 0x2E]) if d.product.startswith("SuperDLT1") else bytes([0xB1, 0x37, 0])
            b[51] = 0x01
        return bytes(b)
    if page == 0x00:
        return vpd(0, bytes([0x00, 0x80, 0x83]))
    if page == 0x80:
        return vpd(0x80, serial_n(d, 10))
    if page == 0x83:
        return vpd(0x83, vid_desc(d, serial_n(d, 10), b"  "))
    bad()


def page_ef(d, cdb):
    return bytes([0x01, 0xEF, 0, 0x19]) + IDENT_TEXT + b"1.00" + b"\0" + serial_n(d, 10) + b"\0"


def lto_inquiry(d, st, cdb):
    evpd, page = cdb[1] & 1, cdb[2]
    if not evpd:
        if page:
            bad()
        b = std_inquiry(d)
        if d.vendor.startswith("HARLAN") and d.product.startswith("ULTRIUM"):
            b += bytearray(2)
            b[2], b[4] = 0x03, 0x35
        elif d.ultk():
            b += bytearray(2)
            b[3], b[4], b[7] = 0x02, 0x21 if "TD1" in d.product else 0x35, 0
        return bytes(b)
    if page == 0:
        return vpd(0, bytes([0x00, 0x80, 0x83]))
    if page in (0x80, 0x83):
        return gen_inquiry(d, st, cdb)
    bad()


def k3_inquiry(d, st, cdb):
    k320 = d.fam == "k320"
    evpd, page = cdb[1] & 1, cdb[2]
    ser = k320_serial(d) if k320 else serial_n(d, 12)
    if not evpd:
        if page:
            bad()
        b = bytearray(56)
        b[0:8] = bytes([0x01, 0x80, 0x03, 0x12, 0x33, 0, 0x10, 0x00])
        b[8:16], b[16:32], b[32:36] = pad(d.vendor, 8), pad(d.product, 16), pad(d.rev, 4)
        b[36:38], b[38:50] = b"78", ser
        b[50:56] = bytes([0x20, 0x30, 0x01 if k320 else 0x0B, 0x00, 0x02, 0x81])
        return bytes(b)
    if page == 0:
        return vpd(0, bytes([0x00, 0x03, 0x80, 0x83, 0xD0, 0xD1]))
    if page == 0x03:
        return vpd(0x03, bytes(33))
    if page == 0x80:
        return vpd(0x80, ser)
    if page == 0x83:
        body = vid_desc(d, ser) + naa(d, 0x03)
        if k320:
            body += bytes([0x01, 0x14, 0, 4, 0, 0, 0, 1])
            body += bytes([0x01, 0x23, 0, 8]) + b"0" * 8 + bytes([0x01, 0x24, 0, 4, 0, 0, 0, 2])
        return vpd(0x83, body)
    if page == 0xD0:
        return vpd(0xD0, bytes(219))
    if page == 0xD1:
        return vpd(0xD1, bytes(121))
    bad()


def sony_inquiry(d, st, cdb):
    evpd, page = cdb[1] & 1, cdb[2]
    if not evpd:
        if page:
            bad()
        b = bytearray(57)
        b[0:8] = bytes([0x01, 0x80, 0x04 if d.type == 12 else 0x02, 0x02, 0x34, 0x00, 0x01, 0x30])
        b[8:16], b[16:32], b[32:36] = pad(d.vendor, 8), pad(d.product, 16), pad(d.rev, 4)
        b[56] = 0x0C
        return bytes(b)
    if page == 0:
        return vpd(0, bytes([0x00, 0x80, 0x83, 0xC0]))
    if page == 0x80:
        return vpd(0x80, serial_n(d, 10))
    if page == 0x83:
        eui = bytes([0x01, 0x02, 0x00, 0x08, 0x08, 0x00, 0x46, 0x06, 0xE0, 0x0F, 0x42, 0x61])
        return vpd(0x83, vid_desc(d, serial_n(d, 10)) + eui)
    if page == 0xC0:
        return vpd(0xC0, pad(d.rev, 4) + bytes(4))
    bad()


def k210_generation(d):
    for g in (2, 3, 4):
        if "TD%d" % g in d.product:
            return g
    return 1


def k210_inquiry(d, st, cdb):
    evpd, page = cdb[1] & 1, cdb[2]
    if not evpd:
        if page:
            bad()
        b = std_inquiry(d)
        if d.type in (17, 20, 23):
            b += bytearray(2)
            b[3], b[4], b[7] = 0x02, 0x35, 0x02
        elif d.vendor.startswith("HARLAN") and d.product.startswith("ULTRIUM"):
            b += bytearray(2)
            b[4] = 0x35
        elif d.ultk() and "TD1" in d.product:
            b = b[:38]
            b[4], b[6], b[7] = 0x21, 0x01, 0x30
        elif d.ultk():
            b += bytearray(2)
            b[4], b[6], b[7] = 0x35, 0x01, 0x30
        return bytes(b)
    if page == 0:
        return vpd(0, bytes([0x00, 0x03, 0x80, 0x83, 0xC0, 0xD0]))
    if page == 0x03:
        b = bytearray(37)
        b[0:4] = bytes([0x01, 0x03, 0, 0x21])
        b[8:16] = bytes([0xA1, 0x70, 0x02, 0x90, 0x32, 0x32, 0x55, 0x44])
        b[24:32] = b"AJEFGP90"
        return bytes(b)
    if page == 0x80:
        return vpd(0x80, serial_n(d, 10))
    if page == 0x83:
        body = vid_desc(d, serial_n(d, 10))
        if d.type == 16:
            body += naa(d, 0x03)
        else:
            port = bytearray(d.wwnn)
            port[5] |= 0x40
            body += naa(d, 0x83) + bytes([0x01, 0x94, 0, 4, 0, 0, 0, 1])
            if any(d.wwnn):
                body += bytes([0x01, 0x93, 0, 8]) + bytes(port)
        return vpd(0x83, body)
    if page == 0xC0:
        return vpd(0xC0, b" " * 12 + b"000.00020010601" + b" " * 12)
    if page == 0xD0:
        g = k210_generation(d)
        b = bytearray(202)
        b[0:4] = bytes([0x01, 0xD0, 0, 0xC6])
        b[28:36] = b"ULTRIUM" + bytes([0x30 + g])
        b[103] = g
        return bytes(b)
    raise Check(5, 0x24, 0, bytes([0xC7, 0x00, 0x02]))


# ---- REQUEST SENSE, block limits, density ---------------------------------------------------------

def remaining_4k(st):
    if not st.tape or st.eod == 0:
        return 0
    if st.head == 0:
        return (st.cap - st.hdr * 512) // 4096
    return max(0, st.ew + 16 * MiB - st.eod) // 4096


def gen_request_sense(d, st, cdb):
    if d.vendor.startswith("STK") and any(d.product.startswith(p) for p in ("9840", "T9840", "T9940")):
        b = bytearray(26)
        b[0], b[7], b[24] = 0xF0, 0x12, 0x10
        if d.libserial:
            b[25] = 0x02
        return bytes(b)
    b = bytearray(30)
    b[0], b[7], b[20] = 0xF0, 0x16, 0x02
    b[21:25] = be(0, 4)  # hours: the emulation has not run an hour in these vectors
    b[25:29] = be(remaining_4k(st), 4)
    return bytes(b)


def k3_request_sense(d, st, cdb):
    b = bytearray(96)
    b[0], b[7], b[14], b[15], b[20] = 0xF0, 0x58, 0xFF, 0x08, 0x02
    b[23] = 0x5B if st.tape else 0x29
    b[50:53] = be(st.bs, 3)
    if d.fam == "k320":
        b[81:83] = bytes([0x41, 0x4A])
    return bytes(b[:cdb[4]])


def sony_request_sense(d, st, cdb):
    b = bytearray(28)
    b[0], b[7] = 0xF0, 0x14
    b[22:26] = be(remaining_4k(st), 4)
    return bytes(b)


def gen_block_limits(d, st, cdb):
    mx = 0x040000 if d.type in (4, 5, 6, 19) else 0x200000 if d.type in (8, 13, 14, 21, 22) else 0xFFFFFF
    return bytes([0]) + be(mx, 3) + be(1, 2)


def sony_block_limits(d, st, cdb):
    if d.type == 12:
        return bytes([0x02]) + be(0xFFFFFC, 3) + be(4, 2)
    return bytes([0]) + be(0xFFFFFF, 3) + be(2, 2)


RDS_ROWS = {  # primary, secondary, bits per mm, tracks, capacity, organisation, name
    4: (0x42, 0, 0x0013E2, 0x120, 0x4E20, b"STK", b"R-20"),
    6: (0x43, 0, 0x0013E2, 0x120, 0xEA60, b"STK", b"P-60"),
    3: (0x40, 0x40, 0x001310, 0x120, 0x186A0, b"LTO-CVE", b"U-18"),
    7: (0x42, 0x42, 0x001C16, 0x200, 0x186A0, b"LTO-CVE", b"U-28"),
    17: (0x42, 0x42, 0x001CE4, 0x200, 0x2E90E, b"LTO-CVE", b"U-28"),
    20: (0x44, 0x44, 0x0025A6, 0x2C0, 0x5D21D, b"LTO-CVE", b"U-316"),
    23: (0x46, 0x46, 0x0031B6, 0x380, 0xC3500, b"LTO-CVE", b"U-416"),
}
RDS_ROWS[5] = RDS_ROWS[19] = RDS_ROWS[4]
RDS_ROWS[16] = RDS_ROWS[3]


def zpad(b, n):
    return b + bytes(n - len(b))


def density_desc(prim, sec, bpmm, width, tracks, capmb, org, name, desc):
    return (bytes([prim, sec, 0xA0, 0, 0]) + be(bpmm, 3) + be(width, 2) + be(tracks, 2) + be(capmb, 4) +
            zpad(org, 8) + zpad(name, 8) + desc)


def gen_density(d, st, cdb):
    if d.type not in RDS_ROWS:
        raise Check(5, 0x20, 0)  # a command this drive type does not implement
    media = cdb[1] & 1
    if media and not st.tape:
        bad()
    p, s, bpmm, tr, capmb, org, name = RDS_ROWS[d.type]
    if media:
        capmb = st.cap // 1000000
    return be(0x36, 2) + bytes(2) + density_desc(p, s, bpmm, 0x7F, tr, capmb, org, name, b" " * 8 + bytes(12))


def k320_density(d, st, cdb):
    media = cdb[1] & 1
    if media and not st.tape:
        raise Check(2, 0x04, 0)
    dens, capmb = (0x51, 300000) if d.type == 14 else (0x52, 500000)
    name = b"K320A1" if d.type == 14 else b"K320A2"
    if media:
        capmb = st.cap // 1000000
    return be(0x36, 2) + bytes(2) + density_desc(dens, dens, 0x002E18, 0x0D, 0x200, capmb, b"HARLAN", name,
                                                 b" " * 20)


# ---- MODE SENSE -----------------------------------------------------------------------------------

def ms_args(cdb):
    ten = cdb[0] == 0x5A
    return ten, cdb[2] & 0x3F, bool(cdb[1] & 0x08), u16(cdb[7:9]) if ten else cdb[4]


def header(ten, mdl, medium, dsp, bdl):
    if ten:
        return be(mdl, 2) + bytes([medium, dsp, 0, 0]) + be(bdl, 2)
    return bytes([mdl & 0xFF, medium, dsp, bdl])


def dsp_of(st):
    return 0x10 | (0x80 if st.tape and (st.wp or st.repl) else 0)


def block_desc(density, bs):
    return bytes([density, 0, 0, 0, 0]) + be(bs, 3)


def assemble(ten, dbd, medium, dsp, density, bs, pages, alloc, rule=True, mdl=None):
    """Header, descriptor and pages; the mode data length counts what is built (cut to the
    allocation when the allocation rule applies) unless given."""
    bd = b"" if dbd else block_desc(density, bs)
    hl = 8 if ten else 4
    total = hl + len(bd) + len(pages)
    if mdl is None:
        sent = min(total, alloc) if rule else total
        mdl = max(0, sent - (2 if ten else 1))
    return (header(ten, mdl, medium, dsp, len(bd)) + bd + pages)[:alloc]


GEN_PAGES = (0x00, 0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x3F)
ALL_ORDER = (0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11)


def gen_page(d, st, code, fam="gen"):
    t456 = d.type in (4, 5, 6, 19)
    if code == 0x01:
        return bytes([0x01, 0x0A, 0x80]) + bytes(9)
    if code == 0x02:
        return bytes([0x02, 0x0E]) + bytes(14)
    if code == 0x0A:
        return bytes([0x0A, 0x06]) + bytes(6)
    if code == 0x0F:
        alg = 1 if t456 else 0x10
        if fam == "lto" and d.ultk():
            alg = 1
        return bytes([0x0F, 0x0E, 0x40 if st.tape and not st.tcomp else 0xC0, 0x80]) + be(alg, 4) * 2 + bytes(4)
    if code == 0x10:
        wd, flags, b10 = (0x28 if d.type == 6 else 0xC8), (0xCA if t456 else 0x40), 0x18
        sel = 1 if (st.tape and st.tcomp) or (t456 and st.dcomp) else 0
        if fam == "lto":
            wd, flags, b10, sel = 0x14, 0x40, 0x10, 1
        if fam in ("k310", "k320"):
            wd, flags = 0x14, 0xC0
        return bytes([0x10, 0x0E, 0, 0, 0, 0]) + be(wd, 2) + bytes([flags, 0, b10, 0, 0, 0, sel, 0])
    if code == 0x11:
        return bytes([0x11, 0x06, 0, 0, 0, 0x01, 0, 0])
    raise AssertionError(code)


def gen_medium(st, ten):
    if not st.tape:
        return 0
    if st.media in ((2, 7) if ten else (2, 4, 5, 6, 7)):
        return 0
    return 0x86 if st.media in (3, 15) else 0x85


def gen_density_code(st):
    if not st.tape:
        return 0
    return {2: 0x40, 3: 0x48, 4: 0x42, 5: 0x42, 7: 0x42, 6: 0x43, 15: 0x49}.get(st.media, 0x84)


def gen_mode_sense(d, st, cdb, fam="gen"):
    ten, page, dbd, alloc = ms_args(cdb)
    if page not in GEN_PAGES:
        bad()
    if alloc == 0:
        return b""
    if fam == "lto":
        medium = 0 if not st.tape or st.media in (2, 7) else 0x85
        if st.tape:
            dens = {2: 0x40, 7: 0x42}.get(st.media, 0x84)
        elif d.ultk():
            dens = 0x40 if "TD1" in d.product else 0x42
        else:
            dens = 0
    elif fam in ("k310", "k320"):
        medium = (0x81 if fam == "k310" else 0x91) if st.tape else 0
        dens = 0
        if st.tape:
            dens = 0x2A if fam == "k310" else 0x52 if d.product.startswith("0K320E05") else 0x51
    else:
        medium, dens = gen_medium(st, ten), gen_density_code(st)
    if page == 0x3F:
        if fam == "lto" and d.ultk():
            pages = lto_ultk_page01()
            for c in (0x02, 0x0F, 0x10):
                pages += gen_page(d, st, c, fam)
            pages += bytes([0x18, 0x06, 0, 1, 0, 0, 0, 0])
            pages += bytes([0x19, 0x0E, 0, 0, 0, 0, 0x03, 0x5A, 0x01]) + bytes(7)
            pages += bytes([0x1C, 0x0A, 0, 0x03]) + bytes(8)
        else:
            pages = b"".join(gen_page(d, st, c, fam) for c in ALL_ORDER)
    elif page == 0:
        pages = b""
    elif page == 0x01 and fam == "lto" and d.ultk():
        pages = lto_ultk_page01()
    else:
        pages = gen_page(d, st, page, fam)
    return assemble(ten, dbd, medium, dsp_of(st), dens, st.bs, pages, alloc)


def lto_ultk_page01():
    return bytes([0x01, 0x0A, 0x08, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0])


def k3_all_pages(d, st):
    k320 = d.fam == "k320"
    pg = []
    pg.append(bytes([0x01, 0x0A, 0x28, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0]))
    pg.append(bytes([0x02, 0x0E]) + bytes(14))
    pg.append(bytes([0x0A, 0x0A, 0, 0x01, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0]))
    pg.append(bytes([0x0F, 0x0E, 0xC0, 0x80, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0]))
    pg.append(bytes([0x10, 0x0E, 0, 0, 0, 0, 0, 0x14, 0xC0, 0, 0x18, 0, 0, 0, 0x01, 0]))
    pg.append(bytes([0x11, 0x08, 0x3F, 0, 0x54, 0x03, 0x06, 0, 0x43, 0x4B]))
    pg.append(bytes([0x18, 0x06, 0, 0x01, 0, 0, 0, 0]))
    pg.append(bytes([0x19, 0x0E, 0, 0, 0, 0, 0x03, 0x5A, 0x01]) + bytes(7))
    pg.append(bytes([0x1C, 0x0A, 0x04, 0x03]) + bytes(8) if k320 else bytes([0x20, 0x0A, 0x02, 0, 0x40]) + bytes(7))
    pg.append(bytes([0x21, 0x0A]) + bytes(10))
    pg.append(bytes([0x22, 0x02, 0, 0]))
    p23 = bytearray(36)
    p23[0:2] = bytes([0x23, 0x22])
    if st.tape:
        p23[4] = 0x01
        p23[5:7] = bytes([0x41, 0x31]) if k320 else bytes([0x30, 0x24])
    pg.append(bytes(p23))
    p24 = bytearray(24)
    p24[0:2], p24[13], p24[14] = bytes([0x24, 0x16]), 0xFF, 0xFF
    pg.append(bytes(p24))
    p25 = bytearray(32)
    p25[0:2], p25[3] = bytes([0x25, 0x1E]), 0x07
    pg.append(bytes(p25))
    return pg


def k320_single(d, st, page):
    if page == 0x20:
        return bytes([0x20, 0x0A, 0x02, 0x40]) + bytes(8)
    if page == 0x21:
        return bytes([0x21, 0x0A]) + bytes(10)
    if page == 0x24:
        return bytes([0x24, 0x16]) + bytes(22)
    if page == 0x23:
        b = bytearray(36)
        b[0:2] = bytes([0x23, 0x22])
        if st.status == 2:
            b[4], b[5:7] = 0x01, bytes([0x41, 0x31])
            b[13:17] = be(st.cap // 1024, 4)
            b[28:32] = be(st.cap // 1024, 4)
            b[32:36] = be(st.head // 1024, 4)
        return bytes(b)
    if page == 0x25:
        b = bytearray(32)
        b[0:4] = bytes([0x25, 0x1E, 0x07, 0x07])
        b[8] = 0xF0
        if st.status == 2 and st.eod < st.ew:
            b[6:8] = be(min(0xFFFF, (st.ew - st.eod) // MiB), 2)
        return bytes(b)
    raise AssertionError(page)


def k3_mode_sense(d, st, cdb):
    k320 = d.fam == "k320"
    ten, page, dbd, alloc = ms_args(cdb)
    pages_ok = GEN_PAGES + ((0x20, 0x21, 0x23, 0x24, 0x25) if k320 else ())
    if page not in pages_ok:
        bad()
    if alloc == 0:
        return b""
    if page != 0x3F and page not in (0x20, 0x21, 0x23, 0x24, 0x25):
        return gen_mode_sense(d, st, cdb, d.fam)
    medium = (0x91 if k320 else 0x81) if st.tape else 0
    dens = 0
    if st.tape:
        dens = 0x2A if not k320 else 0x52 if d.product.startswith("0K320E05") else 0x51
    if page != 0x3F:
        return assemble(ten, dbd, medium, dsp_of(st), dens, st.bs, k320_single(d, st, page), alloc)
    wanted = min(516, max(0, alloc - (8 if ten else 4) - (0 if dbd else 8)))
    pages = b""
    for p in k3_all_pages(d, st):
        if len(pages) + len(p) > wanted:
            break
        pages += p
    mdl = (0xF0 if ten else 0xED) - (8 if dbd else 0)
    return assemble(ten, dbd, medium, dsp_of(st), dens, st.bs, pages, alloc, mdl=mdl)


SONY_PAGES = (0x00, 0x02, 0x0F, 0x10, 0x11, 0x1C, 0x3F)


def sony_page(d, st, code, in_all=False):
    t12 = d.type == 12
    if code == 0x02:
        b = bytearray(16)
        b[0:2], b[10:12] = bytes([0x02, 0x0E]), bytes([0x7F, 0x64])
        return bytes(b)
    if code == 0x0A:
        return bytes([0x0A, 0x0A]) + bytes(10)
    if code == 0x0F:
        return (bytes([0x0F, 0x0E, 0x40 if st.tape and not st.tcomp else 0xC0, 0x80]) + be(3, 4) +
                be(0x10 if in_all else 3, 4) + bytes(4))
    if code == 0x10:
        b = bytearray(16)
        b[0:2] = bytes([0x10, 0x0E])
        if t12 or in_all:
            b[2], b[6:8] = 0, be(0x12C, 2)
        else:
            b[2], b[6:8] = 0x08, be(0x64, 2)
        b[8], b[10] = 0x60, 0x18
        return bytes(b)
    if code == 0x11:
        if d.type == 9:
            b = bytearray([0x11, 0x0A, 0x01, 0, 0x10, 0x03, 0, 0, 0x8C, 0, 0, 0])
        elif t12:
            b = bytearray([0x11, 0x08, 0, 0, 0x18, 0x03, 0x07, 0, 0xC3, 0x50])
        else:
            b = bytearray([0x11, 0x0A, 0x01, 0, 0x10, 0x03, 0, 0, 0xC6, 0x70, 0, 0])
        if not st.tape:
            b[8:10] = bytes(2)
        return bytes(b)
    if code == 0x1C:
        return bytes([0x1C, 0x0A, 0x08, 0x03]) + bytes(8)
    if code == 0x31:
        return bytes([0x31, 0x08, 0x10, 0 if in_all else 0x0A]) + bytes(6)
    raise AssertionError(code)


def sony_mode_sense(d, st, cdb):
    ten, page, dbd, alloc = ms_args(cdb)
    ok = SONY_PAGES + ((0x0A,) if d.type == 12 else (0x31,))
    if page not in ok:
        bad()
    if alloc == 0:
        return b""
    if page == 0x3F:
        order = (0x02, 0x0A, 0x0F, 0x10, 0x11, 0x1C) if d.type == 12 else (0x02, 0x0F, 0x10, 0x11, 0x1C, 0x31)
        pages = b"".join(sony_page(d, st, c, True) for c in order)
    elif page == 0:
        pages = b""
    else:
        pages = sony_page(d, st, page)
    dens = {9: 0x30, 10: 0x31, 11: 0x32, 12: 0x40}[d.type]
    return assemble(ten, dbd, 0, dsp_of(st), dens, st.bs if st.tape else 0x200, pages, alloc)


K210_PAGES = (0x00, 0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x23, 0x3F)


def k210_page(d, st, code):
    u = d.ultk()
    if code == 0x01:
        return lto_ultk_page01() if u else bytes([0x01, 0x0A, 0x80]) + bytes(9)
    if code == 0x02:
        return bytes([0x02, 0x0E]) + bytes(14)
    if code == 0x0A:
        return bytes([0x0A, 0x06]) + bytes(6)
    if code == 0x0F:
        alg = 1 if u else 0x10
        return bytes([0x0F, 0x0E, 0xC0 if st.tape and st.tcomp else 0x40, 0x80]) + be(alg, 4) * 2 + bytes(4)
    if code == 0x10:
        return bytes([0x10, 0x0E, 0, 0, 0, 0, 0, 0x14, 0x40, 0, 0x10, 0, 0, 0, 1 if st.dcomp else 0, 0])
    if code == 0x11:
        return bytes([0x11, 0x06, 0, 0, 0, 0x01, 0, 0])
    if code == 0x1C:
        return bytes([0x1C, 0x0A, 0, 0x03]) + bytes(8)
    raise AssertionError(code)


def k210_mode_sense(d, st, cdb):
    ten, page, dbd, alloc = ms_args(cdb)
    if page not in K210_PAGES:
        bad()
    if alloc == 0:
        return b""
    u = d.ultk()
    medium = 0
    if st.tape:
        if d.type == 16:
            medium = 0 if st.media == 2 else 0x85
        else:
            medium = {2: 0x18, 7: 0x28, 0x10: 0x38}.get(st.media, 0x85)
            if st.media == 0x13:
                medium = 0x48 if d.type == 23 else 0x85
    if st.tape:
        dens = {2: 0x40, 7: 0x42, 0x10: 0x44}.get(st.media, 0x84)
    elif u:
        dens = 0x40 if "TD1" in d.product else 0x42 if "TD2" in d.product else 0x44
    else:
        dens = 0
    hl = (8 if ten else 4) + (0 if dbd else 8)
    if page == 0x3F:
        order = (0x01, 0x02, 0x0F, 0x10, 0x1C) if u else (0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11)
        pages = b"".join(k210_page(d, st, c) for c in order)
    elif page == 0:
        pages = b""
    elif page == 0x23:
        pages = b""
    else:
        pages = k210_page(d, st, page)
    if page in (0x23, 0x3F):
        room = max(0, min(164, alloc - hl - len(pages)))
        p23 = (bytes([0x23, 0xA2]) + bytes(162))[:room]
        pages += p23
    return assemble(ten, dbd, medium, dsp_of(st), dens, st.bs, pages, alloc, rule=False)


# ---- LOG SENSE ------------------------------------------------------------------------------------

def log_args(cdb):
    return cdb[2] & 0x3F, u16(cdb[5:7]), u16(cdb[7:9])


def need(page, alloc):
    """A page goes whole, its length field full; answer() cuts it to the allocation."""
    return page


def err_counters(ptr, ff6=False):
    """Codes 0000h-0006h and 8000h from the pointer: 0005h 8 bytes, the others 4."""
    out = b""
    codes = list(range(0, 7)) + ([] if ff6 else [0x8000])
    for c in codes:
        if c < ptr:
            continue
        n = 8 if c == 5 else 4
        out += param(c, 0x60, (b"\xff" if ff6 else b"\0") * n)
    return out


def packet(ptr):
    return log_page(0x07, param(ptr, 0x60, b"PACKET"))


def space_left_4k(st):
    if st.eod < st.ew:
        return (st.cap - st.eod) // 4096
    return max(0, 2 * MiB - (st.eod - st.ew)) // 4096


def remaining_mib(st):
    if st.eod <= st.ew:
        return (st.cap - st.eod) // MiB
    return max(0, 2 * MiB - (st.eod - st.ew)) // MiB


def cap31(st, ptr):
    body = b""
    vals = {1: remaining_mib(st), 2: 0, 3: st.cap // MiB, 4: 0}
    for c in range(max(1, ptr), 5):
        body += param(c, 0x40, be(vals[c], 4))
    return body


def ratio32(ptr):
    body = b""
    for c in range(ptr, 10):
        body += param(c, 0x60, be(0x64, 2) if c < 2 else bytes(4))
    return body


def tape_alert(n, ctl):
    return b"".join(param(c, ctl, b"\0") for c in n)


# Each list names only pages the type answers (a host reads every page listed).
GEN_LIST = {0: (0x02, 0x03, 0x07, 0x31, 0x32, 0x3E), 1: (0x02, 0x03, 0x07, 0x31, 0x32, 0x3E),
            6: (0x02, 0x03, 0x0C), 15: (0x02, 0x03, 0x07, 0x2E, 0x32, 0x3E)}
GEN_OTHERS = (0x02, 0x03, 0x07, 0x0C, 0x31, 0x32, 0x3E)
# Pages types 6 and 15 refuse (their lists once named them).
GEN_REFUSED = {6: (0x06, 0x2E, 0x30), 15: (0x0D, 0x33)}
LTO_LIST = (0x02, 0x03, 0x07, 0x0C, 0x2E, 0x30, 0x31, 0x32)


def seag30(alloc):
    lens = [4, 8, 4, 2, 2, 2, 8, 4, 2, 2, 2]
    body = b"".join(param(i + 1, 0xC0, bytes(n)) for i, n in enumerate(lens))
    return log_page(0x30, body)


def gen_log_sense(d, st, cdb, fam="gen"):
    page, ptr, alloc = log_args(cdb)
    served = (0x00, 0x02, 0x03, 0x07, 0x0C, 0x2E, 0x31, 0x32, 0x3E)
    if fam == "lto":
        served = (0x00,) + LTO_LIST
    if cdb[1] & 3 or page not in served:
        bad()
    if page == 0x00:
        lst = LTO_LIST if fam == "lto" else GEN_LIST.get(d.type, GEN_OTHERS)
        return need(log_page(0, bytes((0,) + lst)), alloc)
    if page in (0x02, 0x03):
        ff = st.tape and st.media == 6 and fam == "gen"
        if ptr > 0x8000 or (ff and ptr > 6):
            bad()
        return need(log_page(page, err_counters(ptr, ff)), alloc)
    if page == 0x07:
        return packet(ptr)
    if page == 0x0C:
        if fam == "lto":
            if ptr:
                bad()
            body = b"".join(param(c, 0, bytes(8)) for c in (0, 1, 2, 3, 0x100))
            body += b"".join(param(c, 0, bytes(4)) for c in range(0x8000, 0x8004))
            return log_page(0x0C, body)
        if d.type in (0, 1):
            bad()
        if not st.tape:
            return log_page(0x0C, b"")
        if ptr > 0x8003:
            bad()
        if st.media in (2, 7, 15):
            all_ = [(c, 0, bytes(8)) for c in (0, 1, 2, 3, 0x100)] + [(c, 0, bytes(4)) for c in range(0x8000, 0x8004)]
        elif st.media in (4, 5, 6):
            all_ = [(c, 0x60, bytes(8)) for c in (0, 1, 2, 3)] + [(0x100, 0x60, bytes(2)),
                                                                (0x5000, 0x60, be(space_left_4k(st), 4))]
        else:
            return log_page(0x0C, b"")
        body = b"".join(param(c, ctl, v) for c, ctl, v in all_ if c >= ptr)
        return log_page(0x0C, body)
    if page == 0x2E:
        if fam == "lto":
            return log_page(0x2E, tape_alert(range(1, 0x41), 0x60))
        if d.type != 15:
            bad()
        # The nineteen flags listed; the page length counts them.
        return need(log_page(0x2E, tape_alert(TA15, 0)), alloc)
    if page == 0x30:
        if ptr:
            bad()
        return seag30(alloc)
    if page == 0x31:
        if ptr > 4 or not st.tape:
            bad()
        return need(log_page(0x31, cap31(st, ptr)), alloc)
    if page == 0x32:
        if ptr > 9:
            bad()
        return need(log_page(0x32, ratio32(ptr)), alloc)
    if page == 0x3E:
        if ptr > 5:
            bad()
        body = b"".join(param(c, 0x40, be({0: 0x10000, 5: 0x25}.get(c, 0), 4)) for c in range(ptr, 6))
        return log_page(0x3E, body)
    raise AssertionError(page)


TA15 = (1, 2, 3, 4, 5, 6, 7, 9, 0xA, 0xB, 0x11, 0x13, 0x14, 0x16, 0x1F, 0x20, 0x22, 0x24, 0x26)


def k3_err(page, ptr):
    if ptr == 0:
        return b"".join(param(c, 0x60, bytes(n)) for c, n in ((2, 2), (3, 2), (5, 4), (6, 2)))
    return err_counters(ptr)


def k3_page38(ptr):
    body = b"".join(param(c, 0x60, bytes(4)) for c in range(ptr, 0x0D))
    body += param(0x0D, 0x60, bytes(1)) + param(0x0E, 0x60, bytes(4)) + param(0x0F, 0x60, bytes(1))
    body += param(0x10, 0x60, b"\xff" * 4)
    return body


def k3_log_sense(d, st, cdb):
    k320 = d.fam == "k320"
    page, ptr, alloc = log_args(cdb)
    served = (0x00, 0x02, 0x03, 0x07, 0x0C, 0x31, 0x32, 0x38) if k320 else (0x00, 0x02, 0x03, 0x07, 0x31, 0x32, 0x38)
    if cdb[1] & 3 or page not in served:
        bad()
    if page == 0x00:
        lst = (0x00, 0x02, 0x03, 0x07, 0x0C, 0x31, 0x32) if k320 else (0x00, 0x02, 0x03, 0x07, 0x31, 0x32)
        return log_page(0, bytes(lst))
    if page in (0x02, 0x03):
        if ptr > 0x8000:
            bad()
        return log_page(page, k3_err(page, ptr))
    if page == 0x07:
        return packet(ptr)
    if page == 0x0C:
        v = 0
        if st.tape and st.status == 2:
            v = (st.cap - st.eod) & ~0xFFFF
        body = b"".join(param(c, 0, bytes(6)) for c in (0, 1, 2, 3)) + param(0x100, 0, bytes(1))
        body += param(0x8003, 0, be(v, 6))
        return log_page(0x0C, body)
    if page == 0x31:
        if ptr > 4 or not st.tape:
            bad()
        vals = {1: (st.cap - st.eod) // MiB, 2: 0, 3: st.cap // MiB, 4: 0}
        full = log_page(0x31, b"".join(param(c, 0x40, be(vals[c], 4)) for c in range(max(1, ptr), 5)))
        return full
    if page == 0x32:
        if ptr > 9:
            bad()
        full = log_page(0x32, ratio32(ptr))
        return full
    if page == 0x38:
        full = log_page(0x38, k3_page38(ptr))
        return full
    raise AssertionError(page)


SONY_LOG = {  # page: (parameters [(code, control, value)], accepted pointers)
    0x02: ([(3, 0x40, b"\xff" * 2), (4, 0x40, b"\xff" * 4), (5, 0x40, b"\xff" * 4), (6, 0x40, b"\xff" * 2)], range(0, 7)),
    0x07: ([], range(0, 1)),
    0x2E: ([(c, 0x40, b"\0") for c in range(1, 0x41)], range(0, 0x42)),
    0x30: ([(c, 0x40, bytes({1: 3, 3: 3, 5: 3, 7: 3, 0xA: 3, 0xC: 3, 9: 4, 0xB: 4}.get(c, 2))) for c in range(1, 0x0E)],
           range(0, 0x0E)),
    0x33: ([(1, 0x40, be(0x19D8, 3)), (2, 0x40, be(0x329, 2)), (3, 0x40, be(0x381, 2)), (4, 0x40, be(0xDB9, 3)),
            (5, 0x40, be(0x4EE, 3)), (6, 0x40, be(0x4B28, 3)), (7, 0x40, be(0xDEC72, 4)),
            (8, 0x40, bytes.fromhex("0b000a010b00")), (9, 0x40, be(0xDEC29, 4))] +
           [(c, 0x40, bytes(5)) for c in range(0x11, 0x19)], list(range(0, 10)) + [0x11, 0x12]),
    0x34: ([(c, 0x40, b"\xff" * 4) for c in range(1, 8)], range(0, 8)),
    0x35: ([(c, 0x40, b"\xff" * 4) for c in range(1, 0x0A)], range(0, 0x0A)),
    0x39: ([(c, 0x40, bytes(4)) for c in range(1, 0x0C)], range(0, 0x0C)),
}
SONY_LOG[0x03] = SONY_LOG[0x02]


def sony_log_sense(d, st, cdb):
    page, alloc = cdb[2] & 0x3F, u16(cdb[7:9])
    ptr = cdb[6]
    if cdb[1] & 3 or cdb[3] or cdb[4] or cdb[5]:
        bad()
    if page == 0x00:
        if ptr:
            bad()
        return need(log_page(0, bytes([0x00, 0x02, 0x03, 0x07, 0x2E, 0x30, 0x31, 0x33, 0x34, 0x35, 0x39])), alloc)
    if page == 0x31:
        t12 = d.type == 12
        if ptr > 4 or (t12 and ptr in (2, 4)):
            bad()
        rem = cap = 0
        if st.tape:
            rem = (st.cap - st.eod) // 1024 if st.eod <= st.ew else max(0, 2 * MiB - (st.eod - st.ew)) // 1024
            cap = st.cap // 1024
        vals = {1: rem, 2: 0, 3: cap, 4: 0}
        codes = (1, 3) if t12 else (1, 2, 3, 4)
        body = b"".join(param(c, 0x4C, be(vals[c], 4)) for c in codes if c >= ptr)
        return need(log_page(0x31, body), alloc)
    if page not in SONY_LOG:
        bad()
    params, ok = SONY_LOG[page]
    if ptr not in ok:
        bad()
    body = b"".join(param(c, ctl, v) for c, ctl, v in params if c >= ptr)
    return need(log_page(page, body), alloc)


def k210_log_sense(d, st, cdb):
    page, ptr, alloc = log_args(cdb)
    if cdb[1] & 3 or page not in (0x00, 0x02, 0x03, 0x07, 0x0C, 0x2E, 0x30, 0x31, 0x32):
        bad()
    if page == 0x00:
        return log_page(0, bytes([0x00, 0x02, 0x03, 0x0C, 0x2E, 0x30, 0x31, 0x32]))
    if page in (0x02, 0x03):
        if ptr > 0x8000:
            bad()
        if ptr == 0:
            body = b"".join(param(c, 0x40, bytes(4)) for c in range(0, 7)) + param(0x8000, 0x40, bytes(8))
            if page == 0x02:
                body += param(0x8001, 0x40, bytes(4))
            full = log_page(page, body)
        else:
            full = log_page(page, err_counters(ptr))
        return full
    if page == 0x07:
        return packet(ptr)
    if page == 0x0C:
        if ptr:
            bad()
        body = b"".join(param(c, 0x40, bytes(8)) for c in (0, 1, 2, 3, 0x100))
        for c, v in ((0x8000, 0x00A60000), (0x8001, 0x0F00), (0x8002, 1), (0x8003, 0x030F01EE)):
            body += param(c, 0x40, be(v, 4))
        return log_page(0x0C, body)
    if page == 0x2E:
        return log_page(0x2E, tape_alert(range(1, 0x41), 0x60))
    if page == 0x30:
        if ptr:
            bad()
        return seag30(alloc)
    return gen_log_sense(d, st, cdb)


# ---- the families ---------------------------------------------------------------------------------

FAMILY = {
    "gen": dict(inq=gen_inquiry, rs=gen_request_sense, rbl=gen_block_limits, ms=gen_mode_sense,
                ls=gen_log_sense, rds=gen_density),
    "lto": dict(inq=lto_inquiry, ms=lambda d, s, c: gen_mode_sense(d, s, c, "lto"),
                ls=lambda d, s, c: gen_log_sense(d, s, c, "lto")),
    "k310": dict(inq=k3_inquiry, ms=k3_mode_sense, ls=k3_log_sense, rs=k3_request_sense),
    "k320": dict(inq=k3_inquiry, ms=k3_mode_sense, ls=k3_log_sense, rs=k3_request_sense, rds=k320_density),
    "sony": dict(inq=sony_inquiry, ms=sony_mode_sense, ls=sony_log_sense, rs=sony_request_sense,
                 rbl=sony_block_limits),
    "k210": dict(inq=k210_inquiry, ms=k210_mode_sense, ls=k210_log_sense),
}


def handler(d, slot):
    return FAMILY[d.fam].get(slot) or FAMILY["gen"][slot]


def alloc_of(cdb):
    """The CDB's allocation length: no answer is longer."""
    op = cdb[0]
    if op == 0x12:
        return u16(cdb[3:5])
    if op in (0x03, 0x1A):
        return cdb[4]
    if op in (0x4D, 0x5A, 0x44):
        return u16(cdb[7:9])
    return 1 << 24


def answer(d, st, cdb, buflen):
    """(status, bytes): the data sent (cut to the host's buffer) or the sense."""
    op = cdb[0]
    try:
        if op == 0x12 and cdb[1] & 1 and cdb[2] == 0xEF:
            data = page_ef(d, cdb)
        else:
            slot = {0x12: "inq", 0x03: "rs", 0x05: "rbl", 0x1A: "ms", 0x5A: "ms", 0x4D: "ls", 0x44: "rds"}[op]
            data = handler(d, slot)(d, st, cdb)
    except Check as c:
        return 2, sense_bytes(c)
    except Status as s:
        return s.status, b""
    return 0, data[:min(buflen, alloc_of(cdb))]


# ---- the cases ------------------------------------------------------------------------------------

def inq(evpd, page, alloc):
    return bytes([0x12, evpd, page, alloc >> 8, alloc & 0xFF, 0])


def ms6(page, dbd, alloc):
    return bytes([0x1A, 0x08 if dbd else 0, page, 0, alloc, 0])


def ms10(page, dbd, alloc):
    return bytes([0x5A, 0x08 if dbd else 0, page, 0, 0, 0, 0, alloc >> 8, alloc & 0xFF, 0])


def logs(page, ptr, alloc, sony=False):
    if sony:
        return bytes([0x4D, 0, 0x40 | page, 0, 0, 0, ptr & 0xFF, alloc >> 8, alloc & 0xFF, 0])
    return bytes([0x4D, 0, 0x40 | page, 0, 0, ptr >> 8, ptr & 0xFF, alloc >> 8, alloc & 0xFF, 0])


def vpd_pages(d):
    return {"gen": (0x00, 0x80, 0x83), "lto": (0x00, 0x80, 0x83), "k310": (0x00, 0x03, 0x80, 0x83, 0xD0, 0xD1),
            "k320": (0x00, 0x03, 0x80, 0x83, 0xD0, 0xD1), "sony": (0x00, 0x80, 0x83, 0xC0),
            "k210": (0x00, 0x03, 0x80, 0x83, 0xC0, 0xD0)}[d.fam]


def mode_pages(d):
    if d.fam == "k320":
        return GEN_PAGES[:-1] + (0x20, 0x21, 0x23, 0x24, 0x25, 0x3F)
    if d.fam == "sony":
        return SONY_PAGES + ((0x0A,) if d.type == 12 else (0x31,))
    if d.fam == "k210":
        return K210_PAGES
    return GEN_PAGES


def log_pages(d):
    """Every listed page with a non-zero pointer it accepts."""
    if d.fam == "gen":
        # Every listed page, the pages types 6 and 15 refuse, and page 0Ch, which all but types 0
        # and 1 answer.
        pages = (0x00,) + GEN_LIST.get(d.type, GEN_OTHERS) + GEN_REFUSED.get(d.type, ())
        if d.type not in (0, 1) and 0x0C not in pages:
            pages += (0x0C,)
    elif d.fam == "lto":
        pages = (0x00,) + LTO_LIST
    elif d.fam == "k310":
        pages = (0x00, 0x02, 0x03, 0x07, 0x31, 0x32, 0x38)
    elif d.fam == "k320":
        pages = (0x00, 0x02, 0x03, 0x07, 0x0C, 0x31, 0x32, 0x38)
    elif d.fam == "sony":
        pages = (0x00, 0x02, 0x03, 0x07, 0x2E, 0x30, 0x31, 0x33, 0x34, 0x35, 0x39)
    else:
        pages = (0x00, 0x02, 0x03, 0x07, 0x0C, 0x2E, 0x30, 0x31, 0x32)
    ptrs = {0x02: 5, 0x03: 6, 0x07: 3, 0x0C: 2, 0x2E: 0x10, 0x30: 4, 0x31: 3, 0x32: 2, 0x33: 0x11, 0x34: 5,
            0x35: 8, 0x38: 7, 0x39: 0x0B, 0x3E: 4}
    return [(p, ptrs.get(p, 0)) for p in pages]


def cases_of(d):
    out = []  # (name, cdb, buflen, decoder, states or None for all)
    for a in (0, 36, "exact", 255):
        if a == "exact":
            _, full = answer(d, d.states[0], inq(0, 0, 255), 255)
            a = len(full)
            name = "inq_std_exact"
        else:
            name = "inq_std_%d" % a
        out.append((name, inq(0, 0, a), a, "inq"))
    for p in vpd_pages(d):
        out.append(("vpd_%02x" % p, inq(1, p, 255), 255, "vpd"))
    out.append(("vpd_refused_b1", inq(1, 0xB1, 255), 255, "sense"))
    out.append(("vpd_evpd_clear_80", inq(0, 0x80, 255), 255, "sense"))
    out.append(("page_ef", inq(1, 0xEF, 255), 255, "vpd"))
    out.append(("page_ef_20", inq(1, 0xEF, 20), 20, "none"))
    out.append(("request_sense", bytes([0x03, 0, 0, 0, 255, 0]), 255, "rs"))
    out.append(("request_sense_18", bytes([0x03, 0, 0, 0, 18, 0]), 18, "rs"))
    out.append(("block_limits", bytes([0x05, 0, 0, 0, 0, 0]), 6, "rbl"))
    for p in mode_pages(d):
        for ten in (False, True):
            for dbd in (False, True):
                f = ms10 if ten else ms6
                kind = "ms10" if ten else "ms6"
                alloc = 1024 if ten else 255
                out.append(("%s_%02x%s" % (kind, p, "_dbd" if dbd else ""), f(p, dbd, alloc), alloc, kind))
            _, full = answer(d, d.states[1], f(p, False, 1024 if ten else 255), 1024)
            short = max(1, len(full) - 5)
            out.append(("%s_%02x_a%d" % (kind, p, short), f(p, False, short), short, kind + "-cut"))
    out.append(("ms6_refused_3e", ms6(0x3E, False, 255), 255, "sense"))
    out.append(("ms6_a0", ms6(0x3F, False, 0), 0, "none"))
    sony = d.fam == "sony"
    for p, ptr in log_pages(d):
        out.append(("log_%02x" % p, logs(p, 0, 1024, sony), 1024, "logs"))
        if ptr:
            out.append(("log_%02x_p%x" % (p, ptr), logs(p, ptr, 1024, sony), 1024, "logs"))
        _, full = answer(d, d.states[1], logs(p, 0, 1024, sony), 1024)
        short = max(1, len(full) - 3)
        out.append(("log_%02x_a%d" % (p, short), logs(p, 0, short, sony), short, "logs-cut"))
    out.append(("log_02_a4", logs(0x02, 0, 4, sony), 4, "logs-cut"))
    # A host reads the header first, then asks for the length it learnt: every allocation answers
    # GOOD with exactly that many bytes (or the whole page), whatever the buffer.
    for p, _ in log_pages(d):
        _, full = answer(d, d.states[1], logs(p, 0, 1024, sony), 1024)
        for a in sorted({0, 4, 5, max(0, len(full) - 1)}):
            out.append(("log_%02x_a%d_of_1024" % (p, a), logs(p, 0, a, sony), 1024, "logs-cut"))
    out.append(("inq_std_5_of_1024", inq(0, 0, 5), 1024, "none"))
    out.append(("vpd_80_4_of_1024", inq(1, 0x80, 4), 1024, "none"))
    # An allocation of two bytes (SPC-3): 512 holds the whole page.
    last = vpd_pages(d)[-1]
    out.append(("vpd_%02x_a512_of_1024" % last, inq(1, last, 512), 1024, "vpd"))
    out.append(("log_refused_17", logs(0x17, 0, 1024, sony), 1024, "sense"))
    out.append(("log_sp", bytes([0x4D, 0x01, 0x40, 0, 0, 0, 0, 4, 0, 0]), 1024, "sense"))
    out.append(("density", bytes([0x44, 0, 0, 0, 0, 0, 0, 0, 255, 0]), 255, "rds"))
    out.append(("density_media", bytes([0x44, 1, 0, 0, 0, 0, 0, 0, 255, 0]), 255, "rds"))
    return out


DEVICES = [Dev("t%02d" % t, t) for t in sorted(TYPES)]
DEVICES[[x.type for x in DEVICES].index(8)].serial = "K310SN000008"
DEVICES += [
    Dev("t00_quantum_sdlt1", 0, "QUANTUM", "SuperDLT1"),
    Dev("t15_quantum_sdlt320", 15, "QUANTUM", "SDLT320"),
    Dev("t04_stk_t9840", 4, "STK", "T9840C", libserial="LIBSN0001"),
    Dev("t05_stk_9940_standalone", 5, "STK", "T9940B"),
    Dev("t07_harlan_ultrium", 7, "HARLAN", "ULTRIUM-TD2"),
    Dev("t03_harlan_ultk210_td1", 3, "HARLAN", "ULTK210 TD1"),
    Dev("t07_harlan_ultk210_td3", 7, "HARLAN", "ULTK210 TD3"),
    Dev("t14_serial_1234", 14, "HARLAN", "K320 TAPE", serial="1234"),
    Dev("t22_0k320e05", 22, "HARLAN", "0K320E05"),
    Dev("t16_ultk210_td1", 16, "HARLAN", "ULTK210 TD1"),
    Dev("t16_ultk210_td3", 16, "HARLAN", "ULTK210 TD3"),
    Dev("t16_harlan_ultrium", 16, "HARLAN", "ULTRIUM 2"),
    Dev("t20_400g", 20, extra_states=(("g400", 400 * 1000 * 1000 * 1000),)),
    # No WWNN set: VPD 83h leaves its NAA designators out.
    Dev("t08_no_wwnn", 8, wwnn="0000000000000000"),
    Dev("t14_no_wwnn", 14, wwnn="0000000000000000"),
    Dev("t16_no_wwnn", 16, wwnn="0000000000000000"),
    Dev("t17_no_wwnn", 17, wwnn="0000000000000000"),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else here
    sensedir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "sense")
    os.makedirs(outdir, exist_ok=True)
    os.makedirs(sensedir, exist_ok=True)
    senses = {}
    for d in DEVICES:
        lines = ["\t".join(["device", str(d.type), d.vendor, d.product, d.rev, d.serial, d.libserial, d.wwnn.hex()])]
        lines += [s.line() for s in d.states]
        for name, cdb, buflen, dec in cases_of(d):
            seen = []
            for st in d.states:
                status, b = answer(d, st, cdb, buflen)
                if (status, b) in seen:
                    continue
                seen.append((status, b))
                if status == 2:
                    if b not in senses:
                        senses[b] = "drive_%s_%s.hex" % (d.name, name)
                        with open(os.path.join(sensedir, senses[b]), "w") as f:
                            f.write(hexlines(b))
                    payload = "sense:" + senses[b]
                else:
                    payload = b.hex() or "-"
                lines.append("\t".join(["case", name, st.name, cdb.hex(), str(buflen), str(status),
                                        dec if status == 0 else "sense", payload]))
        with open(os.path.join(outdir, "drive_%s.txt" % d.name), "w") as f:
            f.write("\n".join(lines) + "\n")


def hexlines(b):
    return "".join("%02x%s" % (x, "\n" if i % 16 == 15 else " ") for i, x in enumerate(b)).rstrip() + "\n"


if __name__ == "__main__":
    main()
