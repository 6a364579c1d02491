// The diagnostic dumps of the emulation's records. Every line is formatted into a bounded buffer and
// text fields are printed with their width as precision; keys and key names are shown only as "set"
// or "not set".
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bvntrace.h"
#include "tle_cmdq.h"
#include "tle_coalesce.h"
#include "tle_diag.h"
#include "tle_locate.h"
#include "tle_mgmt.h"
#include "tle_phys.h"
#include "tle_phys_records.h"
#include "tle_repository.h"
#include "tle_tape_image.h"
#include "tle_vault.h"

namespace {

// Size of a line buffer with its terminating zero, so at most 511 characters of a line reach the
// log and the rest is dropped.
constexpr size_t kLine = 512;
// Occupied slots printed on one row, both by the physical library dump and by the summary. A piece
// is short (number, barcode and brackets), so four stay far below kLine.
constexpr int kSlotsPerLine = 4;

// One trace line built from pieces, cut at kLine.
class LineBuf {
  public:
    // Appends at n_ and returns the object so that pieces can be chained. vsnprintf reports the
    // length it wanted, not what it stored, so n_ is clamped to the last byte. With n_ at 500, a
    // piece of 30 characters stores 11 and n_ becomes 511, not 530. After that, further pieces are
    // ignored until flush().
    LineBuf &add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (n_ < sizeof buf_ - 1) {
            va_list ap;
            va_start(ap, fmt);
            int w = vsnprintf(buf_ + n_, sizeof buf_ - n_, fmt, ap);
            va_end(ap);
            // A formatting error gives a negative length and leaves n_ where it was, so the next
            // piece overwrites the failed one.
            if (w > 0) n_ = std::min(sizeof buf_ - 1, n_ + size_t(w));
        }
        return *this;
    }
    bool empty() const { return n_ == 0; }
    // Writes the row and empties the buffer, so one object can serve for several rows. The text
    // goes out as an argument of "%s", so a percent sign in a barcode or vendor name is not taken
    // as a conversion.
    void flush() {
        tlog_msg(0, "%s", buf_);
        n_ = 0;
        buf_[0] = '\0';
    }

  private:
    char buf_[kLine] = "";
    size_t n_ = 0;
};

