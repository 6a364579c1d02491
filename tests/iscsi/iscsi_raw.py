#!/usr/bin/env python3
"""A raw iSCSI initiator written from RFC 7143's PDU layout, for what libiscsi never sends: malformed
and out-of-place PDUs, connections dropped mid-command, task management whose answers are counted,
expected lengths that differ from the CDB's (residuals checked byte for byte), floods of idle
connections, and CRC32C header and data digests checked on every PDU.

Usage: iscsi_raw.py HOST PORT TARGET INITIATOR CHECK...   (checks: see CHECKS at the end)
Prints one line per check and exits non-zero when one fails."""
import base64
import hashlib
import os
import select
import socket
import struct
import subprocess
import sys
import time

TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
    TABLE.append(c)


def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for b in data:
        crc = TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283

NO_TAG = 0xFFFFFFFF
HOST, PORT, TARGET, INITIATOR = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


class Closed(Exception):
    pass


def pad4(n):
    return (4 - n % 4) % 4


class Conn:
    def __init__(self, hd=False, dd=False):
        self.s = socket.create_connection((HOST, PORT), timeout=10)
        self.want_hd, self.want_dd = hd, dd
        self.hd = self.dd = False   # in effect after login
        self.cmdsn, self.expstatsn, self.itt = 1, 0, 0x100
        self.isid = os.urandom(6)

    def close(self):
        self.s.close()

    def next_itt(self):
        self.itt += 1
        return self.itt

    def send(self, bhs, data=b"", bad_hd=False, bad_dd=False, cut=None):
        bhs = bytearray(bhs)
        bhs[5:8] = len(data).to_bytes(3, "big")
        out = bytes(bhs)
        if self.hd:
            out += struct.pack("<I", crc32c(bhs) ^ (1 if bad_hd else 0))
        if data:
            body = data + b"\0" * pad4(len(data))
            out += body
            if self.dd:
                out += struct.pack("<I", crc32c(body) ^ (1 if bad_dd else 0))
        self.s.sendall(out[:cut] if cut is not None else out)

    def read_exact(self, n):
        b = b""
        while len(b) < n:
            try:
                k = self.s.recv(n - len(b))
            except (ConnectionResetError, socket.timeout):
                k = b""
            if not k:
                raise Closed()
            b += k
        return b

    def recv(self):
        """One PDU: (header, data); digests are checked here."""
        h = self.read_exact(48)
        ahs = h[4] * 4
        n = int.from_bytes(h[5:8], "big")
        rest = self.read_exact(ahs)
        if self.hd:
            d = struct.unpack("<I", self.read_exact(4))[0]
            assert d == crc32c(h + rest), "bad header digest from the target"
        data = self.read_exact(n + pad4(n)) if n else b""
        if n and self.dd:
            d = struct.unpack("<I", self.read_exact(4))[0]
            assert d == crc32c(data), "bad data digest from the target"
        op = h[0] & 0x3F
        if op in (0x21, 0x22, 0x24, 0x26, 0x3F, 0x20, 0x23) or (op == 0x25 and h[1] & 1):
            self.expstatsn = struct.unpack(">I", h[24:28])[0] + 1
        return h, data[:n]

    def closed(self):
        """True when the target closes the connection (after any PDUs it sends first)."""
        try:
            while True:
                self.recv()
        except Closed:
            return True

    def login_pdu(self, keys, csg=1, nsg=3, transit=True, itt=0, tsih=0, vmin=0, raw=None):
        b = bytearray(48)
        b[0] = 0x43
        b[1] = (0x80 if transit else 0) | (csg << 2) | nsg
        b[3] = vmin
        b[8:14] = self.isid
        b[14:16] = struct.pack(">H", tsih)
        b[16:20] = struct.pack(">I", itt)
        b[24:28] = struct.pack(">I", self.cmdsn)
        b[28:32] = struct.pack(">I", self.expstatsn)
        data = raw if raw is not None else b"".join(k.encode() + b"=" + v.encode() + b"\0" for k, v in keys)
        self.send(b, data)
        h, d = self.recv()
        assert h[0] & 0x3F == 0x23, "not a login response"
        self.last_tsih = struct.unpack(">H", h[14:16])[0]
        return h[36], h[37], dict(kv.split("=", 1) for kv in d.decode().split("\0") if kv)

    def login(self, initiator=None, target=None, immediate=True, initial_r2t=True, **kw):
        keys = [("InitiatorName", initiator or INITIATOR), ("SessionType", "Normal"),
                ("TargetName", target or TARGET),
                ("HeaderDigest", "CRC32C" if self.want_hd else "None"),
                ("DataDigest", "CRC32C" if self.want_dd else "None"),
                ("MaxRecvDataSegmentLength", "65536"), ("ImmediateData", "Yes" if immediate else "No"),
                ("InitialR2T", "Yes" if initial_r2t else "No"),
                ("FirstBurstLength", "65536"), ("MaxBurstLength", "262144")]
        cls, det, got = self.login_pdu(keys, **kw)
        if cls == 0:
            self.hd = got.get("HeaderDigest") == "CRC32C"
            self.dd = got.get("DataDigest") == "CRC32C"
            self.immediate = got.get("ImmediateData") == "Yes"
            self.initial_r2t = got.get("InitialR2T") == "Yes"
        return cls, det, got

    def cmd_bhs(self, cdb, edtl, read=False, write=False, lun=0, itt=None, final=True, cmdsn=None):
        b = bytearray(48)
        b[0] = 0x01
        b[1] = (0x80 if final else 0) | (0x40 if read else 0) | (0x20 if write else 0) | 1
        b[9] = lun
        itt = self.next_itt() if itt is None else itt
        b[16:20] = struct.pack(">I", itt)
        b[20:24] = struct.pack(">I", edtl)
        b[24:28] = struct.pack(">I", self.cmdsn if cmdsn is None else cmdsn)
        b[28:32] = struct.pack(">I", self.expstatsn)
        b[32:32 + len(cdb)] = cdb
        if cmdsn is None:
            self.cmdsn += 1
        return b, itt

    def data_out(self, itt, ttt, offset, data, final=True, datasn=0):
        b = bytearray(48)
        b[0] = 0x05
        b[1] = 0x80 if final else 0
        b[16:20] = struct.pack(">I", itt)
        b[20:24] = struct.pack(">I", ttt)
        b[28:32] = struct.pack(">I", self.expstatsn)
        b[36:40] = struct.pack(">I", datasn)
        b[40:44] = struct.pack(">I", offset)
        return b, data

    def tmf(self, fn, rtt=NO_TAG, lun=0):
        b = bytearray(48)
        b[0] = 0x42
        b[1] = 0x80 | fn
        b[9] = lun
        itt = self.next_itt()
        b[16:20] = struct.pack(">I", itt)
        b[20:24] = struct.pack(">I", rtt)
        b[24:28] = struct.pack(">I", self.cmdsn)
        b[28:32] = struct.pack(">I", self.expstatsn)
        b[32:36] = struct.pack(">I", self.cmdsn - 1)
        return b, itt

    def nop(self, data=b"", itt=None):
        b = bytearray(48)
        b[0] = 0x00
        b[1] = 0x80
        itt = self.next_itt() if itt is None else itt
        b[16:20] = struct.pack(">I", itt)
        b[20:24] = struct.pack(">I", NO_TAG)
        b[24:28] = struct.pack(">I", self.cmdsn)
        b[28:32] = struct.pack(">I", self.expstatsn)
        self.cmdsn += 1
        return b, itt

    def ping(self):
        """A NOP-Out answered: what came before its NOP-In is returned."""
        b, itt = self.nop(b"ping")
        self.send(b, b"ping")
        seen = []
        while True:
            h, d = self.recv()
            if h[0] & 0x3F == 0x20 and struct.unpack(">I", h[16:20])[0] == itt:
                assert d == b"ping", "NOP-In did not echo the data"
                return seen
            seen.append((h, d))

    def command(self, cdb, edtl, read=False, write=False, data=b"", lun=0, immediate=None):
        """One command to its end, with its data as the session allows (immediate data when asked
        and negotiated, the rest on each R2T, never more than data holds): (data read, the last
        PDU's header, its data segment)."""
        send_now = self.immediate if immediate is None else immediate
        imm = data[:min(len(data), 65536)] if send_now else b""
        b, itt = self.cmd_bhs(cdb, edtl, read=read, write=write, lun=lun)
        self.send(b, imm)
        got = bytearray()
        while True:
            h, d = self.recv()
            op = h[0] & 0x3F
            assert struct.unpack(">I", h[16:20])[0] == itt, "a PDU for another task: %r" % h[:4]
            if op == 0x31:
                ttt, off, n = struct.unpack(">III", h[20:24] + h[40:48])
                part = data[off:off + n]
                ob, od = self.data_out(itt, ttt, off, part, final=True)
                self.send(ob, od)
            elif op == 0x25:
                assert struct.unpack(">I", h[40:44])[0] == len(got), "Data-In out of order"
                got += d
                if h[1] & 1:
                    return bytes(got), h, b""
            elif op == 0x21:
                return bytes(got), h, d
            else:
                raise AssertionError("unexpected opcode 0x%x" % op)

    def scsi(self, cdb, edtl=0, read=False, data=None, lun=0):
        """One command to its end: (status, sense key, asc, data read)."""
        b, itt = self.cmd_bhs(cdb, edtl if data is None else len(data), read=read, write=data is not None, lun=lun)
        self.send(b)
        got = bytearray()
        sent = 0
        while True:
            h, d = self.recv()
            op = h[0] & 0x3F
            assert struct.unpack(">I", h[16:20])[0] == itt, "a PDU for another task: %r" % h[:4]
            if op == 0x31:   # R2T
                ttt, off, n = struct.unpack(">III", h[20:24] + h[40:48])
                assert off == sent
                step = 65536
                while n:
                    k = min(step, n)
                    ob, od = self.data_out(itt, ttt, off, data[off:off + k], final=k == n)
                    self.send(ob, od)
                    off += k
                    n -= k
                sent = off
            elif op == 0x25:
                off = struct.unpack(">I", h[40:44])[0]
                assert off == len(got), "Data-In out of order"
                got += d
                if h[1] & 1:
                    return h[3], 0, 0, bytes(got)
            elif op == 0x21:
                key = asc = 0
                if len(d) >= 2 + 14:
                    sense = d[2:]
                    key, asc = sense[2] & 0x0F, sense[12]
                return h[3], key, asc, bytes(got)
            else:
                raise AssertionError("unexpected opcode 0x%x" % op)


