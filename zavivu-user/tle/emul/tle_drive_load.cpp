// Loading, unloading and querying a drive on its own thread, and the host's LOAD/UNLOAD.
#include <cstring>
#include <vector>

#include "bv_clock.h"
#include "tle_blockio.h"
#include "tle_blocklist.h"
#include "tle_complete.h"
#include "tle_devrec.h"
#include "tle_drive_client.h"
#include "tle_drive_load.h"
#include "tle_fmindex.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_scsi.h"
#include "tle_repimage.h"
#include "tle_repository.h"
#include "tle_setup.h"
#include "tle_tape_image.h"
#include "tle_vtape.h"
#include "tle_writebehind.h"

namespace {

// Moves tapes in and out of a virtual drive, for control requests from the library side and for
// the host's own LOAD and UNLOAD. Control requests put their result in uiStatus and signal a
// semaphore; the host's command is completed through its request. Both paths share iDriveStatus: 1
// is empty, 2 loaded, 3 unloaded by either path, 5 pass-through. A normal load attaches the tape,
// reads its tables, brings the file-mark table to version 2, checks consistency and sets the head
// to 0. An unload saves the tape's state before it gives up the attachment.
constexpr uint32_t kLoadFailed = 105;
constexpr int kFreeTries = 301;

// A fresh set of write permits. Only while no write is in flight: a write still running holds a
// permit and will count itself done, so neither is touched then.
void reset_write_counters(PVIRTUAL_TAPE_DRIVE drive) {
    if (atomic_read(&drive->NoPendingCmds) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive %d has %d writes in flight; write permits kept",
                    int(drive->VID), int(atomic_read(&drive->NoPendingCmds)));
        return;
    }
    TLETakeMaxConcurrentWrites(drive, true);
}

// Clears both copies of the handle: hAttach tells this drive that it holds nothing, and a tape
// handle of -1 is what attach_when_free waits for in another drive. Because hAttach is -1
// afterwards, leave_empty_after_failed_load does not detach a second time.
void detach(PVIRTUAL_TAPE_DRIVE drive, PVIRTUAL_TAPE tape) {
    V_DetachTape(tape->VID, drive->hAttach);
    drive->hAttach = -1;
    tape->handle = -1;
}

// Waits until no other drive holds the tape, then attaches it for this drive.
uint32_t attach_when_free(PVIRTUAL_TAPE_DRIVE drive, PVIRTUAL_TAPE tape) {
    // The limit is tested before each try, so tries 0 to 300 run, each failed one followed by a
    // sleep of a second. With 301 tries a tape that stays busy fails the load after about five
    // minutes, and the drive's thread is held here for that time.
    for (int i = 0;; ++i) {
        if (i == kFreeTries) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Timed out when waiting for tape[%d] to be detached",
                        int(tape->VID));
            Log('E', 40010, "AttachTape timeout", "$%d", int(tape->VID));
            return kLoadFailed;
        }
        // A non-zero result means another thread holds the lock right now, which is treated like
        // an attached tape: sleep and try again.
        int busy = pthread_mutex_trylock(&tape->attach_lock);
        if (busy) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%d] down_trylock failed %d. Retry \n", int(tape->VID),
                        busy);
        } else if (tape->handle != -1) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%d], attached handle %d. Wait", int(tape->VID),
                        int(tape->handle));
            // The lock must be dropped before sleeping, because the drive that has the tape needs
            // it to set the handle to -1 when it unloads.
            pthread_mutex_unlock(&tape->attach_lock);
        } else {
            // Leaves the loop with attach_lock still held, so no other drive can see the handle at
            // -1 and attach between this test and the store below. Every way out from here has to
            // unlock it.
            break;
        }
        bv_sleep_ms(1000);
    }
    int h = -1;
    uint32_t st = V_AttachTape(tape->VID, -1, &h);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachTape failed, Tape %d EC %d", int(tape->VID), int(st));
        Log('E', 40010, "AttachTape failed", "$%d$%d", int(tape->VID), int(st));
        pthread_mutex_unlock(&tape->attach_lock);
        return kLoadFailed;
    }
    // The two copies are set together while the lock is held; a waiting drive sees the tape as
    // taken as soon as it gets the lock.
    drive->hAttach = h;
    tape->handle = h;
    pthread_mutex_unlock(&tape->attach_lock);
    return 0;
}

