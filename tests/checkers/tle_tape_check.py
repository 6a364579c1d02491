#!/usr/bin/env python3
"""Independent reader of a virtual tape's device, written from the description of its layout (header,
file-mark table, file-mark records with their overflow positions, block-list table and block lists)
with the struct module only, and the cryptography package for the wrapped key.

usage: tle_tape_check.py IMAGE [--seed-file FILE] [--offset BYTES]

IMAGE is a file holding the tape's device from byte --offset (default 0). Prints one "ERROR: ..." line
per fault found, then a JSON summary on the last line; exits 1 when a fault was found.
"""
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The built-in wrapping seed is the repository reader's.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_repo_check import DEFAULT_SEED  # noqa: E402

TAPE_SIG = b"~~~TLE-TAPE~~~\0\0"
FM_SIG = b"~~TLE-FM~~" + b"\0" * 6
NONE64 = 0xFFFFFFFFFFFFFFFF
FMT_AT, FMT_WORDS, FMT_POS = 2048, 4096, 4093
FM_PER_REC, FM_REC = 8185, 65536
BLT_AT, BLT_MAX = 0x8800, 2340
LIST_FIRST, LIST_STEP, LIST_BYTES, LIST_MAX = 196, 128, 65536, 4095
OLD_HDR = 10240


class Image:
    def __init__(self, path, offset):
        self.f = open(path, "rb")
        self.offset = offset

    def read(self, byte, n):
        self.f.seek(self.offset + byte)
        data = self.f.read(n)
        return data + b"\0" * (n - len(data))


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def rnd(n):
    return (n + 511) // 512 * 512


