#!/usr/bin/env python3
"""A backup host's tape exported to a cartridge of a physical library, every step from another
process: tapecore on a private root (tle_server.py) with a simulated changer of 10 slots, 2 IE
elements and one drive beside its disk; tools/vtl-setup makes a virtual library with one drive and
two tapes, and assigns the changer and its drive as the repository's physical library. As the host
(the SG_IO bridge over the host channel): mtx load, three files written with dd through the tape
node (random data in 256 KiB blocks, text in 64 KiB blocks, 512-byte blocks), mtx unload and mtx
transfer of the tape to the IE element, which puts it in the vault. tools/tlecmd code 42 exports it
with a key; the fake management daemon hears "jobcompleted" with state 3; tests/checkers/tape_media.py
reads the cartridge's blocks, each decrypted with openssl (whole 16-byte blocks by openssl enc
-aes-128-ecb, the tail XORed with openssl dgst -md5 of the key and r's digits), and the files equal
what the host wrote. Block for block: the text file's blocks are stored LZO-compressed on the tape,
python3-lzo (tests/checkers/tle_lzo_blocks.py) restores each to what the host wrote, and the
cartridge holds every logical block with the marks in place. The key appears in no file under the
system root but the repository's disk.

  tle_export_e2e_test.py BUILD_DIR
"""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tle_server import Tapecore, setup_lines, tlecmd, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
RUN = os.path.join(SRC, "tools", "sgbridge", "run")
MEDIA = os.path.join(SRC, "tests", "checkers", "tape_media.py")
TAPE_CHECK = os.path.join(SRC, "tests", "checkers", "tle_tape_check.py")
LZO_BLOCKS = os.path.join(SRC, "tests", "checkers", "tle_lzo_blocks.py")
SAN_TAPE = os.path.join(BUILD, "tools", "san-tape", "san-tape")
EVLOG = os.path.join(SRC, "tests", "evlog", "evlog_read.py")
TIMEOUT = 120
HOST = 7
REP, PLIB = 5, 300
# Writes are compressed only when completed early, which stops 50 MiB before early warning (16 MiB
# before the end, behind a header of 160 MiB): a tape of 256 MiB stores its first 30 MiB compressed.
TAPE_BYTES = 256 << 20
KEY = "00112233445566778899aabbccddeeff"
UNITS = """  <changer name="plib" vendor="ACME" product="SIMLIB" revision="0100" serial="LIB0000001"
           first-slot="4096" slots="10" first-ie="16" ie="2" first-drive="256"
           guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="pd0"/>
    <cartridge barcode="EXP001" slot="0"/><cartridge barcode="OTHER1" slot="1"/>
    <cartridge barcode="INC001" slot="2"/>
  </changer>
  <tape name="lone" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRVSER0009XYZ"
        guid="00112233445566778899aabbccdd0009">
    <path adapter="1" channel="0" id="9" lun="0"/>
  </tape>
  <tape name="pd0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRVSER0000XYZ"
        guid="00112233445566778899aabbccdd0002">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
"""
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)
    return cond


