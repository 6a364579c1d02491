/*
 * Turns a program's tape calls into SCSI commands and the drive's answers into byte counts or
 * -errno. Commands go through run(), which sends them by exec_, decodes the sense data into an
 * outcome and records the residue and sense key in s_. That state lives outside the object, so
 * file and block numbers, status flags and the early-warning step carry over from one open to the
 * next. open() has to come first, since it sets the access mode and the online flag that the other
 * calls check. close() comes last: it writes a due file mark, rewinds a rewinding node and stores
 * the drive's position, which the next open() compares with what it finds.
 */
#include "sgb_st.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/mtio.h>
#include <sys/ioctl.h>

namespace {

// SSC operation codes.
constexpr uint8_t kTestUnitReady = 0x00, kRewind = 0x01, kReadBlockLimits = 0x05, kRead6 = 0x08,
                  kWrite6 = 0x0A, kWriteFilemarks = 0x10, kSpace = 0x11, kModeSelect6 = 0x15, kErase = 0x19,
                  kModeSense6 = 0x1A, kLoadUnload = 0x1B, kPreventAllow = 0x1E, kLocate10 = 0x2B,
                  kReadPosition = 0x34;
// SPACE codes.
constexpr int kSpaceBlocks = 0, kSpaceMarks = 1, kSpaceEod = 3, kSpaceSetmarks = 4;
// Sense keys.
constexpr uint8_t kNoSense = 0x0, kRecovered = 0x1, kNotReady = 0x2, kUnitAttention = 0x6,
                  kBlankCheck = 0x8, kIllegalRequest = 0x5, kVolumeOverflow = 0xD;
constexpr uint8_t kAscNoMedium = 0x3A;
// Bounds the loop in open(): at most four repeats after the first TEST UNIT READY, so a drive that
// keeps reporting attentions cannot hold the open forever.
constexpr int kAttentionsTaken = 4;
constexpr uint8_t kStatusCheck = 0x02;
// Time-outs: moves and erases run long on a real drive.
constexpr uint32_t kMoveTimeoutMs = 15 * 60 * 1000;
constexpr uint32_t kLongTimeoutMs = 4 * 60 * 60 * 1000;
constexpr int32_t kMaxCount = 0x7FFFFF;  // the largest SPACE count
constexpr uint32_t kMaxTransfer = 0xFFFFFF;
// MODE SENSE(6) answer: 4-byte header, 8-byte block descriptor.
constexpr uint8_t kModeHeader = 4, kBlockDescriptor = 8;
constexpr uint8_t kPageCompression = 0x0F;
// Buffered mode 1 in bits 4 to 6 of the header's device-specific byte; bit 7 of the same byte is
// the write-protect flag in a MODE SENSE answer.
constexpr uint8_t kBufferedMode1 = 0x10;

// Big-endian, as SCSI fields are. Bits above the 24th are dropped, which lets space() pass
// negative counts in two's complement.
void put24(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

uint32_t get24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// Builds the command with at most one data-in span and a 60 second time-out when the caller gives
// 0. As a side effect it overwrites s_.resid and s_.sense_key, so a caller that needs the earlier
// values has to save them first, as fill_status() does.
sgb_st::outcome sgb_st::run(const uint8_t *cdb, uint8_t len, const uint8_t *out, uint32_t out_len, uint8_t *in,
                            uint32_t in_len, uint32_t timeout_ms) {
    sgb_command c{cdb, len, out, out_len, {}, 0, timeout_ms ? timeout_ms : 60000};
    if (in && in_len) {
        c.in.push_back({in, in_len});
        c.in_len = in_len;
    }
    sgb_result r;
    exec_(c, &r);
    outcome o;
    o.host = r.host_status;
    o.status = r.status;
    o.in_bytes = r.in_bytes;
    const uint8_t *s = r.sense;
    // With a host failure the device answered nothing, so the sense buffer is not looked at and
    // key, flags and information stay at their defaults.
    uint32_t n = r.host_status ? 0 : r.sense_len;
    uint8_t code = n ? s[0] & 0x7F : 0;
    // Fixed-format sense, current (0x70) or deferred (0x71). Each field is read only if the sense
    // is long enough to hold it: flags in byte 2, information in bytes 3 to 6, ASC and ASCQ in
    // bytes 12 and 13.
    if ((code == 0x70 || code == 0x71) && n >= 3) {
        o.key = s[2] & 0x0F;
        o.fm = s[2] & 0x80;
        o.eom = s[2] & 0x40;
        o.ili = s[2] & 0x20;
        if (n >= 7 && (s[0] & 0x80)) {
            o.info_valid = true;
            // Signed on purpose: a variable-mode read of 512 bytes that meets a 1024-byte block
            // gets 0xFFFFFE00, which is -512 and tells read() that the block was too long.
            o.info = int32_t(get32(s + 3));
        }
        if (n >= 14) {
            o.asc = s[12];
            o.ascq = s[13];
        }
    } else if ((code == 0x72 || code == 0x73) && n >= 4) {
        o.key = s[1] & 0x0F;
        o.asc = s[2];
        o.ascq = s[3];
        // Descriptor-format sense: descriptors start at byte 8, each with a type, a length and
        // that many further bytes. The loop condition checks that the two leading bytes and then
        // the whole descriptor lie within n, so a truncated last one is skipped.
        for (uint32_t at = 8; at + 2 <= n && at + 2 + s[at + 1] <= n; at += 2 + s[at + 1]) {
            const uint8_t *d = s + at;
            if (d[0] == 0x00 && d[1] >= 0x0A && (d[2] & 0x80)) {
                o.info_valid = true;
                // The information field is eight bytes wide here; its low four, at offset 8, give
                // the same value as the fixed format does.
                o.info = int32_t(get32(d + 8));
            } else if (d[0] == 0x04 && d[1] >= 2) {
                o.fm = d[3] & 0x80;
                o.eom = d[3] & 0x40;
                o.ili = d[3] & 0x20;
            }
        }
    }
    if (o.good()) {
        s_.resid = 0;
        s_.sense_key = 0;
    } else {
        // Without valid information the residue is 0, also after a host failure, where the key is
        // 0 too.
        s_.resid = o.info_valid ? o.info : 0;
        s_.sense_key = o.key;
    }
    return o;
}

// Uses the short form of READ POSITION. On false neither output is written, so callers must not
// use them then. Like other commands it replaces the stored residue and sense key.
bool sgb_st::read_position(int64_t *block, bool *bop) {
    uint8_t cdb[10] = {kReadPosition};
    uint8_t d[20] = {};
    outcome o = run(cdb, sizeof cdb, nullptr, 0, d, sizeof d);
    // Bit 2 of the first byte means the drive does not know its position, so the block number that
    // follows would be meaningless.
    if (!o.good() || o.in_bytes < 8 || (d[0] & 0x04)) return false;
    *block = get32(d + 4);
    *bop = d[0] & 0x80;
    return true;
}

// Refreshes write protection, density and block size from the mode header and its block
// descriptor. A drive that returns the header alone still counts as success; density and block
// size then keep their earlier values.
bool sgb_st::mode_sense_block() {
    uint8_t cdb[6] = {kModeSense6, 0, 0, 0, kModeHeader + kBlockDescriptor, 0};
    uint8_t d[kModeHeader + kBlockDescriptor] = {};
    outcome o = run(cdb, sizeof cdb, nullptr, 0, d, sizeof d);
    if (!o.good() || o.in_bytes < kModeHeader) return false;
    s_.wrprot = d[2] & 0x80;
    if (d[3] >= kBlockDescriptor && o.in_bytes >= kModeHeader + kBlockDescriptor) {
        s_.density = d[4];
        // The block length is the last three bytes of the descriptor, which starts at byte 4,
        // hence offset 9. A length of 0 means variable blocks.
        s_.blksize = int(get24(d + 9));
    }
    return true;
}

// The block descriptor carries density and block size together, so a caller changing one passes
// the current value of the other. The state is updated after the drive has accepted both; a
// refusal leaves it as it was.
int sgb_st::mode_select_block(int density, int blksize) {
    uint8_t d[kModeHeader + kBlockDescriptor] = {};
    d[2] = kBufferedMode1;
    d[3] = kBlockDescriptor;
    d[4] = uint8_t(density);
    put24(d + 9, uint32_t(blksize));
    uint8_t cdb[6] = {kModeSelect6, 0x10, 0, 0, sizeof d, 0};
    if (!run(cdb, sizeof cdb, d, sizeof d).good()) return -EIO;
    s_.density = density;
    s_.blksize = blksize;
    return 0;
}

// Reads the compression page, changes its enable bit and sends the page back, so that the drive's
// other settings in it are kept.
int sgb_st::compression(bool on) {
    uint8_t page[64] = {};
    uint8_t cdb[6] = {kModeSense6, 0x08, kPageCompression, 0, sizeof page, 0};
    outcome o = run(cdb, sizeof cdb, nullptr, 0, page, sizeof page);
    if (!o.good() || o.in_bytes < kModeHeader + 4u) return -EIO;
    // The request asks for no block descriptor, but the offset still honours the length the drive
    // reports: 0 puts the page at byte 4, 8 at byte 12.
    uint32_t at = kModeHeader + page[3];
    if (at + 4 > o.in_bytes || (page[at] & 0x3F) != kPageCompression) return -EIO;
    // Sends back the page with its two-byte head: at offset 4 with page length 14 that is 4 + 2 +
    // 14 = 20 bytes, cut to what the drive really returned.
    uint32_t len = std::min<uint32_t>(at + 2 + page[at + 1], o.in_bytes);
    page[0] = 0;  // the mode data length is reserved in a MODE SELECT
    // Bit 7 is write protection in the answer, and the top two bits of the page code are not part
    // of the code either; both are cleared before the data goes back in a MODE SELECT.
    page[2] &= 0x7F;
    page[at] &= 0x3F;
    page[at + 2] = on ? uint8_t(page[at + 2] | 0x80) : uint8_t(page[at + 2] & 0x7F);
    uint8_t sel[6] = {kModeSelect6, 0x10, 0, 0, uint8_t(len), 0};
    return run(sel, sizeof sel, page, len).good() ? 0 : -EIO;
}

// Brings the kept state in line with the drive: readiness first, then block limits, mode data and
// position. The order matters, as the later commands need a ready tape and the write-protect test
// at the end needs the mode data.
int sgb_st::open(int flags) {
    accmode_ = flags & O_ACCMODE;
    bool nonblock = flags & O_NONBLOCK;
    uint8_t tur[6] = {kTestUnitReady};
    outcome o = run(tur, sizeof tur);
    bool changed = false;
    // The attentions pending (a reset, then a new tape) are taken; the last answer says ready or not.
    for (int i = 0; i < kAttentionsTaken && o.check() && o.key == kUnitAttention; ++i) {
        changed = true;
        o = run(tur, sizeof tur);
    }
    if (o.host) return -EIO;
    s_.writing = false;
    s_.ew = 0;
    // A reset or a new tape may have moved the medium, so the remembered file and block no longer
    // hold.
    if (changed) {
        s_.fileno = s_.blkno = -1;
        clear_flags();
    }
    if (!o.good()) {
        s_.online = false;
        s_.fileno = s_.blkno = -1;
        clear_flags();
        // A non-blocking open succeeds without a ready tape, so that the program can still ask for
        // status or load one. The cleared online flag makes read() and write() fail meanwhile.
        if (nonblock) return 0;
        return o.check() && o.key == kNotReady && o.asc == kAscNoMedium ? -ENOMEDIUM : -EIO;
    }
    s_.online = true;
    uint8_t rbl[6] = {kReadBlockLimits};
    uint8_t lim[6] = {};
    // A drive that refuses this command does not fail the open; the limits already in the state
    // stay in force.
    if (run(rbl, sizeof rbl, nullptr, 0, lim, sizeof lim).good()) {
        s_.max_block = get24(lim + 1);
        s_.min_block = uint32_t(lim[4]) << 8 | lim[5];
    }
    if (!mode_sense_block() && !nonblock) return -EIO;
    int64_t pos;
    bool bop;
    // At the beginning of the tape the numbers are certain. Elsewhere they are kept only if the
    // drive stands where the last close left it: stored 57 and found 57 keeps them, found 60 makes
    // them unknown. On a first open the stored value is -1, so no position but the beginning is
    // trusted.
    if (read_position(&pos, &bop)) {
        if (bop) {
            s_.fileno = s_.blkno = 0;
        } else if (pos != s_.drive_pos) {
            // Moved by someone else (the sg road, another host): where in which file is not known.
            s_.fileno = s_.blkno = -1;
            clear_flags();
        }
    }
    if (accmode_ != O_RDONLY && s_.wrprot) return -EROFS;
    return 0;
}

// In fixed mode n has to be a multiple of the block size and one call may read many blocks; in
// variable mode one call reads one block. A check condition is sorted in order: file mark, end of
// data, wrong length, then plain error.
ssize_t sgb_st::read(void *buf, size_t n) {
    if (accmode_ == O_WRONLY) return -EBADF;
    if (!s_.online) return -EIO;
    s_.writing = false;
    // Set when an earlier read returned 0 at end of data. Reads keep failing until clear_flags()
    // runs, for instance on a write or a tape movement.
    if (s_.eod_read) return -EIO;
    if (n == 0) return 0;
    bool fixed = s_.blksize > 0;
    if (fixed && n % size_t(s_.blksize)) return -EINVAL;
    // The transfer length counts blocks in fixed mode and bytes in variable mode: 10240 bytes at a
    // block size of 512 gives 20, in variable mode 10240.
    uint32_t count = fixed ? uint32_t(std::min<size_t>(n / size_t(s_.blksize), kMaxTransfer))
                           : uint32_t(std::min<size_t>(n, kMaxTransfer));
    uint32_t room = fixed ? count * uint32_t(s_.blksize) : count;
    uint8_t cdb[6] = {kRead6, uint8_t(fixed ? 1 : 0), 0, 0, 0, 0};
    put24(cdb + 2, count);
    outcome o = run(cdb, sizeof cdb, nullptr, 0, static_cast<uint8_t *>(buf), room, kMoveTimeoutMs);
    // Kept because a read that hits end of data right after a file mark moves nothing: the mark
    // flag is put back in that case.
    bool was_fm = s_.fm;
    s_.fm = false;
    s_.eod = false;
    if (o.good()) {
        if (s_.blkno >= 0) s_.blkno += fixed ? int(count) : 1;
        return fixed ? ssize_t(room) : ssize_t(o.in_bytes);
    }
    if (!o.check()) return -EIO;
    int32_t left = o.info_valid ? o.info : 0;
    // The residue counts blocks not read: 20 asked and 5 left makes 15 done. A residue below 0 or
    // above the count is not believed and gives 0.
    uint32_t done = fixed && left >= 0 && uint32_t(left) <= count ? count - uint32_t(left) : 0;
    if (o.fm) {
        if (s_.fileno >= 0) s_.fileno++;
        s_.blkno = 0;
        s_.fm = true;
        return fixed ? ssize_t(done) * s_.blksize : 0;
    }
    if (o.key == kBlankCheck) {
        s_.eod = true;
        s_.fm = was_fm;
        if (s_.blkno >= 0) s_.blkno += int(done);
        // Blocks read before the end are delivered first. The next read finds none and returns 0,
        // and the one after that fails with -EIO through eod_read.
        if (fixed && done) return ssize_t(done) * s_.blksize;
        s_.eod_read = true;
        return 0;
    }
    // In variable mode a wrong length still means one block was passed, so the block number rises
    // either way. For a short block the residue gives its size: 65536 asked, 64536 left, 1000
    // returned.
    if (o.ili && !fixed) {
        if (s_.blkno >= 0) s_.blkno++;
        if (left < 0) return -ENOMEM;  // the block was longer than asked: it is gone
        return ssize_t(count) - left;
    }
    // In fixed mode a block of another size leaves it unclear how many were passed, so the block
    // number becomes unknown.
    if (o.ili) s_.blkno = -1;
    if (o.eom) s_.eot = true;
    return -EIO;
}

// Unlike read(), which caps an oversized request, this refuses one with -EINVAL, since a block
// written in part would change the data's layout.
ssize_t sgb_st::write(const void *buf, size_t n) {
    if (accmode_ == O_RDONLY) return -EBADF;
    if (!s_.online) return -EIO;
    if (s_.wrprot) return -EROFS;
    if (n == 0) return 0;
    bool fixed = s_.blksize > 0;
    if (fixed && n % size_t(s_.blksize)) return -EINVAL;
    if (!fixed && n > s_.max_block) return -EINVAL;
    uint32_t count = fixed ? uint32_t(n / size_t(s_.blksize)) : uint32_t(n);
    if (count > kMaxTransfer) return -EINVAL;
    if (s_.ew == 1) {
        // After the early warning the driver fails every other write, so that the program sees the
        // end coming and may still write its trailer.
        s_.ew = 2;
        // Nothing was sent to the drive, so the whole request is the residue.
        s_.resid = int(count);
        return -ENOSPC;
    }
    uint8_t cdb[6] = {kWrite6, uint8_t(fixed ? 1 : 0), 0, 0, 0, 0};
    put24(cdb + 2, count);
    outcome o = run(cdb, sizeof cdb, static_cast<const uint8_t *>(buf), uint32_t(n), nullptr, 0, kMoveTimeoutMs);
    // Set whatever the result, since part of the data may have reached the tape and still need its
    // file mark.
    s_.writing = true;
    clear_flags();
    if (o.good()) {
        if (s_.blkno >= 0) s_.blkno += fixed ? int(count) : 1;
        // The one write let through has gone well, so the next is failed again.
        if (s_.ew == 2) s_.ew = 1;
        return ssize_t(n);
    }
    if (!o.check()) return -EIO;
    int32_t left = o.info_valid ? o.info : 0;
    if (o.eom && (o.key == kNoSense || o.key == kRecovered)) {
        // Early warning: this write is complete.
        if (s_.blkno >= 0) s_.blkno += fixed ? int(count) : 1;
        s_.eot = true;
        s_.ew = 1;
        return ssize_t(n);
    }
    // The medium ran out during the write. With 20 fixed blocks asked and 8 left, 12 are on tape
    // and their byte count is returned; with none written, or in variable mode, the result is
    // -ENOSPC.
    if (o.key == kVolumeOverflow || o.eom) {
        s_.eot = true;
        s_.ew = 1;
        uint32_t done = fixed && left >= 0 && uint32_t(left) <= count ? count - uint32_t(left) : 0;
        if (s_.blkno >= 0) s_.blkno += int(done);
        if (done) return ssize_t(done) * s_.blksize;
        return -ENOSPC;
    }
    s_.blkno = -1;
    return -EIO;
}

// Clears the due mark even on failure, so close() does not try another. An early warning counts as
// success, because the marks were written. A count of 0 writes no mark and leaves the block number
// alone.
int sgb_st::weof(int count, bool immediate) {
    uint8_t cdb[6] = {kWriteFilemarks, uint8_t(immediate ? 1 : 0), 0, 0, 0, 0};
    put24(cdb + 2, uint32_t(count));
    outcome o = run(cdb, sizeof cdb, nullptr, 0, nullptr, 0, kMoveTimeoutMs);
    s_.writing = false;
    clear_flags();
    bool warned = o.check() && o.eom && (o.key == kNoSense || o.key == kRecovered);
    if (!o.good() && !warned) {
        s_.fileno = s_.blkno = -1;
        return -EIO;
    }
    // Has to follow clear_flags(), which would wipe it.
    if (warned) s_.eot = true;
    if (s_.fileno >= 0) s_.fileno += count;
    if (count) s_.blkno = 0;
    return 0;
}

// SPACE; on success the position moved by count. On a stop short of it, the position as the sense
// tells it and -EIO.
int sgb_st::space(int code, int count) {
    uint8_t cdb[6] = {kSpace, uint8_t(code), 0, 0, 0, 0};
    // Backward counts travel as 24-bit two's complement: -1 becomes 0xFFFFFF, -3 becomes 0xFFFFFD.
    put24(cdb + 2, uint32_t(count) & 0xFFFFFF);
    outcome o = run(cdb, sizeof cdb, nullptr, 0, nullptr, 0, kMoveTimeoutMs);
    int spaced = count;
    if (o.check() && o.key == kIllegalRequest) return -EIO;  // refused: nothing moved
    clear_flags();
    if (!o.good()) {
        if (!o.check()) {
            s_.fileno = s_.blkno = -1;
            return -EIO;
        }
        // The residue is taken without its sign and moves the count towards 0: 5 with 2 left gives
        // 3, -5 with 2 left gives -3.
        int left = o.info_valid ? std::abs(o.info) : 0;
        spaced = count >= 0 ? count - left : count + left;
    }
    bool fwd = count >= 0;
    if (code == kSpaceMarks) {
        if (s_.fileno >= 0) s_.fileno += spaced;
        // Forward the head stops just past a mark, at block 0 of the next file. Backward it stops
        // before the mark, at the end of a file whose length is not known.
        s_.blkno = fwd ? 0 : -1;
        if (fwd && spaced > 0) s_.fm = true;
    } else if (code == kSpaceBlocks) {
        if (s_.blkno >= 0) s_.blkno += spaced;
    } else {
        s_.fileno = s_.blkno = -1;
    }
    if (o.good()) return 0;
    if (o.fm && code == kSpaceBlocks) {
        // A mark stopped the blocks: forward the head is past it, backward on its near side.
        if (s_.fileno >= 0) s_.fileno += fwd ? 1 : -1;
        s_.blkno = fwd ? 0 : -1;
        s_.fm = fwd;
    } else if (o.key == kBlankCheck) {
        s_.eod = true;
        if (code == kSpaceMarks) s_.blkno = -1;  // data may follow the last mark
    } else if (o.eom && !fwd) {
        s_.fileno = s_.blkno = 0;  // beginning of the medium
    } else if (o.eom) {
        s_.eot = true;
    }
    // The head ran on past the last mark to the end of data, so the flag set above for marks
    // passed does not hold.
    if (code == kSpaceMarks && o.key == kBlankCheck) s_.fm = false;
    return -EIO;
}

// End of data, counting the marks on the way as the driver does by default.
int sgb_st::eom() {
    // Meant to fail: the blank check at the end of data carries the residue, from which space()
    // gets the file number. From file 0 with three marks ahead, 8388604 are left and the file
    // number becomes 3.
    int rc = space(kSpaceMarks, kMaxCount);
    // Not even the largest count reached the end: the rest is not counted.
    int file = rc == 0 ? -1 : s_.fileno;
    int64_t end, mark = -1;
    bool bop;
    if (!read_position(&end, &bop)) end = -1;
    // Back over the last mark, to count the blocks after it; none on the tape: from the beginning.
    if (space(kSpaceMarks, -1) == 0) {
        if (!read_position(&mark, &bop)) mark = -1;
    } else if (s_.fileno == 0 && s_.blkno == 0) {
        file = 0;
    }
    uint8_t cdb[6] = {kSpace, uint8_t(kSpaceEod), 0, 0, 0, 0};
    outcome o = run(cdb, sizeof cdb, nullptr, 0, nullptr, 0, kMoveTimeoutMs);
    clear_flags();
    if (!o.good()) {
        s_.fileno = s_.blkno = -1;
        return -EIO;
    }
    s_.eod = true;
    s_.fileno = file;
    s_.blkno = -1;
    int64_t now;
    // The block count is used only if this end matches the one found first. A mark takes up one
    // position itself: mark at 100 and end at 105 leaves blocks 101 to 104, so 105 - 100 - 1 = 4.
    // Without marks the end position is the count.
    if (read_position(&now, &bop) && now == end) {
        if (mark >= 0)
            s_.blkno = int(end - mark - 1);
        else if (file == 0)
            s_.blkno = int(end);
    }
    if (s_.fileno < 0) s_.blkno = -1;
    return 0;
}

// Expects ioctl() to have refused negative counts for operations other than MTSEEK, since the
// backward cases negate the count themselves.
int sgb_st::op(int code, int count) {
    uint8_t cdb[10] = {};
    switch (code) {
        case MTNOP:
            return 0;  // nothing is buffered in the road
        case MTWEOF:
        case MTWEOFI:
            return weof(count, code == MTWEOFI);
        case MTWSM: {
            uint8_t c6[6] = {kWriteFilemarks, 0x02, 0, 0, 0, 0};
            put24(c6 + 2, uint32_t(count));
            if (!run(c6, 6, nullptr, 0, nullptr, 0, kMoveTimeoutMs).good()) return -EIO;
            s_.writing = false;
            s_.blkno = -1;
            return 0;
        }
        case MTFSF:
            return space(kSpaceMarks, count);
        case MTBSF:
            return space(kSpaceMarks, -count);
        // Goes one mark back after the forward move, to end before the last mark passed. MTBSFM
        // mirrors this and ends just after a mark: from file 5 with count 2 it goes back to 3,
        // then forward to 4.
        case MTFSFM: {
            if (int rc = space(kSpaceMarks, count)) return rc;
            return space(kSpaceMarks, -1);
        }
        case MTBSFM: {
            if (int rc = space(kSpaceMarks, -count)) return rc;
            return space(kSpaceMarks, 1);
        }
        case MTFSR:
            return space(kSpaceBlocks, count);
        case MTBSR:
            return space(kSpaceBlocks, -count);
        case MTFSS:
            return space(kSpaceSetmarks, count);
        case MTBSS:
            return space(kSpaceSetmarks, -count);
        case MTEOM:
            return eom();
        case MTREW:
        case MTRESET: {
            cdb[0] = kRewind;
            outcome o = run(cdb, 6, nullptr, 0, nullptr, 0, kMoveTimeoutMs);
            clear_flags();
            if (!o.good()) {
                s_.fileno = s_.blkno = -1;
                return -EIO;
            }
            s_.fileno = s_.blkno = 0;
            return 0;
        }
        case MTOFFL:
        case MTUNLOAD:
        case MTLOAD:
        case MTRETEN: {
            cdb[0] = kLoadUnload;
            // Bit 0 asks for a load and bit 1 for retensioning, so MTRETEN sets both; 0 unloads.
            cdb[4] = code == MTLOAD ? 0x01 : code == MTRETEN ? 0x03 : 0x00;
            outcome o = run(cdb, 6, nullptr, 0, nullptr, 0, kMoveTimeoutMs);
            clear_flags();
            if (!o.good()) return -EIO;
            if (code == MTLOAD || code == MTRETEN) {
                s_.online = true;
                int64_t pos;
                bool bop = false;
                s_.fileno = s_.blkno = read_position(&pos, &bop) && bop ? 0 : -1;
                // The tape now loaded may differ in block size, density or write protection. A
                // failure here does not fail the load.
                mode_sense_block();
            } else {
                s_.online = false;
                s_.fileno = s_.blkno = -1;
            }
            return 0;
        }
        case MTLOCK:
        case MTUNLOCK: {
            cdb[0] = kPreventAllow;
            cdb[4] = code == MTLOCK ? 1 : 0;
            if (!run(cdb, 6).good()) return -EIO;
            s_.locked = code == MTLOCK;
            return 0;
        }
        case MTERASE: {
            cdb[0] = kErase;
            cdb[1] = 0x01;  // long
            outcome o = run(cdb, 6, nullptr, 0, nullptr, 0, kLongTimeoutMs);
            clear_flags();
            s_.writing = false;
            int64_t pos;
            bool bop = false;
            // Asks the drive where it stands, whether or not the erase succeeded, instead of
            // assuming the beginning.
            if (read_position(&pos, &bop) && bop)
                s_.fileno = s_.blkno = 0;
            else
                s_.fileno = s_.blkno = -1;
            return o.good() ? 0 : -EIO;
        }
        case MTSEEK: {
            cdb[0] = kLocate10;
            // The block address is 32 bits, big-endian. The count's bits are passed unchanged, so
            // addresses from 0x80000000 up arrive as negative counts, which ioctl() lets through
            // for this operation.
            cdb[3] = uint8_t(uint32_t(count) >> 24);
            cdb[4] = uint8_t(uint32_t(count) >> 16);
            cdb[5] = uint8_t(uint32_t(count) >> 8);
            cdb[6] = uint8_t(count);
            outcome o = run(cdb, 10, nullptr, 0, nullptr, 0, kMoveTimeoutMs);
            clear_flags();
            // A block address does not say which file it lies in, so both numbers are unknown
            // unless the drive reports the beginning.
            s_.fileno = s_.blkno = -1;
            int64_t pos;
            bool bop;
            if (read_position(&pos, &bop) && bop) s_.fileno = s_.blkno = 0;
            return o.good() ? 0 : -EIO;
        }
        case MTTELL: {
            int64_t pos;
            bool bop;
            // MTIOCTOP has no field to return a position in, so this tells only whether the drive
            // knows one; MTIOCPOS delivers the number.
            return read_position(&pos, &bop) ? 0 : -EIO;
        }
        case MTSETBLK:
            if (count < 0 || uint32_t(count) > kMaxTransfer) return -EINVAL;
            return mode_select_block(s_.density, count);
        case MTSETDENSITY:
            if (count < 0 || count > 0xFF) return -EINVAL;
            // A block size not yet read (-1) is sent as 0, variable.
            return mode_select_block(count, s_.blksize < 0 ? 0 : s_.blksize);
        case MTCOMPRESSION:
            return compression(count != 0);
        case MTSETDRVBUFFER: {
            if (uint32_t(count) & MT_ST_OPTIONS) return -EINVAL;  // the driver's options are its defaults here
            // The buffer mode goes into bits 4 to 6, so count 1 gives 0x10. No block descriptor is
            // sent, which keeps density and block size out of the request.
            uint8_t d[kModeHeader] = {0, 0, uint8_t((count & 7) << 4), 0};
            uint8_t c6[6] = {kModeSelect6, 0x10, 0, 0, sizeof d, 0};
            return run(c6, 6, d, sizeof d).good() ? 0 : -EIO;
        }
        case MTSETPART:
        case MTMKPART:
            return -EIO;  // the drives have one partition
        default:
            return -EINVAL;
    }
}

void sgb_st::fill_status(void *arg) {
    if (s_.online && (s_.fileno < 0 || s_.blkno < 0)) {
        int64_t pos;
        bool bop;
        // The position query below goes through run(), which would replace the residue and sense
        // key of the program's last operation before they are reported.
        int resid = s_.resid, key = s_.sense_key;
        if (read_position(&pos, &bop) && bop) s_.fileno = s_.blkno = 0;
        s_.resid = resid;
        s_.sense_key = key;
    }
    mtget g{};
    g.mt_type = MT_ISSCSI2;
    g.mt_resid = s_.resid;
    // Block size in the low 24 bits, density in the top 8: size 512 with density 0x46 gives
    // 0x46000200.
    g.mt_dsreg = long((uint32_t(s_.blksize < 0 ? 0 : s_.blksize) << MT_ST_BLKSIZE_SHIFT) & MT_ST_BLKSIZE_MASK) |
                 long((uint32_t(s_.density) << MT_ST_DENSITY_SHIFT) & MT_ST_DENSITY_MASK);
    long st = 0x00010000;  // GMT_IM_REP_EN: the driver's default
    if (s_.online) {
        st |= 0x01000000;  // GMT_ONLINE
        if (s_.fm) st |= 0x80000000L;
        // Beginning of tape has no flag of its own in the state; it follows from file 0 and block
        // 0.
        if (s_.fileno == 0 && s_.blkno == 0) st |= 0x40000000;
        if (s_.eot) st |= 0x20000000;
        if (s_.eod) st |= 0x08000000;
        if (s_.wrprot) st |= 0x04000000;
    } else {
        st |= 0x00040000;  // GMT_DR_OPEN
    }
    g.mt_gstat = st;
    g.mt_erreg = s_.sense_key;
    g.mt_fileno = s_.fileno;
    g.mt_blkno = s_.blkno;
    memcpy(arg, &g, sizeof g);
}

int sgb_st::ioctl(unsigned long req, void *arg) {
    switch (req) {
        case MTIOCTOP: {
            if (!arg) return -EFAULT;
            mtop m;
            memcpy(&m, arg, sizeof m);
            // A negative count would turn a forward move into a backward one. MTSEEK is exempt
            // because its count is an unsigned address.
            if (m.mt_count < 0 && m.mt_op != MTSEEK) return -EINVAL;
            // These operations can be useful with no tape online, MTLOAD above all, as it is what
            // sets the online flag again.
            bool needs_tape = m.mt_op != MTLOAD && m.mt_op != MTNOP && m.mt_op != MTSETDRVBUFFER &&
                              m.mt_op != MTUNLOCK && m.mt_op != MTLOCK;
            if (needs_tape && !s_.online) {
                s_.resid = m.mt_count;
                return -EIO;
            }
            if (m.mt_op == MTWEOF || m.mt_op == MTWEOFI || m.mt_op == MTWSM || m.mt_op == MTERASE) {
                if (accmode_ == O_RDONLY) return -EACCES;
            }
            return op(m.mt_op, m.mt_count);
        }
        case MTIOCGET:
            if (!arg) return -EFAULT;
            fill_status(arg);
            return 0;
        case MTIOCPOS: {
            if (!arg) return -EFAULT;
            int64_t pos;
            bool bop;
            if (!s_.online || !read_position(&pos, &bop)) return -EIO;
            mtpos p{};
            p.mt_blkno = long(pos);
            memcpy(arg, &p, sizeof p);
            return 0;
        }
        default:
            return -ENOTTY;
    }
}

// The file mark has to go out before the rewind, or it would land at the beginning of the tape.
// Failures are not reported, as there is no return value.
void sgb_st::close() {
    if (s_.online && s_.writing) {
        // The second mark is written only on a rewinding node with the two-marks option on.
        weof(s_.two_marks && rewinding_ ? 2 : 1, false);
    }
    s_.writing = false;
    if (s_.online && rewinding_) {
        uint8_t cdb[6] = {kRewind};
        if (run(cdb, 6, nullptr, 0, nullptr, 0, kMoveTimeoutMs).good()) s_.fileno = s_.blkno = 0;
        clear_flags();
    }
    int64_t pos;
    bool bop;
    // Read last, after the mark and the rewind, so that it is where the tape really rests. If it
    // cannot be read, -1 makes the next open() treat file and block as unknown unless the tape is
    // at its beginning.
    s_.drive_pos = s_.online && read_position(&pos, &bop) ? pos : -1;
}
