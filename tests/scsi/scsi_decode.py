#!/usr/bin/env python3
"""Independent decoders of the virtual disk's answers, written from their documented layouts.

usage: scsi_decode.py KIND FILE [OPTIONS]
  KIND: ms6, ms10 (a disk's MODE SENSE), ms6-tape, ms10-tape (a tape drive's, SSC-3 pages; with the
  suffix -cut the answer may be cut by the allocation: the mode data length may exceed the bytes and
  the last page may be short), rc10, rbl (READ BLOCK LIMITS), rds (REPORT DENSITY SUPPORT),
  prin-keys, prin-resv, prin-caps, res, ms6-changer, ms10-changer, rp-short, rp-long, rp-ext (READ
  POSITION's short, long and extended forms, SSC-3 7.7)
Prints one "name=value" per line; exits 1 on a malformed answer.

res: READ ELEMENT STATUS data of a medium changer (SMC-3 6.11). Options: ranges=T:FIRST:N,... (T one of
1 transport, 2 storage, 3 import/export, 4 data transfer: every descriptor's address must lie in the
range of its page's type), alloc=N (the allocation length: data that fills it may be cut short),
dvcid=1 (data-transfer descriptors carry a device identifier after the volume tags)."""
import sys


def be(b):
    return int.from_bytes(b, "big")


# The page lengths SPC-4 and SSC-3 give the pages of a sequential-access device (the control page
# also in its SCSI-2 length); pages not named here are vendor pages of any length.
TAPE_PAGE_LENGTHS = {0x01: (0x0A,), 0x02: (0x0E,), 0x0A: (0x06, 0x0A), 0x0F: (0x0E,), 0x10: (0x0E,),
                     0x1C: (0x0A,)}


def tape_page(code, pg):
    out = []
    if code in TAPE_PAGE_LENGTHS and pg[1] not in TAPE_PAGE_LENGTHS[code]:
        raise ValueError("page %02x length %d" % (code, pg[1]))
    if code == 0x11 and (pg[1] < 6 or pg[1] % 2):
        raise ValueError("page 11 length %d" % pg[1])
    if code == 0x01:
        out.append("recovery=0x%02x" % pg[2])
    elif code == 0x0F:
        out += ["dce=%d" % (pg[2] >> 7), "dcc=%d" % ((pg[2] >> 6) & 1), "dde=%d" % (pg[3] >> 7),
                "comp_alg=0x%08x" % be(pg[4:8]), "decomp_alg=0x%08x" % be(pg[8:12])]
    elif code == 0x10:
        out += ["write_delay=%d" % be(pg[6:8]), "select_comp=%d" % pg[14]]
    elif code == 0x11:
        out += ["max_add_partitions=%d" % pg[2], "add_partitions=%d" % pg[3]]
    return out


def mode_sense(d, ten, tape=False, cut=False):
    out = []
    if ten:
        mdl, medium, dsp, bdl, hdr = be(d[0:2]), d[2], d[3], be(d[6:8]), 8
        after = len(d) - 2
    else:
        mdl, medium, dsp, bdl, hdr = d[0], d[1], d[2], d[3], 4
        after = len(d) - 1
    if mdl != after and not (cut and mdl > after):
        raise ValueError("mode data length %d for %d bytes" % (mdl, len(d)))
    if bdl not in (0, 8) or hdr + bdl > len(d) and not cut:
        raise ValueError("block descriptor length %d" % bdl)
    out += ["mdl=%d" % mdl, "wp=%d" % (dsp >> 7), "dpofua=%d" % ((dsp >> 4) & 1), "bdl=%d" % bdl]
    if tape:
        out += ["medium=0x%02x" % medium, "buffered=%d" % ((dsp >> 4) & 7)]
    if bdl and len(d) >= hdr + 8:
        bd = d[hdr:hdr + 8]
        if tape:
            out.append("density=0x%02x" % bd[0])
        out += ["blocks=%d" % be(bd[0:4] if not tape else bd[1:4]), "blksize=%d" % be(bd[5:8])]
    p = hdr + bdl
    pages = []
    while p < len(d):
        if not any(d[p:]):   # the vendor page is documented with two bytes of zero padding behind it
            out.append("pad=%d" % (len(d) - p))
            break
        code, plen = d[p] & 0x3F, d[p + 1] if p + 1 < len(d) else 0
        pg = d[p:p + 2 + plen]
        if len(pg) != plen + 2:
            if cut and p + len(pg) == len(d):
                pages.append("%02x(cut)" % code)
                break
            raise ValueError("page %02x cut" % code)
        pages.append("%02x" % code)
        if tape:
            out += ["p%02x.%s" % (code, x) for x in tape_page(code, pg)]
        elif code == 0x03:
            out.append("sectors_per_track=%d" % be(pg[10:12]))
        elif code == 0x04:
            out += ["cylinders=%d" % be(pg[2:5]), "heads=%d" % pg[5], "wpcomp=%d" % be(pg[6:9]),
                    "landing=%d" % be(pg[14:17]), "rpm=%d" % be(pg[20:22])]
        elif code == 0x08:
            out += ["wce=%d" % ((pg[2] >> 2) & 1), "cache_b13=%d" % pg[13]]
        elif code == 0x1C:
            out.append("iec_b2=0x%02x" % pg[2])
        elif code == 0x20:
            out.append("signature=%s" % pg[2:28].decode("ascii"))
        p += plen + 2
    out.append("pages=" + ",".join(pages))
    return out


