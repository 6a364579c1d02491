// Lookups of libraries, drives, tapes and slots across every attached repository, and the library's
// command lock.
//
// Threads: the lookups walk the repository, library and tape lists without a lock of their own (the
// management path changes them one command at a time); only the two slot lookups that name the
// library's CmdActive, and TLELockLibOfTape, take it. Results are pointers into the live records.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "tle_records.h"

// The library's command lock, recording its holder so a caller can tell whether it holds it.
void TLELockCmdActive(PVIRTUAL_LIBRARY pLib);
// 0 when taken (and recorded), else the try's error.
int TLETryLockCmdActive(PVIRTUAL_LIBRARY pLib);
void TLEUnlockCmdActive(PVIRTUAL_LIBRARY pLib);
bool TLECmdActiveHeldByMe(PVIRTUAL_LIBRARY pLib);

// Holds a library's CmdActive for a scope (a null library holds nothing); unlock and lock again
// around a wait for the library's thread or a drive thread.
class TLECmdActiveLock {
  public:
    explicit TLECmdActiveLock(PVIRTUAL_LIBRARY pLib) : lib_(pLib) { lock(); }
    // Takes over the lock the caller holds already (TLELockLibOfTape's).
    TLECmdActiveLock(PVIRTUAL_LIBRARY pLib, std::adopt_lock_t) : lib_(pLib), held_(pLib != nullptr) {}
    ~TLECmdActiveLock() { unlock(); }
    TLECmdActiveLock(const TLECmdActiveLock &) = delete;
    TLECmdActiveLock &operator=(const TLECmdActiveLock &) = delete;
    void lock() {
        if (!lib_ || held_) return;
        TLELockCmdActive(lib_);
        held_ = true;
    }
    void unlock() {
        if (!held_) return;
        TLEUnlockCmdActive(lib_);
        held_ = false;
    }

  private:
    PVIRTUAL_LIBRARY lib_;
    bool held_ = false;
};

// Every library's CmdActive of every attached repository, for a look-up across them all. Only the
// management path takes more than one, one command at a time, and a drive or library thread takes
// no more than its own library's: taking them in list order cannot deadlock.
class TLEAllCmdActiveLock {
  public:
    TLEAllCmdActiveLock();
    ~TLEAllCmdActiveLock();
    TLEAllCmdActiveLock(const TLEAllCmdActiveLock &) = delete;
    TLEAllCmdActiveLock &operator=(const TLEAllCmdActiveLock &) = delete;

  private:
    std::vector<PVIRTUAL_LIBRARY> held_;
};

// Calls f(repository, library) for each library of the attached repositories in list order until it
// answers non-zero; that answer, or zero. Takes no lock.
template <class F>
auto TLEForEachLib(F f) -> decltype(f(gpRepository, gpRepository->pVLibs)) {
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r))
        for (VIRTUAL_LIBRARY *l = r->pVLibs; l; l = ListNext(l))
            if (auto st = f(r, l)) return st;
    return {};
}

