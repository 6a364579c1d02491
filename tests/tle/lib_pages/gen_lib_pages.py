#!/usr/bin/env python3
"""Writes the expected answers of the emulated libraries' information and mode commands.

The answers are worked out here from the documented layouts, independently of the server's code,
one vector file per library (type, identity and element map) into this folder; the sense bytes of
refusals are the hex files of tests/tle/sense/.

usage: gen_lib_pages.py [OUTDIR [SENSEDIR]]   (default: beside this script, ../sense)

Vector file lines (tab separated):
  device  <type>  <vendor>  <product>  <revision>  <serial>
  map     <transport> <first slot> <slots> <first IE> <IE slots> <first drive> <drives>
  case    <name>  <CDB hex>  <host buffer length>  <status>  <decoder>  <data hex | sense:FILE>
"""
import os
import sys

ILLEGAL = "sense:lib_illegal_request.hex"
INVALID_OPCODE = "sense:lib_invalid_opcode.hex"

# The library's check conditions: 20 bytes, F0h, additional length 0Ch.
SENSE = {"lib_illegal_request.hex": (5, 0x24, 0), "lib_invalid_opcode.hex": (5, 0x20, 0),
         "lib_wb_refused.hex": (5, 0, 0),
         "lib_da_not_found.hex": (4, 0, 0x6A), "lib_da_no_slot.hex": (4, 0, 0x77),
         "lib_write_protected.hex": (7, 0x27, 0x82)}
# The 30-byte answers of some vendor pages (the drive sense: additional length 16h).
SENSE30 = {"lib_illegal_request_30.hex": (5, 0x24, 0)}


def lib_sense(key, asc, ascq):
    s = bytearray(20)
    s[0], s[2], s[7], s[12], s[13] = 0xF0, key, 0x0C, asc, ascq
    return bytes(s)


def hexfile(b):
    return "\n".join(" ".join("%02x" % x for x in b[i:i + 16]) for i in range(0, len(b), 16)) + "\n"


class Lib:
    def __init__(self, name, ltype, vendor, product, rev, serial, slots=8, ies=2, drives=2):
        self.name, self.type = name, ltype
        self.vendor, self.product, self.rev, self.serial = vendor, product, rev, serial
        # The map the test fixture builds: first addresses 1000 (slots), 10 (IE), 500 (drives); the
        # transport at 65000 for type 8, 1 for types 3 and 9, else 0.
        self.transport = 65000 if ltype == 8 else 1 if ltype in (3, 9) else 0
        self.slot0, self.slots, self.ie0, self.ies, self.drive0, self.drives = 1000, slots, 10, ies, 500, drives


def field(s, n):
    """A record field of n characters: the text, then blanks where the record holds NULs."""
    b = s.encode()[:n]
    return b + b" " * (n - len(b))


def be(v, n):
    return v.to_bytes(n, "big")


def product(lib):
    if "HARLAN" in lib.vendor:
        if "KT0640" in lib.product:
            return field("K170-TL", 16)
        if "KT0610" in lib.product or "KT0620" in lib.product:
            return field("K150-TL", 16)
    return field(lib.product, 16)


def generic_inquiry(lib):
    d = bytes([0x08, 0x80, 0x03, 0x12, 0x33, 0, 0, 0]) + field(lib.vendor, 8) + product(lib) + field(lib.rev, 8)
    d += bytes(16)
    if lib.type == 2:
        d = d[:55] + bytes([d[55] | 1])
    return d


def generic_vpd(lib):
    return {
        0x00: bytes([0x08, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83]),
        0x80: bytes([0x08, 0x80, 0x00, 0x0B]) + field(lib.serial, 11),
        0x83: bytes([0x08, 0x83, 0x00, 0x28, 0x02, 0x01, 0x00, 0x24]) + field(lib.vendor, 8) +
        field(lib.product, 16) + field(lib.serial, 10) + b"  ",
    }


def page_ef(lib):
    return bytes([0x08, 0xEF, 0x00, 0x19]) + b"HAR ZV   " + b"1.00\0" + field(lib.serial, 10) + b"\0"


