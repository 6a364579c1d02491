// The export copy: a vault tape's blocks and file marks, in tape order, to the cartridge in a
// physical drive, and the library export around it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bv_clock.h"
#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "tle_blockio.h"
#include "tle_blocklist.h"
#include "tle_fmindex.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_ddel.h"
#include "tle_phys_export.h"
#include "tle_phys_init.h"
#include "tle_phys_jobs.h"
#include "tle_phys_scsi.h"
#include "tle_repository.h"
#include "tle_runtime.h"
#include "tle_store_hooks.h"
#include "tle_tape_image.h"
#include "tle_vault.h"
#include "tle_vtape.h"

namespace {

// Results for failures found in this code; device and vault calls pass on their own status. Two
// get special treatment later: 120 ends the job as cancelled, and 114 has its own log text for a
// blank tape although the job still counts as failed.
constexpr uint32_t kNoMemory = 100, kBadArg = 104, kBlank = 114, kCancelled = 120, kNoMedium = 125,
                   kTooBig = 139;
constexpr uint32_t kKeyNoSense = 0, kKeyNotReady = 2, kKeyUnitAttention = 6;
constexpr int kAttentionRetries = 3;
constexpr uint32_t kAscqNoMedium = 0x3A00, kAscqBecomingReady = 0x0401, kAscqEarlyWarning = 0x0002;
// 100 polls 3000 ms apart give an operator about five minutes to insert a cartridge, plus the time
// the commands themselves take.
constexpr int kReadyPolls = 100, kReadyPollMs = 3000;
// The decompressor's status comes back in an unsigned field, so LZO's negative code has to be cast
// the same way before the two can be compared.
constexpr uint32_t kLzoInputNotConsumed = uint32_t(-8);
constexpr int kLibTypeK400 = 4;
constexpr size_t kNoticeLen = 600;
constexpr char kCachingDesc[] = "Tape Caching Job";

// The upper bits of this sense byte are flags such as file mark and end of medium, so without the
// mask a key of 2 with a flag set would not compare equal to 2.
uint32_t drive_key(const _DCB *d) { return d->SenseInfo[2] & 0x0F; }
uint32_t drive_ascq(const _DCB *d) { return uint32_t(d->SenseInfo[12]) << 8 | d->SenseInfo[13]; }
// Stored blocks start on 512-byte boundaries: 1000 bytes occupy 1024, and 512 stay 512. Widening
// before the addition keeps sizes near the 32-bit limit from wrapping.
uint64_t rounded(uint32_t n) { return (uint64_t(n) + 511) / 512 * 512; }
// A tape marked as fixed that has also received variable blocks must be walked through its block
// lists, since one size no longer describes it.
bool fixed_blocks(const VIRTUAL_TAPE *t) { return t->bFixedSizeBlock && !t->bTapeHasVarBlocks; }
uint32_t final_state(uint32_t r) {
    return r == 0 ? TLE_JOB_COMPLETED : r == kCancelled ? TLE_JOB_CANCELLED : TLE_JOB_FAILED;
}

// Other threads change the status to ask for a cancel, so it is read under the queue lock, which
// is released again before the caller acts on it.
uint32_t job_state(REP_CONTROL_BLOCK *rep, PJOB j) {
    LockJobQueueAccess(rep);
    const uint32_t s = j->ulJobStatus;
    UnlockJobQueueAccess(rep);
    return s;
}

// A deleted job and a stopping queue count as a cancel too. It is polled before the job goes
// active, after each wait for a cartridge and before each block, so a stop request waits for at
// most the step in hand.
bool cancel_asked(REP_CONTROL_BLOCK *rep, PJOB j) {
    const uint32_t s = job_state(rep, j);
    return s == TLE_JOB_CANCEL_REQUESTED || s == TLE_JOB_DELETED || TLEJobQueueStopping(rep);
}

struct Texts {
    char vbc[TLE_BARCODE_LEN + 4];
    char pbc[TLE_BARCODE_LEN + 4];  // "N/A" for none
    explicit Texts(const JOB *j) {
        snprintf(vbc, sizeof vbc, "%.12s", j->sVBarCode);
        snprintf(pbc, sizeof pbc, "%.12s", j->sPBarCode[0] ? j->sPBarCode : "N/A");
    }
};

bool is_caching_job(const JOB *j) { return strncmp(j->sJobDesc, kCachingDesc, sizeof j->sJobDesc) == 0; }

// A job without a physical barcode is never a match, so a cartridge chosen by slot takes no part
// in incremental export.
bool same_barcodes(const JOB *j) {
    return j->sPBarCode[0] && strncmp(j->sVBarCode, j->sPBarCode, TLE_BARCODE_LEN - 1) == 0;
}

void free_tape(VIRTUAL_TAPE *t) { free(t); }

// What one copy holds; released in reverse order by the destructor.
struct Copy {
    PJOB job;
    REP_CONTROL_BLOCK *rep;
    _DCB *drive;
    // A private copy of the tape's record, filled from the vault. It is separate from lib_tape,
    // which belongs to the library and is merely locked here.
    std::unique_ptr<VIRTUAL_TAPE, void (*)(VIRTUAL_TAPE *)> tape{nullptr, free_tape};
    VIRTUAL_TAPE *lib_tape = nullptr;  // the library's record whose attach lock is held
    std::vector<uint64_t> fm;
    std::vector<BLOCK_LIST_TABLE> table;
    std::unique_ptr<BLOCK_LIST> list;
    // Declared after the tape, marks, table and list because it points into all of them: members
    // are destroyed in reverse order, so the drive record goes before what it refers to.
    std::unique_ptr<VIRTUAL_TAPE_DRIVE, void (*)(VIRTUAL_TAPE_DRIVE *)> vd{nullptr, [](VIRTUAL_TAPE_DRIVE *d) {
                                                                              free(d);
                                                                          }};
    S_EXPORT_JOB_MEM_CMD mem{};
    bool have_mem = false;
    int h = -1;
    bool encrypt = false;
    bool incremental = false;  // the tape's incremental state is kept (switch on, equal barcodes)
    uint32_t cur_fm = 0;
    uint32_t expanded = 0;  // stored compressed blocks expanded on the way
    uint64_t bytes = 0, eod = 0;

