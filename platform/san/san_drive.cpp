// The SSC tape drive of the simulated SAN: a cartridge's media file read and written block by block with
// filemarks, early warning and end of data; positions are logical objects (blocks and filemarks from 0).
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <unistd.h>

#include "bv_byteorder.h"
#include "san_internal.h"
#include "san_tape_internal.h"

namespace {

// Executes one SCSI command for a tape drive under the drive's lock. san_drive_exec builds a Cmd
// around the locked record, lets injected faults and the offline flag answer first, then runs
// cdb_ok, condition and dispatch. The handlers reopen the media file for each command and work
// from the position kept in the drive record: object number, byte offset and filemark count, which
// must change together. Handlers that change the record set dirty, and the record is committed
// once at the end. A failure is reported by filling the status, so a handler returns right after
// calling check or illegal.
enum : uint8_t {
    OP_TEST_UNIT_READY = 0x00,
    OP_REWIND = 0x01,
    OP_REQUEST_SENSE = 0x03,
    OP_READ_BLOCK_LIMITS = 0x05,
    OP_READ6 = 0x08,
    OP_WRITE6 = 0x0A,
    OP_WRITE_FILEMARKS6 = 0x10,
    OP_SPACE6 = 0x11,
    OP_INQUIRY = 0x12,
    OP_MODE_SELECT6 = 0x15,
    OP_RESERVE6 = 0x16,
    OP_RELEASE6 = 0x17,
    OP_ERASE6 = 0x19,
    OP_MODE_SENSE6 = 0x1A,
    OP_LOAD_UNLOAD = 0x1B,
    OP_PREVENT_ALLOW = 0x1E,
    OP_LOCATE10 = 0x2B,
    OP_READ_POSITION = 0x34,
    OP_MODE_SELECT10 = 0x55,
    OP_MODE_SENSE10 = 0x5A,
    OP_REPORT_LUNS = 0xA0,
};

// Additional sense codes of the drive (ASC << 8 | ASCQ).
enum : uint16_t {
    AS_NONE = 0x0000,
    AS_FILEMARK = 0x0001,
    AS_EOM = 0x0002,   // end of partition/medium detected (early warning, volume overflow)
    AS_BOM = 0x0004,
    AS_EOD = 0x0005,
    AS_BECOMING_READY = 0x0401,
    AS_MANUAL = 0x0403,
    AS_OFFLINE = 0x048D,
    AS_WRITE_ERROR = 0x0C00,
    AS_READ_ERROR = 0x1100,
    AS_INVALID_OPCODE = 0x2000,
    AS_INVALID_FIELD_CDB = 0x2400,
    AS_INVALID_FIELD_PARAM = 0x2600,
    AS_MEDIUM_CHANGED = 0x2800,
    AS_CLEANING_INSTALLED = 0x3003,
    AS_NO_MEDIUM = 0x3A00,
    AS_SAVING_UNSUPPORTED = 0x3900,
    AS_PARAM_LIST_LENGTH = 0x1A00,
    AS_REMOVAL_PREVENTED = 0x5302,
};

enum : uint8_t { MODE_WP = 0x80, MODE_BUFFERED = 0x10, MODE_BD_LEN = 8 };

// The context of one command, passed to the handlers. It holds references only, so it must not
// outlive the lock: dv is the drive inside the lock's record, and a change to it is kept only if
// the record is committed.
struct Cmd {
    const san_desc &d;
    const san_unit &u;
    int unit;
    const uint8_t *cdb;
    uint32_t len;
    const san_io &io;
    san_status *st;
    ts_lock &l;
    ts_drive &dv;
    // Set whenever the locked record changes; san_drive_exec skips the commit while it is false.
    // Changes to the media header do not need it, because they are stored directly in the media
    // file.
    bool dirty = false;
};

// Splits the combined code for the sense data: 0x3003 becomes ASC 0x30 and ASCQ 0x03. The info
// value is the residue an initiator uses to work out how much of the command was done.
void check(Cmd &c, uint8_t key, uint16_t as, uint8_t flags = 0, bool info_valid = false, int64_t info = 0) {
    ts_check(c.st, key, uint8_t(as >> 8), uint8_t(as), flags, info_valid, info);
}
void illegal(Cmd &c, uint16_t as = AS_INVALID_FIELD_CDB) {
    check(c, TS_KEY_ILLEGAL, as);
}

// Truncates to the allocation length, which is not an error in SCSI: lengths inside the data still
// describe the full reply, and xfer reports what was really copied.
void reply(Cmd &c, const std::vector<uint8_t> &d, size_t alloc) {
    c.st->xfer = uint32_t(san_iov_copy_out(c.io, d.data(), std::min(d.size(), alloc)));
}

uint32_t be24(const uint8_t *p) {
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The caller's memory from byte start, len bytes at most, as iovecs appended to v.
void slice(const san_io &io, size_t start, size_t len, std::vector<struct iovec> &v) {
    for (int i = 0; i < io.iovcnt && len; ++i) {
        size_t n = io.iov[i].iov_len;
        // Skips whole buffers until start falls inside one. With buffers of 100 and 200 bytes,
        // start 150 and len 100, the first is skipped, start becomes 50, and bytes 50 to 149 of
        // the second are appended.
        if (start >= n) {
            start -= n;
            continue;
        }
        size_t k = std::min(n - start, len);
        v.push_back({static_cast<uint8_t *>(io.iov[i].iov_base) + start, k});
        len -= k;
        start = 0;
    }
}

// Writes the whole list at off, going on after short writes and interrupts. The vector is taken by
// value because advancing past written bytes modifies its entries.
bool full_writev(int fd, std::vector<struct iovec> v, uint64_t off) {
    size_t idx = 0;
    while (idx < v.size()) {
        // One pwritev takes at most IOV_MAX entries, so a long list goes out in several calls,
        // each starting where the last one ended.
        int cnt = int(std::min<size_t>(v.size() - idx, IOV_MAX));
        ssize_t r = pwritev(fd, &v[idx], cnt, off_t(off));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += uint64_t(r);
        san_iov_advance(v, idx, r);
        while (idx < v.size() && v[idx].iov_len == 0) ++idx;
    }
    return true;
}

// --- the cartridge in the drive ---------------------------------------------------------------------

struct Rec {
    // A record header as decoded: obj is the record's own object number, and len counts only the
    // data after the header, so it is 0 for a filemark.
    uint32_t kind = 0, len = 0;
    uint64_t obj = 0;
};

// The open media file with the header as loaded by this command. Changes to h reach the file only
// through m.store.
struct Tape {
    ts_media m;
    san_media_header h;
};

// Lays the header out little-endian in 16 bytes: kind at 0, length at 4, object number at 8.
// decode_rec must read the same layout.
void encode_rec(uint8_t *b, uint32_t kind, uint32_t len, uint64_t obj) {
    store_le32(b, kind);
    store_le32(b + 4, len);
    store_le64(b + 8, obj);
}

// Accepts a header only if it carries the expected object number, so an offset that is not a
// record boundary, or a leftover record with another number, is not taken for the next object. A
// filemark must have no data, and a data record must end at or before the end of data.
bool decode_rec(const uint8_t *b, const Tape &t, uint64_t off, uint64_t obj, Rec *r) {
    r->kind = load_le32(b);
    r->len = load_le32(b + 4);
    r->obj = load_le64(b + 8);
    if (r->obj != obj) return false;
    if (r->kind == SAN_MEDIA_KIND_FILEMARK) return r->len == 0;
    return r->kind == SAN_MEDIA_KIND_DATA && off + SAN_MEDIA_REC_HDR + r->len <= t.h.eod;
}

bool rec_at(const Tape &t, uint64_t off, uint64_t obj, Rec *r) {
    uint8_t b[SAN_MEDIA_REC_HDR];
    // Bytes past the end of data may be leftovers of records since overwritten or erased, so a
    // header that would cross it is refused before reading.
    if (off + SAN_MEDIA_REC_HDR > t.h.eod) return false;
    if (pread(t.m.fd, b, sizeof b, off_t(off)) != ssize_t(sizeof b)) return false;
    return decode_rec(b, t, off, obj, r);
}

// Opens the cartridge's media file and reads its header; answers the failure itself.
bool open_tape(Cmd &c, Tape *t) {
    if (!ts_media_open(c.dv.barcode, 0, 0, false, &t->m, nullptr) || !t->m.load(&t->h)) {
        check(c, TS_KEY_NOT_READY, AS_MANUAL);
        return false;
    }
    ts_drive &dv = c.dv;
    if (dv.pos_off > t->h.eod || dv.pos_obj > t->h.objects) {
        // The medium was cut behind the drive's position (it cannot be in two drives, so only a state
        // older than its media file): the position is the end of data.
        dv.pos_obj = t->h.objects;
        dv.pos_off = t->h.eod;
        dv.pos_fm = t->h.filemarks;
        c.dirty = true;
    }
    return true;
}

// Changes the position only; the caller has to set dirty. The first record starts at
// SAN_MEDIA_DATA, not at file offset 0.
void to_bot(ts_drive &dv) {
    dv.pos_obj = 0;
    dv.pos_off = SAN_MEDIA_DATA;
    dv.pos_fm = 0;
}

// The header already holds the totals that form the end position, so no record has to be walked.
// As with to_bot, the caller sets dirty.
void to_eod(ts_drive &dv, const Tape &t) {
    dv.pos_obj = t.h.objects;
    dv.pos_off = t.h.eod;
    dv.pos_fm = t.h.filemarks;
}

// Returns false in every case, so a bool helper can report the error and fail in one statement.
bool medium_error(Cmd &c, bool write) {
    check(c, TS_KEY_MEDIUM_ERROR, write ? AS_WRITE_ERROR : AS_READ_ERROR);
    return false;
}

// Steps over the record at the position; false with the sense set when it is unreadable.
bool step(Cmd &c, const Tape &t, Rec *r) {
    if (!rec_at(t, c.dv.pos_off, c.dv.pos_obj, r)) return medium_error(c, false);
    c.dv.pos_off += SAN_MEDIA_REC_HDR + r->len;
    c.dv.pos_obj++;
    if (r->kind == SAN_MEDIA_KIND_FILEMARK) c.dv.pos_fm++;
    c.dirty = true;
    return true;
}

// Offsets and kinds of objects 0 .. upto-1, walked from the beginning.
struct Index {
    std::vector<uint64_t> off;
    std::vector<bool> fm;
};
// A record header has no link to the record before it, so moving backwards needs this walk from
// the first record. Both vectors get one entry per object, with the object number as the index.
bool index_upto(Cmd &c, const Tape &t, uint64_t upto, Index *ix) {
    uint64_t off = SAN_MEDIA_DATA;
    for (uint64_t obj = 0; obj < upto; ++obj) {
        Rec r;
        if (!rec_at(t, off, obj, &r)) return medium_error(c, false);
        ix->off.push_back(off);
        ix->fm.push_back(r.kind == SAN_MEDIA_KIND_FILEMARK);
        off += SAN_MEDIA_REC_HDR + r.len;
    }
    return true;
}

// Positions the drive before object obj (obj <= objects), walked from the nearer known point.
bool seek_obj(Cmd &c, const Tape &t, uint64_t obj) {
    // The end is not a record that can be read, so it is taken from the header rather than reached
    // by stepping.
    if (obj == t.h.objects) {
        to_eod(c.dv, t);
        c.dirty = true;
        return true;
    }
    // Records can only be followed forwards, so a target behind the position restarts from the
    // beginning. A target ahead is walked from where the drive stands.
    if (obj < c.dv.pos_obj) {
        to_bot(c.dv);
        c.dirty = true;
    }
    Rec r;
    while (c.dv.pos_obj < obj)
        if (!step(c, t, &r)) return false;
    return true;
}

// --- data commands ----------------------------------------------------------------------------------

void do_read(Cmd &c) {
    // Fixed mode reads n blocks of the drive's block length; variable mode reads one record of up
    // to n bytes. SILI asks for silence about a length mismatch and is refused together with fixed
    // mode.
    bool fixed = c.cdb[1] & 0x01, sili = c.cdb[1] & 0x02;
    uint32_t n = be24(c.cdb + 2);
    if (fixed && sili) return illegal(c);
    if (fixed && c.dv.blk_len == 0) return illegal(c);
    if (!fixed && n > c.u.max_block) return illegal(c);
    // A read of zero blocks or bytes succeeds without moving the tape or needing a medium file.
    if (n == 0) return;
    if (c.io.dir != SAN_DIR_IN) return illegal(c);
    Tape t;
    if (!open_tape(c, &t)) return;
    ts_drive &dv = c.dv;
    uint32_t bl = fixed ? dv.blk_len : n;
    uint32_t count = fixed ? n : 1;
    size_t room = san_iov_len(c.io);
    for (uint32_t i = 0; i < count; ++i) {
        // What is left if this record cannot be delivered: blocks in fixed mode, bytes in variable
        // mode. Reading 4 fixed blocks and meeting a filemark as the third record gives i = 2 and
        // a residue of 2, while xfer still counts the two blocks before it.
        int64_t residue = fixed ? int64_t(count - i) : int64_t(n);
        if (dv.pos_off >= t.h.eod) return check(c, TS_KEY_BLANK_CHECK, AS_EOD, 0, true, residue);
        // Header and data in one read, never past the end of data.
        uint8_t hb[SAN_MEDIA_REC_HDR];
        size_t at = size_t(i) * bl;
        // The inner min keeps the unsigned subtraction from wrapping when fewer bytes than a
        // header remain before the end of data; want is then 0.
        size_t want = std::min<uint64_t>(bl, t.h.eod - dv.pos_off - std::min<uint64_t>(t.h.eod - dv.pos_off, SAN_MEDIA_REC_HDR));
        std::vector<struct iovec> v{{hb, sizeof hb}};
        // Limits the transfer to the caller's remaining room. A record larger than that is still
        // passed over as a whole.
        slice(c.io, at, std::min(want, room > at ? room - at : 0), v);
        ssize_t got = preadv(t.m.fd, v.data(), int(std::min<size_t>(v.size(), IOV_MAX)), off_t(dv.pos_off));
        Rec r;
        if (got < ssize_t(SAN_MEDIA_REC_HDR) || !decode_rec(hb, t, dv.pos_off, dv.pos_obj, &r))
            return (void)medium_error(c, false);
        // The position moves past the record before its kind and length are judged, so a filemark
        // or a block of the wrong length is consumed, and the next read starts behind it.
        dv.pos_off += SAN_MEDIA_REC_HDR + r.len;
        dv.pos_obj++;
        c.dirty = true;
        if (r.kind == SAN_MEDIA_KIND_FILEMARK) {
            dv.pos_fm++;
            return check(c, TS_KEY_NONE, AS_FILEMARK, TS_SENSE_FM, true, residue);
        }
        size_t delivered = std::min<size_t>({r.len, bl, room > at ? room - at : 0});
        c.st->xfer = uint32_t(at + delivered);
        // In variable mode the residue is requested minus actual length and may be negative:
        // asking for 65536 gives 64512 for a 1024-byte record and -34464 for a 100000-byte one.
        // SILI hides only the short case. In fixed mode the residue counts the mismatched block as
        // not read.
        if (r.len != bl) {
            if (fixed) return check(c, TS_KEY_NONE, AS_NONE, TS_SENSE_ILI, true, residue);
            if (r.len < bl && sili) return;
            return check(c, TS_KEY_NONE, AS_NONE, TS_SENSE_ILI, true, int64_t(bl) - int64_t(r.len));
        }
    }
}

// Writes count records (data of len bytes each from the caller's memory, or filemarks) at the position:
// the records first, the header after them.
void write_records(Cmd &c, bool filemarks, uint32_t count, uint32_t len, bool fixed) {
    Tape t;
    if (!open_tape(c, &t)) return;
    ts_drive &dv = c.dv;
    uint64_t rec = SAN_MEDIA_REC_HDR + uint64_t(len);
    uint64_t used = dv.pos_off - SAN_MEDIA_DATA;
    // Only whole records are written. With 3000 bytes left and 1040 bytes per record, fit is 2, so
    // a request for 5 writes 2 and later reports a residue of 3. Record headers count against the
    // capacity too.
    uint64_t fit = used >= t.h.capacity ? 0 : (t.h.capacity - used) / rec;
    uint32_t k = uint32_t(std::min<uint64_t>(count, fit));
    // The residue is in the command's own unit: records for filemarks and fixed blocks, bytes for
    // a single variable block.
    int64_t requested = filemarks || fixed ? int64_t(count) : int64_t(len);
    if (k == 0 && count > 0)
        return check(c, TS_KEY_VOLUME_OVERFLOW, AS_EOM, TS_SENSE_EOM, true, requested);
    // Allocated at full size before the loop, because the iovecs point into it and a reallocation
    // would leave them dangling.
    std::vector<uint8_t> hdrs(size_t(k) * SAN_MEDIA_REC_HDR);
    std::vector<struct iovec> v;
    for (uint32_t i = 0; i < k; ++i) {
        uint8_t *hb = &hdrs[size_t(i) * SAN_MEDIA_REC_HDR];
        encode_rec(hb, filemarks ? SAN_MEDIA_KIND_FILEMARK : SAN_MEDIA_KIND_DATA, filemarks ? 0 : len, dv.pos_obj + i);
        v.push_back({hb, SAN_MEDIA_REC_HDR});
        if (!filemarks) slice(c.io, size_t(i) * len, len, v);
    }
    if (!full_writev(t.m.fd, v, dv.pos_off)) return (void)medium_error(c, true);
    // The new end of data is the end of this write, even in the middle of the tape: everything
    // that lay behind the position is dropped, and the totals are recomputed from the position's
    // counts.
    uint64_t end = dv.pos_off + rec * k;
    t.h.eod = end;
    t.h.objects = dv.pos_obj + k;
    t.h.filemarks = dv.pos_fm + (filemarks ? k : 0);
    t.h.blocks = t.h.objects - t.h.filemarks;
    // The drive's position advances only after the header is stored. If the store fails, it stays
    // before the new records.
    if (!t.m.store(t.h)) return (void)medium_error(c, true);
    dv.pos_obj = t.h.objects;
    dv.pos_fm = t.h.filemarks;
    dv.pos_off = end;
    c.dirty = true;
    if (k < count) return check(c, TS_KEY_VOLUME_OVERFLOW, AS_EOM, TS_SENSE_EOM, true, int64_t(count - k));
    // Past early warning the write has succeeded in full: the sense key is NONE with the EOM flag
    // and a residue of 0. The initiator learns that the end is near while there may still be room
    // for closing records.
    if (end - SAN_MEDIA_DATA > t.h.early_warning) check(c, TS_KEY_NONE, AS_EOM, TS_SENSE_EOM, true, 0);
}

void do_write(Cmd &c) {
    bool fixed = c.cdb[1] & 0x01;
    uint32_t n = be24(c.cdb + 2);
    if (fixed && c.dv.blk_len == 0) return illegal(c);
    if (!fixed && (n == 0 || n > c.u.max_block)) return illegal(c);
    if (fixed && n == 0) return;
    uint32_t len = fixed ? c.dv.blk_len : n;
    uint32_t count = fixed ? n : 1;
    // The product is computed in 64 bits because a 24-bit count times the block length can exceed
    // 32 bits. The caller must supply all the data, or nothing is written.
    if (c.io.dir != SAN_DIR_OUT || san_iov_len(c.io) < uint64_t(len) * count) return illegal(c);
    write_records(c, false, count, len, fixed);
}

void do_write_filemarks(Cmd &c) {
    bool immediate = c.cdb[1] & 0x01;
    uint32_t n = be24(c.cdb + 2);
    if (n) write_records(c, true, n, 0, false);
    // An early warning also sets CHECK CONDITION, but with key NONE and the filemarks written, so
    // it goes on to the sync. A real error ends the command here.
    if (c.st->scsi_status == TS_STATUS_CHECK && (c.st->sense[2] & 0x0F) != TS_KEY_NONE) return;
    // Without the immediate bit, the command flushes the media file before answering. A count of 0
    // writes nothing and serves purely as a flush.
    if (!immediate) {
        ts_media m;
        if (ts_media_open(c.dv.barcode, 0, 0, false, &m, nullptr)) fdatasync(m.fd);
    }
}

void do_space(Cmd &c) {
    int code = c.cdb[1] & 0x07;
    // Sign-extends the 24-bit count by shifting it to the top and back: 0xFFFFFE becomes -2, a
    // move of two towards the beginning.
    int32_t n = int32_t(be24(c.cdb + 2) << 8) >> 8;
    Tape t;
    if (code == 3) {  // end of data
        if (!open_tape(c, &t)) return;
        to_eod(c.dv, t);
        c.dirty = true;
        return;
    }
    if (code != 0 && code != 1) return illegal(c);
    if (n == 0) return;
    if (!open_tape(c, &t)) return;
    ts_drive &dv = c.dv;
    Rec r;
    // Forward spacing stops behind the filemark that interrupts a block count, since step has
    // already passed it. For block, block, filemark and a count of 3 from the start, the drive
    // ends at object 3 with a residue of 1.
    if (n > 0) {
        int32_t done = 0;  // blocks spaced, or filemarks passed
        while (done < n) {
            if (dv.pos_off >= t.h.eod) return check(c, TS_KEY_BLANK_CHECK, AS_EOD, 0, true, n - done);
            if (!step(c, t, &r)) return;
            bool fm = r.kind == SAN_MEDIA_KIND_FILEMARK;
            if (code == 0 && fm) return check(c, TS_KEY_NONE, AS_FILEMARK, TS_SENSE_FM, true, n - done);
            // When spacing over filemarks, blocks are passed without being counted.
            if (code == 0 || fm) ++done;
        }
        return;
    }
    int32_t want = -n, done = 0;
    Index ix;
    if (!index_upto(c, t, dv.pos_obj, &ix)) return;
    uint64_t obj = dv.pos_obj;
    // Sets all three position fields from the index. The index holds only objects before the
    // starting position, so the fallback to the current offset applies when the drive already
    // stands at object 0. Filemarks are recounted up to the new position.
    auto place = [&](uint64_t o) {
        dv.pos_obj = o;
        dv.pos_off = o < ix.off.size() ? ix.off[size_t(o)] : dv.pos_off;
        dv.pos_fm = uint64_t(std::count(ix.fm.begin(), ix.fm.begin() + ptrdiff_t(o), true));
        c.dirty = true;
    };
    // Walks the index and touches the drive only through place, once the target is known. For
    // block, block, filemark, block and position 4, going back two blocks counts object 3, meets
    // the filemark at 2, and stops at object 2 with a residue of 1. Going back one filemark also
    // ends at object 2.
    while (done < want) {
        if (obj == 0) {
            place(0);
            return check(c, TS_KEY_NONE, AS_BOM, TS_SENSE_EOM, true, want - done);
        }
        bool fm = ix.fm[size_t(obj - 1)];
        if (code == 0 && fm) {
            // Stops on the beginning side of the filemark.
            place(obj - 1);
            return check(c, TS_KEY_NONE, AS_FILEMARK, TS_SENSE_FM, true, want - done);
        }
        --obj;
        if (code == 0 || fm) ++done;
    }
    place(obj);
}

void do_locate(Cmd &c) {
    if (c.len < 10) return illegal(c);
    if (c.cdb[1] & 0x02) return illegal(c);  // one partition
    uint64_t target = load_be32(c.cdb + 3);
    Tape t;
    if (!open_tape(c, &t)) return;
    // A target equal to the number of objects is valid and means the end of data. Beyond it the
    // drive is still moved to the end before the error is reported.
    if (target > t.h.objects) {
        to_eod(c.dv, t);
        c.dirty = true;
        return check(c, TS_KEY_BLANK_CHECK, AS_EOD);
    }
    seek_obj(c, t, target);
}

void do_read_position(Cmd &c) {
    int sa = c.cdb[1] & 0x1F;
    if (sa > 1) return illegal(c);  // the short form only
    Tape t;
    if (!open_tape(c, &t)) return;
    std::vector<uint8_t> d(20, 0);
    if (c.dv.pos_obj == 0) d[0] |= 0x80;                                          // beginning of partition
    // The same strict comparison as in write_records, so the position flag and the write warning
    // switch at the same byte.
    if (c.dv.pos_off - SAN_MEDIA_DATA > t.h.early_warning) d[0] |= 0x40;          // past early warning
    store_be32(&d[4], uint32_t(c.dv.pos_obj));
    // First and last block location are equal, because no blocks wait in a drive buffer.
    store_be32(&d[8], uint32_t(c.dv.pos_obj));
    reply(c, d, d.size());
}

// Makes the current position the end of data by rewriting the header alone; the record bytes
// behind it stay in the file but can no longer be reached. The position itself does not change, so
// dirty is not set here.
void do_erase(Cmd &c) {
    Tape t;
    if (!open_tape(c, &t)) return;
    t.h.eod = c.dv.pos_off;
    t.h.objects = c.dv.pos_obj;
    t.h.filemarks = c.dv.pos_fm;
    t.h.blocks = t.h.objects - t.h.filemarks;
    if (!t.m.store(t.h)) medium_error(c, true);
}

// --- other commands ---------------------------------------------------------------------------------

void sync_cartridge(Cmd &c) {
    ts_media m;
    if (!c.dv.barcode.empty() && ts_media_open(c.dv.barcode, 0, 0, false, &m, nullptr)) fdatasync(m.fd);
}

void do_load_unload(Cmd &c) {
    bool load = c.cdb[4] & 0x01;
    ts_drive &dv = c.dv;
    if (!load) {
        if (dv.phase == TS_EJECTED) return;
        // The prevent flag is tested only when there is something to eject, so unloading an
        // already ejected cartridge succeeds even while removal is prevented.
        if (c.l.r.prevent) return check(c, TS_KEY_ILLEGAL, AS_REMOVAL_PREVENTED);
        sync_cartridge(c);
        dv.phase = TS_EJECTED;
        to_bot(dv);
        c.dirty = true;
        return;
    }
    // An ejected cartridge keeps its barcode in the drive record, so loading it again makes it
    // ready at once, without the loading countdown or the medium-changed attention.
    if (dv.phase == TS_EJECTED) {
        dv.phase = TS_READY;
        to_bot(dv);
        c.dirty = true;
        return;
    }
    Tape t;
    if (open_tape(c, &t)) {
        to_bot(dv);  // LOAD of a loaded cartridge positions it at the beginning
        c.dirty = true;
    }
}

std::vector<uint8_t> page_0f(const ts_drive &dv) {
    std::vector<uint8_t> p(16, 0);
    p[0] = 0x0F;
    p[1] = 0x0E;
    p[2] = uint8_t((dv.dce ? 0x80 : 0) | 0x40);  // DCE, DCC (the drive can compress)
    p[3] = dv.dde ? 0x80 : 0;
    store_be32(&p[4], 1);
    store_be32(&p[8], 1);
    return p;
}

// Returns the bytes last set by MODE SELECT, or zeros if there were none. The first two bytes are
// rewritten because the stored copy may carry flag bits beside the page code.
std::vector<uint8_t> page_10(const ts_drive &dv) {
    std::vector<uint8_t> p(16, 0);
    if (dv.page10_set) p.assign(dv.page10, dv.page10 + 16);
    p[0] = 0x10;
    p[1] = 0x0E;
    return p;
}

void do_mode_sense(Cmd &c) {
    bool ten = c.cdb[0] == OP_MODE_SENSE10;
    if (c.len < (ten ? 10u : 6u)) return illegal(c);
    bool dbd = c.cdb[1] & 0x08;
    int pc = c.cdb[2] >> 6, page = c.cdb[2] & 0x3F, sub = c.cdb[3];
    size_t alloc = ten ? load_be16(c.cdb + 7) : c.cdb[4];
    // The page control field selects current (0), changeable (1), default (2) or saved (3) values.
    // Saved values are refused; changeable ones are answered as bit masks further down.
    if (pc == 3) return illegal(c, AS_SAVING_UNSUPPORTED);
    if (sub != 0 && !(page == 0x3F && sub == 0xFF)) return illegal(c);
    std::vector<std::vector<uint8_t>> pages;
    if (page == 0x0F || page == 0x3F) pages.push_back(page_0f(c.dv));
    if (page == 0x10 || page == 0x3F) pages.push_back(page_10(c.dv));
    // Page 0x00 is accepted with no pages, giving just the header and, unless disabled, the block
    // descriptor.
    if (page != 0x00 && pages.empty()) return illegal(c);
    std::vector<uint8_t> d(ten ? 8 : 4, 0);
    d[ten ? 3 : 2] = MODE_BUFFERED;  // device-specific parameter; never write-protected
    if (!dbd) {
        std::vector<uint8_t> bd(MODE_BD_LEN, 0);
        // In the changeable mask all 24 bits of the block length are set, as MODE SELECT can alter
        // it.
        uint32_t bl = pc == 1 ? 0xFFFFFF : c.dv.blk_len;
        bd[5] = uint8_t(bl >> 16);
        bd[6] = uint8_t(bl >> 8);
        bd[7] = uint8_t(bl);
        d.insert(d.end(), bd.begin(), bd.end());
        if (ten)
            store_be16(&d[6], MODE_BD_LEN);
        else
            d[3] = MODE_BD_LEN;
    }
    for (auto &p : pages) {
        if (pc == 1) {
            std::fill(p.begin() + 2, p.end(), 0);
            if (p[0] == 0x0F) p[2] = 0x80;  // DCE can be changed
        }
        d.insert(d.end(), p.begin(), p.end());
    }
    // The length field does not count itself: one byte in the short header, two in the long one.
    // Both pages with a block descriptor make 4 + 8 + 32 = 44 bytes and the value 43, or 8 + 8 +
    // 32 = 48 bytes and 46.
    if (ten)
        store_be16(&d[0], uint16_t(d.size() - 2));
    else
        d[0] = uint8_t(d.size() - 1);
    reply(c, d, alloc);
}

void do_mode_select(Cmd &c) {
    bool ten = c.cdb[0] == OP_MODE_SELECT10;
    if (c.len < (ten ? 10u : 6u)) return illegal(c);
    size_t plen = ten ? load_be16(c.cdb + 7) : c.cdb[4];
    if (plen == 0) return;
    std::vector<uint8_t> p(plen);
    if (c.io.dir != SAN_DIR_OUT || san_iov_copy_in(c.io, p.data(), plen) < plen) return illegal(c);
    size_t hdr = ten ? 8 : 4;
    if (plen < hdr) return illegal(c, AS_PARAM_LIST_LENGTH);
    size_t bdl = ten ? load_be16(&p[6]) : p[3];
    if (bdl != 0 && bdl != MODE_BD_LEN) return illegal(c, AS_INVALID_FIELD_PARAM);
    // Has to come before the descriptor is read, since its block length lies up to 8 bytes behind
    // the header.
    if (hdr + bdl > plen) return illegal(c, AS_PARAM_LIST_LENGTH);
    // Changes are collected in a copy and assigned at the end, so a bad page late in the list
    // leaves the drive's settings as they were.
    ts_drive nd = c.dv;
    if (bdl) {
        uint32_t bl = be24(&p[hdr + 5]);
        if (bl > c.u.max_block) return illegal(c, AS_INVALID_FIELD_PARAM);
        // A block length of 0 selects variable mode; fixed reads and writes are then refused.
        nd.blk_len = bl;
    }
    size_t off = hdr + bdl;
    while (off < plen) {
        if (plen - off < 2) return illegal(c, AS_PARAM_LIST_LENGTH);
        int code = p[off] & 0x3F;
        size_t n = 2 + size_t(p[off + 1]);
        // Both accepted pages are 16 bytes long including their two-byte header. This check also
        // guarantees that the 16-byte copy below stays inside the list.
        if (off + n > plen || n != 16) return illegal(c, AS_INVALID_FIELD_PARAM);
        if (code == 0x0F) {
            nd.dce = p[off + 2] & 0x80;
            nd.dde = p[off + 3] & 0x80;
        } else if (code == 0x10) {
            memcpy(nd.page10, &p[off], 16);
            nd.page10_set = true;
        } else {
            return illegal(c, AS_INVALID_FIELD_PARAM);
        }
        off += n;
    }
    c.dv = nd;
    c.dirty = true;
}

// The largest block is a 24-bit value, the width of the length field in READ and WRITE; the
// smallest is one byte.
void do_read_block_limits(Cmd &c) {
    std::vector<uint8_t> d(6, 0);
    d[1] = uint8_t(c.u.max_block >> 16);
    d[2] = uint8_t(c.u.max_block >> 8);
    d[3] = uint8_t(c.u.max_block);
    store_be16(&d[4], 1);
    reply(c, d, d.size());
}

// The drive's current condition as REQUEST SENSE reports it (a pending attention is taken).
void do_request_sense(Cmd &c) {
    std::vector<uint8_t> d(18);
    ts_drive &dv = c.dv;
    uint16_t as = AS_NONE;
    uint8_t key = TS_KEY_NONE;
    if (dv.attention && dv.phase == TS_READY) {
        key = TS_KEY_UNIT_ATTENTION;
        as = AS_MEDIUM_CHANGED;
        dv.attention = false;
        c.dirty = true;
    } else if (dv.phase == TS_LOADING) {
        key = TS_KEY_NOT_READY;
        as = AS_BECOMING_READY;
    } else if (dv.phase == TS_CLEANING) {
        key = TS_KEY_NOT_READY;
        as = dv.countdown ? AS_CLEANING_INSTALLED : AS_NO_MEDIUM;
    } else if (dv.phase == TS_EMPTY || dv.phase == TS_EJECTED) {
        key = TS_KEY_NOT_READY;
        as = AS_NO_MEDIUM;
    }
    // The sense is returned as ordinary data, not as a failed command. Asking does not advance the
    // loading or cleaning countdown; condition does that for other commands.
    san_build_sense(d.data(), key, uint8_t(as >> 8), uint8_t(as));
    reply(c, d, c.len >= 5 ? c.cdb[4] : 0);
}

// Commands that condition refuses while no cartridge is usable. The others, such as the mode
// commands, work on an empty drive.
bool needs_medium(uint8_t op) {
    switch (op) {
        case OP_TEST_UNIT_READY:
        case OP_REWIND:
        case OP_READ6:
        case OP_WRITE6:
        case OP_WRITE_FILEMARKS6:
        case OP_SPACE6:
        case OP_ERASE6:
        case OP_LOAD_UNLOAD:
        case OP_LOCATE10:
        case OP_READ_POSITION:
            return true;
        default:
            return false;
    }
}

// Commands that run without the changer's lock and so without follow_element. Unlike needs_medium
// it leaves out TEST UNIT READY, REWIND and LOAD/UNLOAD, which look at the element first.
bool is_data(uint8_t op) {
    return op == OP_READ6 || op == OP_WRITE6 || op == OP_WRITE_FILEMARKS6 || op == OP_SPACE6 || op == OP_LOCATE10 ||
           op == OP_READ_POSITION || op == OP_ERASE6;
}

// A library drive follows its element: a cartridge moved in is loaded, one moved out is gone.
void follow_element(Cmd &c, const ts_elem &e) {
    ts_drive &dv = c.dv;
    // An ejected cartridge still counts as present. With the same barcode in the element it is
    // left ejected instead of being loaded again.
    bool has = dv.phase != TS_EMPTY;
    if (e.full && (!has || dv.barcode != e.barcode)) {
        ts_drive_load(c.u, dv, e.barcode, e.cleaning);
        c.dirty = true;
    } else if (!e.full && has) {
        // Emptying the drive resets its record, including position, compression flags and stored
        // page, but the block length survives the change of cartridge.
        ts_drive keep = dv;
        dv = ts_drive{};
        dv.blk_len = keep.blk_len;
        c.dirty = true;
    }
}

// Load countdowns, the medium-changed attention and "no medium": true when that answered the command.
bool condition(Cmd &c) {
    uint8_t op = c.cdb[0];
    ts_drive &dv = c.dv;
    if (op == OP_INQUIRY || op == OP_REPORT_LUNS || op == OP_REQUEST_SENSE) return false;
    // The countdown is in commands, not time. Starting at 2, the first two medium commands get
    // "becoming ready", the second also making the drive ready; the third gets the medium-changed
    // attention, and the fourth runs.
    if (dv.phase == TS_LOADING && needs_medium(op)) {
        if (dv.countdown > 0) --dv.countdown;
        if (dv.countdown == 0) {
            dv.phase = TS_READY;
            dv.attention = true;
        }
        c.dirty = true;
        check(c, TS_KEY_NOT_READY, AS_BECOMING_READY);
        return true;
    }
    // Reported once and then cleared, also for commands that need no medium. The command that
    // receives it is not executed and has to be sent again.
    if (dv.attention && dv.phase == TS_READY) {
        dv.attention = false;
        c.dirty = true;
        check(c, TS_KEY_UNIT_ATTENTION, AS_MEDIUM_CHANGED);
        return true;
    }
    if (!needs_medium(op)) return false;
    // A cleaning cartridge never makes the drive ready: the countdown runs down by one per medium
    // command, and after that the drive reports no medium.
    if (dv.phase == TS_CLEANING) {
        if (dv.countdown > 0) {
            --dv.countdown;
            c.dirty = true;
            check(c, TS_KEY_NOT_READY, AS_CLEANING_INSTALLED);
        } else {
            check(c, TS_KEY_NOT_READY, AS_NO_MEDIUM);
        }
        return true;
    }
    bool load = op == OP_LOAD_UNLOAD && (c.cdb[4] & 0x01);
    bool unload = op == OP_LOAD_UNLOAD && !(c.cdb[4] & 0x01);
    // An ejected drive still lets LOAD and UNLOAD through to do_load_unload, which can make the
    // cartridge ready again. An empty drive refuses them.
    if (dv.phase == TS_EMPTY || (dv.phase == TS_EJECTED && !load && !unload)) {
        check(c, TS_KEY_NOT_READY, AS_NO_MEDIUM);
        return true;
    }
    return false;
}

// The opcode is one the drive knows and the CDB is long enough for it; answers the refusal itself.
bool cdb_ok(Cmd &c) {
    uint8_t op = c.cdb[0];
    static const uint8_t known[] = {OP_TEST_UNIT_READY, OP_REWIND, OP_REQUEST_SENSE, OP_READ_BLOCK_LIMITS, OP_READ6,
                                    OP_WRITE6, OP_WRITE_FILEMARKS6, OP_SPACE6, OP_INQUIRY, OP_MODE_SELECT6,
                                    OP_RESERVE6, OP_RELEASE6, OP_ERASE6, OP_MODE_SENSE6, OP_LOAD_UNLOAD,
                                    OP_PREVENT_ALLOW, OP_LOCATE10, OP_READ_POSITION, OP_MODE_SELECT10,
                                    OP_MODE_SENSE10, OP_REPORT_LUNS};
    if (std::find(std::begin(known), std::end(known), op) == std::end(known)) return illegal(c, AS_INVALID_OPCODE), false;
    // The length follows from the opcode's group: 0x1A needs 6 bytes, 0x5A needs 10 and 0xA0 needs
    // 12. Handlers rely on this when they index the CDB.
    uint32_t need = op >= 0x20 && op < 0x60 ? 10 : op >= 0xA0 ? 12 : 6;
    if (c.len < need) return illegal(c), false;
    return true;
}

// A new opcode needs a case here and an entry in the known list of cdb_ok, and in needs_medium or
// is_data where it applies.
void dispatch(Cmd &c, san_t *san, int path) {
    uint8_t op = c.cdb[0];
    switch (op) {
        case OP_TEST_UNIT_READY:
        case OP_RESERVE6:
        case OP_RELEASE6:
            return;
        case OP_REQUEST_SENSE:
            return do_request_sense(c);
        case OP_INQUIRY:
        case OP_REPORT_LUNS:
            return san_identity_exec(san, c.unit, path, c.cdb, c.len, c.io, c.st);
        case OP_READ_BLOCK_LIMITS:
            return do_read_block_limits(c);
        case OP_MODE_SENSE6:
        case OP_MODE_SENSE10:
            return do_mode_sense(c);
        case OP_MODE_SELECT6:
        case OP_MODE_SELECT10:
            return do_mode_select(c);
        case OP_REWIND:
            // Written data is flushed before the position is reset, so a rewind after a backup
            // also pushes the data to storage.
            sync_cartridge(c);
            to_bot(c.dv);
            c.dirty = true;
            return;
        case OP_LOAD_UNLOAD:
            return do_load_unload(c);
        case OP_PREVENT_ALLOW:
            c.l.r.prevent = c.cdb[4] & 0x01;
            c.dirty = true;
            return;
        case OP_READ6:
            return do_read(c);
        case OP_WRITE6:
            return do_write(c);
        case OP_WRITE_FILEMARKS6:
            return do_write_filemarks(c);
        case OP_SPACE6:
            return do_space(c);
        case OP_LOCATE10:
            return do_locate(c);
        case OP_READ_POSITION:
            return do_read_position(c);
        case OP_ERASE6:
            return do_erase(c);
        default:
            return illegal(c, AS_INVALID_OPCODE);
    }
}

}  // namespace

void san_drive_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                    san_status *st) {
    const san_desc &d = san_description(san);
    const san_unit &u = d.units[size_t(unit)];
    int delay = 0;
    {
        // Data commands take only the drive's lock; the others follow the changer's element first.
        std::optional<ts_lock> cl;
        // The changer's lock is taken before the drive's. Code that holds both must keep this
        // order, or two callers could wait for each other.
        if (u.changer >= 0 && !is_data(cdb[0])) cl.emplace(d, u.changer);
        ts_lock l(d, unit);
        if ((cl && !cl->ok()) || !l.ok()) {
            // INQUIRY describes the unit without its saved state, so it is answered even when a
            // lock could not be taken.
            if (cdb[0] == OP_INQUIRY) return san_identity_exec(san, unit, path, cdb, cdblen, io, st);
            return ts_check(st, TS_KEY_NOT_READY, 0x04, 0x03);
        }
        Cmd c{d, u, unit, cdb, cdblen, io, st, l, l.r.drive};
        bool write_op = cdb[0] == OP_WRITE6 || cdb[0] == OP_WRITE_FILEMARKS6 || cdb[0] == OP_ERASE6;
        // With faults pending the record is committed in any case, so that changes ts_apply_fault
        // makes to it are kept.
        c.dirty = !l.r.faults.empty();
        if (ts_apply_fault(l, cdb, write_op, st, &delay)) {
        } else if (l.r.offline && cdb[0] != OP_INQUIRY) {
            check(c, TS_KEY_NOT_READY, AS_OFFLINE);
        } else {
            // The element is followed before condition runs, so a cartridge just moved in or out
            // already decides the answer to this command.
            if (cl) follow_element(c, cl->r.elems[size_t(ts_map{d.units[size_t(u.changer)]}.drive_elem(u.drive_index))]);
            if (cdb_ok(c) && !condition(c)) dispatch(c, san, path);
        }
        // A failed commit turns a good status into a medium error, since the new position would be
        // lost. A status that already reports something is left as it is.
        if (c.dirty && !l.commit() && st->scsi_status == TS_STATUS_GOOD)
            ts_check(st, TS_KEY_MEDIUM_ERROR, 0x0C, 0x00);
        if (l.r.log) ts_log_command(d, unit, cdb, cdblen, io, *st);
    }
    // Sleeps after the locks are released, so a delayed command does not hold up others on the
    // same drive or changer.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}