// Fills the drive's in-memory tables from the attached tape: the file-mark table, the block list
// table and the first block list. It changes nothing on the tape and returns the read's error
// code; the caller detaches on failure.
uint32_t read_tables(PVIRTUAL_TAPE_DRIVE drive, PVIRTUAL_TAPE tape) {
    // One buffer serves all three reads, so TLE_TAPE_BLT_BYTES has to stay at least as large as
    // the file-mark table and a block list on the tape.
    std::vector<uint8_t> buf(TLE_TAPE_BLT_BYTES);
    uint32_t got = 0;
    uint32_t st = V_ReadBlock(drive->hAttach, TLE_TAPE_FMT_LOC, 0, buf.data(), TLE_TAPE_FMT_BYTES, &got);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad: ReadBlock Failed %d", int(st));
        Log('E', 40011, "ReadBlock failed", "$%d$%d", int(tape->VID), int(st));
        return st;
    }
    // The drive's buffer is reused from tape to tape, so it is cleared over its whole size before
    // the decode, and no word of the previous tape's table can remain.
    memset(drive->pullFMTable, 0, TLE_DRIVE_FMT_BUF);
    TLEDecodeFMTable(buf.data(), drive->pullFMTable);
    TLEDebugText(__FILE__, __LINE__, "Read FM Table successful..");

    // With no table entries there is nothing on the tape to decode, but the previous tape's lists
    // must still go. Zeroing them also makes ulNoEntries 0, so the trace loop below prints
    // nothing.
    if (tape->ulNoBlockListTableEntries == 0) {
        TLEDebugText(__FILE__, __LINE__, "Loading a blank tape, no BlockList to load...");
        memset(drive->pBlockListTable, 0, TLE_TAPE_BLT_BYTES);
        memset(drive->pCurBlockList, 0, sizeof(BLOCK_LIST));
    } else {
        got = 0;
        st = V_ReadBlock(drive->hAttach, TLE_TAPE_BLT_LOC, 0, buf.data(), TLE_TAPE_BLT_BYTES, &got);
        if (st != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad: BlockListTable Read Failed %d", int(st));
            return st;
        }
        TLEDecodeBlockListTable(buf.data(), drive->pBlockListTable);
        // The count comes from the tape's header and is not checked until
        // CheckForInConsistenciesOnTape runs, so the loop is capped here to stay inside the table.
        uint32_t n = std::min(tape->ulNoBlockListTableEntries, TLE_BLT_MAX);
        for (uint32_t i = 0; i < n; ++i) {
            const BLOCK_LIST_TABLE &e = drive->pBlockListTable[i];
            TLEDebugMsg(__FILE__, __LINE__, "BlockList %d, StartBlock %d, #Blocks %d, StartOffset %lld, EndOffset %lld",
                        int(i), int(e.ulStartBlock), int(e.ulNoBlocks), (long long)e.ullStartOffset,
                        (long long)e.ullEndOffset);
        }
        got = 0;
        // The location is kept in 512-byte units, while V_ReadBlock gets bytes here. Only the
        // first list is read, which matches the head position 0 and ulCurBlockList 0 that the load
        // sets afterwards.
        st = V_ReadBlock(drive->hAttach, uint64_t(TLE_TAPE_FIRST_LIST_512B) * 512, 0, buf.data(), TLE_TAPE_LIST_BYTES,
                         &got);
        if (st != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad: BlockList Read Failed %d", int(st));
            return st;
        }
        TLEDecodeBlockList(buf.data(), drive->pCurBlockList);
    }
    TLEDebugMsg(__FILE__, __LINE__, "BlockList loaded successfully, %d entries", int(drive->pCurBlockList->ulNoEntries));
    char line[512];
    size_t used = 0;
    line[0] = 0;
    // Eight entries are the limit because of the line buffer: with four ten-digit numbers an entry
    // takes 48 characters, so eight take 384 of the 512 bytes. Adding snprintf's result to used is
    // right only while nothing is cut off, so raise both sizes together.
    for (uint32_t i = 0; i < std::min<uint32_t>(drive->pCurBlockList->ulNoEntries, 8); ++i) {
        const BLOCK_LIST_ENTRY &e = drive->pCurBlockList->Entries[i];
        used += size_t(snprintf(line + used, sizeof line - used, "[%ld, %ld, %ld %ld] ", long(e.ulBlockSizeB),
                                long(e.ulStartBlock), long(e.ulNoBlocks), long(e.ulCompressedSizeB)));
    }
    if (used) TLEDebugText(__FILE__, __LINE__, line);
    return 0;
}