    Copy(PJOB j, REP_CONTROL_BLOCK *r) : job(j), rep(r), drive(j->hDrive) {}
    // Runs on each way out of a copy, and the flags and the handle tell it how far prepare got.
    // The library's record is marked unattached before its lock is released, so the next holder
    // does not find a stale handle. The lock is a pthread mutex, so this has to happen on the
    // thread that took it.
    ~Copy() {
        if (have_mem && ioctl_free_export_job_mem(&mem) != 0)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Job %d: export job mem not released", int(job->ulJobID));
        if (h >= 0) V_DetachTape(job->TapeVID, h);
        if (lib_tape) {
            lib_tape->handle = -1;
            pthread_mutex_unlock(&lib_tape->attach_lock);
        }
    }
};

void set_progress(Copy &c, uint64_t pos) {
    // 64-bit throughout; below 64 KiB of data the percent stays 0 until the end.
    const uint64_t den = c.eod >> 16;
    // With 200 MiB of data den is 3200; at 50 MiB the numerator is 80000, which gives 25 percent.
    // Multiplying before the shift keeps the precision that small tapes need.
    const uint32_t pct = den ? uint32_t(((pos * 100) >> 16) / den) : 0;
    LockJobQueueAccess(c.rep);
    // The megabyte count moves only together with the percentage, so it can lag behind during the
    // copy; TLEExportCopy stores the final figure under the same lock.
    if (pct != c.job->ulPntgCompleted) {
        c.job->ulPntgCompleted = pct;
        c.job->ulMBXfered = uint32_t(c.bytes >> 20);
    }
    UnlockJobQueueAccess(c.rep);
}

// A WRITE or WRITE FILEMARKS that ended at early warning is done.
bool written(Copy &c, uint32_t st) {
    if (st == 0) return true;
    // Both halves matter: the status must be 0x0002 and the sense key must be 0. With any other
    // key the same status is a real failure and ends the job. Treating early warning as an error
    // would stop an export whose block is already on the cartridge.
    if (st == kAscqEarlyWarning && drive_key(c.drive) == kKeyNoSense) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Export Job %d, wrting data beyond EW. Drive %d", int(c.job->ulJobID),
                    int(c.drive->VID));
        return true;
    }
    return false;
}

// Step 5: a stand-alone drive waits for its cartridge, on the clock seam.
uint32_t wait_for_medium(Copy &c) {
    uint32_t st = P_TestUnitReady(c.drive);
    // A unit attention reports a change already past (a cartridge inserted): asked again, the drive
    // answers its state.
    for (int i = 0; i < kAttentionRetries && st != 0 && drive_key(c.drive) == kKeyUnitAttention; ++i)
        st = P_TestUnitReady(c.drive);
    if (st == 0) return 0;
    // Two not-ready causes are worth waiting for, a missing cartridge and a drive still becoming
    // ready. Any other answer goes straight back as the job's result.
    const bool no_medium = drive_key(c.drive) == kKeyNotReady && drive_ascq(c.drive) == kAscqNoMedium;
    const bool becoming = drive_key(c.drive) == kKeyNotReady && drive_ascq(c.drive) == kAscqBecomingReady;
    if (!no_medium && !becoming) return st;
    // The operator is told once, before the polling starts, and just for the case a person can
    // settle by inserting a cartridge.
    if (no_medium) {
        char msg[512] = {};
        GetImportExportAttentionRequiredMsg(kKeyNotReady, kAscqNoMedium, c.job, nullptr, 0, 1, msg);
        char line[kNoticeLen];
        snprintf(line, sizeof line, "Job %ld - %s", long(c.job->ulJobID), msg);
        TLEJobIEFailureNotice(line);
    }
    for (int i = 0; i < kReadyPolls; ++i) {
        TLE_Sleep(kReadyPollMs);
        // Checked after the sleep and before the drive is asked again, so a cancel takes effect
        // within about three seconds and wins over a cartridge that arrives in the same interval.
        if (cancel_asked(c.rep, c.job)) {
            Log('I', 40020, "Job cancelled", "$%d", int(c.job->ulJobID));
            return kCancelled;
        }
        st = P_TestUnitReady(c.drive);
        if (st == 0) return 0;
    }
    // Decided by the state found before the polling: a drive that was empty at first and is still
    // loading when the polls run out is reported as having no medium.
    if (no_medium) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToDrive: No medium present in drive %d", int(c.drive->VID));
        return kNoMedium;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToDrive: drive %d not ready..", int(c.drive->VID));
    return st;
}