def page_1d(lib, code=0x9D, transports=1):
    if lib.type in (6, 7):
        code = 0x1D
    return (bytes([code, 0x12]) + be(lib.transport, 2) + be(transports, 2) + be(lib.slot0, 2) + be(lib.slots, 2) +
            be(lib.ie0, 2) + be(lib.ies, 2) + be(lib.drive0, 2) + be(lib.drives, 2) + bytes(2))


def generic_pages(lib):
    p = {
        0x1C: bytes([0x1C, 0x0A, 0x80, 0x03]) + bytes(8),
        0x1D: page_1d(lib),
        0x1E: bytes([0x1E, 0x02, 0x00, 0x00]),
        0x1F: bytes([0x1F, 0x12, 0x0E, 0x00, 0x00, 0x0E, 0x0E, 0x0E]) + bytes(12),
    }
    p[0x3F] = p[0x1C] + p[0x1D] + p[0x1E] + p[0x1F]
    return p


def sony_inquiry(lib):
    return (bytes([0x08, 0x80, 0x02, 0x02, 0x33, 0, 0, 0x30]) + field(lib.vendor, 8) + field(lib.product, 16) +
            field(lib.rev, 4) + b"V1.10   ")


def sony_vpd(lib):
    return {
        0x00: bytes([0x08, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83]),
        0x80: bytes([0x08, 0x80, 0x00, 0x0A]) + field(lib.serial, 10),
        0x83: bytes([0x08, 0x83, 0x00, 0x26, 0x02, 0x01, 0x00, 0x22]) + field(lib.vendor, 8) +
        field(lib.product, 16) + field(lib.serial, 10),
    }


def qualstar_inquiry(lib):
    return (bytes([0x08, 0x80, 0x02, 0x02, 0x33, 0, 0, 0]) + field(lib.vendor, 8) + field(lib.product, 16) +
            field(lib.rev, 8) + bytes(15) + b"\x01")


def qualstar_pages(lib):
    p = {
        0x1D: page_1d(lib),
        0x1E: bytes([0x1E, 0x02, 0x00, 0x00]),
        0x1F: bytes([0x1F, 0x0E, 0x0F, 0x00, 0x0E, 0x0F, 0x0B, 0x0F, 0, 0, 0, 0, 0x0E, 0x0F, 0x0B, 0x0F]),
    }
    p[0x3F] = p[0x1D] + p[0x1E] + p[0x1F]
    return p


def hexhex(s):
    return bytes.fromhex(s)


K240_D0 = hexhex(
    "08 D0 00 8D 04 53 43 44 44 00 04 04 C0 00 00 00 00 06 04 12 10 00 00 00 08 10 80 00 20 07 00 00 05 07 00 00"
    " 06 00 00 00 00 05 00 0B 08 80 00 00 00 35 84 00 32 00 0E 02 08 00 00 0F 01 FF 00 10 02 08 00 00 11 10 28 01"
    " 82 71 04 85 82 75 3B 80 82 73 2C 00 3B 0E 00 14 08 00 06 00 01 03 01 12 01 00 16 03 80 24 02 00 1B 01 20 00"
    " 1C 05 00 00 06 06 02 00 1F 08 00 10 20 00 00 02 04 04 00 24 10 11 00 83 01 81 00 83 03 82 00 83 04 83 00 83"
    " 01 00")
K230_D0 = hexhex(
    "08 D0 00 6F 04 53 43 44 44 00 04 04 C0 00 00 00 00 06 04 26 10 00 00 00 08 0B 80 00 00 05 00 00 FF 05 00 00"
    " FF 00 0B 08 80 00 00 00 35 83 00 01 00 11 20 29 81 82 50 2A 01 82 70 28 00 82 71 40 01 82 73 04 83 82 75 83"
    " 02 3B 12 29 00 29 02 84 00 82 10 00 14 02 00 1E 00 1B 01 60 00 1C 05 00 00 06 06 02 00 24 08 83 00 83 01 83"
    " 0A 83 03 00 26 01 0A")