// "      Name : value", the form of every field line.
void kv(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The value is expanded first, in its own buffer, and TLEDiagTrace then bounds the whole line
// again. An overlong value therefore loses its end, and the newline with it, but cannot overrun
// either buffer.
void kv(const char *name, const char *fmt, ...) {
    char value[kLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(value, sizeof value, fmt, ap);
    va_end(ap);
    TLEDiagTrace("      %s : %s\n", name, value);
}

// Reports only whether some byte of the field is nonzero, so the bytes themselves stay out of the
// log. ProcDisplayJobs compares the result with "set", so a change of that word has to be made
// there too.
const char *set_text(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return "set";
    return "not set";
}

// The library whose CmdActive a walk of its slots, tapes or drives holds: on the control FIFO's
// thread only, none on any other.
PVIRTUAL_LIBRARY walk_lock(PVIRTUAL_LIBRARY l, const TLEDiagLock &d) {
    // A null library passes through as null. That happens for a stand-alone drive, for which
    // V_LocateDriveInLib finds no library.
    return d.inner_locks() ? l : nullptr;
}

// The pointer is tested first, so a caller may use pVirtualTape once this returned true. That
// holds only while the caller's locks keep the tape in the drive.
bool holds_tape(const VIRTUAL_TAPE_DRIVE *d) {
    return d->pVirtualTape && TLEDriveHoldsTape(d, false);
}

// Adds no newline, so the summary can append the loaded tape to the same row. The VID is printed
// as signed: an id of all ones shows as -1.
void identity(LineBuf &b, uint32_t vid, const char *vendor, const char *product, const char *revision,
              const char *serial) {
    b.add("VID - %d, [%.8s][%.16s][%.8s] [%.12s]", int(vid), vendor, product, revision, serial);
}

// ---- Libraries --------------------------------------------------------------------------------------

void dump_lib(const VIRTUAL_LIBRARY *l) {
    // Reads the record field by field with no lock of its own; ProcDisplayLib takes the locks
    // before the call and holds them until it returns.
    TLEDiagTrace("VID - %d, [%.8s][%.16s][%.8s] [%.12s]\n", int(l->VID), l->sVendorID, l->sProductID,
                 l->sProductRevision, l->sSerialNumber);
    kv("Number of Drives", "%d", l->iDrivesInLib);
    kv("Number of Slots", "%d", l->iNoSlots);
    kv("Number of Tapes", "%d", l->iNoTapes);
    kv("Library Type", "%d", l->iLibType);
    kv("Library Status", "%d", l->iLibraryStatus);
    kv("Library Element Address", "%d", l->iLibEleAddress);
    kv("First Slot Element Address", "%d", l->iFirstSlotEleAddr);
    kv("Number of IE Slots", "%d", l->iNoIESlots);
    kv("First IE Element Address", "%d", l->iFirstIEEleAddr);
    kv("First Drive Element Address", "%d", l->iFirstDriveEleAddr);
    // Only the addresses of the tables are shown, which tells whether a table is present.
    // ProcDisplaySlot looks into the slot table itself.
    kv("Slot Table", "%p", static_cast<void *>(l->pSlots));
    kv("Tape List", "%p", static_cast<void *>(l->pTapes));
    kv("Drive Table", "%p", static_cast<void *>(l->pDrives));
    kv("IE Slot Table", "%p", static_cast<void *>(l->pIESlots));
    kv("Media Type", "%d", l->ucMediaType);
    kv("Tape On Demand", "%d", l->bTapeOnDemand);
    kv("Max Capacity", "%llu", static_cast<unsigned long long>(l->ullMaxCapacityB));
    kv("Initial Allocation", "%llu", static_cast<unsigned long long>(l->ullInitAllocB));
    kv("Increments MB", "%u", l->ulIncrementsMB);
    kv("Auto Archive Policy", "%u", l->uiAutoArchPolicy);
    kv("Auto Archive Physical Library", "%d", int(l->AutoArchPLibVID));
    kv("Delete Delay Days", "%u", l->uiDeleteDelayInDays);
    kv("Trigger Or And", "%u", l->uiTriggerOrAnd);
    kv("Trigger Option", "0x%x", l->uiTriggerOption);
    kv("Reclamation Option", "%u", l->uiReclamationOption);
    kv("Age Based Days", "%u", l->uiAgeBasedInDays);
    kv("Min Disk Space Percent", "%u", l->uiMinDiskSpaceReqInPercent);
    kv("Policy Run Time", "%u", l->ulPolicyRunTime);
    const uint32_t *w = l->uiDayOfWeek;
    kv("Days of Week", "%d,%d,%d,%d,%d,%d,%d", int(w[0]), int(w[1]), int(w[2]), int(w[3]), int(w[4]),
       int(w[5]), int(w[6]));
    kv("bIsKeyEncrypted", "%d", l->bIsKeyEncrypted);
    kv("Key Name", "%s", set_text(l->ucKeyName, sizeof l->ucKeyName));
    kv("Key", "%s", set_text(l->ucKeyBuf, sizeof l->ucKeyBuf));
    kv("Loader Mode", "%u", l->uiHARLANK310LoaderMode);
}

// ---- Tapes ------------------------------------------------------------------------------------------

void dump_tape(const VIRTUAL_TAPE *t) {
    using ull = unsigned long long;
    // Serves tapes found in a library's list as well as tapes held by a drive. The caller keeps
    // the lock that covers the record until the last line is out.
    TLEDiagTrace("VID - %d [%.12s]\n", int(t->VID), t->sBarCode);
    kv("Create Time", "%u", t->ulCreateTime);
    kv("Volume Start Offset", "%u", t->ulVolStartOffset512B);
    kv("Tape On Demand", "%d", t->bTapeOnDemand);
    kv("Max Capacity", "%llu", ull(t->ullMaxCapacityB));
    kv("Allocated Size", "%llu", ull(t->ullAllocatedSizeB));
    kv("Initial Allocation", "%llu", ull(t->ullInitAllocB));
    kv("Increments MB", "%u", t->ulIncrementsMB);
    kv("Media Type", "%d", t->ucMediaType);
    kv("Density Code", "%d", t->ucDensityCode);
    kv("Fixed Size Block", "%d", t->bFixedSizeBlock);
    kv("Has Variable Blocks", "%d", t->bTapeHasVarBlocks);
    kv("Block Size", "%u", t->ulBlockSizeB);
    kv("Compression Enabled", "%d", t->bCompressionEnabled);
    kv("Compression Mode", "%d", t->ucCompressionMode);
    kv("Write Protected", "%d", t->bWriteProtected);
    kv("WORM Media", "%d", t->bWormMedia);
    kv("End Of Data", "%llu", ull(t->ullEndOfData));
    kv("Data On Tape", "%llu", ull(t->ullActualDataOnTapeB));
    kv("Early Warning", "%llu", ull(t->ullEarlyWarningLocB));
    kv("Tape Full", "%d", t->bTapeFull);
    kv("Media Location", "%d", t->iMediaLocation);
    kv("Number of File Marks", "%u", t->ulNoOfFileMarks);
    kv("First File Mark", "%llu", ull(t->ullFirstFileMarkLoc));
    kv("Block List Table Entries", "%u", t->ulNoBlockListTableEntries);
    kv("Last Migrated Block", "%u", t->ulLastMigratedBlock);
    kv("Last Migrated File Marks", "%u", t->ulLastMigrateFileMarks);
    kv("Overwritten Block", "%u", t->ulOverwrittenBlock);
    kv("Auto Archive Policy", "%u", t->uiAutoArchPolicy);
    kv("Auto Archive Physical Library", "%d", int(t->AutoArchPLibVID));
    kv("Replication Active", "%d", t->bReplicationActive);
    kv("Parent Library", "%d", int(t->ParentLibVID));
    kv("Delete Delay Days", "%u", t->uiDeleteDelayInDays);
    kv("Stub Tape", "%d", t->bStubTape);
    kv("Direct Access", "%d", t->bDirectAccess);
    kv("Tape Caching", "%d", t->bTapeCaching);
    kv("Tape Caching Active", "%d", t->bTapeCachingActive);
    kv("Tape Caching Status", "%u", t->uiTapeCachingStatus);
    kv("Tape Shredding", "%d", t->bTapeShredding);
    kv("Last Access Time", "%u", t->ulLastAccessTime);
    kv("Migration Time", "%u", t->ulTapeMigrationTime);
    // The format is derived from the header size: 0 prints "0 OLD FORMAT", and any other size, for
    // example 16, prints "16 NEW FORMAT".
    kv("Header Size", "%u %s", t->ulTapeHdrSize512B, t->ulTapeHdrSize512B ? "NEW FORMAT" : "OLD FORMAT");
    kv("bIsKeyEncrypted", "%d", t->bIsKeyEncrypted);
    kv("Key Name", "%s", set_text(t->ucKeyName, sizeof t->ucKeyName));
    kv("Key", "%s", set_text(t->ucKeyBuf, sizeof t->ucKeyBuf));
    kv("FM Table Version", "%u", t->uiFMTableVersion);
    kv("Previous FM Table Version", "%u", t->uiPrevFMTableVersion);
}

void dump_vault_entry(const VAULT_ENTRY *e) {
    using ull = unsigned long long;
    // A vault entry is a record type of its own with fewer fields than a tape, hence the separate
    // function. ProcDisplayTape calls it between LockVault and UnlockVault on the control FIFO's
    // thread.
    TLEDiagTrace("VID - %d [%.12s]\n", int(e->VID), e->sBarCode);
    kv("Locked", "%d", e->bLocked);
    kv("Location In Repository", "%u", e->uiLocInRep);
    kv("Status", "%u", e->uiStatus);
    kv("Create Time", "%u", e->ulCreateTime);
    kv("Media Type", "%d", e->ucMediaType);
    kv("Max Capacity", "%llu", ull(e->ullMaxCapacityB));
    kv("End Of Data", "%llu", ull(e->ullEndOfData));
    kv("Parent Library", "%d", int(e->ParentLibVID));
    kv("Tape Caching", "%d", e->bTapeCaching);
    kv("Tape Caching Status", "%u", e->uiTapeCachingStatus);
    kv("Migration Time", "%u", e->ulTapeMigrationTime);
    kv("Last Access Time", "%u", e->ulLastAccessTime);
    kv("Tape Shredding", "%d", e->bTapeShredding);
    kv("Shredding Status", "%u", e->ulTapeShreddingStatus);
    kv("Shredding Percent Completed", "%u", e->ulTapeShreddingPntgCompleted);
    kv("Shredding Passes", "%u", e->uiPassesOfTapeShred);
    kv("bIsKeyEncrypted", "%d", e->bIsKeyEncrypted);
    kv("Key Name", "%s", set_text(e->ucKeyName, sizeof e->ucKeyName));
    kv("Key", "%s", set_text(e->ucKeyBuf, sizeof e->ucKeyBuf));
}

// The first library tape the match takes, dumped under its library's lock; false when none.
template <class Match>
bool dump_library_tape(const TLEDiagLock &lock, Match is_it) {
    // Walks every repository, its libraries and their tape lists in order and stops at the first
    // match, so a second tape with the same VID or barcode is not shown.
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        for (VIRTUAL_LIBRARY *l = r->pVLibs; l; l = ListNext(l)) {
            // Lives for one turn of the loop: a library is released before the next one is locked,
            // so two libraries are not held together. Both the match and the dump run inside it,
            // and the return releases it after the dump.
            TLECmdActiveLock ll(walk_lock(l, lock));
            for (VIRTUAL_TAPE *t = l->pTapes; t; t = ListNext(t)) {
                if (!is_it(t)) continue;
                dump_tape(t);
                return true;
            }
        }
    }
    return false;
}

// ---- Drives -----------------------------------------------------------------------------------------

void dump_loaded_tape(const VIRTUAL_TAPE_DRIVE *d) {
    using ll = long long;
    // dump_drive calls this only with a tape record present and drive status 2. Each table is
    // optional and is skipped when its pointer is null.
    const VIRTUAL_TAPE *t = d->pVirtualTape;
    TLEDiagTrace("FM Info: TapeVID-%d, EOD %lld, NumFMs: %d\n", int(t->VID), ll(t->ullEndOfData),
                 int(t->ulNoOfFileMarks));
    if (d->pullFMTable) {
        // The table holds the first marks' positions; later ones live in the records on tape.
        int n = int(std::min(t->ulNoOfFileMarks, TLE_FMT_POSITIONS));
        // Both rows are cut from the same n positions and overlap when there are fewer than ten.
        // With n = 7 the first row shows entries 0 to 4 and the last row entries 2 to 6; with n =
        // 3 both show 0 to 2.
        LineBuf first, last;
        first.add("First FMs:");
        for (int i = 0; i < std::min(n, 5); ++i) first.add(" %lld", ll(d->pullFMTable[i]));
        first.flush();
        last.add("Last FMs:");
        for (int i = std::max(0, n - 5); i < n; ++i) last.add(" %lld", ll(d->pullFMTable[i]));
        last.flush();
        // Repeats the table one entry per line, since a single row with all positions would be cut
        // at kLine.
        for (int i = 0; i < n; ++i) TLEDiagTrace("FMTable[%d]=%lld\n", i, ll(d->pullFMTable[i]));
    }
    if (d->pBlockListTable) {
        // The count comes from the tape record, the table from the drive. Capping it at the
        // table's limit keeps a larger count from reading past the end.
        uint32_t n = std::min(t->ulNoBlockListTableEntries, TLE_BLT_MAX);
        TLEDiagTrace("Block List Table: %u entries\n", n);
        for (uint32_t i = 0; i < n; ++i) {
            const BLOCK_LIST_TABLE &e = d->pBlockListTable[i];
            TLEDiagTrace("BLT[%u] StartBlock %u, NoBlocks %u, Start %llu, End %llu, DiskBlock %u\n", i,
                         e.ulStartBlock, e.ulNoBlocks, static_cast<unsigned long long>(e.ullStartOffset),
                         static_cast<unsigned long long>(e.ullEndOffset), e.ulDiskBlockLoc);
        }
    }
    if (d->pCurBlockList) {
        // The same cap for the block list, whose entry count is stored in the list itself.
        uint32_t n = std::min(d->pCurBlockList->ulNoEntries, TLE_BL_MAX_ENTRIES);
        TLEDiagTrace("Current Block List %u: %u entries\n", d->ulCurBlockList, n);
        for (uint32_t i = 0; i < n; ++i) {
            const BLOCK_LIST_ENTRY &e = d->pCurBlockList->Entries[i];
            TLEDiagTrace("BL[%u] BlockSize %u, StartBlock %u, NoBlocks %u, StoredSize %u\n", i,
                         e.ulBlockSizeB, e.ulStartBlock, e.ulNoBlocks, e.ulCompressedSizeB);
        }
    }
}

// Takes the queue's own mutex just for the read, so the number is consistent but may already be
// out of date when it is printed. A drive without a queue counts as 0.
uint32_t cmds_in_q(const VIRTUAL_TAPE_DRIVE *d) {
    if (!d->pCmdQ) return 0;
    pthread_mutex_lock(&d->pCmdQ->Access);
    uint32_t n = d->pCmdQ->uiCmdsInQ;
    pthread_mutex_unlock(&d->pCmdQ->Access);
    return n;
}

// Needs the repository as well as the drive, because the global compression switch is kept there.
// The two compression settings of the drive are printed apart from it.
void dump_drive(const REP_CONTROL_BLOCK *r, VIRTUAL_TAPE_DRIVE *d) {
    using ull = unsigned long long;
    TLEDiagTrace("VID - %d, [%.8s][%.16s][%.8s] [%.12s]\n", int(d->VID), d->sVendorID, d->sProductID,
                 d->sProductRevision, d->sSerialNumber);
    kv("Drive Type", "%d", d->iDriveType);
    kv("Attach Handle", "%d", d->hAttach);
    kv("Server", "%.16s", d->sServer);
    kv("Library Serial Number", "%.12s", d->sLibrarySerialNo);
    kv("Drive Status", "%d", TLEDriveStatus(d));
    kv("Compression Enabled", "%d", d->bCompressionEnabled);
    kv("Disable Compression", "%d", d->bDisableCompression);
    kv("Compression Mode", "%d", d->ucCompressionMode);
    TLEDiagTrace("      Global Compression: %s\n", r->bDisableCompression ? "Disabled" : "Enabled");
    kv("Fixed Size Block", "%d", d->bFixedSizeBlock);
    kv("Block Size", "%u", d->ulBlockSizeB);
    kv("Prevent Medium Removal", "%d", d->bPreventMedRemoval);
    kv("Tape Head Location", "%llu", ull(d->ullTapeHeadLoc));
    kv("Previous File Mark", "%llu", ull(d->ullPrevFileMarkLoc));
    kv("Next File Mark", "%llu", ull(d->ullNextFileMarkLoc));
    kv("File Marks Before Head", "%u", d->ulFMBeforeCurLoc);
    kv("File Marks After Head", "%u", d->ulFMAfterCurLoc);
    kv("Tape VID", "%d", int(d->TapeVID));
    // The loaded tape's barcode takes precedence; the drive's own copy is printed only when no
    // tape record is attached.
    kv("Barcode", "%.12s", d->pVirtualTape ? d->pVirtualTape->sBarCode : d->sBarCode);
    kv("Source Element", "%d", d->iSrcEleAddr);
    kv("CmdsInQ", "%u", cmds_in_q(d));
    kv("Pending Writes", "%d", int(atomic_read(&d->NoPendingCmds)));
    // Without a tape record, or in a status other than 2, the file mark and block list tables are
    // left out and the dump ends with the pending writes.
    if (d->pVirtualTape && TLEDriveStatus(d) == 2) dump_loaded_tape(d);
}

// The drive's repository and record; null when no repository lists it.
VIRTUAL_TAPE_DRIVE *find_drive(uint32_t vid, REP_CONTROL_BLOCK **rep) {
    // The list pVDrives holds library drives and stand-alone drives alike, so both are found here.
    // The repository is written to *rep only on a match; the caller sets it to null beforehand.
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r))
        for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d))
            if (d->VID == vid) {
                *rep = r;
                return d;
            }
    return nullptr;
}