// Loads the block list table and then list 0, the starting point from which copy_loop counts up
// through the later lists. The buffer is resized between the two reads, and the list's location is
// kept in 512-byte units, hence the multiplication.
uint32_t read_map(Copy &c) {
    uint32_t got = 0;
    std::vector<uint8_t> buf(TLE_TAPE_BLT_BYTES);
    if (uint32_t st = V_ReadBlock(c.h, TLE_TAPE_BLT_LOC, 0, buf.data(), TLE_TAPE_BLT_BYTES, &got)) return st;
    TLEDecodeBlockListTable(buf.data(), c.vd->pBlockListTable);
    buf.assign(TLE_TAPE_LIST_BYTES, 0);
    if (uint32_t st = V_ReadBlock(c.h, uint64_t(TLE_TAPE_FIRST_LIST_512B) * 512, 0, buf.data(), TLE_TAPE_LIST_BYTES,
                                  &got))
        return st;
    TLEDecodeBlockList(buf.data(), c.list.get());
    c.vd->ulCurBlockList = 0;
    return 0;
}

// Steps 1 to 9: everything before the first block. 0 to go on, else the job's result.
uint32_t prepare(Copy &c) {
    PJOB j = c.job;
    const int id = int(j->ulJobID);
    try {
        c.fm.assign(TLE_DRIVE_FMT_BUF / sizeof(uint64_t), 0);
    } catch (const std::bad_alloc &) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToDriveThread: Mem Alloc Failed");
        Log('E', 40013, "ExportFailednomem", "$%d", id);
        return kNoMemory;
    }
    // Looked at before the job is set active, while the status can still show a cancel that was
    // asked for before this thread got to run.
    if (cancel_asked(c.rep, j)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Job %d cancelled", id);
        Log('I', 40020, "Job Cancelled", "$%d", id);
        return kCancelled;
    }
    SetJobStatus(j, TLE_JOB_ACTIVE);
    Log('I', 40033, "Export job activated", "$%d$%d", id, int(c.drive->VID));

    PVIRTUAL_LIBRARY vlib = nullptr;
    // The attach lock is tried, not waited for, so a tape in use cannot hold up the export thread.
    // A record that is locked, or unlocked but already carrying a handle, ends the job as
    // cancelled. A tape with no record in a library goes on without a lock.
    if (VIRTUAL_TAPE *lt = V_LocateTape(&vlib, j->TapeVID)) {
        if (pthread_mutex_trylock(&lt->attach_lock) != 0) lt = nullptr;
        else if (lt->handle != -1) {
            pthread_mutex_unlock(&lt->attach_lock);
            lt = nullptr;
        }
        if (!lt) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Job[%d] Can not start because the tape[%d] is locked", id,
                        int(j->TapeVID));
            return kCancelled;
        }
        // Set after both checks have passed, because the destructor unlocks whatever is stored
        // here.
        c.lib_tape = lt;
    }

    VIRTUAL_TAPE *raw = nullptr;
    if (AllocVirtualTapeStruct(&raw)) {
        Log('E', 40013, "ExportFailednomem", "$%d", id);
        return kNoMemory;
    }
    c.tape.reset(raw);
    VIRTUAL_TAPE *t = raw;
    if (uint32_t st = V_ReadTapeInfo(j->TapeVID, -1, t, c.fm.data())) {
        Log('E', 40014, "ReadTapeInfoFailed", "$%d$%d", int(j->TapeVID), int(st));
        return st;
    }
    // A blank tape is turned away before the physical drive receives any command, so nobody is
    // asked to insert a cartridge for it.
    c.eod = t->ullEndOfData;
    if (c.eod == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToDriveThread: No data on tape");
        return kBlank;
    }
    // A drive in a library was loaded by TLEExportToLibCopy before the copy began; a stand-alone
    // drive depends on someone inserting the cartridge.
    if (!c.drive->hLib) {
        if (uint32_t st = wait_for_medium(c)) return st;
    }
    if (uint32_t st = P_RewindTape(c.drive)) return st;
    const bool fixed = fixed_blocks(t);
    if (fixed) {
        // The low 24 bits are kept, the width of the block length in a SCSI mode block descriptor.
        // copy_loop applies the same mask, so the drive's block size and the length written agree.
        const uint32_t bs = t->ulBlockSizeB & 0xFFFFFF;
        TLEDebugMsg(__FILE__, __LINE__, "Tape uses fixed size blocks, setting block size to %d", int(bs));
        if (uint32_t st = P_SetBlockSize(c.drive, bs)) return st;
    } else {
        TLEDebugText(__FILE__, __LINE__, "Var Lenth blocks: Setting Block size to 0");
        // Length 0 puts a SCSI tape drive into variable-block mode, where each write sets its own
        // block size.
        if (uint32_t st = P_SetBlockSize(c.drive, 0)) return st;
    }

    if (uint32_t st = V_AttachTape(j->TapeVID, -1, &c.h)) {
        // Put back to -1 so the destructor does not detach a tape that was never attached.
        c.h = -1;
        Log('E', 40010, "Attach failed", "$%d$%d", int(j->TapeVID), int(st));
        return st;
    }
    t->handle = c.h;
    // The shared record gets the handle as well, so anyone who tests it for -1 sees the tape as
    // attached.
    if (c.lib_tape) c.lib_tape->handle = c.h;
    try {
        c.table.assign(TLE_BLT_MAX, BLOCK_LIST_TABLE{});
        c.list.reset(new BLOCK_LIST());
    } catch (const std::bad_alloc &) {
        Log('E', 40013, "Exportfailed", "$%d", id);
        return kNoMemory;
    }
    // A drive record private to this copy, which gives the position and block list functions the
    // tape, handle and tables they work on. It comes from calloc because its deleter uses free,
    // and because the fields not set below must start as zero.
    c.vd.reset(static_cast<VIRTUAL_TAPE_DRIVE *>(calloc(1, sizeof(VIRTUAL_TAPE_DRIVE))));
    if (!c.vd) return kNoMemory;
    c.vd->VID = c.drive->VID;
    c.vd->hAttach = c.h;
    c.vd->pVirtualTape = t;
    c.vd->TapeVID = t->VID;
    c.vd->pullFMTable = c.fm.data();
    c.vd->pBlockListTable = c.table.data();
    c.vd->pCurBlockList = c.list.get();
    // A fixed-block tape is walked by its one block size, so its lists are not needed here.
    if (!fixed && t->ulNoBlockListTableEntries) {
        if (uint32_t st = read_map(c)) {
            Log('E', 40011, "Read failed", "$%d$%d", int(j->TapeVID), int(st));
            return st;
        }
    }

    static const uint8_t kNoKey[TLE_MGT_KEY_LEN] = {};
    // The flag decides two things that must agree: the drive's compression setting just below, and
    // whether copy_loop passes the block length or 0 as the length to encrypt.
    c.encrypt = memcmp(j->ucKeyBuf, kNoKey, sizeof kNoKey) != 0;
    if (!c.encrypt) {
        TLEDebugMsg(__FILE__, __LINE__, "Encryption is disabled. Enabling physical drive %d's compression",
                    int(c.drive->VID));
        P_ToggleCompression(c.drive, 1);
    } else {
        // The schedule is only checked here; the data is transformed below the device layer.
        TLE_CRYPT_CTX ctx{};
        if (TLECryptInit(&ctx, j->ucKeyBuf) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in setting enc key. Keysize=%d", int(TLE_MGT_KEY_LEN));
            return kBadArg;
        }
        TLECryptFree(&ctx);
        TLEDebugMsg(__FILE__, __LINE__, "Starting to encrypt data and disabling physical drive %d's compression",
                    int(c.drive->VID));
        // Encrypted data hardly compresses, so the drive's own compression would gain nothing.
        P_ToggleCompression(c.drive, 0);
    }
    c.mem.uiJobID = j->ulJobID;
    if (int r = ioctl_create_export_job_mem(&c.mem); r != 0 || !c.mem.Buff || !c.mem.ucUnCompBuff) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to create export job mem. Ret=%d %s", r, strerror(errno));
        return kNoMemory;
    }
    // From here on the destructor releases the job memory; on the earlier returns there is none
    // for it to give back.
    c.have_mem = true;
    return 0;
}