K230_83 = hexhex("08 83 00 14 01 07 00 10 D5 7D B2 AA 63 C1 BC A2 E2 27 C9 51 2F 47 5A 57")
K230_M23 = hexhex(
    "23 36 01 00 01 00 00 F0 00 80 00 01 00 00 00 04 81 00 00 02 00 3C 00 66 00 7D 82 00 00 3E 00 76 00 66 00 7D"
    " 83 00 00 7A 00 B3 00 66 00 7D 84 00 00 B6 00 EE 00 66 00 7D")
PAGE_E0 = hexhex("08 E0 00 0F 00 03 07 12 1A 16 17 1D 1E 2B 3B 3C 4D A5 B8")
PAGE_E1 = hexhex("08 E1 00 01 E7")
ILLEGAL30 = "sense:lib_illegal_request_30.hex"


def serial12(lib):
    return lib.serial[:12].rjust(12, "0").encode()


def slot_hex(lib):
    return ("%04X" % lib.slot0)[:4].encode()


def k240_inquiry(lib):
    return (hexhex("08 80 03 12 33 00 21 30") + field(lib.vendor, 8) + product(lib) + field(lib.rev, 4) + b"13" +
            serial12(lib) + b"00" + bytes([2, 0, 0, 0]))


def k240_vpd(lib):
    return {0x00: hexhex("08 00 00 06 00 80 83 D0 E0 E1"),
            0x80: hexhex("08 80 00 10") + serial12(lib) + slot_hex(lib),
            0x83: hexhex("08 83 00 2C 02 01 00 28") + field(lib.vendor, 8) + product(lib) + serial12(lib) +
            slot_hex(lib),
            0xD0: K240_D0, 0xE0: PAGE_E0, 0xE1: PAGE_E1, 0xE2: None}


def k240_pages(lib):
    p = {0x18: hexhex("18 06 00 00 00 00 00 00"), 0x1C: bytes([0x1C, 0x0A, 0x80, 0x03]) + bytes(8),
         0x1D: page_1d(lib, code=0x1D, transports=2), 0x1E: hexhex("1E 04 00 00 00 01"),
         0x1F: hexhex("1F 0E 0E 00 0E 0E 0E 0E 00 00 00 00 00 0E 0E 0E"), 0x20: hexhex("20 08 04") + bytes(7)}
    p[0x3F] = b"".join(p[c] for c in (0x18, 0x1C, 0x1D, 0x1E, 0x1F, 0x20))
    return p


def k230_inquiry(lib):
    return (hexhex("08 80 02 02 33 00 20 00") + field(lib.vendor, 8) + field(lib.product, 16) + field(lib.rev, 4) +
            b"2." + serial12(lib) + b"     " + b"\x01")


def k230_vpd(lib):
    return {0x00: hexhex("08 00 00 06 00 80 83 D0 E0 E1"),
            0x80: hexhex("08 80 00 12") + serial12(lib) + slot_hex(lib) + b"  ",
            0x83: K230_83, 0xD0: K230_D0, 0xE0: PAGE_E0, 0xE1: PAGE_E1, 0xE2: None}


def k230_pages(lib):
    d = bytearray(page_1d(lib))
    d[2:4] = b"\x00\x01"
    p = {0x00: hexhex("80 02 20 01"), 0x1C: hexhex("1C 0A 08 00") + bytes(8), 0x1D: bytes(d),
         0x1E: hexhex("1E 02 00 00"), 0x1F: hexhex("1F 0E 0E 00 00 0E 0E 0E") + bytes(8),
         0x22: hexhex("A2 02 00 00"), 0x23: K230_M23, 0x2A: hexhex("AA 02 00 00"), 0x2C: hexhex("AC 04 00 00 00 00"),
         0x2D: hexhex("AD 03 03 00 00")}
    p[0x3F] = b"".join(p[c] for c in (0x1C, 0x1D, 0x1E, 0x1F, 0x00, 0x22, 0x23, 0x2A, 0x2C, 0x2D))
    return p