class Checker:
    def __init__(self, img, seed_hex):
        self.img = img
        self.errors = []
        self.cipher = Cipher(algorithms.AES(hashlib.md5(bytes.fromhex(seed_hex)).digest()), modes.ECB())

    def error(self, msg):
        self.errors.append(msg)
        print("ERROR: " + msg)

    def unwrap(self, data):
        d = self.cipher.decryptor()
        return d.update(data) + d.finalize()

    def header(self, s):
        h = self.img.read(0, 512)
        if h[4:20] != TAPE_SIG:
            self.error("header signature %r" % h[4:20])
        if any(h[312:512]):
            self.error("header bytes 312 to 511 not zero")
        s["vid"] = u32(h, 20)
        s["barcode"] = h[28:41].split(b"\0")[0].decode("latin-1")
        s["on_demand"] = h[48]
        s["capacity"], s["allocated"], s["init_alloc"] = u64(h, 52), u64(h, 60), u64(h, 68)
        s["increments_mb"] = u32(h, 76)
        s["var_blocks"] = h[83]
        s["write_protected"] = h[89]
        s["eod"], s["ew"] = u64(h, 92), u64(h, 100)
        s["table_entries"], s["file_marks"] = u32(h, 112), u32(h, 116)
        s["first_fm"] = u64(h, 120)
        s["data_on_tape"] = u64(h, 148)
        s["replication_active"] = h[140]
        s["version"], s["full"] = h[156], h[157]
        hdr512 = u32(h, 200)
        s["hdr_sectors"] = hdr512
        s["data_start"] = (hdr512 or OLD_HDR) * 512
        s["fm_formats"] = [u32(h, 256), u32(h, 264)]
        key, name, flag = h[206:222], h[222:254], h[254]
        s["key_encrypted"] = flag
        s["stored_key"] = key.hex()
        if any(key) and flag != 1:
            self.error("non-zero key stored without its wrapped flag")
        if flag and any(key):
            key, name = self.unwrap(key), self.unwrap(name)
        s["key"] = key.hex()
        s["key_name"] = name.split(b"\0")[0].decode("latin-1")

    def fm_record(self, pos, s, size=FM_REC):
        rec = self.img.read(s["data_start"] + pos, size)
        if rec[0:16] != FM_SIG:
            self.error("file mark at %d: signature %r" % (pos, rec[0:16]))
        return rec

    def file_marks(self, s):
        t = self.img.read(FMT_AT, FMT_WORDS * 8)
        w = [u64(t, 8 * i) for i in range(FMT_WORDS)]
        cnt, total, eod = w[FMT_POS], s["file_marks"], s["eod"]
        if s["fm_formats"][0] == 1:
            self.old_file_marks(s, w, total, eod)
            return
        if cnt > FMT_POS:
            self.error("file-mark table count %d" % cnt)
            return
        if cnt != min(total, FMT_POS):
            self.error("file-mark table count %d for %d file marks" % (cnt, total))
        if w[4094] or w[4095]:
            self.error("file-mark table words 4094 and 4095 not zero")
        for i in range(cnt, FMT_POS):
            if w[i] != NONE64:
                self.error("file-mark table word %d unused but %d" % (i, w[i]))
                break
        marks = w[:cnt]
        # Overflow blocks: block k sits in the record of mark k + 1.
        blocks = []
        for k in range(cnt):
            rec = self.fm_record(w[k], s)
            n, num = u32(rec, 32), u32(rec, 36)
            if n > FM_PER_REC:
                self.error("record of file mark %d holds %d overflow positions" % (k + 1, n))
                n = 0
            if n and num != k + 1:
                self.error("record of file mark %d: block number %d" % (k + 1, num))
            blocks.append((k, n, [u64(rec, 56 + 8 * i) for i in range(n)]))
        more_allowed = True
        for k, n, pos in blocks:
            if n and not more_allowed:
                self.error("overflow block %d used after a block that is not full" % k)
            if n < FM_PER_REC:
                more_allowed = False
            marks += pos
        if len(marks) != total:
            self.error("%d file marks indexed, header counts %d" % (len(marks), total))
        self.marks_in_order(marks, eod)
        if marks and s["first_fm"] != marks[0]:
            self.error("first file mark %d, table %d" % (s["first_fm"], marks[0]))
        if not marks and s["first_fm"] != NONE64:
            self.error("first file mark %d without file marks" % s["first_fm"])
        # The record chain links the marks in order.
        for i, p in enumerate(marks):
            rec = self.fm_record(p, s, 56)
            prev, nxt = u64(rec, 24), u64(rec, 16)
            want_prev = marks[i - 1] if i else NONE64
            want_next = marks[i + 1] if i + 1 < len(marks) else NONE64
            if prev != want_prev or nxt != want_next:
                self.error("file mark %d at %d: prev %d next %d, want %d %d" % (i + 1, p, prev, nxt, want_prev,
                                                                                 want_next))
                break
        s["marks"] = marks if len(marks) <= 64 else marks[:32] + marks[-32:]
        s["mark_count"] = len(marks)
        s["overflow_blocks"] = sum(1 for _, n, _ in blocks if n)
        self.mark_positions = marks

    def marks_in_order(self, marks, eod):
        for i in range(1, len(marks)):
            if marks[i] <= marks[i - 1]:
                self.error("file mark %d at %d not after file mark %d at %d" % (i + 1, marks[i], i, marks[i - 1]))
                break
        for i, p in enumerate(marks):
            if p >= eod:
                self.error("file mark %d at %d not below end of data %d" % (i + 1, p, eod))
                break

    def old_file_marks(self, s, w, total, eod):
        # The version-1 table: the positions of up to 4096 marks in its words, no count and no
        # overflow blocks; the unused words all ones.
        if total > FMT_WORDS:
            self.error("version-1 file-mark table with %d file marks" % total)
            total = FMT_WORDS
        marks = w[:total]
        for i in range(total, FMT_WORDS):
            if w[i] != NONE64:
                self.error("version-1 file-mark table word %d unused but %d" % (i, w[i]))
                break
        self.marks_in_order(marks, eod)
        s["marks"] = marks if len(marks) <= 64 else marks[:32] + marks[-32:]
        s["mark_count"] = len(marks)
        s["overflow_blocks"] = 0
        self.mark_positions = marks

    def block_map(self, s):
        t = self.img.read(BLT_AT, 65536)
        n, h = s["table_entries"], s["data_start"] // 512
        if n > BLT_MAX:
            self.error("%d block-list table entries" % n)
            return
        if any(t[28 * n:]):
            self.error("block-list table bytes after entry %d not zero" % n)
        lists, runs_all = [], []
        top = 0
        blocks, offset = 0, 0
        for k in range(n):
            sb, nb, so, eo, loc = struct.unpack_from("<IIQQI", t, 28 * k)
            if sb != blocks or so != offset:
                self.error("table entry %d starts at block %d offset %d, want %d %d" % (k, sb, so, blocks, offset))
            if LIST_FIRST + LIST_STEP * (k + 1) <= h:
                want = LIST_FIRST + LIST_STEP * k
            else:
                top += 1
                want = (s["capacity"] - LIST_BYTES * top) // 512
            if loc != want:
                self.error("block list %d at sector %d, want %d" % (k, loc, want))
            lst = self.img.read(loc * 512, LIST_BYTES)
            cnt = u32(lst, 0)
            if cnt > LIST_MAX:
                self.error("block list %d holds %d entries" % (k, cnt))
                cnt = 0
            if any(lst[4 + 16 * cnt:]):
                self.error("block list %d: bytes after entry %d not zero" % (k, cnt))
            rb, end, total = sb, so, 0
            for e in range(cnt):
                size, start, nrun, stored = struct.unpack_from("<IIII", lst, 4 + 16 * e)
                if start != rb:
                    self.error("block list %d run %d starts at block %d, want %d" % (k, e, start, rb))
                if stored == 0:
                    self.error("block list %d run %d has stored size 0" % (k, e))
                runs_all.append((end, nrun, size, stored))
                rb += nrun
                total += nrun
                end += nrun * rnd(stored)
            if total != nb:
                self.error("block list %d counts %d blocks, its entry %d" % (k, total, nb))
            if end != eo:
                self.error("table entry %d ends at %d, its runs at %d" % (k, eo, end))
            lists.append({"index": k, "sector": loc, "start_block": sb, "blocks": nb, "start": so, "end": eo,
                          "runs": cnt})
            blocks, offset = sb + nb, eo
        if s["var_blocks"]:
            if n and offset != s["eod"]:
                self.error("block map ends at %d, end of data %d" % (offset, s["eod"]))
            if not n:
                if s["eod"] != 0:
                    self.error("end of data %d without a block map" % s["eod"])
                if any(self.img.read(LIST_FIRST * 512, LIST_BYTES)):
                    self.error("first block list not empty on a tape without a map")
        for i, p in enumerate(getattr(self, "mark_positions", [])):
            ok = False
            for start, nrun, size, stored in runs_all:
                if start <= p < start + nrun * rnd(stored):
                    ok = size == 65536 and stored == 65536 and (p - start) % 65536 == 0
                    break
            if not ok and s["var_blocks"]:
                self.error("file mark %d at %d is not a block of 65536 bytes in the map" % (i + 1, p))
                break
        # The data the lists hold: every run's logical bytes, less the file marks stored among them.
        marks = [p for p in getattr(self, "mark_positions", []) if p < offset]
        data = sum(nrun * size for _start, nrun, size, _stored in runs_all) - 65536 * len(marks)
        s["data_in_lists"] = data
        if s["var_blocks"] and n and data != s["data_on_tape"]:
            self.error("header counts %d bytes of data, the block lists hold %d" % (s["data_on_tape"], data))
        s["blocks"] = blocks
        s["lists"] = lists if len(lists) <= 200 else lists[:100] + lists[-100:]
        s["list_count"] = len(lists)

    def run(self):
        s = {}
        self.header(s)
        fmt = self.img.read(FMT_AT, 32768)
        s["fm_table_empty"] = fmt[:32744] == b"\xff" * 32744 and fmt[32744:] == b"\0" * 24
        self.file_marks(s)
        self.block_map(s)
        return s


def main(argv):
    args = argv[1:]
    seed, offset, path = DEFAULT_SEED, 0, None
    while args:
        a = args.pop(0)
        if a == "--seed-file":
            seed = open(args.pop(0)).read().strip()
        elif a == "--offset":
            offset = int(args.pop(0), 0)
        else:
            path = a
    if not path:
        print(__doc__)
        return 2
    c = Checker(Image(path, offset), seed)
    s = c.run()
    s["errors"] = len(c.errors)
    print(json.dumps(s, sort_keys=True))
    return 1 if c.errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