// Step 10. 0 with *pos the start (the end of data: nothing new), else the job's result.
uint32_t incremental_start(Copy &c, uint64_t *pos, uint32_t *entry, uint32_t *blk) {
    PJOB j = c.job;
    VIRTUAL_TAPE *t = c.tape.get();
    // A named cartridge whose barcode differs from the virtual tape's has its incremental state
    // reset, even when this job did not ask for an incremental export.
    const bool same = same_barcodes(j);
    if (gbIncrementalExport && !same && j->sPBarCode[0]) {
        char bc[TLE_BARCODE_LEN];
        snprintf(bc, sizeof bc, "%.12s", j->sPBarCode);
        ResetIncrementalTape(bc);
    }
    // Wider than the test for starting part-way: a full export to the matching cartridge also
    // records its end point, so that a later incremental job has somewhere to start.
    c.incremental = gbIncrementalExport && same;
    *pos = 0;
    *entry = *blk = 0;
    if (!(c.incremental && j->bIncrementalExport)) return 0;
    // Starts at the earlier of the last exported block and the first overwritten one: with 5000
    // exported and block 3200 overwritten since, the copy resumes at 3200. A result of 0 means
    // there is nothing to build on, and the whole tape is copied.
    uint32_t start = t->ulLastMigratedBlock;
    if (t->ulOverwrittenBlock != TLE_NONE32 && t->ulOverwrittenBlock < start) start = t->ulOverwrittenBlock;
    if (start == 0) return 0;
    const uint64_t p = PositionToBlock(c.vd.get(), start, entry, blk);
    if (p == TLE_NONE64 || p > c.eod) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: INCEXP: Failed to position block on vTape=%d", int(t->VID));
        return kBadArg;
    }
    // Nothing was added since the last export: the drive is not moved, and copy_loop ends at once
    // because pos equals the end of data. The file mark count is still needed, since TLEExportCopy
    // stores it with the tape's new state.
    if (p == c.eod) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: INCEXP: No new data on the virtual tape %d", int(t->VID));
        *pos = p;
        return GetFileMarkPosition(c.vd.get(), p, &c.cur_fm);
    }
    // The cartridge is positioned by block number and the virtual tape by byte offset. Both must
    // name the same block, or the new data would land in the wrong place on the cartridge.
    if (uint32_t st = P_Locate(c.drive, start)) {
        TLEDebugMsg(__FILE__, __LINE__, "INCEXP: space block failed");
        return st;
    }
    *pos = p;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: INCEXP: Tape %d from block %d, position %llu", int(t->VID), int(start),
                (unsigned long long)p);
    // Sets how many marks lie before the start, so the loop's first look into the mark table uses
    // the right entry.
    return GetFileMarkPosition(c.vd.get(), p, &c.cur_fm);
}