K310_D0 = hexhex(
    "08 D0 00 6D 04 53 43 44 44 00 04 04 80 00 00 00 00 06 04 10 80 00 00 00 0B 08 80 00 00 00 35 90 0E 11 00 11"
    " 10 04 8E 82 72 04 8D 82 76 04 85 82 75 3B 80 82 73 00 14 08 00 13 00 01 03 01 12 01 00 16 03 80 24 02 00 17"
    " 11 00 00 10 20 02 FF 02 10 20 02 FF 05 10 20 02 FF 03 00 1B 01 60 00 24 10 11 00 83 01 81 00 83 03 82 00 83"
    " 04 3B 11 83 02")


def k310_inquiry(lib):
    return (hexhex("08 80 03 02 33 00 10 00") + field(lib.vendor, 8) + field(lib.product, 16) + field(lib.rev, 4) +
            b"78" + field(lib.serial, 12) + b" 0" + hexhex("0B 00 02 81"))


def k310_vpd(lib):
    return {0x00: hexhex("08 00 00 04 00 80 83 D0"),
            0x80: hexhex("08 80 00 0C") + field(lib.serial, 12),
            # The NAA 5 designator carries the library's VID.
            0x83: hexhex("08 83 00 38 02 01 00 28") + field(lib.vendor, 8) + field(lib.product, 16) +
            field(lib.serial, 12) + b"0020" + hexhex("01 03 00 08 50 00 00 00") + be(lib.vid, 4),
            0xD0: K310_D0, 0xE0: None}


def k310_pages(lib):
    p = {0x1C: hexhex("1C 0A 80 03") + bytes(8), 0x1D: page_1d(lib), 0x1E: hexhex("1E 02 00 00"),
         0x1F: hexhex("1F 0E 0E 00 00 0E 0E 0E") + bytes(8)}
    p[0x3F] = (hexhex("0A 0A 00 01 00 00 00 00 FF FF 00 00") + hexhex("18 06 00 01 00 00 00 00") + p[0x1D] +
               p[0x1E] + p[0x1F] + hexhex("20 0A 02 00 40") + bytes(7))
    return p


# Per library type: standard INQUIRY data, VPD pages, mode pages.
MODELS = {0: (generic_inquiry, generic_vpd, generic_pages), 1: (generic_inquiry, generic_vpd, generic_pages),
          2: (generic_inquiry, generic_vpd, generic_pages), 7: (sony_inquiry, sony_vpd, generic_pages),
          8: (qualstar_inquiry, generic_vpd, qualstar_pages), 3: (k240_inquiry, k240_vpd, k240_pages),
          9: (k230_inquiry, k230_vpd, k230_pages), 6: (k310_inquiry, k310_vpd, k310_pages)}
# The families that answer a short allocation with the header alone.
HEADER_ALONE = (3, 9)


def generic_mode(lib, ten, page, alloc):
    pages = MODELS[lib.type][2](lib)
    if page not in pages:
        return None
    if alloc == 0:
        return b""
    length = len(pages[page]) + 3
    if lib.type in HEADER_ALONE:
        need = length + 3 if ten else length
        hdr = be(need, 2) + bytes(6) if ten else bytes([length, 0, 0, 0])
        return (hdr if alloc < need else hdr + pages[page])[:alloc]
    if lib.type == 6:
        # K310: MODE SENSE(10) sets byte 1 alone, to min(L + 3, allocation - 1).
        hdr = bytes([0, min(length + 3, alloc - 1)]) + bytes(6) if ten else bytes([min(length, alloc - 1), 0, 0, 0])
        return (hdr + pages[page])[:alloc]
    mdl = min(length, alloc - 1)
    hdr = be(mdl + 3, 2) + bytes(6) if ten else bytes([mdl, 0, 0, 0])
    return (hdr + pages[page])[:alloc]


def inq_cdb(evpd, page, alloc):
    return bytes([0x12, evpd, page, alloc >> 8, alloc & 0xFF, 0])


def ms_cdb(ten, page, alloc, dbd=True):
    if ten:
        return bytes([0x5A, 0x08 if dbd else 0, page, 0, 0, 0, 0, alloc >> 8, alloc & 0xFF, 0])
    return bytes([0x1A, 0x08 if dbd else 0, page, 0, alloc, 0])