// ---- Physical devices -------------------------------------------------------------------------------

struct phys_ctx {
    // Running number of the drives printed so far. It starts at 0 and goes on across libraries,
    // since one context serves the whole walk.
    int drive_index;
};

// Callback of P_ForEachPhysDevice for a library. The context is unused, as only the drives are
// numbered.
void phys_lib(const _LCB *l, void *) {
    TLEDiagTrace(
        "Lib VID %d, [%.8s][%.16s][%.8s] SN[%.12s] Type %d Stat %d Slots %d FirstSlot %d IESlots %d FirstIE "
        "%d "
        "Drives %d FirstDrive %d Tapes %d LibEle %d FreeDrives %d\n",
        int(l->VID), l->sVendorID, l->sProductID, l->sProductRevision, l->sSerialNumber, l->iLibType,
        l->iLibraryStatus, l->iNoSlots, l->iFirstSlotEleAddr, l->iNoIESlots, l->iFirstIEEleAddr,
        l->iDrivesInLib, l->iFirstDriveEleAddr, l->iNoTapes, l->iLibEleAddress, l->iFreeDrives);
    // Without a slot table the header line is all there is to show, and iNoSlots must not be used
    // to index it.
    if (!l->pSlots) {
        TLEDiagTrace("Slot List NOT present..\n");
        return;
    }
    LineBuf b;
    int in_line = 0;
    for (int i = 0; i < l->iNoSlots; ++i) {
        const _PHYSSLOT &s = l->pSlots[i];
        // Only slots with status 1 are listed, so the printed slot number, not the place in the
        // row, identifies a slot.
        if (s.iSlotStatus != 1) continue;
        b.add("(%03d %.12s) ", s.iSlotNumber, s.sBarCode);
        if (++in_line == kSlotsPerLine) {
            b.flush();
            in_line = 0;
        }
    }
    // Writes the last, partly filled row. Six listed slots give a row of four and this one of two;
    // with exactly four or eight the buffer is already empty and no blank line is added.
    if (!b.empty()) b.flush();
}