// Step 11: the copy loop from pos. 0 or the job's result.
uint32_t copy_loop(Copy &c, uint64_t pos, uint32_t entry, uint32_t blk) {
    PJOB j = c.job;
    VIRTUAL_TAPE *t = c.tape.get();
    const bool fixed = fixed_blocks(t);
    const uint32_t fixed_size = t->ulBlockSizeB & 0xFFFFFF;
    VIRTUAL_TAPE_DRIVE *vd = c.vd.get();
    // A run of plain blocks is read ahead into Buff and written one block at a time. These two
    // track what is left of that read and must stay in step with pos.
    uint32_t win_left = 0;  // blocks of the current read not yet written, from win_off in Buff
    uint64_t win_off = 0;
    while (pos < c.eod) {
        if (cancel_asked(c.rep, j)) {
            TLEDebugText(__FILE__, __LINE__, "Cancelling Job...");
            Log('I', 40020, "Job cancelled", "$%d", int(j->ulJobID));
            return kCancelled;
        }
        uint32_t L = fixed_size, S = fixed_size, n_in_entry = 1;
        if (!fixed) {
            // The current list is used up, so the next one is loaded and the loop starts over with
            // its first entry. A list without entries simply leads on to the one after it. Running
            // out of lists before the end of data is an error, because the sizes of the remaining
            // blocks are then unknown.
            if (entry >= vd->pCurBlockList->ulNoEntries) {
                const uint32_t next = vd->ulCurBlockList + 1;
                if (next >= std::min(t->ulNoBlockListTableEntries, TLE_BLT_MAX)) {
                    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Export: no block list for position %llu",
                                (unsigned long long)pos);
                    return kBadArg;
                }
                if (uint32_t st = _LoadBlockList(vd, next)) {
                    Log('E', 40011, "Read failed", "$%d$%d", int(t->VID), int(st));
                    return st;
                }
                vd->ulCurBlockList = next;
                entry = blk = 0;
                TLEDebugMsg(__FILE__, __LINE__, "New BlockList %d loaded, #Entries %d", int(next),
                            int(vd->pCurBlockList->ulNoEntries));
                continue;
            }
            const BLOCK_LIST_ENTRY &e = vd->pCurBlockList->Entries[entry];
            L = e.ulBlockSizeB;
            S = e.ulCompressedSizeB;
            n_in_entry = e.ulNoBlocks;
            // An empty run covers no bytes on the tape, so it is stepped over without moving pos.
            if (n_in_entry == 0) {
                ++entry;
                continue;
            }
        }
        // A stored size of 0 would leave pos where it is and the loop would never end.
        if (S == 0 || L == 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Export: Tape %d, run %d of list %d has no size", int(t->VID),
                        int(entry), int(vd->ulCurBlockList));
            return kBadArg;
        }
        // Checked before any read or expansion, so an oversized length from the block list does
        // not reach the job's buffers.
        if (S > TLE_EXPORT_MAX_BLOCK || L > TLE_EXPORT_MAX_BLOCK) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Export: Block Size %d too big", int(std::max(S, L)));
            return kTooBig;
        }
        uint32_t mark = 0;
        // Once all recorded marks are passed, the rest is data and the check is skipped. Otherwise
        // 1 means a mark, 0 a data block, and anything higher is a status that ends the job.
        if (c.cur_fm < t->ulNoOfFileMarks) {
            mark = isFileMark(t, c.h, t->ulTapeHdrSize512B, c.fm.data(), pos, c.cur_fm);
            if (mark > 1) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in detecting FM. ulCurFM=%d, ret=%d", int(c.cur_fm),
                            int(mark));
                return mark;
            }
        }
        if (mark == 1) {
            // The marks from the threshold on are written immediate: the drive need not flush each.
            const bool immediate = c.cur_fm >= guiSyncFMThres;
            const uint32_t st = immediate ? P_AsyncWriteFM(c.drive) : P_WriteFM(c.drive);
            if (!written(c, st)) return st;
            ++c.cur_fm;
            // The mark takes up a slot in the tape image, but win_off has not moved over it. Data
            // read ahead would therefore be one slot behind, so the next block is read afresh.
            win_left = 0;
        } else {
            // A variable block is compressed exactly when its stored size differs from its full
            // size; fixed blocks have the same value in both.
            const bool compressed = !fixed && S != L;
            S_EXP_JOB_DECOMPRESS_VTAPE dp{L, S, 0, t->ucCompressionMode, c.mem.pucLZOptr, c.mem.ucUnCompBuff,
                                          c.mem.psKernDecompressParams};
            uint32_t got = 0;
            const uint64_t r = rounded(S);
            if (compressed || win_left == 0) {
                // Plain blocks of one run are read together, as many as the buffer holds: one read
                // for several writes.
                uint64_t k = compressed || fixed ? 1 : std::min<uint64_t>(n_in_entry - blk, KBV_EXPORT_BUF_BYTES / r);
                // A block of 1000 bytes takes 1024. If 10 are left in the run, the buffer holds 16
                // and 4096 bytes remain before the end of data, k becomes 4 and one read serves
                // four writes. The lower bound of 1 keeps the read from having zero length.
                k = std::max<uint64_t>(1, std::min<uint64_t>(k, (c.eod - pos) / r));
                if (uint32_t st = V_ExportReadTape(c.h, t->ulTapeHdrSize512B, pos, 0, c.mem.Buff, uint32_t(k * r),
                                                   &got, compressed ? &dp : nullptr)) {
                    Log('E', 40065, "Read Virutal Tape Failed", "$%d$%d", int(j->ulJobID), int(st));
                    return st;
                }
                // A compressed block is expanded into its own buffer and used at once, so it
                // leaves nothing over for the next round.
                win_left = compressed ? 0 : uint32_t(k);
                win_off = 0;
            }
            void *plain = static_cast<uint8_t *>(c.mem.Buff) + win_off;
            if (!compressed) {
                win_off += r;
                --win_left;
            }
            if (compressed) {
                // Input left over after decompression is tolerated; the length check below still
                // insists on exactly L bytes before anything goes to the drive.
                if (dp.uiRet != 0 && dp.uiRet != kLzoInputNotConsumed) {
                    char pbc[TLE_BARCODE_LEN];
                    snprintf(pbc, sizeof pbc, "%.12s", j->sPBarCode);
                    TLEDebugMsg(__FILE__, __LINE__,
                                "TLE_ERROR: Decompression failed. Data may be inconsistent. Job:%ld PTape:[%s] Vtape: %d "
                                "THL:%lld BlockEntry:%ld",
                                long(j->ulJobID), pbc, int(t->VID), (long long)pos, long(entry));
                    return kNoMemory;
                }
                if (dp.uiUnCompSizeB != L) {
                    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Uncompressed size %d doesn't match recorded size %d",
                                int(dp.uiUnCompSizeB), int(L));
                    return kNoMemory;
                }
            }
            void *src = compressed ? c.mem.ucUnCompBuff : plain;
            // The two calls differ in the fourth argument, 1 for a tape of fixed blocks and 0 for
            // variable ones. The source is the expanded data or a slice of the read buffer, never
            // the compressed form.
            const uint32_t st = fixed ? P_WriteData(c.drive, 0, src, 1, L, j->ucKeyBuf, c.encrypt ? L : 0)
                                      : P_WriteData(c.drive, 0, src, 0, L, j->ucKeyBuf, c.encrypt ? L : 0);
            if (!written(c, st)) {
                Log('E', 40017, "Write failed", "$%d$%d", int(c.drive->VID), int(st));
                return st;
            }
            // Counts the expanded length, so the reported megabytes are what the drive was sent
            // and can exceed the size of the stored image. File marks add nothing.
            c.bytes += L;
            c.expanded += compressed;
        }
        // Advances by the stored size for data and marks alike, since both fill a slot in the
        // image. In variable mode the block index moves along with it, and the last block of a run
        // leads to the next entry.
        pos += rounded(S);
        if (!fixed && ++blk >= n_in_entry) {
            ++entry;
            blk = 0;
        }
        set_progress(c, pos);
    }
    return 0;
}