// A version-1 table that cannot be upgraded: the tape is write-protected and its table is never
// written back (it stays version 1 on the device). The drive's copy counts the marks its first 4093
// words hold and keeps the positions of the old format's last three words after the table, where
// the index looks for marks 4094 to 4096 of a version-1 tape.
void keep_old_table_readable(PVIRTUAL_TAPE_DRIVE drive, PVIRTUAL_TAPE tape) {
    tape->bWriteProtected = 1;
    uint64_t *tab = drive->pullFMTable;
    // Done before the count word is stored, since in a version-1 table that word may itself be one
    // of the last three positions, and storing the count first would lose it.
    for (uint32_t i = 0; i < TLE_FMT_OLD_TAIL; ++i) tab[TLE_FMT_OLD_TAIL_WORD + i] = tab[TLE_FMT_POSITIONS + i];
    // The cap makes the drive's copy pass the later consistency check. A tape with 4095 marks gets
    // a count of 4093, which is what that check expects from any tape with more than 4092 marks;
    // one with 10 marks gets 10.
    tab[TLE_FMT_COUNT_WORD] = std::min<uint32_t>(tape->ulNoOfFileMarks, TLE_FMT_POSITIONS);
}

// Switches a version-1 file-mark table to version 2; 0 also when the tape was write-protected
// instead.
uint32_t upgrade_fm_table(PVIRTUAL_TAPE_DRIVE drive, PVIRTUAL_TAPE tape) {
    // In a version-1 table this word is free for the count only if it still holds TLE_NONE64. Any
    // other value is taken as a file-mark position in use, and overwriting it would lose that
    // mark.
    uint64_t count_word = drive->pullFMTable[TLE_FMT_COUNT_WORD];
    if (count_word != TLE_NONE64) {
        TLEDebugText(__FILE__, __LINE__,
                     "TLE_ERROR: Some or all of the last 3 entries in the FM table are being used. Can't add more "
                     "entries.");
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: FM[%d]=%lld", int(TLE_FMT_COUNT_WORD), (long long)count_word);
        keep_old_table_readable(drive, tape);
        return 0;
    }
    if (tape->ulNoOfFileMarks > TLE_FMT_POSITIONS) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Old FM version tape has %d FMs. Can't support more than %d file marks on this tape. ",
                    int(tape->ulNoOfFileMarks), int(TLE_FMT_POSITIONS));
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Please create a new tape in order to write more than %d FMs",
                    int(TLE_FMT_POSITIONS));
        keep_old_table_readable(drive, tape);
        return 0;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Upgrading FMTable on Tape %d to latest version (%d) to support > 4K FMs...",
                int(tape->VID), 2);
    drive->pullFMTable[TLE_FMT_COUNT_WORD] = tape->ulNoOfFileMarks;
    // The table goes to the tape before the header is marked version 2, so a failed table write
    // returns with the version fields unchanged.
    if (uint32_t st = Rep_UpdateFMTable(drive)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in writing FM table to tape. uiRet=%d", int(st));
        return st;
    }
    tape->uiFMTableVersion = 2;
    tape->uiPrevFMTableVersion = 1;
    // The header is encoded into a zeroed 512-byte block and written at offset 0, after the
    // version fields have been changed so that it carries them.
    uint8_t hdr[512] = {};
    TLEEncodeVirtualTape(tape, hdr);
    uint32_t n = 0;
    if (uint32_t st = V_WriteBlock(drive->hAttach, 0, 0, hdr, sizeof hdr, &n)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write TapeHdr failed EC %d Tape %d [%s]", int(st), int(tape->VID),
                    tape->sBarCode);
        // The drive is emptied right here, including its TapeVID. The caller's cleanup then finds
        // hAttach at -1 and skips its own detach.
        detach(drive, tape);
        TLESetDriveStatus(drive, 1);
        drive->pVirtualTape = nullptr;
        drive->TapeVID = 0;
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Tape Header written successfully to tape %d", int(tape->VID));
    return 0;
}

// Grows a blank tape-on-demand tape to its first segment and writes its metadata.
uint32_t first_segment(PVIRTUAL_TAPE tape) {
    // The caller uses this only when the tape has no allocated size and is not a stub, and it must
    // succeed before the attach, because read_tables needs the metadata written here.
    TLEDebugMsg(__FILE__, __LINE__, "Load Tape: Tape %d has no segments allocated", int(tape->VID));
    uint32_t st = V_ExpandTape(tape);
    // If the first expansion fails, space is reclaimed and the expansion is tried once more, but
    // only when the reclaim reports 0. Otherwise st keeps the first error.
    if (st != 0 && TC_ReclamTapes(tape, 1) == 0) st = V_ExpandTape(tape);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadTape %d, Allocating initial segment failed", int(tape->VID));
        return kLoadFailed;
    }
    // The repository's control block is needed for its client ID, which goes into the metadata.
    REP_CONTROL_BLOCK *rep = LocRepTapeVID(tape->VID);
    if (rep == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadTape %d, Locating Repository failed", int(tape->VID));
        return kLoadFailed;
    }
    if ((st = V_PrepTapeMetaData(tape->VID, tape, rep->iClientID)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadTape %d, PrepTapeMetaData failed EC %d", int(tape->VID),
                    int(st));
        return kLoadFailed;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Initial Segment for Tape %d allocated on mount successfully",
                int(tape->VID));
    return 0;
}