// Callback of P_ForEachPhysDevice for a drive; p is the phys_ctx that ProcDisplayPhysDevs passed
// in.
void phys_drive(const _DCB *d, void *p) {
    auto *c = static_cast<phys_ctx *>(p);
    TLEDiagTrace("\tDrive %d - VID %d SN[%.12s] MedType %d Stat %d DrvEle %d HomeSlotAddr %d RepVID %d\n",
                 c->drive_index++, int(d->VID), d->sSerialNumber, d->ucMediaType, d->iDriveStatus,
                 d->iDriveEleAddr, d->iHomeSlotEleAddr, int(d->RepVID));
    // The ACSLS address is printed only for drives of a library of type 5. hLib is tested first
    // because a drive may have no library.
    if (d->hLib && d->hLib->iLibType == 5)
        TLEDiagTrace("     ACSLS device ID %d,%d,%d,%d\n", d->iACSID, d->iLSMID, d->iPanelID, d->iDeviceID);
}

// The text ends the line, so it has to be the last piece added to a row. Modes other than 1 and 2
// show as N.
const char *mode_text(uint8_t mode) {
    return mode == 1 ? " ,SW\n" : mode == 2 ? " ,HW\n" : " ,N\n";
}

// ---- Summary ----------------------------------------------------------------------------------------