void end_texts(Copy &c, uint32_t result, uint64_t secs) {
    PJOB j = c.job;
    const Texts tx(j);
    const uint64_t mb = c.bytes >> 20;
    // 300 MB in 90 s gives 200 MB/min; an interval of 0 s is treated as one second to avoid
    // dividing by zero.
    const uint64_t mbpm = secs ? mb * 60 / secs : mb * 60;
    TLEDebugMsg(__FILE__, __LINE__,
                "TLE_INFO: Export Job %d: %llu MB in %llu s, %llu MB/min, %u compressed blocks expanded, result %d",
                int(j->ulJobID), (unsigned long long)mb, (unsigned long long)secs, (unsigned long long)mbpm,
                c.expanded, int(result));
    if (result == 0)
        Log('I', 40025, "ExportJob successful", "$%d$%s$%s$%d", int(j->ulJobID), tx.vbc, tx.pbc, int(mbpm));
    else if (result == kBlank)
        Log('E', 40084, "Cannot export blank tape", "$%s", tx.vbc);
    else if (result != kCancelled)
        Log('E', 40074, "ExportJob failed", "$%d$%d$%s$%s", int(j->ulJobID), int(result), tx.vbc, tx.pbc);
}

// A move's virtual tape leaves: after the delay, or now.
void retire_moved_tape(PJOB j) {
    // With a delay the tape is only marked. Otherwise the vault must give it up first: if that
    // fails, the store's copy is left alone too, so the two do not disagree about whether the tape
    // exists.
    if (j->uiDeleteDelayInDays) {
        MarkTapeForDelayedDelete(j->TapeVID, j->uiDeleteDelayInDays);  // sends "delayeddelete"
        return;
    }
    if (uint32_t st = DelTapeFromVault(j->TapeVID)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Export: tape %d kept in the vault (%d)", int(j->TapeVID), int(st));
        return;
    }
    TLEStoreDeleteTape(j->TapeVID);
}

}  // namespace