// A load that failed once the tape was attached or the drive marked loaded: the tape is detached and
// the drive empty again, so that the sender may place the tape elsewhere.
void leave_empty_after_failed_load(PVIRTUAL_TAPE_DRIVE drive, PVIRTUAL_TAPE tape) {
    if (drive->hAttach != -1) {  // the drive was empty before: the handle is this load's
        V_DetachTape(tape->VID, drive->hAttach);
        drive->hAttach = -1;
        // attach_when_free reads the handle under this lock in other drives' threads, so it is
        // changed under the lock too, and only after the detach has been done.
        pthread_mutex_lock(&tape->attach_lock);
        tape->handle = -1;
        pthread_mutex_unlock(&tape->attach_lock);
    }
    // A failure before the tape was put in the drive leaves this pointer alone; the test clears it
    // only when it is this load's tape.
    if (drive->pVirtualTape == tape) drive->pVirtualTape = nullptr;
    TLESetDriveStatus(drive, 1);
}

}  // namespace

// Does the load proper for a tape that has its segments. On failure it may return with the tape
// attached and the drive already at status 2; TDELoadTape_Srvr undoes that through
// leave_empty_after_failed_load, so any other caller would have to do the same.
uint32_t __TDELoadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, VIRTUAL_ID tapeVID, PVIRTUAL_TAPE tape) {
    if (uint32_t st = attach_when_free(drive, tape)) return st;
    // At this point only the attachment has to be undone, as no drive field naming the tape has
    // been set yet.
    if (uint32_t st = read_tables(drive, tape)) {
        detach(drive, tape);
        return st;
    }
    drive->TapeVID = tapeVID;
    drive->ullTapeHeadLoc = 0;
    drive->bFixedSizeBlock = tape->bFixedSizeBlock;
    // Set before the table upgrade and the consistency check, since CheckForInConsistenciesOnTape
    // takes its tape from the drive and returns at once when there is none.
    drive->pVirtualTape = tape;
    TLESetDriveStatus(drive, 2);
    drive->bOverwrittenBlockCheck = 0;

    if (tape->uiFMTableVersion == 2) {
        TLEDebugMsg(__FILE__, __LINE__, "TapeVID %d has FMTable version %d. It already supports greater than 4K FMs.",
                    int(tapeVID), int(tape->uiFMTableVersion));
    } else if (uint32_t st = upgrade_fm_table(drive, tape)) {
        return st;
    }
    // A table that could not be upgraded leaves the tape write-protected; it is still readable, so
    // the rest of the load runs and gives it valid pointers.
    drive->ulFMBeforeCurLoc = 0;
    // With the head at 0 every mark lies ahead: a tape with 7 marks starts at 0 before and 7
    // after.
    drive->ulFMAfterCurLoc = tape->ulNoOfFileMarks;
    drive->ulCurBlockList = 0;
    reset_write_counters(drive);
    // Only a tape that already holds data is given mode 1; a blank tape, with ullEndOfData 0,
    // keeps the mode it has.
    if (tape->bCompressionEnabled && tape->ullEndOfData != 0 && tape->ucCompressionMode != 1 &&
        tape->ucCompressionMode != 2) {
        TLEDebugMsg(__FILE__, __LINE__, "Upgrading from previous version. Preserving SOFTWARE compression mode on Tape %d",
                    int(tapeVID));
        tape->ucCompressionMode = 1;
    }
    if (drive->iDriveType != 14 && drive->iDriveType != 22) drive->bMediumChanged = 1;
    // Runs after the upgrade because it compares the table's count word, which the upgrade sets,
    // with the tape's own count. What it finds only write-protects the tape; the load goes on.
    CheckForInConsistenciesOnTape(drive);
    // The header's counter may still count blocks a crash took before they reached the lists.
    if (tape->bTapeHasVarBlocks) TLERecountActualData(drive);
    if (uint32_t st = SetNextPrevFileMarkPtrs(drive, 0)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoadTape_Srvr: uiStatus=%d", int(st));
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Loaded Tape %d [%s] successfully on Drive %d.", int(tapeVID),
                tape->sBarCode, int(drive->VID));
    return 0;
}

