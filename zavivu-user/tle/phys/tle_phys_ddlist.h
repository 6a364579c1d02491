// The tapes that a move export left in the vault with a delete delay, waiting to be deleted: one
// list for every repository, rebuilt from the vault entries at each vault load.
//
// Threads: every call is thread-safe. The list lock sits below the vault lock (the vault's clean-up
// removes tapes while it holds the vault), so no caller takes the vault while holding this lock.
#pragma once

#include <cstdint>

struct DELAYED_DELETE_ENTRY {
    uint32_t TapeVID;              // 0: a free entry
    uint32_t uiDeleteDelayInDays;
    uint32_t ulJobEndTime;         // UTC seconds
};

inline constexpr uint32_t TLE_DELAYED_DELETE_ENTRIES = 8192;
inline constexpr uint32_t TLE_SECONDS_PER_DAY = 86400;

// Guarded by LockDelayedDeleteListAccess.
extern DELAYED_DELETE_ENTRY gDelayedDeleteTapeList[TLE_DELAYED_DELETE_ENTRIES];
extern uint32_t guiNoDelayedDeleteTapes;

void LockDelayedDeleteListAccess();
void UnLockDelayedDeleteListAccess();

// The tape in the first free entry; 0, or -1 when all entries are used. Does not look for an entry
// the tape has already (a mark removes it first).
int AddTapeToDelayedDeleteList(uint32_t TapeVID, uint32_t uiDeleteDelayInDays, uint32_t ulJobEndTime);
// Clears the tape's first entry when there is one; 0.
int RemoveTapeFromDelayedDeleteList(uint32_t TapeVID);
// The used entries, to the trace log; 0.
uint32_t DumpTapesMarkedForDeletion();

// The tape's first entry (true) under the lock, for the deletion step and for tests.
bool TLEFindDelayedDeleteTape(uint32_t TapeVID, DELAYED_DELETE_ENTRY *pOut);
// Clears the list, for tests that start from none.
void TLEResetDelayedDeleteList();
