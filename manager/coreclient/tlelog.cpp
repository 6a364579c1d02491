// The emulation job log.
#include "tlelog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "mgr_trace.h"
#include "mtwrap.h"
#include "qlnxml.h"
#include "tleioctl.h"

namespace {

constexpr char kSep = '/';

// Field offsets of a record.
enum : size_t {
    // These offsets are the on-disk layout, so moving one makes existing logs unreadable. Words
    // take 4 bytes, the barcodes 12 each from 36 and 48, and the description runs from 84 to 163.
    kMark = 0,
    kStart = 4,
    kEnd = 8,
    kJobId = 12,
    kRep = 16,
    kType = 20,
    kStatus = 24,
    kMB = 28,
    kElapsed = 32,
    kVBarcode = 36,
    kPBarcode = 48,
    kTapeVid = 60,
    kPLib = 64,
    kPDrive = 68,
    kVLib = 72,
    kVSlot = 76,
    kPSlot = 80,
    kDesc = 84,
};
constexpr size_t kBarcode = 12;
constexpr size_t kDescLen = 80;
// 84 + 80 = 164 must equal the record size, because seekJobRec steps through the log by that size.
static_assert(kDesc + kDescLen == TLE_JOB_REC_SIZE);

bool log_dir(char *buf, size_t size) {
    char home[512];
    if (!XML_BREVAN_HOME_DIR(home, sizeof home)) return false;
    // snprintf returns the length it needed, so a result of size or more means a cut-off path. A
    // negative error turns into a huge size_t and fails the same test.
    return size_t(snprintf(buf, size, "%s%clog%ctle", home, kSep, kSep)) < size;
}

bool log_path(char *buf, size_t size) {
    char home[512];
    if (!XML_BREVAN_HOME_DIR(home, sizeof home)) return false;
    return size_t(snprintf(buf, size, "%s%clog%ctle%ctlejob.log", home, kSep, kSep, kSep)) < size;
}

uint32_t now_sec() {
    return uint32_t(bv_wall_sec());
}

}  // namespace

// The record's words, at their offsets.
const std::pair<size_t, uint32_t TLEJobRec::*> kWords[] = {
    {kMark, &TLEJobRec::mark},        {kStart, &TLEJobRec::start},   {kEnd, &TLEJobRec::end},
    {kJobId, &TLEJobRec::job_id},     {kRep, &TLEJobRec::rep_vid},   {kType, &TLEJobRec::type},
    {kStatus, &TLEJobRec::status},    {kMB, &TLEJobRec::mb},         {kElapsed, &TLEJobRec::elapsed},
    {kTapeVid, &TLEJobRec::tape_vid}, {kPLib, &TLEJobRec::plib_vid}, {kPDrive, &TLEJobRec::pdrive_vid},
    {kVLib, &TLEJobRec::vlib_vid},    {kVSlot, &TLEJobRec::vslot},   {kPSlot, &TLEJobRec::pslot},
};

// Fifteen little-endian words, two barcodes and the description fill the record without gaps: 60 +
// 24 + 80 = 164. The text fields are copied at full width, with no terminator added.
void tleJobRecEncode(const TLEJobRec &r, uint8_t out[TLE_JOB_REC_SIZE]) {
    memset(out, 0, TLE_JOB_REC_SIZE);
    for (const auto &w : kWords) store_le32(out + w.first, r.*w.second);
    memcpy(out + kVBarcode, r.vbarcode, kBarcode);
    memcpy(out + kPBarcode, r.pbarcode, kBarcode);
    memcpy(out + kDesc, r.desc, kDescLen);
}

// Mirrors tleJobRecEncode through the same kWords table, so a new word field needs one table entry
// to be both written and read.
void tleJobRecDecode(const uint8_t in[TLE_JOB_REC_SIZE], TLEJobRec *r) {
    for (const auto &w : kWords) r->*w.second = load_le32(in + w.first);
    memcpy(r->vbarcode, in + kVBarcode, kBarcode);
    memcpy(r->pbarcode, in + kPBarcode, kBarcode);
    memcpy(r->desc, in + kDesc, kDescLen);
}

// Resetting fd to -1 makes a second close harmless.
void tleJobLogClose(TLEJobLog *log) {
    if (log->fd >= 0) close(log->fd);  // the lock goes with the open file description
    log->fd = -1;
}

