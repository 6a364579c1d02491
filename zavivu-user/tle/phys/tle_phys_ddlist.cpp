/*
 * Keeps the delayed-delete tapes in a fixed array where a TapeVID of 0 marks a free entry,
 * together with a count of the used ones. The add, remove, find, dump and reset calls take the
 * list lock themselves, and the first locking also logs the size of the array. Removal leaves a
 * gap that a later add fills, so entries are in no particular order. Searches stop once they have
 * met as many used entries as the count says, which is why the array and the count must change
 * together under the lock.
 */
#include "tle_phys_ddlist.h"

#include <cstring>
#include <mutex>

#include "tle_log.h"

DELAYED_DELETE_ENTRY gDelayedDeleteTapeList[TLE_DELAYED_DELETE_ENTRIES];
uint32_t guiNoDelayedDeleteTapes = 0;

namespace {

// Constant-initialised, so a first use from two threads at once cannot race on its creation.
std::mutex g_list_mu;
std::once_flag g_announced;

void announce() {
    std::call_once(g_announced, [] {
        // The figure logged is bytes, not entries: 8192 entries of 12 bytes give 98304.
        TLEDebugMsg(__FILE__, __LINE__, "Initializing Delayed Delete.. sizeof list %d",
                    int(sizeof gDelayedDeleteTapeList));
    });
}

// The index of the tape's first entry, or -1; the caller holds the lock. Stops after the used
// entries have all been seen.
int find_locked(uint32_t TapeVID) {
    uint32_t seen = 0;
    // With used entries at 0 and 5 and a count of 2, a failed search ends after index 5 instead of
    // reading all 8192. A count that is too low would hide later entries.
    for (uint32_t i = 0; i < TLE_DELAYED_DELETE_ENTRIES && seen < guiNoDelayedDeleteTapes; ++i) {
        if (gDelayedDeleteTapeList[i].TapeVID == 0) continue;
        ++seen;
        if (gDelayedDeleteTapeList[i].TapeVID == TapeVID) return int(i);
    }
    return -1;
}

}  // namespace

// The mutex is not recursive, so a caller that holds it must not call the functions below that
// lock for themselves.
void LockDelayedDeleteListAccess() {
    announce();
    g_list_mu.lock();
}

void UnLockDelayedDeleteListAccess() {
    g_list_mu.unlock();
}

int AddTapeToDelayedDeleteList(uint32_t TapeVID, uint32_t uiDeleteDelayInDays, uint32_t ulJobEndTime) {
    LockDelayedDeleteListAccess();
    for (uint32_t i = 0; i < TLE_DELAYED_DELETE_ENTRIES; ++i) {
        DELAYED_DELETE_ENTRY &e = gDelayedDeleteTapeList[i];
        if (e.TapeVID != 0) continue;
        e.TapeVID = TapeVID;
        e.uiDeleteDelayInDays = uiDeleteDelayInDays;
        e.ulJobEndTime = ulJobEndTime;
        guiNoDelayedDeleteTapes++;
        TLEDebugMsg(__FILE__, __LINE__,
                    "Tape %d added to delayed delete list at loc %d, #Entries %d, Delay %d days, EndTime %ld",
                    int(TapeVID), int(i), int(guiNoDelayedDeleteTapes), int(uiDeleteDelayInDays),
                    long(ulJobEndTime));
        UnLockDelayedDeleteListAccess();
        return 0;
    }
    UnLockDelayedDeleteListAccess();
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelayedDelete: DelayedDeleteTapeList Full");
    return -1;
}

int RemoveTapeFromDelayedDeleteList(uint32_t TapeVID) {
    LockDelayedDeleteListAccess();
    // Zero marks a free entry, so it is treated as a tape that is not listed.
    int at = TapeVID ? find_locked(TapeVID) : -1;
    if (at >= 0) {
        // The other entries stay where they are, so their indexes do not change.
        gDelayedDeleteTapeList[at] = DELAYED_DELETE_ENTRY{};
        guiNoDelayedDeleteTapes--;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Delayed Deletion status removed for Tape %d, #Entries %d",
                    int(TapeVID), int(guiNoDelayedDeleteTapes));
    }
    UnLockDelayedDeleteListAccess();
    return 0;
}

uint32_t DumpTapesMarkedForDeletion() {
    LockDelayedDeleteListAccess();
    TLEDebugMsg(__FILE__, __LINE__, "Tapes marked for delayed deletion: %d", int(guiNoDelayedDeleteTapes));
    uint32_t seen = 0;
    for (uint32_t i = 0; i < TLE_DELAYED_DELETE_ENTRIES && seen < guiNoDelayedDeleteTapes; ++i) {
        const DELAYED_DELETE_ENTRY &e = gDelayedDeleteTapeList[i];
        if (e.TapeVID == 0) continue;
        ++seen;
        // The first number is a running count, not the index in the array. The lock is held for
        // the whole dump, so the lines agree with the total above.
        TLEDebugMsg(__FILE__, __LINE__, "    %d. Tape %d, Delay %d days, JobEndTime %ld", int(seen),
                    int(e.TapeVID), int(e.uiDeleteDelayInDays), long(e.ulJobEndTime));
    }
    UnLockDelayedDeleteListAccess();
    return 0;
}

bool TLEFindDelayedDeleteTape(uint32_t TapeVID, DELAYED_DELETE_ENTRY *pOut) {
    LockDelayedDeleteListAccess();
    int at = TapeVID ? find_locked(TapeVID) : -1;
    // Copied while the lock is held, since the entry may be cleared or reused right after. A null
    // pOut just asks whether the tape is listed, and pOut is left alone when it is not.
    if (at >= 0 && pOut) *pOut = gDelayedDeleteTapeList[at];
    UnLockDelayedDeleteListAccess();
    return at >= 0;
}

void TLEResetDelayedDeleteList() {
    LockDelayedDeleteListAccess();
    memset(gDelayedDeleteTapeList, 0, sizeof gDelayedDeleteTapeList);
    guiNoDelayedDeleteTapes = 0;
    UnLockDelayedDeleteListAccess();
}