# The medium changer pages of SMC-3 (and the older 0Eh form of the capabilities page) with their
# page lengths.
CHANGER_PAGE_LENGTHS = {0x1C: (0x0A,), 0x1D: (0x12,), 0x1F: (0x12, 0x0E)}


def changer_mode_sense(d, ten, opts):
    """A medium changer's MODE SENSE data (SPC-4 headers, SMC-3 pages 1Ch-1Fh). Options: alloc=N
    (data that fills it may be cut and its header's length may count bytes not sent), ranges=as for
    res (page 1Dh must give exactly these element ranges), transports=N (page 1Eh's length)."""
    alloc = int(opts.get("alloc", "65535"))
    cut = len(d) >= alloc
    hdr = 8 if ten else 4
    if len(d) < hdr:
        if not cut:
            raise ValueError("header of %d bytes" % len(d))
        return ["pages=", "cut=1"]
    mdl = be(d[0:2]) if ten else d[0]
    after = len(d) - (2 if ten else 1)
    if mdl != after and not (cut and mdl > after) and not (cut and mdl == alloc - (2 if ten else 1)):
        raise ValueError("mode data length %d for %d bytes" % (mdl, len(d)))
    bdl = be(d[6:8]) if ten else d[3]
    if bdl:
        raise ValueError("block descriptor length %d" % bdl)
    out = ["mdl=%d" % mdl]
    want = {}
    for r in filter(None, opts.get("ranges", "").split(",")):
        t, first, n = (int(x) for x in r.split(":"))
        want[t] = (first, n)
    p, pages = hdr, []
    while p < len(d):
        code, plen = d[p] & 0x3F, d[p + 1] if p + 1 < len(d) else 0
        pg = d[p:p + 2 + plen]
        if len(pg) != plen + 2 or p + 1 >= len(d):
            if cut and p + len(pg) == len(d):
                pages.append("%02x(cut)" % code)
                break
            raise ValueError("page %02x cut" % code)
        if code in CHANGER_PAGE_LENGTHS and plen not in CHANGER_PAGE_LENGTHS[code]:
            raise ValueError("page %02x length %d" % (code, plen))
        if code == 0x1D:
            got = {1: (be(pg[2:4]), be(pg[4:6])), 2: (be(pg[6:8]), be(pg[8:10])), 3: (be(pg[10:12]), be(pg[12:14])),
                   4: (be(pg[14:16]), be(pg[16:18]))}
            for t, r in want.items():
                if got[t] != r:
                    raise ValueError("page 1d type %d range %s, expected %s" % (t, got[t], r))
            out += ["p1d.%d=%d:%d" % (t, r[0], r[1]) for t, r in sorted(got.items())]
        elif code == 0x1E:
            if plen != 2 * int(opts.get("transports", "1")):
                raise ValueError("page 1e length %d" % plen)
        elif code == 0x1F:
            out += ["p1f.stor=0x%02x" % pg[2]]
        pages.append("%02x" % code)
        p += plen + 2
    out.append("pages=" + ",".join(pages))
    return out


def block_limits(d):
    if len(d) != 6:
        raise ValueError("length %d" % len(d))
    mx, mn = be(d[1:4]), be(d[4:6])
    if mn > mx:
        raise ValueError("minimum above maximum")
    return ["granularity=%d" % (d[0] & 0x1F), "max=%d" % mx, "min=%d" % mn]