// Entry for control loads. The outcome goes to the sender in uiStatus, followed by the signal; the
// return value is 0 even for a failed load, so callers must not judge by it.
uint32_t TDELoadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req) {
    auto *r = static_cast<TDE_LOAD_TAPE_REQ *>(req);
    // Asks for the tape already in the drive to be made ready again. It works only after a host
    // UNLOAD, which keeps pVirtualTape; TDEUnloadTape_Srvr clears that pointer, so the answer is
    // then 1.
    if (r->bPresentTape) {
        // As a host's LOAD of the tape its UNLOAD left in the drive.
        const bool present = drive->iDriveStatus == 3 && drive->pVirtualTape != nullptr;
        if (present) TLESetDriveStatus(drive, 2);
        r->uiStatus = present ? 0 : 1;
        cvsem_signal(&r->sem);
        return 0;
    }
    PVIRTUAL_TAPE tape = r->pVirtualTape;
    TLEDebugMsg(__FILE__, __LINE__, "Load Request received: tapeVID %d to drive %d", int(r->VID), int(drive->VID));
    uint32_t st;
    if (drive->iDriveStatus != 1) {
        TLEDebugMsg(__FILE__, __LINE__, "LoadTape: Tape Drive %d already has a tape %d loaded", int(drive->VID),
                    int(drive->TapeVID));
        // The drive's status doubles as the error code. It cannot be 0 for success by way of an
        // empty drive, since 1 was ruled out above; a drive with a loaded tape answers 2.
        st = uint32_t(drive->iDriveStatus);
    } else if (tape == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadTape %d, no tape record", int(r->VID));
        st = kLoadFailed;
    } else if (TLETapeIsDA(tape) || IsStubTape(r->VID) || drive->bStubTapeInDrive) {
        // The record's own mark: the library's tape lists are its thread's, which waits for this load.
        TLESetDriveStatus(drive, 5);
        drive->pVirtualTape = tape;
        drive->TapeVID = r->VID;
        // The physical drive is told to load only when it does not report ready. Neither result
        // affects the status sent back, which is 0.
        if (TLETapeIsDA(tape) && P_TestUnitReady(tape->hPhysDrive) != 0) P_SCSILoad(tape->hPhysDrive);
        TLEDebugMsg(__FILE__, __LINE__, "Drive %d in Pass through mode..%d", int(drive->VID), int(r->VID));
        st = 0;
    } else {
        // An allocated size of 0 on a tape that is no stub means it was created without space, so
        // it gets its first segment before it can be attached.
        if (tape->ullAllocatedSizeB != 0 || tape->bStubTape) {
            st = __TDELoadTape_Srvr(drive, r->VID, tape);
        } else {
            st = first_segment(tape);
            if (st == 0) st = __TDELoadTape_Srvr(drive, r->VID, tape);
        }
        // Covers both steps above. If first_segment failed, nothing was attached and hAttach is
        // still -1, so this only sets the drive back to empty.
        if (st != 0) leave_empty_after_failed_load(drive, tape);
    }
    if (st == 0 && r->bStubInDrive) {
        drive->bStubTapeInDrive = 1;
        // The field is cleared first and one byte less than TLE_BARCODE_LEN is copied, so the text
        // stays ended by a zero byte. The tape pointer is valid here because a null one has
        // already set st to kLoadFailed.
        memset(drive->sBarCode, 0, sizeof drive->sBarCode);
        memcpy(drive->sBarCode, tape->sBarCode, TLE_BARCODE_LEN - 1);
        drive->TapeVID = tape->VID;
    }
    // Traced before the answer: once signalled, the client may change the drive and its tape.
    DumpDriveInfo(const_cast<char *>("Tapeloadsuccess"), drive);
    TLEDebugText(__FILE__, __LINE__, "Tape Load success..");
    // The status must be in the request before the signal, as the waiting sender reads it as soon
    // as it wakes.
    r->uiStatus = st;
    cvsem_signal(&r->sem);
    return 0;
}