void summary_library(const TLEDiagLock &lock, VIRTUAL_LIBRARY *l) {
    // Held for the whole function, so the drives, their tapes and the slots of the library belong
    // to one state on the control FIFO's thread.
    TLECmdActiveLock ll(walk_lock(l, lock));
    LineBuf id;
    identity(id, l->VID, l->sVendorID, l->sProductID, l->sProductRevision, l->sSerialNumber);
    id.flush();
    TLEDiagTrace("      Drives %d, Slots %d, Tapes %d", l->iDrivesInLib, l->iNoSlots, l->iNoTapes);
    // A missing drive table ends the loop at once, and the count is capped at the table's limit.
    // Empty entries are skipped but keep their number: with entries 0 and 2 filled, the rows are
    // numbered 1 and 3.
    for (int i = 0; l->pDrives && i < std::min(l->iDrivesInLib, TLE_LIB_MAX_DRIVES); ++i) {
        VIRTUAL_TAPE_DRIVE *d = l->pDrives[i];
        if (!d) continue;
        LineBuf b;
        b.add("      %d. ", i + 1);
        identity(b, d->VID, d->sVendorID, d->sProductID, d->sProductRevision, d->sSerialNumber);
        // Adds the loaded tape's VID and the number of pending writes. holds_tape has checked the
        // pointer that is used here.
        if (holds_tape(d))
            b.add(" LD [%d] [%d]", int(d->pVirtualTape->VID), int(atomic_read(&d->NoPendingCmds)));
        b.flush();
    }
    TLEDiagTrace("      ------------------------------------------------");
    LineBuf b;
    int in_line = 0;
    // Slots are numbered from 0 here, unlike the drives above, so the printed number is the one
    // ProcDisplaySlot takes as its index.
    for (int i = 0; l->pSlots && i < l->iNoSlots; ++i) {
        const SLOT &s = l->pSlots[i];
        if (s.iSlotStatus != 1) continue;
        // A slot can have status 1 and no tape record; it then shows its VID with empty brackets,
        // such as "05:17[]".
        b.add("%02d:%02d[%.12s] ", i, int(s.VID), s.pVirtualTape ? s.pVirtualTape->sBarCode : "");
        if (++in_line == kSlotsPerLine) {
            b.flush();
            in_line = 0;
        }
    }
    if (!b.empty()) b.flush();
    TLEDiagTrace("%s", "");
}

}  // namespace