def generic_cases(lib):
    out = []

    def data(name, cdb, buflen, d, decoder):
        out.append((name, cdb, buflen, 0, decoder, d[:buflen]))

    def refused(name, cdb, buflen, sense=ILLEGAL):
        out.append((name, cdb, buflen, 2, "sense", sense))

    inquiry, vpd, mode_pages = MODELS[lib.type]
    std = inquiry(lib)
    for alloc in (36, 44, 56, 96, 300):
        data("inq_std_%d" % alloc, inq_cdb(0, 0, alloc), alloc, std[:alloc], "inq")
    # A SCSI-2 host's 36 bytes into a larger buffer: the allocation length cuts.
    data("inq_std_36_of_255", inq_cdb(0, 0, 36), 255, std[:36], "inq")
    for page, d in vpd(lib).items():
        if d is None:
            refused("vpd_%02x" % page, inq_cdb(1, page, 252), 252, ILLEGAL30)
            continue
        for alloc in (252, 4):
            data("vpd_%02x_%d" % (page, alloc), inq_cdb(1, page, alloc), alloc, d[:alloc], "vpd")
    refused("vpd_c0", inq_cdb(1, 0xC0, 252), 252)
    refused("inq_page_without_evpd", inq_cdb(0, 0x80, 252), 252)
    for alloc in (10, 29, 96):
        data("vpd_ef_%d" % alloc, inq_cdb(1, 0xEF, alloc), alloc, page_ef(lib)[:alloc], "vpd")
    rs = bytes([0xF0, 0, 0, 0, 0, 0, 0, 0x0C]) + bytes(12)
    for alloc in (18, 20, 96):
        data("rs_%d" % alloc, bytes([0x03, 0, 0, 0, alloc, 0]), alloc, rs[:alloc], "sense")
    for ten in (False, True):
        codes = sorted(set(mode_pages(lib)) | {0x1C, 0x1D, 0x1E, 0x1F})
        for page in codes:
            if page not in mode_pages(lib):
                refused("ms%d_%02x" % (10 if ten else 6, page), ms_cdb(ten, page, 255), 255)
                continue
            full = len(mode_pages(lib)[page]) + (8 if ten else 4)
            for alloc in sorted({255, 136, 100, 40, 10, 4, 1, full, full - 1}):
                d = generic_mode(lib, ten, page, alloc)
                data("ms%d_%02x_%d" % (10 if ten else 6, page, alloc), ms_cdb(ten, page, alloc), alloc, d,
                     "ms10" if ten else "ms6")
        # Page control and DBD do not change the answer; the subpage is ignored.
        data("ms%d_3f_pc1" % (10 if ten else 6), ms_cdb(ten, 0x7F, 255, dbd=False), 255,
             generic_mode(lib, ten, 0x3F, 255), "ms10" if ten else "ms6")
        data("ms%d_1d_alloc0" % (10 if ten else 6), ms_cdb(ten, 0x1D, 0), 64, b"", "-")
        for page in sorted({0x00, 0x01, 0x18, 0x20, 0x3E} - set(mode_pages(lib))):
            refused("ms%d_%02x" % (10 if ten else 6, page), ms_cdb(ten, page, 255), 255)
    if lib.type == 3:
        log00, log2e = hexhex("00 00 00 02 00 2E"), hexhex("2E 00 01 40") + b"".join(
            bytes([0, i, 0x40, 1, 0]) for i in range(1, 65))
        # Each page whole with its full length, cut to the allocation.
        for alloc in (3, 4, 5, 6, 255):
            cdb = bytes([0x4D, 0, 0x40, 0, 0, 0, 0, alloc >> 8, alloc & 0xFF, 0])
            data("log_00_%d" % alloc, cdb, alloc, log00[:alloc], "logs")
        for alloc in (3, 4, 100, 323, 324, 400):
            cdb = bytes([0x4D, 0, 0x6E, 0, 0, 0, 0, alloc >> 8, alloc & 0xFF, 0])
            data("log_2e_%d" % alloc, cdb, alloc, log2e[:alloc], "logs")
        refused("log_00_sp", bytes([0x4D, 1, 0x40, 0, 0, 0, 0, 1, 0, 0]), 256)
        refused("log_00_ppc", bytes([0x4D, 2, 0x40, 0, 0, 0, 0, 1, 0, 0]), 256)
        refused("log_31", bytes([0x4D, 0, 0x71, 0, 0, 0, 0, 1, 0, 0]), 256)
    else:
        # A changer that keeps no log pages does not implement LOG SENSE.
        refused("log_00", bytes([0x4D, 0, 0x40, 0, 0, 0, 0, 0, 255, 0]), 255, INVALID_OPCODE)
    return out