def run(args, env, **kw):
    kw.setdefault("timeout", TIMEOUT)
    return subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def ok(args, env, **kw):
    r = run(args, env, **kw)
    expect(r.returncode == 0, "%s: exit %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r


def openssl_decrypt(block, tmp):
    """The cartridge's form undone with openssl alone: AES-128-ECB on whole blocks, the tail's XOR."""
    whole = len(block) // 16 * 16
    out = b""
    if whole:
        path = os.path.join(tmp, "enc")
        with open(path, "wb") as f:
            f.write(block[:whole])
        r = subprocess.run(["openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", KEY, "-in", path],
                           stdout=subprocess.PIPE, check=True, timeout=TIMEOUT)
        out = r.stdout
    r_len = len(block) - whole
    if r_len:
        digits = str(r_len).encode()[:2]
        if len(digits) < 2:
            digits += b"\0"
        stream = subprocess.run(["openssl", "dgst", "-md5", "-binary"], input=bytes.fromhex(KEY) + digits,
                                stdout=subprocess.PIPE, check=True, timeout=TIMEOUT).stdout
        out += bytes(a ^ b for a, b in zip(block[whole:], stream))
    return out


def cartridge_objects(srv, barcode, tmp, key=True):
    """The cartridge's objects as tape_media.py reads them: each block's bytes (decrypted with
    openssl when key), None for a filemark."""
    media = os.path.join(srv.root, "var", "san", "tape", "media", barcode + ".media")
    r = subprocess.run([sys.executable, MEDIA, media], stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
    if not expect(r.returncode == 0, "tape_media.py: %s" % r.stdout):
        return []
    out = []
    for line in r.stdout.splitlines():
        m = re.match(r"block (\d+) (\d+) ", line)
        if m:
            blk = subprocess.run([sys.executable, MEDIA, media, "--block", m.group(1)], stdout=subprocess.PIPE,
                                 check=True, timeout=TIMEOUT).stdout
            expect(len(blk) == int(m.group(2)), "block %s length" % m.group(1))
            out.append(openssl_decrypt(blk, tmp) if key else blk)
        elif line.startswith("filemark"):
            out.append(None)
    return out


def cartridge_files(srv, barcode, tmp, key=True):
    """The cartridge's files: its blocks between filemarks, concatenated."""
    files, cur = [], b""
    for obj in cartridge_objects(srv, barcode, tmp, key):
        if obj is None:
            files.append(cur)
            cur = b""
        else:
            cur += obj
    return files


def tape_blocks(srv, at, tmp):
    """The virtual tape's objects as stored: (byte offset in the backing file, logical size, stored
    size) each, from the block lists tests/checkers/tle_tape_check.py found and passed, and the
    backing file's offsets of its filemarks."""
    seg = os.path.join(tmp, "tape.img")
    subprocess.run(["dd", "if=" + srv.backing, "of=" + seg, "bs=512", "skip=" + at["first"], "count=" + at["blocks"]],
                   check=True, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
    r = subprocess.run([sys.executable, TAPE_CHECK, seg], stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
    expect(r.returncode == 0, "the tape checker found faults:\n" + r.stdout[-2000:])
    s = json.loads(r.stdout.splitlines()[-1])
    base = int(at["first"]) * 512 + s["data_start"]
    out, off = [], 0
    with open(seg, "rb") as f:
        for lst in s["lists"]:
            f.seek(lst["sector"] * 512)
            raw = f.read(65536)
            for e in range(struct.unpack_from("<I", raw, 0)[0]):
                size, _start, n, stored = struct.unpack_from("<IIII", raw, 4 + 16 * e)
                for _ in range(n):
                    out.append((off, size, stored))
                    off += (stored + 511) // 512 * 512
    os.unlink(seg)
    return [(base + o, size, stored) for o, size, stored in out], [base + m for m in s["marks"]]


def events(srv, ident):
    """The parameters of each event ident, read by tests/evlog/evlog_read.py."""
    if not os.path.exists(srv.events_path):
        return []
    r = subprocess.run([sys.executable, EVLOG, srv.events_path], stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
    expect(r.returncode == 0, "the event reader refused the file: %s" % r.stdout)
    out = []
    for line in r.stdout.splitlines():
        f = line.split("|")
        if int(f[3]) == ident:
            out.append([bytes.fromhex(x).decode(errors="replace") for x in f[7:]])
    return out


def lists(tmp, vids, barcodes):
    vt, pt = tempfile.mktemp(dir=tmp), tempfile.mktemp(dir=tmp)
    with open(vt, "wb") as f:
        f.write(b"".join(struct.pack("<I", v) for v in vids))
    with open(pt, "wb") as f:
        f.write(b"".join(struct.pack("<i13s3x", -1, b.encode()) for b in barcodes))
    return ["iNoTapes=%d" % len(vids), "pVTapeList=in=" + vt, "pPTapeList=in=" + pt]


def main():
    srv = Tapecore(BUILD, disk_mib=3072)
    tmp = tempfile.mkdtemp(prefix="tlexp-")
    try:
        srv.add_units(UNITS)
        srv.start()
        r = srv.run([SETUP, "--build", BUILD, "--host", "%d,3" % HOST, "--lib-type", "0", "--slots", "4", "--ie",
                     "1", "--drive", "3", "--tape-bytes", str(TAPE_BYTES), "--tape", "EXP001", "--tape", "EXP002", "--tape", "INC001", "--tape", "BIG001", "--phys-lib", "plib",
                     "--phys-drive", "pd0,plib", "--phys-drive", "lone", "--phys-vid", str(PLIB)])
        if not expect(r.returncode == 0, "vtl-setup: %d %s" % (r.returncode, r.stderr)):
            return
        devs = setup_lines(r.stdout)
        lib = next(v for k, v, _ in devs if k == "library")
        drive = next(v for k, v, _ in devs if k == "drive")
        tape, blank, inc, big = [v for k, v, _ in devs if k == "tape"]
        tape_at = next(a for k, v, a in devs if k == "tape" and v == tape)
        lone = [v for k, v, a in devs if k == "phys_drive" and a.get("library") == "0"][0]
        p = {"lib": srv.root + "/dev/sg-vlib", "nst0": srv.root + "/dev/nst0"}
        env = dict(srv.env, BVSGBRIDGE="%s=%d,client=%d;%s=st:%d,client=%d" % (p["lib"], lib, HOST, p["nst0"], drive,
                                                                              HOST), BUILD_DIR=BUILD)

        # The host's three files, each closed by a file mark.
        want = [os.urandom(4 * 262144 + 1234), (b"export text line %06d\n" * 14000)[:300000], os.urandom(65536)]
        sizes = ["262144", "65536", "512"]
        ok([RUN, "mtx", "-f", p["lib"], "load", "1", "0"], env)
        ok([RUN, "mt", "-f", p["nst0"], "rewind"], env)
        for i, (data, bs) in enumerate(zip(want, sizes)):
            fp = os.path.join(tmp, "file%d" % i)
            with open(fp, "wb") as f:
                f.write(data)
            ok([RUN, "dd", "if=" + fp, "of=" + p["nst0"], "bs=" + bs], env)
        ok([RUN, "mt", "-f", p["nst0"], "rewind"], env)
        ok([RUN, "mtx", "-f", p["lib"], "unload", "1", "0"], env)
        ok([RUN, "mtx", "-f", p["lib"], "transfer", "1", "5"], env)

        def vault_count():
            rc, f = tlecmd(srv, "TLE_GET_VAULT_INFO", "RepID=%d" % REP)
            return int(f.get("VaultInfo.iNoTapesInVault", -1)) if rc == 0 else -1
        if not expect(wait_for(lambda: vault_count() == 1, 60), "the tape reached the vault"):
            return

        # Refusals, before any job: a bad mode, a tape in no vault, an unknown library.
        for args, code in (([PLIB, "iExportMode=3"] + lists(tmp, [tape], ["EXP001"]), 103),
                           ([PLIB, "iExportMode=1"] + lists(tmp, [tape + 50], ["EXP001"]), 103),
                           ([PLIB + 40, "iExportMode=1"] + lists(tmp, [tape], ["EXP001"]), 103)):
            rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % args[0], *args[1:])
            expect(f.get("result") == str(code), "code 42 %s: %s" % (args, f))
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % PLIB, "iExportMode=1", "sJobDesc=e2e export",
                       "ucExportKey=" + KEY, *lists(tmp, [tape], ["EXP001"]))
        if not expect(rc == 0, "code 42: %s" % f):
            return

        def completed():
            with open(srv.mgtd_log, errors="replace") as fl:
                return [line.split() for line in fl if "jobcompleted" in line]
        expect(wait_for(lambda: completed(), 120), "no jobcompleted")
        done = completed()
        expect(len(done) == 1 and done[0][done[0].index("jobcompleted") + 3] == "3", "jobcompleted: %s" % done)
        notice = "Export Operation succeeded. Tape [EXP001] may now be removed from library"

        def log():
            with open(srv.mgtd_log, errors="replace") as fl:
                return fl.read()
        expect(wait_for(lambda: notice in log(), 30), "the operator's notice: %s" % log()[-2000:])

        got = cartridge_files(srv, "EXP001", tmp)
        expect(len(got) == 3, "the cartridge holds %d files" % len(got))
        for i, data in enumerate(want):
            expect(i < len(got) and got[i] == data, "file %d differs (%d bytes back of %d)" %
                   (i, len(got[i]) if i < len(got) else -1, len(data)))

        # Block for block: the host's blocks and marks, in order. The text file's blocks are stored
        # compressed (the drive's compression is on from the start) and python3-lzo restores each to
        # the block the host wrote; the cartridge holds every logical block and each mark in place.
        logical = []
        for data, bs in zip(want, sizes):
            logical += [data[at:at + int(bs)] for at in range(0, len(data), int(bs))] + [None]
        stored, marks = tape_blocks(srv, tape_at, tmp)
        expect(len(stored) == len(logical), "the tape holds %d objects, the host wrote %d" % (len(stored), len(logical)))
        squeezed = [(i, at, size, st, logical[i]) for i, (at, size, st) in enumerate(stored) if st != size]
        expect([x[0] for x in squeezed] == list(range(6, 11)), "objects stored compressed (the text file's are 6 to "
               "10): %s" % [(i, size, st) for i, _, size, st, _ in squeezed])
        if squeezed:
            r = subprocess.run(["/usr/bin/python3", LZO_BLOCKS, srv.backing] +
                               ["%d:%d:%d:%s" % (at, st, size, hashlib.md5(blk or b"").hexdigest())
                                for _, at, size, st, blk in squeezed],
                               stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
            expect(r.returncode == 0, "python3-lzo on the stored blocks:\n" + r.stdout)
        mapped = [at for (at, _, _), blk in zip(stored, logical) if blk is None]
        expect(mapped == marks, "the tape's marks at %s, its map puts them at %s" % (marks, mapped))
        objs = cartridge_objects(srv, "EXP001", tmp)
        expect(len(objs) == len(logical) and all(a == b for a, b in zip(objs, logical)),
               "the cartridge's objects differ from the tape's: %d of %d, first at %s" %
               (len(objs), len(logical), next((i for i, (a, b) in enumerate(zip(objs, logical)) if a != b), None)))

        # A move of both vault tapes, the second blank: one job (the blank one skipped with event
        # 40121), and once it succeeded the moved tape leaves the vault.
        ok([RUN, "mtx", "-f", p["lib"], "transfer", "2", "5"], env)
        expect(wait_for(lambda: vault_count() == 2, 60), "the blank tape reached the vault")
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_LIB", "PLibVID=%d" % PLIB, "iExportMode=2", "sJobDesc=e2e move",
                       *lists(tmp, [tape, blank], ["EXP001", "EXP002"]))
        expect(rc == 0, "code 42 of two tapes: %s" % f)
        expect(events(srv, 40121) == [["EXP002"]], "event 40121: %s" % events(srv, 40121))
        expect(wait_for(lambda: len(completed()) == 2, 120), "the move completed: %s" % completed())
        expect(wait_for(lambda: vault_count() == 1, 30), "the moved tape left the vault: %d" % vault_count())
        got = cartridge_files(srv, "EXP001", tmp, key=False)
        expect(got == want, "the plain copy differs: %s" % [len(x) for x in got])
        expect(len(events(srv, 40025)) == 2, "event 40025: %s" % events(srv, 40025))

        # Incremental export through the library's auto-archive policy: the host's move to the IE
        # element queues the job. The first run copies the whole tape, 30 marks among it (those from
        # the 21st on written immediate); an unchanged tape brought back from the vault and moved out
        # again writes nothing; after the host appends a file the next run LOCATEs the old end.
        rc, f = tlecmd(srv, "TLE_SET_LIB_ARCH_POLICY", "VLibVID=%d" % lib, "PLibVID=%d" % PLIB, "uiAutoArchPolicy=1")
        expect(rc == 0, "code 59: %s" % f)
        ok([SAN_TAPE, "log", "pd0", "on"], srv.env)
        inc_files = [os.urandom(100000), os.urandom(70000), os.urandom(5000)]

        def host_writes(files, append, marks=0):
            ok([RUN, "mtx", "-f", p["lib"], "load", "3", "0"], env)
            ok([RUN, "mt", "-f", p["nst0"], "eod" if append else "rewind"], env)
            for i, data in enumerate(files):
                fp = os.path.join(tmp, "inc%d" % i)
                with open(fp, "wb") as fl:
                    fl.write(data)
                ok([RUN, "dd", "if=" + fp, "of=" + p["nst0"], "bs=65536"], env)
            if marks:
                ok([RUN, "mt", "-f", p["nst0"], "weof", str(marks)], env)
            ok([RUN, "mt", "-f", p["nst0"], "rewind"], env)
            ok([RUN, "mtx", "-f", p["lib"], "unload", "3", "0"], env)

        def to_vault_and_run(n_before):
            ok([RUN, "mtx", "-f", p["lib"], "transfer", "3", "5"], env)
            if expect(wait_for(lambda: len(completed()) == n_before + 1, 120), "auto-archive job %d" % (n_before + 1)):
                last = completed()[-1]
                expect(last[last.index("jobcompleted") + 3] == "3", "incremental run: %s" % last)

        def back_from_vault():
            # The job's notices come before it lets the vault tape go: 110 (locked) until then.
            answers = []

            def imported():
                rc, f = tlecmd(srv, "TLE_VIMPORT_TAPETO_LIB", "VLibVID=%d" % lib, "TapeVID=%d" % inc, "iSlotNo=2")
                answers.append(f.get("result"))
                return rc == 0
            expect(wait_for(imported, 30) and set(answers[:-1]) <= {"110"}, "code 39: %s" % answers)

        def drive_log():
            r = run([SAN_TAPE, "log", "pd0", "show"], srv.env)
            return [ln.split()[3] for ln in r.stdout.decode().splitlines() if " cdb " in ln]

        host_writes(inc_files[:2], False, marks=28)
        to_vault_and_run(len(completed()))
        marks = [c for c in drive_log() if c.startswith("10")]
        expect(len(marks) == 30 and all(c[3] == "0" for c in marks[:20]) and all(c[3] == "1" for c in marks[20:]),
               "WRITE FILEMARKS, immediate from the 21st: %s" % marks)
        objects = (2 + 1) + (2 + 1) + 28  # blocks and marks of the two files, then the marks
        first = cartridge_files(srv, "INC001", tmp, key=False)
        expect(first[:2] == inc_files[:2] and len(first) == 30, "first run: %d files" % len(first))

        back_from_vault()
        ok([SAN_TAPE, "log", "pd0", "off"], srv.env)
        os.unlink(os.path.join(srv.root, "var", "san", "tape", "pd0.log"))
        ok([SAN_TAPE, "log", "pd0", "on"], srv.env)
        to_vault_and_run(len(completed()))
        expect("TLE_INFO: INCEXP: No new data on the virtual tape %d" % inc in srv.trace(), "no new data")
        expect(not [c for c in drive_log() if c[:2] in ("0a", "10", "2b")], "the unchanged tape wrote: %s" % drive_log())

        back_from_vault()
        host_writes(inc_files[2:], True)
        to_vault_and_run(len(completed()))
        locates = [c for c in drive_log() if c.startswith("2b")]
        expect(len(locates) == 1 and int(locates[0][6:14], 16) == objects, "LOCATE to %d: %s" % (objects, locates))
        after = cartridge_files(srv, "INC001", tmp, key=False)
        expect(after[:2] == inc_files[:2] and len(after) == 31 and after[30] == inc_files[2],
               "appended: %d files" % len(after))

        # Code 41 to the stand-alone drive, bit 31 set (ignored): without a cartridge the operator hears
        # of the missing medium and the job waits; once one is inserted it copies the tape.
        blocks = [os.urandom(1 << 19), os.urandom(1 << 19)]
        ok([RUN, "mtx", "-f", p["lib"], "load", "4", "0"], env)
        ok([RUN, "mt", "-f", p["nst0"], "rewind"], env)
        fp = os.path.join(tmp, "big")
        with open(fp, "wb") as fl:
            fl.write(b"".join(blocks))
        ok([RUN, "dd", "if=" + fp, "of=" + p["nst0"], "bs=%d" % (1 << 19)], env)
        ok([RUN, "mt", "-f", p["nst0"], "rewind"], env)
        ok([RUN, "mtx", "-f", p["lib"], "unload", "4", "0"], env)
        ok([RUN, "mtx", "-f", p["lib"], "transfer", "4", "5"], env)
        expect(wait_for(lambda: vault_count() == 3, 60), "the tape reached the vault: %d" % vault_count())
        n_done = len(completed())
        rc, f = tlecmd(srv, "TLE_PHYSEXPORT_TO_DRIVE", "PDriveVID=%d" % lone, "TapeVID=%d" % big,
                       "iExportMode=%d" % (0x80000001 - (1 << 32)), "sJobDesc=e2e drive")
        expect(rc == 0, "code 41: %s" % f)
        expect(wait_for(lambda: "Move Tape to IE after export not supported, ignoring" in srv.trace(), 30),
               "bit 31 ignored with its trace")
        expect(wait_for(lambda: "is currently empty. Please load a tape in drive to continue the job" in log(), 30),
               "the no-medium notice: %s" % log()[-600:])
        ok([SAN_TAPE, "insert", "lone", "0", "BIG001"], srv.env)
        expect(wait_for(lambda: len(completed()) == n_done + 1, 120), "the drive export ended")
        last = completed()[-1]
        expect(last[last.index("jobcompleted") + 3] == "3", "the drive export: %s" % last)
        expect(wait_for(lambda: "The tape may now be removed from drive" in log(), 30), "the drive's notice")
        got = cartridge_files(srv, "BIG001", tmp, key=False)
        expect(got == [b"".join(blocks)], "the drive's cartridge: %s" % [len(x) for x in got])
        expect(vault_count() == 3, "a copy leaves the tape in the vault")

        # The key is nowhere in the clear under the root but on the repository's disk (its job slot
        # holds it wrapped).
        needles = (bytes.fromhex(KEY), KEY.encode(), KEY.upper().encode())
        for dirpath, _, names in os.walk(srv.root):
            for n in names:
                fp = os.path.join(dirpath, n)
                if fp == srv.backing or not os.path.isfile(fp) or os.path.getsize(fp) > (64 << 20):
                    continue
                with open(fp, "rb") as fl:
                    blob = fl.read()
                expect(not any(x in blob for x in needles), "the key in %s" % fp)
        expect(srv.stop() == 0, "tapecore did not stop cleanly")
    finally:
        srv.close()
        shutil.rmtree(tmp, ignore_errors=True)


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