// Formats before calling tlog_msg, which gets the finished text as data. Whatever lies beyond 511
// characters is cut, including a trailing newline.
void TLEDiagTrace(const char *fmt, ...) {
    char buf[kLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    tlog_msg(0, "%s", buf);
}

void ProcDisplayLib() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    // Loaded once into a local: another command may change the selection meanwhile, and the lookup
    // and the message must name the same library.
    uint32_t vid = ProcLibVID.load();
    PVIRTUAL_LIBRARY l = V_LocateLib(vid);
    if (!l) {
        TLEDiagTrace("Unable to find Lib %d\n", int(vid));
        return;
    }
    // Declared after the management lock and so released before it, which keeps the order
    // management lock first, library second. The other dumps nest the same way.
    TLECmdActiveLock ll(walk_lock(l, lock));
    dump_lib(l);
}

void ProcDisplayDrive() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    if (!gpRepository) {
        TLEDiagTrace("No Repository Loaded\n\n");
        return;
    }
    uint32_t vid = ProcDriveVID.load();
    REP_CONTROL_BLOCK *r = nullptr;
    // Fills r along with the drive, so r is not null once the check below has passed.
    VIRTUAL_TAPE_DRIVE *d = find_drive(vid, &r);
    if (!d) {
        TLEDiagTrace("Unable to find Drive %d\n", int(vid));
        return;
    }
    // A library drive's tape is loaded and unloaded by its library's thread.
    TLECmdActiveLock ll(walk_lock(V_LocateDriveInLib(vid), lock));
    dump_drive(r, d);
}

// Searches the places one after the other and stops at the first hit. Each search releases its
// lock before the next begins, so a tape that moves in between can be missed.
void ProcDisplayTape() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    uint32_t vid = ProcTapeVID.load();
    // In mode 8 the barcode alone decides, and drives and vault are not searched.
    if (iProcMode.load() == 8) {
        char bc[TLE_BARCODE_LEN];
        TLEGetProcBarCode(bc);
        // Without a chosen barcode the walk is skipped. Up to 12 characters are compared and a
        // shorter barcode must end at the same place, so "A0001" does not match "A00012".
        bool found = bc[0] && dump_library_tape(lock, [&](const VIRTUAL_TAPE *t) {
                         return strncmp(t->sBarCode, bc, TLE_BARCODE_LEN - 1) == 0;
                     });
        if (!found) TLEDiagTrace("Cannot locate Tape %d in any libraries\n", int(vid));
        return;
    }
    if (dump_library_tape(lock, [&](const VIRTUAL_TAPE *t) { return t->VID == vid; })) return;
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d)) {
            // Taken before the drive's tape is looked at and released at the end of each turn,
            // also by the continue below.
            TLECmdActiveLock ll(walk_lock(V_LocateDriveInLib(d->VID), lock));
            if (!holds_tape(d) || d->pVirtualTape->VID != vid) continue;
            dump_tape(d->pVirtualTape);
            return;
        }
    }
    // Reached only after all library locks are released. The vault lock spans the lookup and the
    // dump, because e points into the vault's list.
    if (lock.inner_locks()) LockVault();
    VAULT_ENTRY *e = nullptr;
    if (CheckIfTapeInVault(vid, nullptr, &e) == 0 && e) dump_vault_entry(e);
    if (lock.inner_locks()) UnlockVault();
    // The vault may change again by now, so e is only compared with null here and must not be
    // followed.
    if (!e) TLEDiagTrace("Cannot locate Tape %d in any libraries/drives/vault\n", int(vid));
}

