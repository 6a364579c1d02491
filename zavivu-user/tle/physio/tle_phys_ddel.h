// Delayed deletion of the virtual tapes a move export left in the vault: marking a tape and the job
// daemon's periodic deletion of the tapes whose delay has run out. The list itself is
// tle_phys_ddlist.h; the deletion goes through the store's tape-deletion hook.
#pragma once

#include <cstdint>

#include "tle_phys_jobs.h"  // the notice hook

// Stores the delay and the current time in the tape's vault entry and puts the tape on the list
// (again, with the new end time). 0, also for a delay of 0 (nothing done) and for a full list (the
// vault entry still holds the delay, so the next vault load enters it); 103 when no vault holds the
// tape; the write's status (the entry unchanged).
uint32_t MarkTapeForDelayedDelete(uint32_t TapeVID, uint32_t uiDeleteDelayInDays);

// Deletes every vault tape on the list whose end time + delay lies at or before now, and clears its
// entry; due tapes no longer in a vault stay on the list. Runs are serialised.
void DeleteDelayedDeleteTapes();