uint32_t TLEExportCopy(PJOB j) {
    REP_CONTROL_BLOCK *rep = TLERepOfJob(j);
    if (!j || !rep || !j->hDrive) return kBadArg;
    uint32_t result = 0;
    uint64_t secs = 0;
    {
        // The inner scope ends before any reservation is released, so the tape is detached and
        // unlocked by the time it can be freed or deleted from the vault.
        Copy c(j, rep);
        result = prepare(c);
        uint64_t pos = 0;
        uint32_t entry = 0, blk = 0;
        // Taken after prepare, so time spent waiting for a cartridge does not lower the reported
        // transfer rate.
        const int64_t start = bv_wall_us();
        j->StartTime = {uint32_t(start / 1000000), uint32_t(start % 1000000)};
        if (result == 0 && c.tape) result = incremental_start(c, &pos, &entry, &blk);
        if (result == 0) result = copy_loop(c, pos, entry, blk);
        // Step 12.
        const int64_t end = bv_wall_us();
        j->EndTime = {uint32_t(end / 1000000), uint32_t(end % 1000000)};
        // A copy that starts and ends within the same second is counted as one second.
        if (j->EndTime.tv_sec == j->StartTime.tv_sec) j->EndTime.tv_sec++;
        secs = j->EndTime.tv_sec - j->StartTime.tv_sec;
        // A failed or cancelled copy leaves the old state alone, so the next incremental export
        // starts from the last point known to be complete.
        if (result == 0 && c.incremental && c.tape) {
            VIRTUAL_TAPE *t = c.tape.get();
            const uint32_t n = GetBlockAddrFromByteAddr(c.vd.get(), c.eod);
            // If the end cannot be turned into a block number, 0 is stored, which makes the next
            // export copy the whole tape.
            t->ulLastMigratedBlock = n == TLE_NONE32 ? 0 : n;
            t->ulLastMigrateFileMarks = n == TLE_NONE32 ? 0 : c.cur_fm;
            t->ulOverwrittenBlock = TLE_NONE32;
            // Has to happen while the tape is still attached, because the write goes through the
            // copy's handle.
            if (uint32_t st = V_WriteTapeHeader(c.h, t))
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: INCEXP: header of tape %d not written (%d)", int(t->VID),
                            int(st));
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: INCEXP: Tape %d exported to block %d, %d file marks",
                        int(t->VID), int(t->ulLastMigratedBlock), int(t->ulLastMigrateFileMarks));
        }
        // Step 13.
        TLEJobCompletedNotice(j->ulJobID, rep->RepVID, result, uint32_t(c.bytes >> 20), uint32_t(secs), j->ulJobType);
        // Read before the rewind, whose own sense could replace it. An empty drive is neither
        // rewound nor unloaded.
        const bool no_medium = drive_key(c.drive) == kKeyNotReady && drive_ascq(c.drive) == kAscqNoMedium;
        if (!no_medium) P_RewindTape(c.drive);
        if (!c.drive->hLib && !no_medium) P_SCSIUnload(c.drive);
        // Step 14: the destructor frees the memory, detaches and lets the tape go.
        if (result == 0 && c.incremental && c.tape) UpdateTapeInfoByTapeVID(c.tape.get());
        LockJobQueueAccess(rep);
        j->ulMBXfered = uint32_t(c.bytes >> 20);
        UnlockJobQueueAccess(rep);
        end_texts(c, result, secs);
    }
    SendIEJobStatusUpCall(result, j);
    // Set when this copy owns the job's reservations. The library export clears it first, because
    // it still needs the drive for unloading and ends the job itself. In this branch DeleteJob
    // comes last, and the job must not be touched after it.
    if (j->bUnlock) {
        _DCB *d = j->hDrive;
        // Taken out of the job before the drive is freed, so the job does not go on pointing at a
        // drive that another job may hold.
        j->hDrive = nullptr;
        P_FreeDrive(d);
        V_FreeTapeInVault(j->TapeVID);
        if (result == 0 && j->ulJobType == TLE_JOBT_DRIVE_EXPORT_MOVE) retire_moved_tape(j);
        SetJobStatus(j, final_state(result));
        DeleteJob(j);
    }
    return result;
}

void *JobExportToDriveThread(void *p) {
    auto *j = static_cast<PJOB>(p);
    init_tlog("vtl_etod");
    // Fetched before the copy, which may delete the job; leaving the queue afterwards needs only
    // the repository.
    REP_CONTROL_BLOCK *rep = TLERepOfJob(j);
    TLEExportCopy(j);
    if (rep) TLEJobThreadLeave(rep);
    return nullptr;
}