LIBS = [
    Lib("lib_t00", 0, "ZVTEST", "CHANGER 00", "0100", "LS0000000001"),
    # A vendor of four characters, a short serial: the record's NULs are sent as blanks.
    Lib("lib_t00_short", 0, "ACME", "LIB", "1", "S12", slots=30, ies=4, drives=6),
    Lib("lib_t01_harlan", 1, "HARLAN", "KT0640", "2.10", "HK0000000640"),
    Lib("lib_t02", 2, "ZVTEST", "KT0610 CHANGER", "3.00", "LS0000000002"),
    # Sony: 44 bytes of standard data, the revision's first four characters.
    Lib("lib_t07", 7, "SONY", "LIB-D81", "0312X", "SY0000000007", slots=20, ies=2, drives=2),
    # Qualstar: its transport at 65000, page 1Ch refused.
    # K240: a three-character serial right-aligned with '0', the first slot 1000 as "03E8"; the
    # vendor and product of the older changer it reports as K170-TL.
    Lib("lib_t03", 3, "HARLAN", "KT0640 LIB", "0450", "ABC", slots=40, ies=4, drives=4),
    # K310: two libraries of the type get different NAA designators (VIDs 100 and 120).
    Lib("lib_t06", 6, "HARLAN", "K310 LIB", "0780", "K31000000006", slots=16, ies=2, drives=2),
    Lib("lib_t06_second", 6, "HARLAN", "K310 LIB", "0780", "K31000000007", slots=16, ies=2, drives=2),
    # K230: its transport forced to address 1 in page 1Dh.
    Lib("lib_t09", 9, "HARLAN", "K230 LIB", "2.07", "K23000009", slots=24, ies=2, drives=2),
    Lib("lib_t08", 8, "QUALSTAR", "RLS-8350", "0212", "QS0000000008", slots=12, ies=1, drives=3),
]


def assign_vids():
    """The VIDs the test gives the libraries: 100, 120, ... in the order of the file names."""
    for i, lib in enumerate(sorted(LIBS, key=lambda x: x.name)):
        lib.vid = 100 + 20 * i


def main():
    assign_vids()
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else here
    sense_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "sense")
    for name, kcq in SENSE.items():
        with open(os.path.join(sense_dir, name), "w") as f:
            f.write(hexfile(lib_sense(*kcq)))
    for name, (key, asc, ascq) in SENSE30.items():
        s = bytearray(30)
        s[0], s[2], s[7], s[12], s[13] = 0xF0, key, 0x16, asc, ascq
        with open(os.path.join(sense_dir, name), "w") as f:
            f.write(hexfile(bytes(s)))
    for lib in LIBS:
        lines = ["\t".join(["device", str(lib.type), lib.vendor, lib.product, lib.rev, lib.serial, str(lib.vid)]),
                 "\t".join(str(x) for x in ["map", lib.transport, lib.slot0, lib.slots, lib.ie0, lib.ies,
                                            lib.drive0, lib.drives])]
        for name, cdb, buflen, status, decoder, payload in generic_cases(lib):
            if isinstance(payload, bytes):
                payload = payload.hex() if payload else "-"
            lines.append("\t".join(["case", name, cdb.hex(), str(buflen), str(status), decoder, payload]))
        with open(os.path.join(out, lib.name + ".txt"), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