// Takes the tape out for a control request. uiStatus is 0 when it was unloaded, 1 when there was
// none, or TLE_UNLOAD_PREVENTED. Unlike the host's UNLOAD it drops pVirtualTape and the
// attachment, so another drive can take the tape.
uint32_t TDEUnloadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req) {
    auto *r = static_cast<TDE_UNLOAD_TAPE_REQ *>(req);
    TLEDebugMsg(__FILE__, __LINE__, "UnloadTapeDrive %d", int(drive->VID));
    PVIRTUAL_TAPE tape = drive->pVirtualTape;
    // Kept in a local because the detach and the traces need the tape's ID after the drive has let
    // go of the tape.
    VIRTUAL_ID tapeVID = drive->TapeVID;
    uint32_t st = 0;
    if (drive->iDriveStatus == 1 || tape == nullptr) {
        st = 1;
    } else if (r->bHonourPrevent && drive->bPreventMedRemoval) {
        // The library may not take out what the drive's own UNLOAD may not.
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Unload of drive %d refused, medium removal prevented",
                    int(drive->VID));
        st = TLE_UNLOAD_PREVENTED;
    } else if (TLETapeIsDA(tape) || drive->iDriveStatus == 5) {
        // A direct-access tape, or a stub tape still served by its physical drive: nothing of it is
        // attached here, so nothing is saved or detached.
        TLEDebugMsg(__FILE__, __LINE__, "Unloading drive %d in Pass through mode..%d", int(drive->VID), int(tapeVID));
        drive->pVirtualTape = nullptr;
        TLESetDriveStatus(drive, 3);
    } else {
        // A control unload cannot report a write-behind failure: the tape is cut back to it instead.
        TLECutBackWriteBehindFailure(drive);
        // Has to run while pVirtualTape is set and the tape still attached, and after the cut-back
        // above, so that what is saved describes the shortened tape.
        Rep_UpdateTapeInfo(drive);
        drive->pVirtualTape = nullptr;
        TLESetDriveStatus(drive, 3);
        drive->bOverwrittenBlockCheck = 0;
        // The detach comes before the tape's handle is reset: -1 is the sign on which a drive
        // waiting in attach_when_free goes ahead with its own attach.
        V_DetachTape(tapeVID, drive->hAttach);
        drive->hAttach = -1;
        pthread_mutex_lock(&tape->attach_lock);
        tape->handle = -1;
        pthread_mutex_unlock(&tape->attach_lock);
    }
    if (st == 0) reset_write_counters(drive);
    // Only an eject returns the drive to status 1, which a new load requires. Without it the drive
    // stays at 3 and TDELoadTape_Srvr refuses another tape with that value.
    if (st == 0 && r->bEject) {
        TLESetDriveStatus(drive, 1);
        drive->bStubTapeInDrive = 0;
        memset(drive->sBarCode, 0, sizeof drive->sBarCode);
    }
    if (st != TLE_UNLOAD_PREVENTED)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: UnloadTapeDrive %d, [%s] vtape %d Successful", int(drive->VID),
                    tape ? tape->sBarCode : "", int(tapeVID));
    r->uiStatus = st;
    cvsem_signal(&r->sem);
    return 0;
}

// Saves the drive's record from the drive's own thread and hands the result of Rep_UpdateDriveInfo
// to the waiting sender.
uint32_t TDEWriteDriveRecord_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req) {
    auto *r = static_cast<TDE_DRIVE_RECORD_REQ *>(req);
    r->uiStatus = Rep_UpdateDriveInfo(drive);
    cvsem_signal(&r->sem);
    return 0;
}

// Copies the drive's identity and state into the sender's request on the drive's thread, so the
// sender gets one snapshot and need not read the live record itself.
uint32_t TDEGetDriveInfo_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req) {
    auto *r = static_cast<TDE_DRIVE_INFO_REQ *>(req);
    TLEDebugMsg(__FILE__, __LINE__, "GetDriveInfo for Drive %d...", int(drive->VID));
    TDE_DRIVE_INFO &i = r->Info;
    // The lengths here and below are those of the destination fields, so each source field in the
    // drive must be at least as long. The bytes are copied as they are, and no terminator is
    // added.
    memcpy(i.sVendorID, drive->sVendorID, sizeof i.sVendorID);
    memcpy(i.sProductID, drive->sProductID, sizeof i.sProductID);
    memcpy(i.sProductRevision, drive->sProductRevision, sizeof i.sProductRevision);
    memcpy(i.sName, drive->sName, sizeof i.sName);
    i.VID = drive->VID;
    memcpy(i.sSerialNumber, drive->sSerialNumber, sizeof i.sSerialNumber);
    memcpy(i.sServer, drive->sServer, sizeof i.sServer);
    memcpy(i.sLibrarySerialNo, drive->sLibrarySerialNo, sizeof i.sLibrarySerialNo);
    i.iDriveStatus = drive->iDriveStatus;
    i.bCompressionEnabled = drive->bCompressionEnabled;
    i.bFixedSizeBlock = drive->bFixedSizeBlock;
    i.bPreventMedRemoval = drive->bPreventMedRemoval;
    i.ulBlockSizeB = drive->ulBlockSizeB;
    r->uiStatus = 0;
    // Once the requester is woken it may change the record: the trace keeps the VID it answered for.
    const int vid = int(drive->VID);
    cvsem_signal(&r->sem);
    TLEDebugMsg(__FILE__, __LINE__, "GetDriveInfo for Drive %d Success", vid);
    return 0;
}