def density_support(d):
    avail = be(d[0:2])
    if avail != len(d) - 2 or (avail - 2) % 52:
        raise ValueError("available length %d for %d bytes" % (avail, len(d)))
    out = ["descriptors=%d" % ((avail - 2) // 52)]
    for i, p in enumerate(range(4, len(d), 52)):
        x = d[p:p + 52]
        if be(x[3:5]) not in (0, 52):
            raise ValueError("descriptor length")
        out += ["d%d.primary=0x%02x" % (i, x[0]), "d%d.secondary=0x%02x" % (i, x[1]),
                "d%d.wrtok=%d" % (i, x[2] >> 7), "d%d.dup=%d" % (i, (x[2] >> 6) & 1),
                "d%d.deflt=%d" % (i, (x[2] >> 5) & 1), "d%d.bpmm=%d" % (i, be(x[5:8])),
                "d%d.width=%d" % (i, be(x[8:10])), "d%d.tracks=%d" % (i, be(x[10:12])),
                "d%d.capacity=%d" % (i, be(x[12:16])),
                "d%d.org=%s" % (i, x[16:24].rstrip(b"\0 ").decode("ascii")),
                "d%d.name=%s" % (i, x[24:32].rstrip(b"\0 ").decode("ascii")),
                "d%d.description=%s" % (i, x[32:52].rstrip(b"\0 ").decode("ascii"))]
    return out


def prin_keys(d):
    gen, add = be(d[0:4]), be(d[4:8])
    keys = [d[i:i + 8].hex() for i in range(8, len(d) - 7, 8)]
    return ["generation=%d" % gen, "additional=%d" % add, "keys=" + ",".join(keys), "len=%d" % len(d)]


def prin_resv(d):
    out = ["generation=%d" % be(d[0:4]), "additional=%d" % be(d[4:8]), "len=%d" % len(d)]
    if be(d[4:8]) and len(d) >= 24:
        out += ["key=%s" % d[8:16].hex(), "scope=%d" % (d[21] >> 4), "type=%d" % (d[21] & 15)]
    return out


def prin_caps(d):
    if be(d[0:2]) != 8:
        raise ValueError("length")
    return ["ptpl_c=%d" % (d[2] & 1), "tmv=%d" % (d[3] >> 7), "ptpl_a=%d" % (d[3] & 1),
            "types=0x%04x" % be(d[4:6])]


def read_position(d, form):
    """SSC-3 READ POSITION data: the short form (20 bytes), the long form (32) or the extended (32,
    with its additional length 1Ch)."""
    want = {"short": 20, "long": 32, "ext": 32}[form]
    if len(d) != want:
        raise ValueError("%d bytes for the %s form" % (len(d), form))
    f = d[0]
    out = ["bop=%d" % (f >> 7), "eop=%d" % (f >> 6 & 1), "bpew=%d" % (f & 1)]
    if form == "short":
        out += ["bpu=%d" % (f >> 2 & 1), "partition=%d" % d[1], "first=%d" % be(d[4:8]), "last=%d" % be(d[8:12]),
                "blocks_in_buffer=%d" % be(d[13:16]), "bytes_in_buffer=%d" % be(d[16:20])]
    elif form == "long":
        out += ["mpu=%d" % (f >> 3 & 1), "lonu=%d" % (f >> 2 & 1), "partition=%d" % be(d[4:8]),
                "block=%d" % be(d[8:16]), "file=%d" % be(d[16:24]), "set=%d" % be(d[24:32])]
    else:
        if be(d[2:4]) != 0x1C:
            raise ValueError("additional length %d" % be(d[2:4]))
        out += ["partition=%d" % d[1], "objects_in_buffer=%d" % be(d[5:8]), "first=%d" % be(d[8:16]),
                "last=%d" % be(d[16:24]), "bytes_in_buffer=%d" % be(d[24:32])]
    return out


TYPE_NAMES = {1: "transport", 2: "storage", 3: "ie", 4: "drive"}


def tag_text(b):
    return b.decode("ascii").rstrip(" \0")


def res(d, opts):
    """The data header, each element status page and each descriptor; one line per element:
    e ADDR type=T full= impexp= except= access= exenab= inenab= asc= ascq= svalid= src= pvol= avol= [id=]"""
    ranges = {}
    for r in filter(None, opts.get("ranges", "").split(",")):
        t, first, n = (int(x) for x in r.split(":"))
        ranges[t] = (first, n)
    alloc = int(opts.get("alloc", "-1"))
    dvcid = opts.get("dvcid", "0") == "1"
    if len(d) < 8:
        raise ValueError("data header cut: %d bytes" % len(d))
    cut_ok = alloc >= 0 and len(d) >= alloc
    first, count, avail = be(d[0:2]), be(d[2:4]), be(d[5:8])
    out = ["first=%d" % first, "count=%d" % count, "available=%d" % avail]
    p, n_desc, pages = 8, 0, []
    while p < len(d):
        if len(d) - p < 8:
            if cut_ok:
                break
            raise ValueError("page header cut at %d" % p)
        code, flags, dlen, pbytes = d[p] & 0x0F, d[p + 1], be(d[p + 2:p + 4]), be(d[p + 5:p + 8])
        pvoltag, avoltag = flags >> 7, (flags >> 6) & 1
        if code not in TYPE_NAMES:
            raise ValueError("element type code %d at %d" % (code, p))
        if dlen == 0 or pbytes % dlen:
            if not (cut_ok and p + 8 + pbytes >= len(d)):
                raise ValueError("page %d: byte count %d not a multiple of descriptor length %d" % (code, pbytes, dlen))
        need = 12 + 36 * pvoltag + 36 * avoltag
        if dlen < need:
            raise ValueError("page %d: descriptor length %d below %d" % (code, dlen, need))
        pages.append("%d:%d:%d:%d" % (code, pvoltag * 2 + avoltag, dlen, pbytes))
        body = d[p + 8:p + 8 + pbytes]
        if len(body) < pbytes and not cut_ok:
            raise ValueError("page %d cut" % code)
        last = -1
        for q in range(0, len(body), dlen):
            e = body[q:q + dlen]
            if len(e) < dlen:
                if cut_ok:
                    break
                raise ValueError("descriptor cut")
            addr, fl = be(e[0:2]), e[2]
            if addr <= last:
                raise ValueError("page %d: address %d after %d" % (code, addr, last))
            last = addr
            if code in ranges:
                lo, n = ranges[code]
                if not lo <= addr < lo + n:
                    raise ValueError("page %d: address %d outside %d+%d" % (code, addr, lo, n))
            line = "e %d type=%s full=%d impexp=%d except=%d access=%d exenab=%d inenab=%d asc=%02x ascq=%02x" % (
                addr, TYPE_NAMES[code], fl & 1, (fl >> 1) & 1, (fl >> 2) & 1, (fl >> 3) & 1, (fl >> 4) & 1,
                (fl >> 5) & 1, e[4], e[5])
            svalid = e[9] >> 7
            line += " svalid=%d src=%s" % (svalid, be(e[10:12]) if svalid else "-")
            at = 12
            line += " pvol=[%s]" % (tag_text(e[at:at + 32]) if pvoltag else "")
            at += 36 * pvoltag
            line += " avol=[%s]" % (tag_text(e[at:at + 32]) if avoltag else "")
            at += 36 * avoltag
            if dvcid and code == 4:
                codeset, idlen = e[at] & 0x0F, e[at + 3]
                ident = e[at + 4:at + 4 + idlen]
                if len(ident) != idlen:
                    raise ValueError("identifier of %d bytes cut" % idlen)
                line += " codeset=%d id=[%s]" % (codeset, tag_text(ident))
            out.append(line)
            n_desc += 1
        p += 8 + pbytes
    if n_desc != count and not (cut_ok and n_desc < count):
        raise ValueError("%d descriptors for a count of %d" % (n_desc, count))
    out += ["descriptors=%d" % n_desc, "pages=" + ",".join(pages)]
    return out


def main():
    kind, data = sys.argv[1], open(sys.argv[2], "rb").read()
    opts = dict(a.split("=", 1) for a in sys.argv[3:])
    if kind == "res":
        print("\n".join(res(data, opts)))
        return
    if kind.endswith("-changer"):
        print("\n".join(changer_mode_sense(data, kind.startswith("ms10"), opts)))
        return
    if kind == "rc10":
        out = ["last=%d" % be(data[0:4]), "blksize=%d" % be(data[4:8])]
    elif kind.split("-")[0] in ("ms6", "ms10"):
        out = mode_sense(data, kind.startswith("ms10"), "-tape" in kind, kind.endswith("-cut"))
    elif kind == "rbl":
        out = block_limits(data)
    elif kind == "rds":
        out = density_support(data)
    elif kind.startswith("rp-"):
        out = read_position(data, kind[3:])
    else:
        out = {"prin-keys": prin_keys, "prin-resv": prin_resv, "prin-caps": prin_caps}[kind](data)
    print("\n".join(out))


if __name__ == "__main__":
    try:
        main()
    except (ValueError, IndexError, UnicodeDecodeError) as e:
        print("error=%s" % e)
        sys.exit(1)