void ProcDisplaySlot() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    uint32_t vid = ProcLibVID.load(), slot = uiProcSlot.load();
    PVIRTUAL_LIBRARY l = V_LocateLib(vid);
    if (!l) {
        TLEDiagTrace("Unable to find Lib %d\n", int(vid));
        return;
    }
    TLECmdActiveLock ll(walk_lock(l, lock));
    // iNoSlots is checked for zero and below before the cast, since a negative count would turn
    // into a huge limit. Slots count from 0: a library with 40 slots accepts 0 to 39. The
    // selection's start value, all ones, is refused and prints as -1.
    if (!l->pSlots || l->iNoSlots <= 0 || slot >= uint32_t(l->iNoSlots)) {
        TLEDiagTrace("Invalid Slot Number %d\n", int(slot));
        return;
    }
    const SLOT &s = l->pSlots[slot];
    TLEDiagTrace("Slot %d\n", int(slot));
    TLEDiagTrace("Slot Status %d\n", s.iSlotStatus);
    TLEDiagTrace("VID %d\n", int(s.VID));
    TLEDiagTrace("Tape Record %p\n", static_cast<void *>(s.pVirtualTape));
}

void ProcDisplayVault() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        // Taken before pVault is read and released after each repository, so both branches below
        // run under it.
        if (lock.inner_locks()) LockVault();
        if (const VAULT_CONTROL_BLOCK *v = r->pVault) {
            // This is the stored count; the loop below follows the list itself, so the two can be
            // compared.
            TLEDiagTrace("Tapes in Vault : %ld\n", long(v->ulTapesInVault));
            for (const VAULT_ENTRY *e = v->pTapeList; e; e = ListNext(e))
                TLEDiagTrace(
                    "VID %03d [%-12.12s] MediaType %d MaxCap %lld ParentLibVID %d EOD %lld, DeleyedDel %d "
                    "days\n",
                    int(e->VID), e->sBarCode, e->ucMediaType, static_cast<long long>(e->ullMaxCapacityB),
                    int(e->ParentLibVID), static_cast<long long>(e->ullEndOfData),
                    int(e->uiDeleteDelayInDays));
            TLEDiagTrace("End of Tapes In Vault Information\n");
        } else {
            TLEDiagTrace("No mem allocated for vault..\n");
        }
        if (lock.inner_locks()) UnlockVault();
    }
}

void ProcDisplayJobs() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        TLEDiagTrace("Repository - %d:\n", int(r->RepVID));
        // Each repository has its own job queue lock. It is held across the whole list, because a
        // job could otherwise leave the list between two steps.
        if (lock.inner_locks()) LockJobQueueAccess(r);
        // An empty queue gives this line only, as the loop below then has nothing to visit.
        if (!r->JobList.pJobList) TLEDiagTrace("No Active Jobs in Queue for Rep %d\n", int(r->RepVID));
        for (const _JOB *j = r->JobList.pJobList; j; j = ListNext(j)) {
            TLEDiagTrace(
                "JS-%ld, JT-%ld, [%.12s][%.12s], TVID-%d, PLVID-%d, PDVID-%d, VLVID-%d,VSlot%d, PSlot %d, "
                "%ld, "
                "%ldMB, %ld\n",
                long(j->ulJobStatus), long(j->ulJobType), j->sVBarCode, j->sPBarCode, int(j->TapeVID),
                int(j->PLibVID), int(j->PDriveVID), int(j->VLibVID), int(j->uiVSlot), int(j->uiPSlot),
                long(j->ulPntgCompleted), long(j->ulMBXfered), long(j->StartTime.tv_sec));
            // Reuses set_text, so the key's state is the only thing known here: a key that is set
            // counts as enabled.
            const char *key =
                strcmp(set_text(j->ucKeyBuf, sizeof j->ucKeyBuf), "set") == 0 ? "enabled" : "disabled";
            // The job type picks the wording: types 1 to 4 report encryption, 5 to 9 decryption,
            // and others get neither line. A job of type 6 with a key prints "Decryption is
            // enabled".
            if (j->ulJobType >= 1 && j->ulJobType <= 4) TLEDiagTrace("Encryption is %s\n", key);
            if (j->ulJobType >= 5 && j->ulJobType <= 9) TLEDiagTrace("Decryption is %s\n", key);
            TLEDiagTrace("bIsKeyEncrypted=%d\n", j->bIsKeyEncrypted);
            TLEDiagTrace("ucKeyBuf is %s\n", set_text(j->ucKeyBuf, sizeof j->ucKeyBuf));
        }
        if (lock.inner_locks()) UnlockJobQueueAccess(r);
    }
}