PVIRTUAL_LIBRARY V_LocateLib(VIRTUAL_ID LibVID);
// The library whose drive table holds the drive (*piIndex: its index there), or null.
PVIRTUAL_LIBRARY V_LocateDriveInLib(VIRTUAL_ID DriveVID, int *piIndex = nullptr);
// Library and stand-alone drives alike.
PVIRTUAL_TAPE_DRIVE V_LocateDrive(VIRTUAL_ID DriveVID);
// A library's tape (*ppLib: its library), or null.
PVIRTUAL_TAPE V_LocateTape(PVIRTUAL_LIBRARY *ppLib, VIRTUAL_ID TapeVID);
// The library whose tape list holds the tape, each list read under its library's CmdActive; returned
// with that lock held (*ppTape the record), null with nothing held when no library holds it.
PVIRTUAL_LIBRARY TLELockLibOfTape(VIRTUAL_ID TapeVID, PVIRTUAL_TAPE *ppTape);
// A tape held by a drive whose status is 2 or 3 (*ppDrive: the drive), or null.
PVIRTUAL_TAPE V_LocateTapeInSADrive(PVIRTUAL_TAPE_DRIVE *ppDrive, VIRTUAL_ID TapeVID);
// The first library tape whose barcode matches over its first 12 characters; null for a null (logged)
// or empty barcode.
PVIRTUAL_TAPE V_LocateTapeFromBarCode(PVIRTUAL_LIBRARY *ppLib, const char *sBarCode);
// A tape held by a drive with status 2 or 3 whose barcode matches exactly; null otherwise (a null
// barcode is logged).
PVIRTUAL_TAPE V_LocateTapeInSADriveFromBarCode(PVIRTUAL_TAPE_DRIVE *ppDrive, const char *sBarCode);
bool V_LocateTapeInLibsAndDrivesFromBarCode(const char *sBarCode);
// The uniqueness test of tape creation: a library tape, a drive's tape or a vault entry uses it.
bool V_LocateTapeAnyWhereFromBarCode(const char *sBarCode);
// The same test as a host compares volume tags: a tape whose barcode is sBarCode (without trailing
// blanks) followed by any number of blanks, within 12 characters, uses it. Stored barcodes with padding
// predate the rule that cuts it and must still be found.
bool V_LocateTapeAnyWhereFromVolTag(const char *sBarCode);
// True when the library tape is a direct-access tape; false (and a message) when no library holds it.
// Each library is searched under its CmdActive (as V_LocateTapeInLibsAndDrivesFromBarCode), so never
// on a drive's thread: a library thread holds its CmdActive while it waits for its drive to load. A
// drive's thread asks the record it was handed (TLETapeIsDA).
bool IsDATape(VIRTUAL_ID TapeVID);
// A tape record's direct-access mark: set when the record is built, never changed after, so any
// thread that holds the record may read it.
inline bool TLETapeIsDA(const VIRTUAL_TAPE *t) {
    return t != nullptr && t->bDirectAccess == 1;
}
// Marks the library tape (under its library's CmdActive, as IsDATape searches), or else the tape a
// stand-alone drive holds (whose list only management commands change: the caller holds the
// management lock), as a stub tape (in memory only); 0.
uint32_t MarkTapeAsStubTape(VIRTUAL_ID TapeVID);
// Empties the slot in memory and writes its record: 0, or the record write's failure (the record on
// disk may still name the tape).
uint32_t MarkSlotEmpty(PVIRTUAL_LIBRARY pLib, int iSlot);
// 0 and the index of the full slot holding the tape; 103 for a null library or out argument; 106 when
// no slot holds it. Takes no lock.
uint32_t V_LocateTapeInSlotWithoutLock(PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE pTape, int *piSlot);
// 0 and the drive's element address; 103 when the library has no drive with its VID.
uint32_t V_GetDriveEleAddr(PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE_DRIVE pDrive, int *piEleAddr);
// Where a tape of the library sits, under CmdActive: 0 and its slot; a tape in a drive gives the slot
// it came from and, with piDriveVID, the drive's VID and 0; without it 106 (the slot already set).
// 103 for a null slot argument, 106 when the library does not hold the tape.
uint32_t V_LocateTapeInSlotFromVID(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID TapeVID, int *piSlot,
                                   VIRTUAL_ID *piDriveVID = nullptr);
// The same by tape pointer; piDriveEleAddr receives the drive's element address. bTryLock is for a
// caller that may hold CmdActive already: one that does searches without taking it; any other caller
// tries the lock and, when another thread holds it, searches without it.
uint32_t V_LocateTapeInSlot(PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE pTape, int *piSlot, int *piDriveEleAddr,
                            bool bTryLock);
// Tapes in the vaults and libraries of the repositories (up to the first without a vault), and the
// stand-alone drives holding a loaded tape.
uint32_t GetTapeCount();