// On success the log is open and locked, and the caller must end with tleJobLogClose. log->pos is
// the matching record, or the end of the whole records if there is none, so writeJobRec replaces
// or appends without knowing which. On -1 nothing stays open.
int seekJobRec(int job_id, int rep_vid, uint8_t rec[TLE_JOB_REC_SIZE], TLEJobLog *log, int *found) {
    memset(rec, 0, TLE_JOB_REC_SIZE);
    *found = 0;
    log->fd = -1;
    char dir[600], path[640];
    if (!log_dir(dir, sizeof dir) || !log_path(path, sizeof path)) {
        RESGATE_TRACE(0, "Failed to open TLE log path=%s %s", "", "File name too long");
        return -1;
    }
    // A new server may not have the log folder yet either.
    char *slash = strrchr(dir, kSep);
    *slash = '\0';
    // mkdir creates one level at a time, so the parent goes first. Results are ignored because the
    // folders usually exist; a real failure shows up at open.
    mkdir(dir, 0755);
    *slash = kSep;
    mkdir(dir, 0700);
    if (access(path, F_OK) != 0) RESGATE_TRACE(0, "Create TLE log path=%s", path);
    // O_CLOEXEC matters for the lock too: a descriptor inherited by an executed program would keep
    // it held.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        char text[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "Failed to open TLE log path=%s %s", path, strerror_mt(errno, text));
        return -1;
    }
    // The zeroed start and length cover the whole file however far it grows, and open file
    // description locks require l_pid to be 0.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // Each open has its own file description, so this lock also makes threads of one process wait
    // for each other.
    while (fcntl(fd, F_OFD_SETLKW, &lk) != 0) {
        if (errno == EINTR) continue;
        char text[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "Failed to open TLE log path=%s %s", path, strerror_mt(errno, text));
        close(fd);
        return -1;
    }
    log->fd = fd;
    // Whole records only: a torn tail (a writer that died mid-record) is written over.
    uint8_t buf[TLE_JOB_REC_SIZE];
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0 && errno == EINTR) continue;
        // In a 400-byte log, whole records start at 0 and 164; the read at 328 returns 72 bytes,
        // so the scan stops and a new record goes to 328.
        if (n != ssize_t(sizeof buf)) break;
        // Both numbers must match, so the same job number under another repository is a different
        // record.
        if (load_le32(buf + kJobId) == uint32_t(job_id) && load_le32(buf + kRep) == uint32_t(rep_vid)) {
            memcpy(rec, buf, TLE_JOB_REC_SIZE);
            *found = 1;
            break;
        }
        pos += off_t(sizeof buf);
    }
    log->pos = pos;
    return 0;
}

// Needs the descriptor, lock and position left by seekJobRec. After a partial write of 100 bytes,
// the next round writes the other 64 at pos + 100.
int writeJobRec(TLEJobLog *log, const uint8_t rec[TLE_JOB_REC_SIZE]) {
    RESGATE_TRACE(10, "write job record %d at offset %ld\n", int(load_le32(rec + kJobId)), long(log->pos));
    size_t done = 0;
    while (done < TLE_JOB_REC_SIZE) {
        ssize_t n = pwrite(log->fd, rec + done, TLE_JOB_REC_SIZE - done, log->pos + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += size_t(n);
    }
    return fdatasync(log->fd) == 0 ? 0 : -1;
}

// found is not consulted: logging a job again replaces its record in place instead of adding a
// second. The lock is held while the job list is fetched, so the position stays valid. A job
// missing from that list writes nothing and still returns 0.
int tleLogAddJob(int job_id, int rep_vid) {
    uint8_t buf[TLE_JOB_REC_SIZE];
    TLEJobLog log;
    int found = 0;
    if (seekJobRec(job_id, rep_vid, buf, &log, &found) != 0) return -1;
    int count = 0, status = 0;
    JOB_INFO *jobs = tleNewJobInfo(rep_vid, &count, &status, -1);
    for (int i = 0; jobs && i < count; ++i) {
        const JOB_INFO &j = jobs[i];
        if (j.ulJobID != uint32_t(job_id)) continue;
        TLEJobRec r{};
        r.mark = TLE_JOB_REC_MARK;
        // tleLogCompleteJob subtracts this start time, so a job that reports none gets the current
        // time.
        r.start = j.ulStartTime ? j.ulStartTime : now_sec();
        r.end = 0;
        r.job_id = uint32_t(job_id);
        r.rep_vid = uint32_t(rep_vid);
        r.type = j.ulJobType;
        r.status = j.ulJobStatus;
        r.mb = j.ulMBXfered;
        r.elapsed = j.ulElapsedTimeSec;
        memcpy(r.vbarcode, j.sVBarCode, kBarcode);
        memcpy(r.pbarcode, j.sPBarCode, kBarcode);
        r.tape_vid = j.TapeVID;
        r.plib_vid = j.PLibVID;
        r.pdrive_vid = j.PDriveVID;
        r.vlib_vid = j.VLibVID;
        r.vslot = j.uiVSlot;
        r.pslot = j.uiPSlot;
        memcpy(r.desc, j.sJobDesc, kDescLen);
        tleJobRecEncode(r, buf);
        if (writeJobRec(&log, buf) != 0) RESGATE_TRACE(0, "MGT_ERROR: job record %d not written", job_id);
        break;
    }
    free(jobs);
    tleJobLogClose(&log);
    return 0;
}

// Rewrites the existing record in place, changing only the end, status, size and elapsed time; the
// rest stays as tleLogAddJob stored it.
int tleLogCompleteJob(int job_id, int rep_vid, int status, int mb) {
    uint8_t buf[TLE_JOB_REC_SIZE];
    TLEJobLog log;
    int found = 0;
    if (seekJobRec(job_id, rep_vid, buf, &log, &found) != 0) return -1;
    if (!found) {
        // Appending a record made of nothing would log a job that never was.
        RESGATE_TRACE(0, "MGT_WARNING: no job record %d for repository %d", job_id, rep_vid);
        tleJobLogClose(&log);
        return 0;
    }
    TLEJobRec r;
    tleJobRecDecode(buf, &r);
    r.end = now_sec();
    r.status = uint32_t(status);
    r.mb = uint32_t(mb);
    // Replaces the elapsed time reported earlier: a start of 1000 and an end of 1090 give 90
    // seconds.
    r.elapsed = r.end - r.start;
    tleJobRecEncode(r, buf);
    if (writeJobRec(&log, buf) != 0) RESGATE_TRACE(0, "MGT_ERROR: job record %d not written", job_id);
    tleJobLogClose(&log);
    return 0;
}

// A log that does not exist is no error, and the next seekJobRec creates an empty one.
void removeTLEJobLog() {
    char path[640];
    if (log_path(path, sizeof path)) unlink(path);
}