void ProcDisplayPhysDevs() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    TLEDiagTrace("No of physical libraries - %d\n", int(guiNoPLibs.load()));
    TLEDiagTrace("No of physical drives - %d\n", int(guiNoPDrives.load()));
    // Lives on this stack and is handed to the callbacks by address, so it serves only for the
    // duration of the walk.
    phys_ctx c{0};
    P_ForEachPhysDevice(phys_lib, phys_drive, &c);
}

// Shows compression at three levels, one row each: repository, drive, and the tape in a drive.
// Reading them together tells at which level it is switched off.
void ProcDisplayHWCompression() {
    TLEDiagLock lock;
    if (!lock.held()) return;
    TLEDiagTrace("F=False, T=True, E=Enable, D=Disable\n");
    TLEDiagTrace("Dr=Drive, Tp=Tape V=VID\n");
    TLEDiagTrace("SW=Software HW=Hardware,N=Mode Not Set\n");
    TLEDiagTrace("bCE=bCompressionEnabled, HL=ullTapeHeadLoc \n");
    TLEDiagTrace("gbHWCompressionFailed=%d\n", int(gbHWCompressionFailed.load()));
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        LineBuf rb;
        rb.add("Rep V=%d Comp=%s ", int(r->RepVID), r->bDisableCompression ? "D" : "E");
        rb.add("%s", mode_text(r->ucCompressionMode));
        rb.flush();
        for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d)) {
            // Looked up for each drive, since neighbours in the repository's list may belong to
            // different libraries or to none.
            TLECmdActiveLock ll(walk_lock(V_LocateDriveInLib(d->VID), lock));
            LineBuf db;
            db.add("Dr V=%d Comp=%s", int(d->VID), d->bCompressionEnabled ? "E" : "D");
            db.add("%s", mode_text(d->ucCompressionMode));
            db.flush();
            // A drive without a tape record, or with a status other than 2, gets its own row and
            // no tape row.
            if (!d->pVirtualTape || TLEDriveStatus(d) != 2) continue;
            const VIRTUAL_TAPE *t = d->pVirtualTape;
            LineBuf tb;
            // HL is the head position and comes from the drive, while the other values of the row
            // come from the tape.
            tb.add("Tp V=%d bCE=%d HL=%llu", int(t->VID), t->bCompressionEnabled,
                   static_cast<unsigned long long>(d->ullTapeHeadLoc));
            tb.add("%s", mode_text(t->ucCompressionMode));
            tb.flush();
        }
    }
}

// The heading and the closing stars stand outside the lock, so a skipped summary still leaves its
// frame in the log, with the skip message inside.
void ProcDumpSummaryToLog() {
    const char *stars = "******************************************************";
    TLEDiagTrace("%s", stars);
    TLEDiagTrace("                 Tape Library Emulation Summary");
    // The compile time of this source file; other files of the program may have been built at
    // another time.
    TLEDiagTrace("Built on   : %s, %s", __DATE__, __TIME__);
    TLEDiagLock lock;
    if (lock.held()) {
        if (!gpRepository) TLEDiagTrace("No Repository Loaded\n\n");
        if (gpRepository && gbMgmtCmdActive.load())
            TLEDiagTrace("Management Command %d is currently active..\n", int(guiActiveMgmtCmd.load()));
        for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
            TLEDiagTrace("Repository-ID - %d, ClientID - %d", int(r->RepVID), r->iClientID);
            // GetTapeCount takes no repository, so the tape total is not split by repository as
            // the two counts before it are.
            TLEDiagTrace("Number of Libraries - %ld, Total devices %ld, Total Tapes %d", long(r->ulNoLibs),
                         long(r->ulTotalDevices), int(GetTapeCount()));
            if (r->bDisableCompression)
                TLEDiagTrace("Compression disabled");
            else
                TLEDiagTrace("%s compression enabled", r->ucCompressionMode == 2 ? "HARDWARE" : "SOFTWARE");
            for (VIRTUAL_LIBRARY *l = r->pVLibs; l; l = ListNext(l)) summary_library(lock, l);
            TLEDiagTrace("Stand Alone Drives:");
            int n = 0;
            for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d)) {
                // Drives that belong to a library were listed under it by summary_library. n
                // counts only the rows printed here, so the numbering has no gaps.
                if (V_LocateDriveInLib(d->VID)) continue;
                LineBuf b;
                b.add("      %d. ", ++n);
                identity(b, d->VID, d->sVendorID, d->sProductID, d->sProductRevision, d->sSerialNumber);
                if (holds_tape(d)) b.add(" LD [%d]", int(d->pVirtualTape->VID));
                b.flush();
            }
        }
        // Still inside the block of the lock, so the management lock is held during this call as
        // well.
        if (gpRepository) DumpTapesMarkedForDeletion();
    }
    TLEDiagTrace("%s", stars);
}