def rw10(op, lba, blocks):
    return struct.pack(">BBIBHB", op, 0, lba, 0, blocks, 0)


def rw6(op, lba, blocks):
    return struct.pack(">BBHBB", op, (lba >> 16) & 0x1F, lba & 0xFFFF, blocks & 0xFF, 0)


def sense_of(d):
    """(key, asc, ascq) of a SCSI Response's data segment."""
    if len(d) < 2 + 14:
        return None
    s = d[2:]
    return s[2] & 0x0F, s[12], s[13]


def read_blocks(c, lba, n, lun=0):
    st, key, asc, d = c.scsi(rw10(0x28, lba, n), n * 512, read=True, lun=lun)
    assert st == 0 and len(d) == n * 512, "READ(10) at %d: %x/%x/%x" % (lba, st, key, asc)
    return d


def write_blocks(c, lba, data, lun=0):
    st, key, asc, _ = c.scsi(rw10(0x2A, lba, len(data) // 512), data=data, lun=lun)
    assert st == 0, "WRITE(10) at %d: %x/%x/%x" % (lba, st, key, asc)


def logged_in(hd=False, dd=False, isid=None, **kw):
    c = Conn(hd, dd)
    if isid is not None:
        c.isid = isid
    cls, det, _ = c.login(**kw)
    assert cls == 0, "login failed: %d/%d" % (cls, det)
    st, key, asc, _ = c.scsi(b"\0" * 6)   # a new attachment starts with a unit attention
    assert st == 0 or (st, key) == (2, 6), "TEST UNIT READY: %x/%x/%x" % (st, key, asc)
    return c


def expect_reject_and_close(c, reason):
    """The Reject, then the end of the connection."""
    h, d = c.recv()
    assert h[0] & 0x3F == 0x3F and h[2] == reason, "want Reject 0x%x, got op 0x%x reason 0x%x" % (
        reason, h[0] & 0x3F, h[2])
    assert len(d) == 48, "Reject must carry the rejected header"
    assert c.closed(), "the connection stayed open"


# ---- checks ----

def check_digests():
    c = logged_in(hd=True, dd=True)
    assert c.hd and c.dd, "CRC32C digests not negotiated"
    pattern = os.urandom(40 * 512)
    st, _, _, _ = c.scsi(rw10(0x2A, 100, 40), data=pattern)
    assert st == 0, "WRITE(10) with digests: status 0x%x" % st
    st, _, _, got = c.scsi(rw10(0x28, 100, 40), 40 * 512, read=True)
    assert st == 0 and got == pattern, "READ(10) with digests: data differs"
    # A corrupted data digest on immediate data: Reject (data digest error), then the connection ends.
    b, _ = c.cmd_bhs(rw10(0x2A, 100, 1), 512, write=True)
    c.send(b, b"\xAA" * 512, bad_dd=True)
    expect_reject_and_close(c, 0x02)
    c = logged_in(hd=True, dd=True)
    b, _ = c.nop()
    c.send(b, bad_hd=True)
    assert c.closed(), "a bad header digest did not end the connection"


def check_before_login():
    c = Conn()
    b, _ = c.cmd_bhs(b"\0" * 6, 0)
    c.send(b)
    h, _ = c.recv()
    assert h[0] & 0x3F == 0x23 and h[36] == 2 and h[37] == 0x0B, "a command before login was not refused"
    assert c.closed()


def check_bad_logins():
    cases = [
        ("unknown target", dict(target="iqn.2024-01.test.tapecore:none"), (2, 3)),
        ("unassigned initiator", dict(initiator="iqn.1994-05.test.host:nobody"), (2, 2)),
        ("a session to add a connection to", dict(tsih=7), (2, 0x0A)),
        ("a version above 0", dict(vmin=1), (2, 5)),
    ]
    for what, kw, want in cases:
        c = Conn()
        cls, det, _ = c.login(**kw)
        assert (cls, det) == want, "%s: got %d/%d" % (what, cls, det)
        assert c.closed(), what
    tsihs = set()
    for _ in range(2):
        c = Conn()
        cls, det, _ = c.login()
        tsihs.add(c.last_tsih)
        c.close()
    assert len(tsihs) == 2 and 0 not in tsihs, "sessions share a TSIH: %r" % tsihs
    c = Conn()
    cls, det, _ = c.login_pdu([], raw=b"InitiatorName\0garbage\0")
    assert cls == 2, "keys without '=' were taken"
    assert c.closed()
    # A login data segment beyond the 8192 bytes of the login phase.
    c = Conn()
    b = bytearray(48)
    b[0], b[1] = 0x43, 0x87
    try:
        c.send(b, b"X=" + b"y" * 9000 + b"\0")
    except OSError:
        pass
    h, _ = c.recv()
    assert h[36] == 2
    assert c.closed()


def check_unknown_opcode():
    c = logged_in()
    b = bytearray(48)
    b[0] = 0x1A
    b[16:20] = struct.pack(">I", 0x55)
    c.send(b)
    h, d = c.recv()
    assert h[0] & 0x3F == 0x3F and h[2] == 0x05 and d[:1] == b"\x1a", "unknown opcode not rejected"
    assert c.ping() == [], "the session did not go on after the Reject"
    c.close()


def check_unknown_lun():
    c = logged_in()
    st, key, asc, _ = c.scsi(b"\0" * 6, lun=9)
    assert (st, key, asc) == (2, 5, 0x25), "TEST UNIT READY on LUN 9: %x/%x/%x" % (st, key, asc)
    st, _, _, d = c.scsi(bytes([0x12, 0, 0, 0, 36, 0]), 36, read=True, lun=9)
    assert st == 0 and d[0] == 0x7F, "INQUIRY on LUN 9 must answer qualifier 3"
    c.close()


def check_oversized_segment():
    c = logged_in()
    b, _ = c.nop()
    try:
        c.send(b, b"z" * (262144 + 4))
    except OSError:
        pass   # the target may close before it has taken it all
    expect_reject_and_close(c, 0x09)


def check_dataout_for_no_command():
    c = logged_in()
    b, d = c.data_out(0x777, NO_TAG, 0, b"q" * 512)
    c.send(b, d)
    expect_reject_and_close(c, 0x09)


def pending_write(c, blocks=8, lba=0):
    """A WRITE(10) waiting for the data its R2T asks for: (itt, ttt)."""
    b, itt = c.cmd_bhs(rw10(0x2A, lba, blocks), blocks * 512, write=True)
    c.send(b)
    h, _ = c.recv()
    assert h[0] & 0x3F == 0x31, "no R2T"
    return itt, struct.unpack(">I", h[20:24])[0]


def check_out_of_place_after_r2t():
    """What a write waiting for its data must not get: each is rejected and ends the connection,
    and the write never runs on such data (RFC 7143 at error recovery level 0)."""
    lba = 22000
    cases = [
        ("Data-Out with another tag", lambda c, itt, ttt: [c.data_out(itt, ttt ^ 0x5A5A, 0, b"w" * 4096)]),
        ("Data-Out beyond the R2T", lambda c, itt, ttt: [c.data_out(itt, ttt, 0, b"w" * 8192)]),
        ("Data-Out at another offset", lambda c, itt, ttt: [c.data_out(itt, ttt, 512, b"w" * 512)]),
        ("Data-Out with DataSN 1 first", lambda c, itt, ttt: [c.data_out(itt, ttt, 0, b"w" * 4096, datasn=1)]),
        ("Data-Out skipping a DataSN",
         lambda c, itt, ttt: [c.data_out(itt, ttt, 0, b"w" * 2048, final=False),
                              c.data_out(itt, ttt, 2048, b"w" * 2048, datasn=2)]),
        ("Data-Out repeating a DataSN",
         lambda c, itt, ttt: [c.data_out(itt, ttt, 0, b"w" * 2048, final=False),
                              c.data_out(itt, ttt, 2048, b"w" * 2048, datasn=0)]),
        ("a command reusing the ITT",
         lambda c, itt, ttt: [(c.cmd_bhs(rw10(0x28, 0, 1), 512, read=True, itt=itt)[0], b"")]),
    ]
    for what, make in cases:
        c = logged_in()
        itt, ttt = pending_write(c, lba=lba)
        for b, d in make(c, itt, ttt):
            c.send(b, d)
        try:
            expect_reject_and_close(c, 0x09)
        except AssertionError as e:
            raise AssertionError("%s: %s" % (what, e))
    c = logged_in()
    assert b"w" not in read_blocks(c, lba, 8), "a write ran on data out of place"
    c.close()


def check_residuals():
    """RFC 7143 11.4.5: the smaller of the expected length and the CDB's runs, and the SCSI Response
    (or the last Data-In) says which was larger and by how much, checked byte for byte; with and
    without immediate data, and the blocks written, or left as they were, read back."""
    U, O = 0x02, 0x04
    # what, CDB at an LBA, expected length, read, status, sense, residual flag and count, Data-In
    # bytes, blocks written
    cases = [
        ("READ(10) of 1 block, 1024 expected", lambda l: rw10(0x28, l, 1), 1024, True, 0, None, U, 512, 512, 0),
        ("READ(10) of 2 blocks, 512 expected", lambda l: rw10(0x28, l, 2), 512, True, 0, None, O, 512, 512, 0),
        ("READ(10) of 1 block, none expected", lambda l: rw10(0x28, l, 1), 0, True, 0, None, O, 512, 0, 0),
        ("READ(6) of 256 blocks, 512 expected", lambda l: rw6(0x08, l, 0), 512, True, 0, None, O, 255 * 512,
         512, 0),
        ("TEST UNIT READY, 512 expected", lambda l: bytes(6), 512, True, 0, None, U, 512, 0, 0),
        ("WRITE(10) of 1 block, 1024 sent", lambda l: rw10(0x2A, l, 1), 1024, False, 0, None, U, 512, 0, 1),
        ("WRITE(10) of 2 blocks, 512 sent", lambda l: rw10(0x2A, l, 2), 512, False, 0, None, O, 512, 0, 1),
        ("WRITE(10) of 1 block, none sent", lambda l: rw10(0x2A, l, 1), 0, False, 0, None, O, 512, 0, 0),
        ("WRITE(10) of 1 block, 200 bytes sent", lambda l: rw10(0x2A, l, 1), 200, False, 0, None, O, 312, 0, 0),
        ("WRITE(6) of 2 blocks, 512 sent", lambda l: rw6(0x0A, l, 2), 512, False, 0, None, O, 512, 0, 1),
        ("WRITE(6) of 1 block, 200 bytes sent", lambda l: rw6(0x0A, l, 1), 200, False, 2, (5, 0x24, 0), O, 312,
         0, 0),
    ]
    old = b"\xEE" * 1536
    for imm in (True, False):
        c = logged_in(immediate=imm)
        for i, (what, cdb, edtl, read, status, sense, flag, resid, din, written) in enumerate(cases):
            if read and not imm:
                continue   # immediate data does not touch reads
            what = "%s (immediate data %s)" % (what, "on" if imm else "off")
            lba = 20000 + (i + 20 * imm) * 4
            write_blocks(c, lba, old)
            data = bytes([0x30 + i]) * edtl if not read else b""
            got, h, d = c.command(cdb(lba), edtl, read=read, write=not read, data=data)
            assert len(got) == din, "%s: %d bytes read" % (what, len(got))
            assert got == old[:din], "%s: the data read differs" % what
            if h[0] & 0x3F == 0x25:
                assert status == 0 and din, "%s: status in a Data-In" % what
                want = bytes([0x25, 0x81 | flag, 0, 0])
            else:
                want = bytes([0x21, 0x80 | flag, 0, status])
                assert h[40:44] == bytes(4), "%s: a bidirectional residual" % what
                assert sense_of(d) == sense, "%s: sense %r" % (what, sense_of(d))
            assert h[:4] == want, "%s: header %s, want %s" % (what, h[:4].hex(), want.hex())
            assert h[44:48] == struct.pack(">I", resid), "%s: residual %s, want %d" % (what, h[44:48].hex(), resid)
            back = read_blocks(c, lba, 3)
            want_blocks = data[:written * 512] + old[written * 512:]
            assert back == want_blocks, "%s: blocks after the command differ" % what
        c.close()


def check_excess_data():
    """More data than the command may have is not taken, and the command is not run: immediate data
    beyond the expected length or where none was negotiated, unsolicited Data-Out beyond it; each is
    answered CHECK CONDITION with RFC 7143's sense (11.4.7.2), and the session goes on."""
    lba = 21000
    cases = [
        ("immediate data beyond the expected length", dict(), True, 1024, (0x0B, 0x0C, 0x0D)),
        ("unsolicited Data-Out beyond the expected length", dict(initial_r2t=False), False, 1024,
         (0x0B, 0x0C, 0x0D)),
        ("immediate data where none was negotiated", dict(immediate=False), True, 512, (0x0B, 0x0C, 0x0C)),
    ]
    for what, login, imm, n, want in cases:
        c = logged_in(**login)
        write_blocks(c, lba, b"\xEE" * 512)
        b, itt = c.cmd_bhs(rw10(0x2A, lba, 1), 512, write=True, final=imm)
        c.send(b, b"\x55" * n if imm else b"")
        if not imm:
            ob, od = c.data_out(itt, NO_TAG, 0, b"\x55" * n)
            c.send(ob, od)
        h, d = c.recv()
        assert h[0] & 0x3F == 0x21 and h[3] == 2, "%s: op 0x%x status 0x%x" % (what, h[0] & 0x3F, h[3])
        assert sense_of(d) == want, "%s: sense %r" % (what, sense_of(d))
        assert read_blocks(c, lba, 1) == b"\xEE" * 512, "%s: the block was written" % what
        assert c.ping() == [], what
        c.close()


RESERVE6, RELEASE6 = bytes([0x16, 0, 0, 0, 0, 0]), bytes([0x17, 0, 0, 0, 0, 0])


def check_reinstatement():
    """A login with TSIH 0 and the ISID of a session that exists closes that session first (RFC 7143
    6.3.5), which lets go of its reservation: the new session reserves at once. Another ISID of the
    same initiator is another session, and stays."""
    old = logged_in()
    assert old.scsi(RESERVE6)[0] == 0, "the first session could not reserve"
    other = logged_in()
    assert other.scsi(RESERVE6)[0] == 0x18, "a session of another ISID reserved beside the first"
    new = logged_in(isid=old.isid)
    assert ends_soon(old), "the earlier session of that ISID stayed open"
    st, key, asc, _ = new.scsi(RESERVE6)
    assert st == 0, "the new session could not reserve: %x/%x/%x" % (st, key, asc)
    assert other.scsi(RESERVE6)[0] == 0x18, "the session of another ISID reserved beside the new one"
    assert new.scsi(RELEASE6)[0] == 0
    other.close()
    new.close()


def check_window_closes():
    """MaxCmdSN counts the commands in flight: 32 writes waiting for data close the window, and a
    command sent into the closed window is not taken."""
    c = logged_in()
    for _ in range(32):
        b, itt = c.cmd_bhs(rw10(0x2A, 0, 8), 4096, write=True)
        c.send(b)
        h, _ = c.recv()
        assert h[0] & 0x3F == 0x31, "no R2T"
    exp, mx = struct.unpack(">II", h[28:36])
    assert mx == (exp - 1) & 0xFFFFFFFF, "window still open: ExpCmdSN %d MaxCmdSN %d" % (exp, mx)
    b, _ = c.cmd_bhs(b"\0" * 6, 0)
    c.send(b)
    b, itt = c.nop()
    b[0] |= 0x40   # immediate: it needs no room
    c.cmdsn -= 1
    c.send(b)
    h, _ = c.recv()
    assert h[0] & 0x3F == 0x20, "the command sent into the closed window was answered (op 0x%x)" % (h[0] & 0x3F)
    c.close()


def check_stalled_reader():
    """An initiator that stops reading holds up no other session."""
    stalled = logged_in()
    stalled.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    for i in range(4):
        b, _ = stalled.cmd_bhs(rw10(0x28, i * 8192, 8192), 8192 * 512, read=True)
        stalled.send(b)
    time.sleep(0.5)
    other = logged_in()
    for i in range(8):
        st, key, asc, d = other.scsi(rw10(0x28, (i % 4) * 8192, 8192), 8192 * 512, read=True)
        assert st == 0 and len(d) == 8192 * 512, "another session: %x/%x/%x, %d bytes" % (st, key, asc, len(d))
    other.close()
    stalled.close()


def check_data_in_bursts():
    """A read longer than MaxBurstLength (256 KiB here) comes in sequences: F at every burst."""
    c = logged_in()
    b, itt = c.cmd_bhs(rw10(0x28, 0, 1200), 1200 * 512, read=True)
    c.send(b)
    ends, got = [], 0
    while True:
        h, d = c.recv()
        got += len(d)
        if h[1] & 0x80:
            ends.append(got)
        if h[1] & 1:
            break
    assert ends == [262144, 524288, 600 * 1024], "sequence ends at %r" % ends
    c.close()


def check_cmdsn_window():
    c = logged_in()
    b, itt = c.cmd_bhs(b"\0" * 6, 0, cmdsn=c.cmdsn + 1000)
    c.send(b)
    seen = c.ping()
    assert seen == [], "a command outside the CmdSN window was answered"
    assert c.scsi(b"\0" * 6)[0] in (0, 2)
    c.close()


def check_drops():
    """Connections that end in the middle of a command, in every state a command can be in."""
    c = logged_in()   # waiting for solicited data
    itt, ttt = pending_write(c, 2048)
    ob, od = c.data_out(itt, ttt, 0, b"d" * 65536, final=False)
    c.send(ob, od)
    c.close()
    c = logged_in()   # running in the server
    for i in range(4):
        b, _ = c.cmd_bhs(rw10(0x28, i * 8192, 8192), 8192 * 512, read=True)
        c.send(b)
    c.close()
    c = logged_in()   # half a header
    b, _ = c.cmd_bhs(rw10(0x28, 0, 8), 4096, read=True)
    c.send(b, cut=20)
    c.close()
    c = logged_in()   # half a data segment
    b, _ = c.cmd_bhs(rw10(0x2A, 0, 64), 64 * 512, write=True)
    c.send(b, b"h" * (64 * 512), cut=48 + 1000)
    c.close()
    c = Conn()        # during login
    c.s.sendall(b"\x43\x87")
    c.close()


def check_abort_gathering():
    """ABORT TASK of a write still waiting for its data: answered once, by the abort."""
    c = logged_in()
    itt, ttt = pending_write(c)
    b, titt = c.tmf(1, rtt=itt)
    c.send(b)
    h, _ = c.recv()
    assert h[0] & 0x3F == 0x22 and h[2] == 0, "ABORT TASK: response %d" % h[2]
    # An initiator may still answer the R2T it had: that data is dropped, not taken as an error.
    b, d = c.data_out(itt, ttt, 0, b"w" * 4096)
    c.send(b, d)
    assert c.ping() == [], "the aborted write was answered as well"
    b, _ = c.tmf(1, rtt=0x9999)
    c.send(b)
    h, _ = c.recv()
    assert h[2] == 1, "ABORT TASK of no task: response %d" % h[2]
    b, _ = c.tmf(1, rtt=itt, lun=7)
    c.send(b)
    h, _ = c.recv()
    assert h[2] == 2, "ABORT TASK on no LUN: response %d" % h[2]
    b, _ = c.tmf(7)
    c.send(b)
    h, _ = c.recv()
    assert h[2] == 5, "TARGET COLD RESET: response %d" % h[2]
    c.close()


def check_abort_running(fn):
    """Big reads followed at once by the function: every read is answered exactly once, by its own
    status or by the abort, and the session goes on (the ITT may be used again)."""
    c = logged_in()
    itts = []
    for i in range(3):
        b, itt = c.cmd_bhs(rw10(0x28, i * 8192, 8192), 8192 * 512, read=True)
        itts.append(itt)
        c.send(b)
    b, titt = c.tmf(fn, rtt=itts[0])
    c.send(b)
    aborted = itts[:1] if fn == 1 else itts
    answered = {i: 0 for i in itts}
    resp = None

    def count(h):
        op, itt = h[0] & 0x3F, struct.unpack(">I", h[16:20])[0]
        if op == 0x22:
            return h[2]
        if op == 0x21 or (op == 0x25 and h[1] & 1):
            answered[itt] += 1
        else:
            assert op == 0x25, "unexpected opcode 0x%x" % op
        return None

    while resp is None:
        resp = count(c.recv()[0])
    # What was not aborted finishes; then nothing more may come for what was.
    while any(answered[i] == 0 for i in itts if i not in aborted):
        count(c.recv()[0])
    for h, _ in c.ping():
        count(h)
    for itt in itts:
        if itt not in aborted:
            assert answered[itt] == 1, "task 0x%x (not aborted) answered %d times" % (itt, answered[itt])
        elif fn == 1:
            # Function complete: aborted, never answered; task does not exist: it had finished.
            assert (resp, answered[itt]) in ((0, 0), (1, 1)), "ABORT TASK response %d, task answered %d times" % (
                resp, answered[itt])
        else:
            assert answered[itt] <= 1, "task 0x%x answered %d times" % (itt, answered[itt])
    assert fn == 1 or resp == 0, "reset: response %d" % resp
    # The reset reached the server: the next command hears of it.
    if fn != 1:
        st, key, asc, _ = c.scsi(b"\0" * 6)
        assert (st, key, asc) == (2, 6, 0x29), "no unit attention after the reset: %x/%x/%x" % (st, key, asc)
    b, _ = c.cmd_bhs(rw10(0x28, 0, 1), 512, read=True, itt=itts[0])
    c.send(b)
    h, d = c.recv()
    while not (h[0] & 0x3F == 0x21 or (h[0] & 0x3F == 0x25 and h[1] & 1)):
        h, d = c.recv()
    assert struct.unpack(">I", h[16:20])[0] == itts[0], "the aborted ITT could not be used again"
    c.close()


def chap_login(user, secret, algs="5", encoding="0b", mutual=False, tamper=False):
    """CHAP (RFC 7143 12.1.3) through to the full feature phase: (class, detail) of the last step."""
    c = Conn()
    base = [("InitiatorName", "iqn.1994-05.test.host:roamer"), ("SessionType", "Normal"), ("TargetName", TARGET)]
    cls, det, got = c.login_pdu(base + [("AuthMethod", "CHAP,None")], csg=0, nsg=1)
    if cls or got.get("AuthMethod") != "CHAP":
        return c, (cls, det) if cls else (-1, 0)
    cls, det, got = c.login_pdu([("CHAP_A", algs)], csg=0, nsg=1, transit=False)
    if cls:
        return c, (cls, det)
    ident, challenge = int(got["CHAP_I"]), bytes.fromhex(got["CHAP_C"][2:])
    resp = hashlib.md5(bytes([ident]) + secret.encode() + challenge).digest()
    if tamper:
        resp = bytes([resp[0] ^ 1]) + resp[1:]
    value = "0b" + base64.b64encode(resp).decode() if encoding == "0b" else "0x" + resp.hex()
    keys = [("CHAP_N", user), ("CHAP_R", value)]
    if mutual:
        keys += [("CHAP_I", "7"), ("CHAP_C", "0x" + os.urandom(16).hex())]
    cls, det, got = c.login_pdu(keys, csg=0, nsg=1)
    if cls:
        return c, (cls, det)
    cls, det, got = c.login_pdu([("HeaderDigest", "None"), ("DataDigest", "None")], csg=1, nsg=3)
    return c, (cls, det)


def check_chap():
    user, secret = os.environ["ISCSI_RAW_USER"], os.environ["ISCSI_RAW_SECRET"]
    for encoding in ("0b", "0x"):   # base64 and hexadecimal responses
        c, res = chap_login(user, secret, encoding=encoding)
        assert res == (0, 0), "CHAP with a %s response: %r" % (encoding, res)
        st = c.scsi(b"\0" * 6)[0]
        assert st in (0, 2), "no command after a CHAP login"
        c.close()
    cases = [("a wrong response", dict(tamper=True)), ("a mutual CHAP request", dict(mutual=True)),
             ("no MD5", dict(algs="7")), ("an unlisted user", dict(user="mallory"))]
    for what, kw in cases:
        args = dict(user=user, secret=secret)
        args.update(kw)
        c, res = chap_login(**args)
        assert res == (2, 1), "%s: %r (want authentication failure)" % (what, res)
        assert c.closed(), what


def conf(*args):
    subprocess.run([os.environ["ISCSI_CONF"]] + list(args), check=True)


def ends_soon(c):
    c.s.settimeout(5)
    return c.closed()


def ctl(*args):
    subprocess.run([os.environ["ISCSI_CTL"]] + list(args), check=True, stdout=subprocess.DEVNULL)


def status(c, cdb=bytes(6), lun=0):
    """(status, key, asc, ascq) of one command without data."""
    _, h, d = c.command(cdb, 0, lun=lun)
    k = sense_of(d)
    return (h[3],) + (k if k else (0, 0, 0))


def report_luns(c):
    got, h, _ = c.command(bytes([0xA0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0]), 1024, read=True)
    assert h[3] == 0, "REPORT LUNS: status 0x%x" % h[3]
    n = struct.unpack(">I", got[:4])[0]
    return [got[8 + i + 1] for i in range(0, n, 8)]


def first_change(c, lun, quiet=(0, 0, 0, 0)):
    """Commands on the LUN until the answer differs from quiet (5 s at most): that answer."""
    for _ in range(100):
        st = status(c, lun=lun)
        if st != quiet:
            return st
        time.sleep(0.05)
    return st


LUNS_CHANGED = (2, 6, 0x3F, 0x0E)


def check_access_revoked():
    """A session whose access is taken away ends. One whose device is unassigned goes on without it
    and hears of the change (REPORTED LUNS DATA HAS CHANGED, 6/3Fh/0Eh) on its next command, and so
    when the device comes back; a change of a LUN's rights ends it; a change it does not use leaves
    it as it was. LUN 1 (read-only) stays assigned throughout."""
    c = logged_in()
    conf("deny", INITIATOR, TARGET, "2")
    assert ends_soon(c), "the session outlived the loss of its access"
    conf("allow", INITIATOR, TARGET, "2")
    c = logged_in()
    assert status(c, lun=1)[0] in (0, 2)   # its own unit attention
    conf("unassign-dev", TARGET, "1")
    assert first_change(c, 1) == LUNS_CHANGED, "no unit attention when LUN 0 went"
    assert report_luns(c) == [1], "REPORT LUNS after LUN 0 went: %r" % report_luns(c)
    assert status(c, lun=0)[:3] == (2, 5, 0x25), "LUN 0 still answers after it went"
    assert status(c, lun=1) == (0, 0, 0, 0), "the unit attention was told twice"
    conf("assign-dev", TARGET, "1", "0", "2")
    assert first_change(c, 1) == LUNS_CHANGED, "no unit attention when LUN 0 came back"
    assert report_luns(c) == [0, 1]
    assert status(c, lun=0)[:3] == (2, 6, 0x29), "LUN 0's new attachment has no unit attention"
    assert status(c, lun=0) == (0, 0, 0, 0)
    conf("initiator", "9", "2", "iqn.1994-05.test.host:other", "-")   # a change that takes nothing
    time.sleep(0.3)
    assert status(c, lun=0) == (0, 0, 0, 0), "a change the session does not use reached it"
    conf("assign-dev", TARGET, "1", "0", "0")
    assert ends_soon(c), "the session outlived a change of its LUN's rights"
    conf("assign-dev", TARGET, "1", "0", "2")


def check_lun_rights():
    """The LUN's attribute is the attach mode: LUN 1 (read-only, 0) refuses writes with DATA PROTECT
    27h/82h and leaves its blocks alone, though the client may write elsewhere; its mode page says
    write-protected. LUN 2 (exclusive, 0x402) is served to one session at a time; another session sees it
    and is answered RESERVATION CONFLICT until the holder has gone."""
    backing, at = os.environ["ISCSI_RAW_BACKING"], int(os.environ["ISCSI_RAW_LUN1_BLOCK"]) * 512
    with open(backing, "rb") as f:
        f.seek(at)
        before = f.read(4096)
    c = logged_in()
    assert status(c, lun=1)[0] in (0, 2)
    got, h, d = c.command(rw10(0x2A, 0, 8), 4096, write=True, data=b"\x77" * 4096, lun=1)
    assert h[3] == 2 and sense_of(d) == (7, 0x27, 0x82), "WRITE(10) to the read-only LUN: %x %r" % (
        h[3], sense_of(d))
    with open(backing, "rb") as f:
        f.seek(at)
        assert f.read(4096) == before, "the refused write reached the disk"
    assert read_blocks(c, 0, 8, lun=1) == before
    write_blocks(c, 30000, b"\x78" * 512)   # LUN 0 is shared and writable by the same client
    for lun, dsp in ((1, 0x90), (0, 0x10)):
        got, h, _ = c.command(bytes([0x1A, 0x08, 0x3F, 0, 192, 0]), 192, read=True, lun=lun)
        assert h[3] == 0 and got[2] == dsp, "MODE SENSE(6) on LUN %d: device-specific 0x%x" % (lun, got[2])
    c.close()
    conf("assign-dev", TARGET, "3", "2", "0x402")
    first = logged_in()
    assert report_luns(first) == [0, 1, 2], "the exclusive LUN is not served: %r" % report_luns(first)
    second = logged_in(initiator=os.environ["ISCSI_RAW_OTHER"])
    # The LUN exists for the second session too, but the holder has it alone: RESERVATION CONFLICT,
    # never the 5/25h of a LUN that is not there.
    assert report_luns(second) == [0, 1, 2], "the exclusive LUN is not named: %r" % report_luns(second)
    assert status(second, lun=2) == (0x18, 0, 0, 0), "a second session on the exclusive LUN: %r" % (
        status(second, lun=2),)
    assert status(second, lun=1)[:3] == (2, 6, 0x29)   # its attachment's own
    first.close()
    # Once the holder let go, the other session's next command attaches it: its own power-on attention.
    got = first_change(second, 2, quiet=(0x18, 0, 0, 0))
    assert got[:3] == (2, 6, 0x29), "the exclusive LUN after its holder went: %r" % (got,)
    assert status(second, lun=2) == (0, 0, 0, 0)
    assert report_luns(second) == [0, 1, 2]
    second.close()
    conf("unassign-dev", TARGET, "3")


def check_lun_appears():
    """A host logged in before its device exists sees the LUN once the device is added (the target
    tries each second), after REPORTED LUNS DATA HAS CHANGED."""
    t2 = TARGET + "-later"
    conf("target", t2, "7")
    conf("assign-dev", t2, "5", "0", "2")
    conf("allow", INITIATOR, t2, "2")
    c = Conn()
    cls, det, _ = c.login(target=t2)
    assert cls == 0, "login to a target without its device: %d/%d" % (cls, det)
    assert report_luns(c) == []
    assert status(c)[:3] == (2, 5, 0x25)
    first = int(os.environ["ISCSI_RAW_LUN5_BLOCK"])
    ctl("add-vdisk", "5", os.environ["ISCSI_RAW_GUID"], str(first), str(first + 511))
    ctl("add-client", "5", "7", "0x402")
    assert first_change(c, 0, quiet=(2, 5, 0x25, 0)) == LUNS_CHANGED, "the new device was not announced"
    assert report_luns(c) == [0]
    assert status(c)[:3] == (2, 6, 0x29)
    assert status(c) == (0, 0, 0, 0)
    c.close()
    conf("remove-target", t2)


def no_pdu_within(c, seconds):
    return not select.select([c.s], [], [], seconds)[0]


def check_abort_held():
    """ABORT TASK, ABORT TASK SET and CLEAR TASK SET of reads held in the server (their back-end I/O held by the
    kernel stand-in): answered Function complete only once the server completed them, the reads
    never answered, and no device reset: the reservation of the host that aborted holds, and no
    attachment hears a unit attention."""
    guid = os.environ["ISCSI_RAW_GUID"]
    x = logged_in(initiator=os.environ["ISCSI_RAW_OTHER"])
    y = logged_in()
    assert status(y) == (0, 0, 0, 0) and status(x) == (0, 0, 0, 0)
    assert x.scsi(RESERVE6)[0] == 0
    for fn, n in ((1, 1), (2, 3), (3, 2)):
        ctl("hold", guid, "on")
        try:
            itts = []
            for i in range(n):
                b, itt = x.cmd_bhs(rw10(0x28, i * 8, 8), 4096, read=True)
                x.send(b)
                itts.append(itt)
            b, _ = x.tmf(fn, rtt=itts[0])
            x.send(b)
            assert no_pdu_within(x, 0.5), "function %d answered while its task was held in the server" % fn
        finally:
            ctl("hold", guid, "off")
        h, _ = x.recv()
        assert h[0] & 0x3F == 0x22 and h[2] == 0, "function %d: op 0x%x response %d" % (fn, h[0] & 0x3F, h[2])
        assert x.ping() == [], "an aborted read was answered"
    # The disk reports a unit attention ahead of a reservation conflict: the conflict alone shows
    # both that the reservation holds and that no unit attention waits.
    assert status(y) == (0x18, 0, 0, 0), "the other host: %r (want RESERVATION CONFLICT only)" % (status(y),)
    assert status(x) == (0, 0, 0, 0), "the host that aborted heard a unit attention"
    assert x.scsi(RELEASE6)[0] == 0
    x.close()
    y.close()


def check_buffer_bound():
    """A session holds at most 32 MiB of data buffers: one 16 MiB command (the most a tape WRITE(6)
    carries) runs, and two fit at once; a third command while both are held in the server is told
    TASK SET FULL; a command whose transfer alone passes the bound is refused with INVALID FIELD IN
    CDB instead of being given a buffer. The session goes on."""
    guid = os.environ["ISCSI_RAW_GUID"]
    c = logged_in()
    big = 16 << 20
    st, key, asc, d = c.scsi(rw10(0x28, 0, big // 512), big, read=True)
    assert st == 0 and len(d) == big, "a 16 MiB READ(10): %x/%x/%x, %d bytes" % (st, key, asc, len(d))
    got, h, sense = c.command(rw10(0x28, 0, 8), 40 << 20, read=True)
    assert h[3] == 2 and sense_of(sense) == (5, 0x24, 0) and not got, "40 MiB expected: status 0x%x %r" % (
        h[3], sense_of(sense))
    ctl("hold", guid, "on")
    try:
        held = []
        for _ in range(2):
            b, itt = c.cmd_bhs(rw10(0x28, 0, big // 512), big, read=True)
            c.send(b)
            held.append(itt)
        b, third = c.cmd_bhs(rw10(0x28, 0, 8), 4096, read=True)
        c.send(b)
        h, _ = c.recv()
        assert h[0] & 0x3F == 0x21 and struct.unpack(">I", h[16:20])[0] == third, "not the third's answer"
        assert h[3] == 0x28, "the third command: status 0x%x, want TASK SET FULL" % h[3]
    finally:
        ctl("hold", guid, "off")
    got, done = {itt: 0 for itt in held}, set()
    while len(done) < len(held):
        h, d = c.recv()
        itt = struct.unpack(">I", h[16:20])[0]
        assert itt in got and itt not in done, "an answer for 0x%x" % itt
        got[itt] += len(d)
        if h[0] & 0x3F == 0x21 or h[1] & 1:
            assert h[3] == 0 and got[itt] == big, "a held 16 MiB read: status 0x%x, %d bytes" % (h[3], got[itt])
            done.add(itt)
    assert c.ping() == []
    c.close()


def check_send_targets():
    """A SendTargets answer longer than the initiator's MaxRecvDataSegmentLength (512 here) comes in
    Text Responses of at most that length, each but the last with C set, F clear and a target
    transfer tag to ask for the next with (RFC 7143 11.11); all the targets arrive."""
    c = Conn()
    keys = [("InitiatorName", INITIATOR), ("SessionType", "Discovery"), ("HeaderDigest", "None"),
            ("DataDigest", "None"), ("MaxRecvDataSegmentLength", "512")]
    cls, det, _ = c.login_pdu(keys)
    assert cls == 0, "discovery login: %d/%d" % (cls, det)
    itt, ttt, data, body, parts = c.next_itt(), NO_TAG, b"SendTargets=All\0", b"", 0
    while True:
        b = bytearray(48)
        b[0], b[1] = 0x04, 0x80
        b[16:20] = struct.pack(">I", itt)
        b[20:24] = struct.pack(">I", ttt)
        b[24:28] = struct.pack(">I", c.cmdsn)
        b[28:32] = struct.pack(">I", c.expstatsn)
        c.cmdsn += 1
        c.send(b, data)
        h, d = c.recv()
        assert h[0] & 0x3F == 0x24 and struct.unpack(">I", h[16:20])[0] == itt, "not our Text Response"
        assert len(d) <= 512, "a part of %d bytes" % len(d)
        body += d
        parts += 1
        ttt = struct.unpack(">I", h[20:24])[0]
        if not h[1] & 0x40:
            assert h[1] & 0x80 and ttt == NO_TAG, "the last part: flags 0x%x, tag 0x%x" % (h[1], ttt)
            break
        assert not h[1] & 0x80 and ttt != NO_TAG, "a part with more to come: flags 0x%x, tag 0x%x" % (h[1], ttt)
        data = b""
    names = [kv.split("=", 1)[1] for kv in body.decode().split("\0") if kv.startswith("TargetName=")]
    want = int(os.environ["ISCSI_RAW_TARGETS"])
    assert len(names) == want and len(set(names)) == want, "%d names in %d parts, want %d" % (
        len(names), parts, want)
    assert parts > 1
    c.close()

def took(*cmd):
    """Seconds one management call took; it must succeed."""
    t = time.monotonic()
    subprocess.run(list(cmd), check=True, stdout=subprocess.DEVNULL, timeout=10)
    return time.monotonic() - t


def closed_now(socks, wait):
    """Those of the sockets the target has closed, waiting at most wait seconds for more."""
    gone, end = set(), time.monotonic() + wait
    while len(gone) < len(socks):
        left = end - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([s for s in socks if s not in gone], [], [], left)
        for s in ready:
            try:
                if not s.recv(1):
                    gone.add(s)
            except OSError:
                gone.add(s)
        if not ready:
            break
    return gone


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def check_flood():
    """250 idle connections against a connection cap of CAP and a login time-out of LOGIN_S seconds,
    the server's descriptors lowered to 300: at most half the cap may be logging in at once, and the
    oldest of those is closed for each new connection, so all but the newest CAP/2 are closed at once;
    a host that logs in meanwhile succeeds within a second (taking the place of the oldest idle one),
    the others are closed when their login time runs out; meanwhile the host channel and the command
    IPC answer within a second and a session logged in before the flood is served; afterwards a new
    session is. Then accept itself fails for want of descriptors: the listener waits instead of
    spinning (little CPU), says so at most once a second, and takes connections again once descriptors
    are back."""
    ctl, pid = os.environ["ISCSI_CTL"], int(os.environ["ISCSI_RAW_SERVER_PID"])
    cap, login_s = int(os.environ["ISCSI_RAW_CONNECTIONS"]), int(os.environ["ISCSI_RAW_LOGIN_S"])
    prelogin = cap // 2
    trace = os.environ["ISCSI_RAW_TRACE"]
    held = logged_in()
    socks = [socket.create_connection((HOST, PORT), timeout=10) for _ in range(250)]
    early = closed_now(socks, 2.0)   # well before any login time runs out
    assert len(early) == 250 - prelogin, "%d connections closed at once, want %d" % (len(early), 250 - prelogin)
    assert set(early) == set(socks[:250 - prelogin]), "the connections closed at once are not the oldest"
    t = time.monotonic()
    during = logged_in()
    assert time.monotonic() - t < 1.0, "a login during the flood took %.2f s" % (time.monotonic() - t)
    for what, cmd in (("command IPC", (ctl, "stats", "1")), ("host channel", (ctl, "inquiry", "1", "7"))):
        t = took(*cmd)
        assert t < 1.0, "the %s took %.2f s during the flood" % (what, t)
    t = time.monotonic()
    assert status(held) == (0, 0, 0, 0) and time.monotonic() - t < 1.0, "the session held open stalled"
    assert status(during) == (0, 0, 0, 0)
    during.close()
    late = closed_now([s for s in socks if s not in early], login_s + 2.0)
    assert len(late) == prelogin, "%d idle logins closed, want %d" % (len(late), prelogin)
    for s in socks:
        s.close()
    fresh = logged_in()
    assert status(fresh) == (0, 0, 0, 0)
    fresh.close()
    # No descriptor left at all: accept fails.
    with open(trace) as f:
        before = f.read().count("iscsi: accept failed")
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=3:"], check=True)
    try:
        waiting = [socket.create_connection((HOST, PORT), timeout=10) for _ in range(4)]
        cpu = cpu_seconds(pid)
        time.sleep(2.0)
        used = cpu_seconds(pid) - cpu
    finally:
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=300:"], check=True)
    with open(trace) as f:
        lines = f.read().count("iscsi: accept failed") - before
    assert used < 0.5, "the listener used %.2f s of CPU in 2 s while accept failed" % used
    assert 1 <= lines <= 3, "%d lines of failed accepts in 2 s" % lines
    fresh = logged_in()
    assert status(fresh) == (0, 0, 0, 0)
    fresh.close()
    for s in waiting:
        s.close()
    assert status(held) == (0, 0, 0, 0)
    held.close()


CHECKS = {
    "digests": check_digests,
    "before-login": check_before_login,
    "bad-logins": check_bad_logins,
    "unknown-opcode": check_unknown_opcode,
    "unknown-lun": check_unknown_lun,
    "oversized-segment": check_oversized_segment,
    "dataout-for-no-command": check_dataout_for_no_command,
    "out-of-place-after-r2t": check_out_of_place_after_r2t,
    "residuals": check_residuals,
    "excess-data": check_excess_data,
    "reinstatement": check_reinstatement,
    "cmdsn-window": check_cmdsn_window,
    "window-closes": check_window_closes,
    "stalled-reader": check_stalled_reader,
    "data-in-bursts": check_data_in_bursts,
    "drops": check_drops,
    "abort-gathering": check_abort_gathering,
    "abort-task": lambda: check_abort_running(1),
    "lun-reset": lambda: check_abort_running(5),
    "target-warm-reset": lambda: check_abort_running(6),
    "chap": check_chap,
}
# These change the configuration, so they run on their own (no session held open across them).
ALONE = {
    "access-revoked": check_access_revoked,
    "lun-rights": check_lun_rights,
    "lun-appears": check_lun_appears,
    "abort-held": check_abort_held,
    "buffer-bound": check_buffer_bound,
    "send-targets": check_send_targets,
    "flood": check_flood,
}


def main():
    names = sys.argv[5:] or list(CHECKS)
    if all(n in ALONE for n in names):
        failed = 0
        for n in names:
            try:
                ALONE[n]()
                print("ok   %s" % n)
            except (AssertionError, Closed, OSError, subprocess.CalledProcessError) as e:
                failed += 1
                print("FAIL %s: %s" % (n, e or type(e).__name__))
        print("%d passed, %d failed" % (len(names) - failed, failed))
        return 1 if failed else 0
    # A session held open from first to last: it must still be served at the end.
    keep = logged_in()
    st, key, asc, _ = keep.scsi(rw10(0x28, 0, 8), 4096, read=True)
    assert st == 0, "the first READ(10): %x/%x/%x" % (st, key, asc)
    failed = 0
    for n in names:
        try:
            CHECKS[n]()
            print("ok   %s" % n)
        except (AssertionError, Closed, OSError) as e:
            failed += 1
            print("FAIL %s: %s" % (n, e or type(e).__name__))
    try:
        st, key, asc, after = keep.scsi(rw10(0x28, 0, 8), 4096, read=True)
        if st == 2 and key == 6:   # a reset's unit attention
            st, key, asc, after = keep.scsi(rw10(0x28, 0, 8), 4096, read=True)
        assert st == 0 and len(after) == 4096, "status 0x%x" % st
        keep.close()
        print("ok   the session held open is still served")
    except (AssertionError, Closed, OSError) as e:
        failed += 1
        print("FAIL the session held open: %s" % (e or type(e).__name__))
    print("%d passed, %d failed" % (len(names) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