void TLEExportToLibCopy(PJOB j) {
    REP_CONTROL_BLOCK *rep = TLERepOfJob(j);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToLib: job of no repository");
        return;
    }
    const bool caching = is_caching_job(j);
    const bool to_ie = j->bMoveToIESlotAfterExport != 0;
    _DCB *d = j->hDrive;
    char bc[TLE_BARCODE_LEN];
    snprintf(bc, sizeof bc, "%.12s", j->sPBarCode);
    const uint32_t lib_vid = j->PLibVID, drive_vid = d ? d->VID : 0;
    // A barcode takes precedence, with -1 passed as the slot; without one the cartridge is found
    // by its slot. The same choice decides below whether the tape or the slot is released.
    uint32_t result = d ? P_LoadTape(lib_vid, drive_vid, bc[0] ? bc : nullptr, bc[0] ? -1 : int(j->uiPSlot))
                        : kBadArg;
    // Remembers the load separately from the result, so a cancel or a failed copy still puts the
    // cartridge back.
    bool loaded = result == 0;
    if (!loaded) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToLib: LoadTape failed %d", int(result));
        Log('E', 40018, "LoadTape failed", "$%d$%d$%s", int(lib_vid), int(drive_vid), bc);
        const Texts tx(j);
        Log('E', 40074, "ExportJob failed", "$%d$%d$%s$%s", int(j->ulJobID), int(result), tx.vbc, tx.pbc);
        TLEJobCompletedNotice(j->ulJobID, rep->RepVID, result, 0, 0, j->ulJobType);
        SendIEJobStatusUpCall(result, j);
        SetJobStatus(j, final_state(result));
    } else if (cancel_asked(rep, j)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Export Job %d cancelled after loading tape", int(j->ulJobID));
        result = kCancelled;
        TLEJobCompletedNotice(j->ulJobID, rep->RepVID, result, 0, 0, j->ulJobType);
        SendIEJobStatusUpCall(result, j);
        SetJobStatus(j, final_state(result));
    } else {
        j->bUnlock = 0;
        result = TLEExportCopy(j);
        // When a successful export still has to move its cartridge to a mail slot, the final state
        // is held back, since the job is not finished yet.
        if (!to_ie || result != 0) SetJobStatus(j, final_state(result));
    }
    // The drive is emptied before its reservation is given up, so the next job does not receive it
    // with this cartridge inside.
    if (loaded) P_UnloadTape(lib_vid, drive_vid, TLE_NONE32);
    // Step 3: the reservations the daemon took.
    if (bc[0])
        P_FreeTape(lib_vid, bc);
    else
        P_FreeSlot(lib_vid, int(j->uiPSlot));
    // The pointer is cleared under the queue lock, and the drive is then freed through the local
    // copy.
    LockJobQueueAccess(rep);
    j->hDrive = nullptr;
    UnlockJobQueueAccess(rep);
    if (d) P_FreeDrive(d);
    if (!caching) V_FreeTapeInVault(j->TapeVID);
    // Reclaiming is left out for a move, whose tape is retired on the next line, and for a job
    // that goes on to a mail slot. A blank tape is reclaimed like an exported one.
    if ((result == 0 || result == kBlank) && gbEnableTapeCaching && j->ulJobType != TLE_JOBT_LIB_EXPORT_MOVE && !to_ie)
        TCReclaim_ExportedTape(j->TapeVID, j->EndTime.tv_sec);
    if (result == 0 && j->ulJobType == TLE_JOBT_LIB_EXPORT_MOVE) retire_moved_tape(j);
    if (result != 0 || !to_ie) {
        DeleteJob(j);
        TLEJobThreadLeave(rep);
        return;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Job %d, Move Tape to IE After export enabled..", int(j->ulJobID));
    // The library is held just long enough to copy out what is needed, so the hold does not last
    // through the slow cartridge move. If it cannot be held, the move is still tried, and the
    // message shows an empty product name.
    _LCB *lib = P_HoldLib(lib_vid);
    const bool k400 = lib && lib->iLibType == kLibTypeK400;
    const bool no_ie = lib && !k400 && lib->iNoIESlots == 0;
    // sizeof does not evaluate its operand, so a null lib is harmless here. The extra byte holds
    // the terminator for a name that fills its field.
    char product[sizeof lib->sProductID + 1] = {};
    if (lib) snprintf(product, sizeof product, "%.*s", int(sizeof lib->sProductID), lib->sProductID);
    if (lib) P_ReleaseLib(lib);
    if (no_ie) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Job %d ExportToIESlot Enabled, Library %d doesn't have IE slots..",
                    int(j->ulJobID), int(lib_vid));
        // The copy itself succeeded, so a library without mail slots ends the job as completed,
        // not failed.
        SetJobStatus(j, final_state(result));
        DeleteJob(j);
    } else if (MoveTapeToIESlot(j) != 0 && !k400) {
        // MoveTapeToIESlot deletes the job once its cartridge is in a mail slot; a K400 library's
        // failure has been told already.
        SetJobStatus(j, TLE_JOB_WAIT_IE_SLOT);
        char shown[TLE_BARCODE_LEN + 16];
        snprintf(shown, sizeof shown, "%.12s", bc[0] ? bc : "NO Barcode");
        char msg[kNoticeLen];
        snprintf(msg, sizeof msg,
                 "Job %ld - Export job cannot move tape [%s] to mail slot. Mail slots in physical library [%s] is not "
                 "free. Please remove tapes from the mail slot.",
                 long(j->ulJobID), shown, product);
        // The job is kept in its waiting state and not deleted, and the operator is told which
        // cartridge needs a free slot.
        TLEJobIEFailureNotice(msg);
    }
    TLEJobThreadLeave(rep);
}

void TLEInstallPhysExport() {
    // Makes the library export reachable through the job queue's copy hook, so it must run before
    // such a job is started.
    TLESetJobExportCopy(TLEExportToLibCopy);
}