// Compares the tape's counters with the tables in memory and write-protects the tape at a
// mismatch. It repairs nothing and returns no result; callers see the outcome only in
// bWriteProtected. The counts are checked before the loops that use them as limits.
void CheckForInConsistenciesOnTape(PVIRTUAL_TAPE_DRIVE drive) {
    PVIRTUAL_TAPE t = drive->pVirtualTape;
    if (t == nullptr) return;
    const uint64_t *fm = drive->pullFMTable;
    const uint32_t marks = t->ulNoOfFileMarks;
    const uint64_t table = fm[TLE_FMT_COUNT_WORD];
    if (marks > TLE_FM_MAX) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Tape %d [%s], No of filemarks %d exceeds supported max %d, write protecting tape",
                    int(t->VID), t->sBarCode, int(marks), int(TLE_FM_MAX));
        t->bWriteProtected = 1;
        return;
    }
    // The table may hold fewer positions than the tape has marks, but never more.
    if (table > marks) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Tape %d. FMTable valid entries=%d. Tape's FM num=%d. Write protecting tape ",
                    int(t->VID), int(table), int(marks));
        t->bWriteProtected = 1;
        return;
    }
    // Up to 4093 marks all fit in the table, so both counts must agree; beyond that the table must
    // be full. With 10 marks the word must be 10, with 5000 it must be 4093. A mismatch protects
    // the tape, and the later checks still run.
    if (marks <= TLE_FMT_POSITIONS && table != marks) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Tape %d has all %d FMs in FMTable. FMTablenum[%d] entry contains %d. Write protecting "
                    "tape.",
                    int(t->VID), int(marks), int(TLE_FMT_COUNT_WORD), int(table));
        t->bWriteProtected = 1;
    } else if (marks > TLE_FMT_POSITIONS - 1 && table != TLE_FMT_POSITIONS) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d has %d FMS. But FMTable[%d]=%d. Write protecting tape.",
                    int(t->VID), int(marks), int(TLE_FMT_COUNT_WORD), int(table));
        t->bWriteProtected = 1;
    }
    const uint64_t cap = t->ullMaxCapacityB;
    uint32_t valid = uint32_t(std::min<uint64_t>(table, TLE_FMT_POSITIONS));
    // Positions must rise strictly and stay below the capacity, so two equal ones fail as well:
    // with 0, 4096, 4096 the loop stops at k = 2. It starts at 1 because each mark is compared
    // with the one before it.
    for (uint32_t k = 1; k < valid; ++k) {
        if (fm[k - 1] >= fm[k] || fm[k] >= cap) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: Tape %d [%s] FM Table inconsistency at FM %d, Prev %lld >= Cur %lld, write "
                        "protecting tape",
                        int(t->VID), t->sBarCode, int(k), (long long)fm[k - 1], (long long)fm[k]);
            t->bWriteProtected = 1;
            return;
        }
    }
    const uint32_t n = t->ulNoBlockListTableEntries;
    // Must come before the loop below, which uses n to index the drive's table of TLE_BLT_MAX
    // entries.
    if (n > TLE_BLT_MAX) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Tape %d [%s], No of blocklisttable %d entries exceed max %d, write protecting tape",
                    int(t->VID), t->sBarCode, int(n), int(TLE_BLT_MAX));
        t->bWriteProtected = 1;
        return;
    }
    const BLOCK_LIST_TABLE *b = drive->pBlockListTable;
    if (n > 0 && b[0].ullStartOffset != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d [%s], StartOffset not 0, (%d) write protecting tape",
                    int(t->VID), t->sBarCode, int(b[0].ullStartOffset));
        t->bWriteProtected = 1;
        return;
    }
    for (uint32_t k = 0; k < n; ++k) {
        // An entry that covers no bytes fails too, for example start 0 and end 0, while an end
        // exactly at the capacity passes.
        if (b[k].ullEndOffset <= b[k].ullStartOffset || b[k].ullEndOffset > cap) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: Tape %d [%s], Inconsistency in Startoffset %lld, EndOffset %lld at %d, write "
                        "protecting tape",
                        int(t->VID), t->sBarCode, (long long)b[k].ullStartOffset, (long long)b[k].ullEndOffset, int(k));
            t->bWriteProtected = 1;
            return;
        }
    }
    if (drive->pCurBlockList->ulNoEntries > TLE_BL_MAX_ENTRIES) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d [%s], NoEntries %d in Cur block list exceeds max %d",
                    int(t->VID), t->sBarCode, int(drive->pCurBlockList->ulNoEntries), int(TLE_BL_MAX_ENTRIES));
        t->bWriteProtected = 1;
    }
}

