#!/usr/bin/env python3
"""Independent reader of a tape library emulation repository device, written from the description of
its layout (control block, device-location table, job area, device area with library, slot, drive and
physical device records, saved-file area, vault, object store) with the struct module only, and the
cryptography package for wrapped key material.

usage: tle_repo_check.py IMAGE [--seed-file FILE] [--offset BYTES] [--jobs]

IMAGE is a file holding the repository device from byte --offset (default 0). Key material is wrapped
with AES-128 in ECB mode under the MD5 digest of a 16-byte seed: the built-in default, or the 32
hexadecimal digits of --seed-file. Prints one "ERROR: ..." line per fault found, then a JSON summary
on the last line; exits 1 when a fault was found. --jobs adds "job_records": every used job slot
decoded field by field (key unwrapped, as hex).
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLOCK = 512
REP_SIG = b"~~~TLE-REP~~~"
TAPE_SIG = b"~~~TLE-TAPE~~~\0\0"
OBJ_SIG = b"~~~TLE-OBJ~~~\0\0\0"
DEFAULT_SEED = "3c1d2f4b570b6a9ea2f4c81361e9057d"

DEVLOC_AT = 208
DEVLOC_ENTRIES = 2041
DEV_BITMAP_BLOCKS = 64
DEV_RECORD_BLOCKS = 262144
SAVE_HDR = 0x9620000
SAVE_DATA = 0x9620200
SAVE_MAX = 0x1400000
VAULT_FIRST = 819200
VAULT_ENTRIES = 65536
OBJ_CB = 1024000
OBJ_INFO_AT = 0x1F400800
OBJ_DATA = 1024388
OBJ_LAST = 2048000

TYPE_NAMES = {1: "library", 2: "library drive", 3: "stand-alone drive", 4: "physical library",
              5: "physical library drive", 6: "stand-alone physical drive"}


class Image:
    def __init__(self, path, offset):
        self.f = open(path, "rb")
        self.offset = offset

    def read(self, byte, n):
        self.f.seek(self.offset + byte)
        data = self.f.read(n)
        return data + b"\0" * (n - len(data))

    def block(self, b, n=1):
        return self.read(b * BLOCK, n * BLOCK)


def u8(b, o):
    return b[o]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def text(b, o, n):
    return b[o:o + n].split(b"\0", 1)[0].decode("latin-1")


def bit(bm, i):
    return bool(bm[i // 8] & (0x80 >> (i % 8)))


def popcount(bm):
    return sum(bin(x).count("1") for x in bm)


class Checker:
    def __init__(self, img, seed_hex, want_jobs=False):
        self.img = img
        self.want_jobs = want_jobs
        self.errors = []
        wrap_key = hashlib.md5(bytes.fromhex(seed_hex)).digest()
        self.cipher = Cipher(algorithms.AES(wrap_key), modes.ECB())
        self.keys = []

    def error(self, msg):
        self.errors.append(msg)

    def unwrap(self, data):
        d = self.cipher.decryptor()
        return d.update(data) + d.finalize()

    # Key material of a stored record: the flag is set exactly when the stored key is not zero; the
    # clear key (and name) go into the summary.
    def key_material(self, where, rec, koff, noff, foff):
        key = rec[koff:koff + 16]
        flag = rec[foff]
        if any(key) != bool(flag):
            self.error("%s: key flag %d with a %s key" % (where, flag, "non-zero" if any(key) else "zero"))
        if not any(key):
            return
        clear = self.unwrap(key)
        entry = {"where": where, "key": clear.hex()}
        if noff is not None:
            entry["name"] = self.unwrap(rec[noff:noff + 32]).split(b"\0", 1)[0].decode("latin-1")
        self.keys.append(entry)

    def run(self):
        cb = self.img.read(0, 65536)
        if cb[12:25] != REP_SIG:
            self.error("control block: no signature")
            return self.summary({})
        version = u8(cb, 26)
        if version != 4:
            self.error("control block: version %d" % version)
        hdr, vault_first, reserved, jobq_first, jobq_blocks = struct.unpack_from("<5I", cb, 44)
        total = u32(cb, 72)
        nlibs = u32(cb, 68)
        if hdr < 128 or jobq_blocks < 128:
            self.error("control block: %d header and %d job-area blocks" % (hdr, jobq_blocks))
        if vault_first != VAULT_FIRST:
            self.error("control block: vault at block %d" % vault_first)
        job_bitmap = hdr + reserved
        dev_bitmap = job_bitmap + jobq_blocks
        dev_first = dev_bitmap + DEV_BITMAP_BLOCKS
        dev_end = dev_first + DEV_RECORD_BLOCKS
        if dev_end > SAVE_HDR // BLOCK:
            self.error("device area ends at block %d, past the saved file" % dev_end)
        if total > DEVLOC_ENTRIES:
            self.error("control block: %d devices" % total)
            total = DEVLOC_ENTRIES
        s = {"version": version, "counts": [hdr, reserved, jobq_blocks], "job_bitmap_block": job_bitmap,
             "dev_bitmap_block": dev_bitmap, "mac": cb[28:34].hex(":"), "tape_records": {}}
        self.devices(cb, total, nlibs, dev_bitmap, dev_first, dev_end, s)
        self.jobs(job_bitmap, s)
        self.saved_file(s)
        self.vault(vault_first, s)
        self.objects(s)
        self.placement(s)
        return self.summary(s)

    def placement(self, s):
        """Where each tape is named: slots, loaded drives (status 2, 3 or 5) and the vault. Per library
        the tapes its slots and drives hold ("held") beside the count its record keeps ("tapes");
        "named" maps every named VID to its places, "twice" lists the VIDs named more than once, each
        of which is a fault."""
        named = {}
        for lib in s.get("libraries", []):
            held = 0
            for k, vid in enumerate(lib["contents"]):
                if vid is not None:
                    named.setdefault(vid, []).append("slot %d/%d" % (lib["vid"], k))
                    held += 1
            for d in s.get("drive_records", []):
                if d["under"] == lib["vid"] and d["status"] in (2, 3, 5):
                    held += 1
            lib["held"] = held
        for d in s.get("drive_records", []):
            if d["status"] in (2, 3, 5):
                named.setdefault(d["tape"], []).append("drive %d" % d["vid"])
        for vid in s.get("vault", {}).get("vids", []):
            named.setdefault(vid, []).append("vault")
        s["named"] = {str(k): v for k, v in sorted(named.items())}
        s["twice"] = sorted(k for k, v in named.items() if len(v) > 1)
        # A library's tape is in one place: a slot, a drive, or the vault (where an import/export slot
        # puts it). A stand-alone drive's tape is the drive's own, and the vault may hold an entry of
        # its VID beside it.
        standalone = {"drive %d" % d["vid"] for d in s.get("drive_records", []) if d["under"] is None}
        for vid in s["twice"]:
            if not any(p in standalone for p in named[vid]):
                self.error("tape %d is in %s" % (vid, " and ".join(named[vid])))

    def devices(self, cb, total, nlibs, dev_bitmap, dev_first, dev_end, s):
        bm = self.img.block(dev_bitmap, DEV_BITMAP_BLOCKS)
        expect = set()
        entries = []
        libs = []
        drives = []
        types = {}
        slots = full = 0
        group = None  # [type of its drives, drives expected, drives seen, VID]
        for i in range(total):
            t, vid = struct.unpack_from("<2I", cb, DEVLOC_AT + 32 * i)
            first, nblocks = struct.unpack_from("<2I", cb, DEVLOC_AT + 32 * i + 24)
            entries.append([t, vid])
            types[str(t)] = types.get(str(t), 0) + 1
            where = "entry %d (VID %d)" % (i, vid)
            if t not in TYPE_NAMES:
                self.error("%s: type %d" % (where, t))
                continue
            if t in (2, 5):
                if not group or group[0] != t:
                    self.error("%s: %s not directly after its library's entries" % (where, TYPE_NAMES[t]))
                else:
                    group[2] += 1
            else:
                if group and group[2] != group[1]:
                    self.error("library %d: record counts %d drives, the table lists %d" %
                               (group[3], group[1], group[2]))
                group = None
            want_blocks = 2 if t in (1, 4) else 1
            if nblocks != want_blocks:
                self.error("%s: %d blocks" % (where, nblocks))
            rec = self.img.block(first, 2)
            run = want_blocks
            if t == 1:
                nslots = struct.unpack_from("<i", rec, 108)[0]
                ndrives = struct.unpack_from("<i", rec, 124)[0]
                run = 2 + max(nslots, 0)
                group = [2, ndrives, 0, vid]
                if u32(rec, 76) != vid:
                    self.error("%s: library record holds VID %d" % (where, u32(rec, 76)))
                if u32(rec, 440) != 4:
                    self.error("%s: library record version %d" % (where, u32(rec, 440)))
                self.key_material("library %d" % vid, rec, 304, 328, 360)
                nfull, contents = self.slot_records(vid, first, nslots, s)
                libs.append({"vid": vid, "first": first, "slots": nslots, "drives": ndrives, "full": nfull,
                             "contents": contents, "tapes": struct.unpack_from("<i", rec, 128)[0],
                             "barcodes": [text(rec, 156, 13), text(rec, 169, 13)], "media": u8(rec, 183)})
                slots += max(nslots, 0)
                full += nfull
            elif t == 4:
                group = [5, struct.unpack_from("<i", rec, 124)[0], 0, vid]
                if u32(rec, 72) != vid:
                    self.error("%s: physical library record holds VID %d" % (where, u32(rec, 72)))
                if u32(rec, 292) != 4:
                    self.error("%s: physical library record version %d" % (where, u32(rec, 292)))
            elif t in (2, 3):
                # Status, tape VID and source element of the drive's cartridge.
                drives.append({"vid": vid, "status": struct.unpack_from("<i", rec, 128)[0], "tape": u32(rec, 172),
                               "src": struct.unpack_from("<i", rec, 180)[0],
                               "under": group[3] if t == 2 and group else None})
                if u32(rec, 76) != vid:
                    self.error("%s: drive record holds VID %d" % (where, u32(rec, 76)))
                if u32(rec, 452) != 4:
                    self.error("%s: drive record version %d" % (where, u32(rec, 452)))
            else:
                if u32(rec, 72) != vid:
                    self.error("%s: physical drive record holds VID %d" % (where, u32(rec, 72)))
                if u32(rec, 236) != 4:
                    self.error("%s: physical drive record version %d" % (where, u32(rec, 236)))
            if first < dev_first or first + run > dev_end:
                self.error("%s: run of %d blocks at %d outside the device area" % (where, run, first))
                continue
            for b in range(first - dev_first, first - dev_first + run):
                if b in expect:
                    self.error("%s: block %d also belongs to another device" % (where, dev_first + b))
                expect.add(b)
                if not bit(bm, b):
                    self.error("%s: bit %d of its run is clear" % (where, b))
        if group and group[2] != group[1]:
            self.error("library %d: record counts %d drives, the table lists %d" % (group[3], group[1], group[2]))
        if nlibs != types.get("1", 0):
            self.error("control block: %d libraries, the table lists %d" % (nlibs, types.get("1", 0)))
        for b in range(DEV_RECORD_BLOCKS):
            if bit(bm, b) and b not in expect:
                self.error("device bitmap: bit %d set without an entry" % b)
        s.update({"devices": len(entries), "entries": entries, "types": types, "bits": popcount(bm),
                  "libraries": libs, "slots": slots, "full_slots": full, "drive_records": drives})

    def slot_records(self, libvid, first, nslots, s):
        """The count of full slots and, per slot, the VID of its tape (None when empty); each full
        slot's tape copy gives the tape's barcode and media type to s["tape_records"]."""
        full = 0
        contents = []
        for k in range(max(nslots, 0)):
            rec = self.img.block(first + 2 + k)
            where = "library %d slot %d" % (libvid, k)
            number, status, _src, vid = struct.unpack_from("<iiiI", rec, 0)
            if number != k:
                self.error("%s: record holds slot %d" % (where, number))
            copy = rec[36:36 + 312]
            contents.append(vid if status == 1 else None)
            if status == 1:
                full += 1
                if copy[4:20] != TAPE_SIG:
                    self.error("%s: tape copy without its signature" % where)
                elif u32(copy, 20) != vid:
                    self.error("%s: slot VID %d, tape copy VID %d" % (where, vid, u32(copy, 20)))
                else:
                    s["tape_records"][str(vid)] = {"barcode": text(copy, 28, 13), "media": u8(copy, 80),
                                            "where": "slot %d/%d" % (libvid, k)}
                if copy[140] != 0:
                    self.error("%s: tape copy marks a running replication" % where)
                self.key_material("slot %d/%d" % (libvid, k), copy, 206, 222, 254)
            elif status == 0:
                # Empty: VID all ones once rewritten; a slot never rewritten is its number and zeros.
                if vid != 0xFFFFFFFF and not (vid == 0 and not any(rec[4:])):
                    self.error("%s: empty slot holds VID %d" % (where, vid))
                if any(copy):
                    self.error("%s: empty slot holds a tape copy" % where)
            else:
                self.error("%s: status %d" % (where, status))
        return full, contents

    def jobs(self, job_bitmap, s):
        bm = self.img.block(job_bitmap)
        jobs = []
        for i in range(BLOCK * 8):
            if not bit(bm, i):
                continue
            if i > 126:
                self.error("job bitmap: bit %d beyond the 127 job records" % i)
                continue
            rec = self.img.block(job_bitmap + 1 + i)
            if u32(rec, 196) != i:
                self.error("job %d: record holds index %d" % (i, u32(rec, 196)))
            self.key_material("job %d" % i, rec, 212, None, 228)
            jobs.append(i)
            if self.want_jobs:
                s.setdefault("job_records", []).append(self.job_record(i, rec))
        s["jobs"] = jobs

    # One job record by the 240-byte layout; bytes 240 to 511 of its block are zero.
    def job_record(self, slot, rec):
        def time(o):
            return list(struct.unpack_from("<2I", rec, o))
        key = rec[212:228]
        if rec[228] and any(key):
            key = self.unwrap(key)
        if any(rec[240:BLOCK]):
            self.error("job %d: bytes after the record are not zero" % slot)
        j = {"slot": slot, "create": time(4), "sched": time(12), "start": time(20), "end": time(28),
             "desc": rec[36:116].split(b"\0", 1)[0].decode("latin-1"), "vbarcode": text(rec, 132, 13),
             "pbarcode": text(rec, 145, 13), "unlock": rec[188], "ie": rec[204], "keyflag": rec[228],
             "incremental": rec[236], "key": key.hex()}
        for name, off in (("client", 116), ("id", 120), ("status", 124), ("type", 128), ("tape", 160),
                          ("plib", 164), ("pdrive", 168), ("vlib", 172), ("vslot", 176), ("pslot", 180),
                          ("percent", 192), ("index", 196), ("mb", 200), ("delay", 208), ("pre", 232)):
            j[name] = u32(rec, off)
        return j

    def saved_file(self, s):
        hdr = self.img.read(SAVE_HDR, 48)
        size = u32(hdr, 40)
        name = text(hdr, 4, 32)
        if u32(hdr, 44) != 0:
            self.error("saved file: header bytes 44 to 47 not zero")
        if size > SAVE_MAX:
            self.error("saved file: %d bytes, above the area" % size)
        s["saved_file"] = {"name": name, "size": size, "repid": u32(hdr, 0)}

    def vault(self, first, s):
        vcb = self.img.block(first)
        nblocks, count, bmblocks = struct.unpack_from("<3I", vcb, 0)
        if nblocks != 1 or bmblocks != 16:
            self.error("vault: control block of %d blocks with a bitmap of %d" % (nblocks, bmblocks))
            s["vault"] = {}
            return
        bm = self.img.block(first + 1, 16)
        if popcount(bm) != count:
            self.error("vault: count %d, bitmap holds %d" % (count, popcount(bm)))
        vids = []
        data = {}  # each entry's data-on-tape counter by VID
        for i in range(VAULT_ENTRIES):
            if not bit(bm, i):
                continue
            rec = self.img.block(first + nblocks + 16 + i)
            if u32(rec, 4) != i:
                self.error("vault entry %d: records location %d" % (i, u32(rec, 4)))
            vid = u32(rec, 8)
            vids.append(vid)
            s["tape_records"][str(vid)] = {"barcode": text(rec, 12, 13), "media": u8(rec, 56), "where": "vault"}
            data[str(vid)] = struct.unpack_from("<Q", rec, 200)[0]
            self.key_material("vault %d" % vid, rec, 132, 148, 180)
        s["vault"] = {"count": count, "vids": vids}
        s["vault_data"] = data

    def objects(self, s):
        cb = self.img.block(OBJ_CB, 4)
        if cb[12:28] != OBJ_SIG:
            self.error("object store: no signature")
            s["objects"] = {}
            return
        nfree, next_, nobj, first_obj, first_info = struct.unpack_from("<5I", cb, 1056)
        if max(nfree, next_, nobj) > 64:
            self.error("object store: %d free extents, %d extents, %d objects" % (nfree, next_, nobj))
            s["objects"] = {}
            return
        used = []  # (start, end, what)
        for i in range(next_):
            a, b = struct.unpack_from("<2I", cb, 32 + 8 * i)
            if not OBJ_CB <= a <= b <= OBJ_LAST:
                self.error("object store: extent %d [%d, %d] outside the area" % (i, a, b))
        free = []
        for i in range(nfree):
            a, b = struct.unpack_from("<2I", cb, 544 + 8 * i)
            if not OBJ_DATA <= a <= b <= OBJ_LAST:
                self.error("object store: free extent %d [%d, %d] outside the data area" % (i, a, b))
            free.append([a, b])
            used.append((a, b, "free extent %d" % i))
        names = []
        for k in range(nobj):
            rec = self.img.read(OBJ_INFO_AT + 1024 * k, 1024)
            name = rec[4:20].split(b"\0", 1)[0].decode("latin-1")
            a, b = struct.unpack_from("<2I", rec, 28)
            nblocks = u32(rec, 548)
            names.append(name)
            if not OBJ_DATA <= a <= b <= OBJ_LAST:
                self.error("object %s: extent [%d, %d] outside the data area" % (name, a, b))
            if nblocks != b - a + 1:
                self.error("object %s: %d blocks on an extent of %d" % (name, nblocks, b - a + 1))
            used.append((a, b, "object %s" % name))
        used.sort()
        for (a1, b1, w1), (a2, b2, w2) in zip(used, used[1:]):
            if a2 <= b1:
                self.error("object store: %s and %s overlap" % (w1, w2))
        s["objects"] = {"count": nobj, "names": names, "free": free}

    def summary(self, s):
        s["keys"] = self.keys
        s["errors"] = len(self.errors)
        return s


def main(argv):
    args = argv[1:]
    seed = DEFAULT_SEED
    offset = 0
    path = None
    want_jobs = False
    while args:
        a = args.pop(0)
        if a == "--seed-file":
            seed = open(args.pop(0)).read().strip()
        elif a == "--jobs":
            want_jobs = True
        elif a == "--offset":
            offset = int(args.pop(0), 0)
        else:
            path = a
    if not path:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    c = Checker(Image(path, offset), seed, want_jobs)
    s = c.run()
    for e in c.errors:
        print("ERROR: " + e)
    print(json.dumps(s, sort_keys=True))
    return 1 if c.errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