// Traces the head position and its neighbouring marks, then the tape's counters, if debugging is
// on. The label is not const, which is why the load path casts its literal.
void DumpDriveInfo(char *label, PVIRTUAL_TAPE_DRIVE drive) {
    if (!gbEnableDebug) return;
    TLEDebugMsg(__FILE__, __LINE__, "[%s] DrvVID-%d, THL %lld, PrevFM %lld, NextFM %lld, FMBefore %d, FMAfter %d", label,
                int(drive->VID), (long long)drive->ullTapeHeadLoc, (long long)drive->ullPrevFileMarkLoc,
                (long long)drive->ullNextFileMarkLoc, int(drive->ulFMBeforeCurLoc), int(drive->ulFMAfterCurLoc));
    PVIRTUAL_TAPE t = drive->pVirtualTape;
    // The second trace needs both a tape and a table; for an empty drive the first one is all
    // there is.
    if (t == nullptr || drive->pullFMTable == nullptr) return;
    const uint64_t *fm = drive->pullFMTable;
    TLEDebugMsg(__FILE__, __LINE__, "TapeVID-%d, EOD %lld, NumFMs: %d, FMs: %lld, %lld, %lld, %lld, %lld. FMTable[%d]=%lld\n",
                int(t->VID), (long long)t->ullEndOfData, int(t->ulNoOfFileMarks), (long long)fm[0], (long long)fm[1],
                (long long)fm[2], (long long)fm[3], (long long)fm[4], int(TLE_FMT_COUNT_WORD),
                (long long)fm[TLE_FMT_COUNT_WORD]);
}

// The host's LOAD UNLOAD command. It changes status between 2 and 3 but keeps the tape in the
// drive and attached, so a later LOAD needs no reading. Each path answers the request exactly once
// and returns 0.
uint32_t DLoadUnload(void *pv, PTLE_REQUEST req) {
    auto *drive = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    // Bit 0 of byte 4 is the SCSI LOAD bit: 0x01 there asks for a load, 0x00 for an unload.
    const bool load = req->CDB[4] & 1;
    const int status = drive->iDriveStatus;
    if (status == 1) {
        // Sense 2/3Ah/00h, not ready with no medium present.
        TLECompleteCheckCondition(req, 2, 0x3A, 0);
        return 0;
    }
    // Pass-through drives, at status 5, end up here as well and get an illegal request.
    if (status != 2 && status != 3) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unknown drive status %d", status);
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    if (load) {
        if (status == 2) {
            drive->bFenceStatus = 0;
        } else {
            // The tape's tables, its attachment and the head position 0 set by the UNLOAD are all
            // still in place, so the status is all that has to change.
            TLESetDriveStatus(drive, 2);
            TLEDebugMsg(__FILE__, __LINE__, "Tape Loaded %d", int(drive->VID));
        }
    } else if (status == 2) {
        if (drive->bPreventMedRemoval) {
            // Sense 5/53h/02h, medium removal prevented. It is tested before anything is waited
            // for or saved, so a refused UNLOAD leaves the drive as it was.
            TLECompleteCheckCondition(req, 5, 0x53, 0x02);
            return 0;
        }
        // Writes still under way can change what the tape holds, so they must finish before its
        // tables and record are saved. The value 205 is the timeout, answered as a write error
        // with the tape still loaded.
        if (WaitForOutStandingWriteCmds(drive) == 205) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unload: Timed out waiting for pending commands. vDrive %d",
                        int(drive->VID));
            TLECompleteCheckCondition(req, 3, 0x0C, 0);
            return 0;
        }
        // When this returns true the request has already been answered with the earlier write's
        // failure, so completing it again must be avoided. The tape stays loaded.
        if (TLEReportWriteBehindFailure(drive, req)) return 0;
        // An unload rewinds before it ejects, so the LOAD that follows finds the tape at its beginning,
        // where a host (and the st driver's file and block numbers) expects it.
        drive->ullTapeHeadLoc = 0;
        drive->bOverwrittenBlockCheck = 0;
        // The mark pointers have to follow the head back to 0. A failure is only traced, and the
        // unload goes on.
        if (uint32_t st = SetNextPrevFileMarkPtrs(drive, 0))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unload: Failed to set FileMarkPtrs %d", int(st));
        // A version-1 table left on the tape is not written back (see keep_old_table_readable).
        if (drive->pVirtualTape->uiFMTableVersion == 2) Rep_UpdateFMTable(drive);
        Rep_UpdateTapeInfo(drive);
        // Set once the table and the tape's record have been written. Both pVirtualTape and
        // hAttach are kept: a LOAD can reuse them, and the library's unload still finds the tape
        // to detach.
        TLESetDriveStatus(drive, 3);
        drive->bFenceStatus = 0;
        TLEDebugMsg(__FILE__, __LINE__, "Tape Ejected %d", int(drive->VID));
    }
    // Completes LOAD and UNLOAD alike with good status, including an UNLOAD at status 3, which
    // passes through the branches above without doing anything.
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}
